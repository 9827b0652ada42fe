# Installs the build into a fresh folder and checks that the folder is self-contained:
# the program, the decoder link, the icons and a desktop entry that starts that program.
# Run as: cmake -DBUILD_DIR=... -DPREFIX=... -DMPCDEC=... -P check_install.cmake
file(REMOVE_RECURSE "${PREFIX}")
execute_process(COMMAND ${CMAKE_COMMAND} --install "${BUILD_DIR}" --prefix "${PREFIX}"
    RESULT_VARIABLE result OUTPUT_QUIET)
if(NOT result EQUAL 0)
    message(FATAL_ERROR "cmake --install failed: ${result}")
endif()

foreach(f Quendro share/applications/quendro.desktop
        share/icons/hicolor/16x16/apps/quendro.png
        share/icons/hicolor/32x32/apps/quendro.png
        share/icons/hicolor/48x48/apps/quendro.png)
    if(NOT EXISTS "${PREFIX}/${f}")
        message(FATAL_ERROR "missing from the installed folder: ${f}")
    endif()
endforeach()

if(MPCDEC)
    if(NOT IS_SYMLINK "${PREFIX}/mppdec.exe")
        message(FATAL_ERROR "mppdec.exe is not a link")
    endif()
    file(READ_SYMLINK "${PREFIX}/mppdec.exe" target)
    if(NOT target STREQUAL MPCDEC)
        message(FATAL_ERROR "mppdec.exe points to ${target}, not ${MPCDEC}")
    endif()
endif()

file(STRINGS "${PREFIX}/share/applications/quendro.desktop" lines)
set(exec "")
set(icon "")
foreach(line IN LISTS lines)
    if(line MATCHES "^Exec=\"?([^\"]*)\"?$")
        set(exec "${CMAKE_MATCH_1}")
    elseif(line MATCHES "^Icon=(.*)$")
        set(icon "${CMAKE_MATCH_1}")
    endif()
endforeach()
if(NOT exec STREQUAL "${PREFIX}/Quendro")
    message(FATAL_ERROR "the desktop entry starts '${exec}', not ${PREFIX}/Quendro")
endif()
if(NOT EXISTS "${icon}")
    message(FATAL_ERROR "the desktop entry's icon '${icon}' does not exist")
endif()
find_program(VALIDATE desktop-file-validate)
if(VALIDATE)
    execute_process(COMMAND ${VALIDATE} "${PREFIX}/share/applications/quendro.desktop"
        RESULT_VARIABLE valid OUTPUT_VARIABLE out ERROR_VARIABLE out)
    if(NOT valid EQUAL 0)
        message(FATAL_ERROR "desktop-file-validate: ${out}")
    endif()
endif()
message(STATUS "installed folder is complete: ${PREFIX}")
