# The widget-free libraries, guarded at build time. Qt Core's include folders hold the qt6 root,
# so <QtWidgets/QPushButton> would be found and a static library would build with it; and no
# scan of the sources sees an include through a macro. So:
#  - configuring fails when one of these libraries links a GUI module of Qt, however
#    indirectly;
#  - each compiles with a folder searched before Qt's, in which every header of the GUI
#    modules (QtWidgets/QPushButton, QPushButton, qpushbutton.h, ...) is an #error. It is a
#    system folder so that it also comes before Qt's for an #include_next from our own headers.
# Each also writes its compile commands, which the layering_guard test replays on fixtures.
# Included from tests/CMakeLists.txt: the list names targets made in the library folders.
include(${CMAKE_CURRENT_LIST_DIR}/qtguiheaders.cmake)

set(QUENDRO_WIDGET_FREE_TARGETS quendro_core quendro_settings quendro_convert quendro_launch)

get_target_property(qt_core_includes Qt6::Core INTERFACE_INCLUDE_DIRECTORIES)
quendro_qt_include_root(QUENDRO_QT_INCLUDE_ROOT ${qt_core_includes})
if(QUENDRO_QT_INCLUDE_ROOT STREQUAL "")
    message(FATAL_ERROR "Qt's include folder (holding QtCore/) not found among ${qt_core_includes}")
endif()
quendro_qt_gui_modules("${QUENDRO_QT_INCLUDE_ROOT}" quendro_gui_modules)
quendro_qt_gui_headers("${QUENDRO_QT_INCLUDE_ROOT}" "${quendro_gui_modules}" quendro_gui_headers)

# The folders of #error headers, written again only when Qt's headers change: modules/ for
# <QtWidgets/QPushButton>, bare/ for <QPushButton> and the umbrella <QtWidgets> (a file there,
# a folder in modules/).
set(QUENDRO_WIDGET_FREE_GUARD ${CMAKE_CURRENT_BINARY_DIR}/widgetfree-guard)
string(SHA256 guard_stamp "${QUENDRO_QT_INCLUDE_ROOT};${quendro_gui_modules};${quendro_gui_headers}")
set(guard_stamp_file ${CMAKE_CURRENT_BINARY_DIR}/widgetfree-guard.stamp)
set(old_stamp "")
if(EXISTS ${guard_stamp_file})
    file(READ ${guard_stamp_file} old_stamp)
endif()
if(NOT old_stamp STREQUAL guard_stamp OR NOT IS_DIRECTORY ${QUENDRO_WIDGET_FREE_GUARD}/bare)
    file(REMOVE_RECURSE ${QUENDRO_WIDGET_FREE_GUARD})
    set(why "a Qt GUI header in a widget-free library (tests/widgetfree.cmake)")
    foreach(module ${quendro_gui_modules})
        file(GLOB headers LIST_DIRECTORIES false RELATIVE "${QUENDRO_QT_INCLUDE_ROOT}/${module}"
            "${QUENDRO_QT_INCLUDE_ROOT}/${module}/*")
        foreach(header ${headers})
            file(WRITE ${QUENDRO_WIDGET_FREE_GUARD}/modules/${module}/${header}
                "#error \"<${module}/${header}>: ${why}\"\n")
            file(WRITE ${QUENDRO_WIDGET_FREE_GUARD}/bare/${header} "#error \"<${header}>: ${why}\"\n")
        endforeach()
    endforeach()
    file(WRITE ${guard_stamp_file} "${guard_stamp}")
endif()

# The Qt link targets of the GUI modules: QtWidgets -> Qt6::Widgets and Qt::Widgets.
set(gui_link_targets "")
foreach(module ${quendro_gui_modules})
    string(REGEX REPLACE "^Qt" "" short "${module}")
    list(APPEND gui_link_targets Qt6::${short} Qt::${short})
endforeach()

foreach(target ${QUENDRO_WIDGET_FREE_TARGETS})
    if(NOT TARGET ${target})
        message(FATAL_ERROR "${target} is listed as widget-free in tests/widgetfree.cmake but "
            "there is no such target: keep the list up to date")
    endif()
    # Everything it links, through every level, our targets and Qt's alike.
    set(pending ${target})
    set(seen "")
    while(pending)
        list(POP_FRONT pending current)
        if(current IN_LIST seen)
            continue()
        endif()
        list(APPEND seen ${current})
        if(current IN_LIST gui_link_targets)
            message(FATAL_ERROR "${target} links ${current}; it may link Qt Core only "
                "(docs/architecture.md)")
        endif()
        if(NOT TARGET ${current})
            continue()
        endif()
        get_target_property(aliased ${current} ALIASED_TARGET)
        if(aliased)
            list(APPEND pending ${aliased})
            continue()
        endif()
        foreach(property LINK_LIBRARIES INTERFACE_LINK_LIBRARIES)
            get_target_property(links ${current} ${property})
            if(NOT links)
                continue()
            endif()
            foreach(link ${links})
                string(REGEX REPLACE "^\\$<LINK_ONLY:(.*)>$" "\\1" link "${link}")
                if(NOT link MATCHES "^::@" AND NOT link MATCHES "^\\$<")
                    list(APPEND pending ${link})
                endif()
            endforeach()
        endforeach()
    endwhile()

    target_include_directories(${target} SYSTEM BEFORE PRIVATE
        ${QUENDRO_WIDGET_FREE_GUARD}/modules ${QUENDRO_WIDGET_FREE_GUARD}/bare)
    set_property(TARGET ${target} PROPERTY EXPORT_COMPILE_COMMANDS ON)
endforeach()
