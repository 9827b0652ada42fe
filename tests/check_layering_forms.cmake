# The layering check against every way of writing an include it must catch, and a few it must
# let through. Run with -DSOURCE_DIR=<project root> -DWORK_DIR=<scratch folder>
# [-DQT_INCLUDE_DIR=...]: each row puts one fixture source into a copy of the library folders
# and runs tests/check_layering.cmake on the copy.
cmake_minimum_required(VERSION 3.25)
set(check ${CMAKE_CURRENT_LIST_DIR}/check_layering.cmake)
set(tree ${WORK_DIR}/tree)
file(REMOVE_RECURSE ${WORK_DIR})
foreach(folder core settings convert launch linklabel app)
    if(IS_DIRECTORY ${SOURCE_DIR}/${folder})
        file(COPY ${SOURCE_DIR}/${folder} DESTINATION ${tree})
    endif()
endforeach()
file(MAKE_DIRECTORY ${tree}/launch)

set(wrong "")
function(run_check out)
    execute_process(COMMAND ${CMAKE_COMMAND} -DSOURCE_DIR=${tree} -DQT_INCLUDE_DIR=${QT_INCLUDE_DIR}
        -P ${check} RESULT_VARIABLE result OUTPUT_VARIABLE output ERROR_VARIABLE output)
    set(${out}_result ${result} PARENT_SCOPE)
    set(${out}_output "${output}" PARENT_SCOPE)
endfunction()

# row(NAME FILE FAIL|PASS CONTENT): FILE (relative to the tree) holding CONTENT must make the
# check fail, naming FILE, or must pass.
function(row name file expected content)
    file(WRITE ${tree}/${file} "${content}")
    run_check(check)
    file(REMOVE ${tree}/${file})
    if(expected STREQUAL "FAIL")
        if(check_result EQUAL 0 OR NOT check_output MATCHES "${tree}/${file}: ")
            string(APPEND wrong "\n  ${name} (${file}): not caught\n${check_output}")
        endif()
    elseif(NOT check_result EQUAL 0)
        string(APPEND wrong "\n  ${name} (${file}): refused, but it is allowed\n${check_output}")
    endif()
    set(wrong "${wrong}" PARENT_SCOPE)
endfunction()

run_check(baseline)
if(NOT baseline_result EQUAL 0)
    message(FATAL_ERROR "The unchanged copy does not pass:\n${baseline_output}")
endif()

# A GUI header in a widget-free folder, in every form.
row("QtWidgets/ class header" convert/fixture.cpp FAIL [=[
#include <QtWidgets/QPushButton>
void press(QPushButton *button) { button->click(); }
]=])
row("QtGui/ class header" core/fixture.h FAIL "#include <QtGui/QColor>\n")
row("bare QWidget" settings/fixture.cpp FAIL "#include <QWidget>\n")
row("bare QPushButton" convert/fixture.cpp FAIL "#include <QPushButton>\n")
row("lower-case file name" convert/fixture.cpp FAIL "#include <qpushbutton.h>\n")
row("module umbrella" convert/fixture.cpp FAIL "#include <QtWidgets>\n")
row("QtGui class in launch/" launch/fixture.cpp FAIL "#include <QGuiApplication>\n")
row("QtGui class in launch/, another one" launch/fixture.cpp FAIL "#include <QDesktopServices>\n")
row("the link label reaching the launcher" linklabel/fixture.cpp FAIL "#include \"launch/launchurl.h\"\n")
row("spaces after #" convert/fixture.cpp FAIL "#  include <QPainter>\n")
row("space and tab" convert/fixture.cpp FAIL " # \tinclude <QtGui/QImage>\n")
row("no space before <" convert/fixture.cpp FAIL "#include<QFont>\n")
row("quoted, with module" convert/fixture.cpp FAIL "#include \"QtWidgets/QLabel\"\n")
row("quoted, bare" settings/fixture.cpp FAIL "#include \"QMessageBox\"\n")
row("include_next" core/fixture.h FAIL "#include_next <QtWidgets/QDialog>\n")
row("__has_include" convert/fixture.cpp FAIL
    "#if __has_include(<QtWidgets/QApplication>)\n#define HAVE_WIDGETS 1\n#endif\n")
row("__has_include, quoted, in #elif" convert/fixture.cpp FAIL
    "#if 0\n#elif defined(X) && __has_include ( \"QFont\" )\n#endif\n")
row("__has_include_next" convert/fixture.cpp FAIL "#if __has_include_next(<QWindow>)\n#endif\n")
row("comment inside the directive" convert/fixture.cpp FAIL "#/* why */include /**/ <QLabel>\n")
row("line spliced" convert/fixture.cpp FAIL "#include \\\n  <QDialog>\n")
row("digraph" convert/fixture.cpp FAIL "%:include <QIcon>\n")
row("#import" convert/fixture.cpp FAIL "#import <QtGui/QPixmap>\n")
row("through the system folder" convert/fixture.cpp FAIL
    "#include <x86_64-linux-gnu/qt6/QtWidgets/QPushButton>\n")
row("absolute path" convert/fixture.cpp FAIL
    "#include \"/usr/include/x86_64-linux-gnu/qt6/QtGui/QColor\"\n")
row("a module built on QtWidgets" convert/fixture.cpp FAIL "#include <QtPrintSupport/QPrinter>\n")
row("through a macro" convert/fixture.cpp FAIL "#define GUI <QtWidgets/QWidget>\n#include GUI\n")
row("in a sub-folder" convert/detail/fixture.h FAIL "#include <QtWidgets/QWidget>\n")
row(".hpp file" settings/fixture.hpp FAIL "#include <QAction>\n")

# Headers of a folder above.
row("quoted header of app/" convert/fixture.cpp FAIL "#include \"app/cmaindialog.h\"\n")
row("bracketed header of app/" convert/fixture.cpp FAIL "#include <app/cmaindialog.h>\n")
row("header of app/ through .." convert/fixture.cpp FAIL "#include \"../app/cmaindialog.h\"\n")
row("the link label includes ours" linklabel/fixture.cpp FAIL "#  include \"core/status.h\"\n")
row("launch/ includes settings" launch/fixture.cpp FAIL "#include \"settings/inifile.h\"\n")

# What stays allowed.
row("Qt Core, the system, our own" convert/fixture.cpp PASS [=[
#include "convert/wavfile.h"
#include "core/status.h"
#include <QString>
#include <QtCore/QByteArray>
#include <sys/stat.h>
// #include <QWidget> is what this folder must never do
const char *text = "#include <QWidget>";
#if __has_include(<unistd.h>)
#endif
]=])
row("widgets in the link label" linklabel/fixture.cpp PASS "#include <QLabel>\n#include <QtGui/QColor>\n")
row("app uses everything" app/fixture.cpp PASS [=[
#include "launch/launchurl.h"
#include "settings/inifile.h"
#include <QtWidgets/QPushButton>
]=])

if(wrong)
    message(FATAL_ERROR "The layering check is wrong about:${wrong}")
endif()
message(STATUS "The layering check catches every form")
