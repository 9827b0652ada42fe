# The build's guard of the widget-free libraries (tests/widgetfree.cmake), seen at work: each
# library's own compile command, from compile_commands.json, is run on fixture sources that
# reach a GUI header, each in a way the source scan could miss or that Qt Core's include path
# would otherwise resolve; each must stop on the guard's #error. A plain Qt Core source must
# compile with the same command. Run with -DCOMPILE_COMMANDS=<build>/compile_commands.json
# -DTARGETS=<target;...> -DWORK_DIR=<scratch folder>.
cmake_minimum_required(VERSION 3.25)
file(REMOVE_RECURSE ${WORK_DIR})
file(MAKE_DIRECTORY ${WORK_DIR}/include/convert)
file(READ ${COMPILE_COMMANDS} commands)
string(JSON count LENGTH "${commands}")
set(marker "a Qt GUI header in a widget-free library")

# A header of ours in a folder given with -I, to show that #include_next from it still meets
# the guard before Qt's folders.
file(WRITE ${WORK_DIR}/include/convert/guihelper.h "#include_next <QtWidgets/QWidget>\n")

# Rows: name, then source. Semicolons are not used in the sources.
set(rows
    "class header under QtWidgets/" "#include <QtWidgets/QPushButton>\n"
    "class header under QtGui/" "#include <QtGui/QColor>\n"
    "bare class name" "#include <QPushButton>\n"
    "quoted" "#include \"QtWidgets/QLabel\"\n"
    "through a macro" "#define GUI_HEADER <QtWidgets/QWidget>\n#include GUI_HEADER\n"
    "after __has_include" "#if __has_include(<QtWidgets/QApplication>)\n#include <QtWidgets/QApplication>\n#endif\n"
    "include_next from a header of ours" "#include <convert/guihelper.h>\n")

set(wrong "")
set(checked 0)
foreach(target ${TARGETS})
    # The target's compile command of its first source.
    set(found FALSE)
    math(EXPR last "${count} - 1")
    foreach(i RANGE ${last})
        string(JSON command GET "${commands}" ${i} command)
        string(JSON file GET "${commands}" ${i} file)
        if(command MATCHES " -o [^ ]*CMakeFiles/${target}\\.dir/" AND NOT file MATCHES "_autogen/")
            string(JSON directory GET "${commands}" ${i} directory)
            set(found TRUE)
            break()
        endif()
    endforeach()
    if(NOT found)
        message(FATAL_ERROR "No compile command of ${target} in ${COMPILE_COMMANDS}")
    endif()
    separate_arguments(arguments UNIX_COMMAND "${command}")

    # compile(SOURCE): the command on SOURCE instead of the library's file, writing into the
    # scratch folder; sets compile_result and compile_output.
    function(compile source)
        set(replaced "")
        set(next "")
        foreach(argument ${arguments})
            if(next)
                list(APPEND replaced ${next})
                set(next "")
            elseif(argument STREQUAL file)
                list(APPEND replaced ${source} -I${WORK_DIR}/include)
            else()
                list(APPEND replaced "${argument}")
                if(argument MATCHES "^-(o|MF|MT|MQ)$")
                    set(next ${WORK_DIR}/out${CMAKE_MATCH_1})
                endif()
            endif()
        endforeach()
        execute_process(COMMAND ${replaced} WORKING_DIRECTORY ${directory}
            RESULT_VARIABLE result OUTPUT_VARIABLE output ERROR_VARIABLE output)
        set(compile_result ${result} PARENT_SCOPE)
        set(compile_output "${output}" PARENT_SCOPE)
    endfunction()

    file(WRITE ${WORK_DIR}/plain.cpp "#include <QString>\nQString f() { return QStringLiteral(\"plain\"); }\n")
    compile(${WORK_DIR}/plain.cpp)
    if(NOT compile_result EQUAL 0)
        string(APPEND wrong "\n  ${target}: a plain Qt Core source does not compile:\n${compile_output}")
        continue()
    endif()
    list(LENGTH rows row_items)
    math(EXPR last_row "${row_items} - 1")
    foreach(i RANGE 0 ${last_row} 2)
        math(EXPR j "${i} + 1")
        list(GET rows ${i} name)
        list(GET rows ${j} content)
        file(WRITE ${WORK_DIR}/fixture.cpp "${content}")
        compile(${WORK_DIR}/fixture.cpp)
        if(compile_result EQUAL 0 OR NOT compile_output MATCHES "${marker}")
            string(APPEND wrong "\n  ${target}, ${name}: not stopped by the guard\n${compile_output}")
        endif()
        math(EXPR checked "${checked} + 1")
    endforeach()
endforeach()
if(wrong)
    message(FATAL_ERROR "The widget-free guard lets through:${wrong}")
endif()
message(STATUS "The widget-free guard stops all ${checked} fixtures")
