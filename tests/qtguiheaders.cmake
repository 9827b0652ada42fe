# What counts as a GUI header of Qt, read from the installed include folders rather than kept
# by hand, so that a class added in a later Qt is known at once. Used by the layering check
# (script mode) and by the build's guard of the widget-free libraries (tests/widgetfree.cmake).

# quendro_qt_include_root(<out> [candidate...]): the folder that holds QtCore/, QtGui/, ...
# (Debian: /usr/include/x86_64-linux-gnu/qt6): the first candidate that has a QtCore folder,
# else the usual places. Empty when there is none.
function(quendro_qt_include_root out)
    file(GLOB usual LIST_DIRECTORIES true /usr/include/*/qt6 /usr/include/qt6 /usr/local/include/qt6)
    set(root "")
    foreach(candidate ${ARGN} ${usual})
        if(IS_DIRECTORY "${candidate}/QtCore")
            set(root "${candidate}")
            break()
        endif()
    endforeach()
    set(${out} "${root}" PARENT_SCOPE)
endfunction()

# quendro_qt_gui_modules(<root> <out>): QtGui, QtWidgets, and every module whose
# <Module>Depends header includes one of them (QtPrintSupport, QtOpenGLWidgets, ...).
function(quendro_qt_gui_modules root out)
    set(modules "")
    foreach(base QtGui QtWidgets)
        if(IS_DIRECTORY "${root}/${base}")
            list(APPEND modules ${base})
        endif()
    endforeach()
    file(GLOB candidates LIST_DIRECTORIES true RELATIVE "${root}" "${root}/Qt*")
    set(grown TRUE)
    while(grown)
        set(grown FALSE)
        foreach(module ${candidates})
            if(module IN_LIST modules OR NOT EXISTS "${root}/${module}/${module}Depends")
                continue()
            endif()
            file(STRINGS "${root}/${module}/${module}Depends" depends REGEX "include")
            foreach(line ${depends})
                string(REGEX MATCH "<([A-Za-z0-9_]+)/" used "${line}")
                if(used AND CMAKE_MATCH_1 IN_LIST modules)
                    list(APPEND modules ${module})
                    set(grown TRUE)
                    break()
                endif()
            endforeach()
        endforeach()
    endwhile()
    set(${out} "${modules}" PARENT_SCOPE)
endfunction()

# quendro_qt_gui_headers(<root> <modules> <out>): the file names in those module folders
# (QPushButton, qpushbutton.h, QtWidgets, ...).
function(quendro_qt_gui_headers root modules out)
    set(names "")
    foreach(module ${modules})
        file(GLOB headers LIST_DIRECTORIES false RELATIVE "${root}/${module}" "${root}/${module}/*")
        list(APPEND names ${headers})
    endforeach()
    list(REMOVE_DUPLICATES names)
    set(${out} "${names}" PARENT_SCOPE)
endfunction()
