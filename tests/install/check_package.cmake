# Builds the Debian package from the build folder with CPack, into a folder of its own, and
# checks its control fields and its exact file list.
# Run as: cmake -DBUILD_DIR=... -DWORK=... -DVERSION=... -DAPP_ID=... -DMPCDEC=... -P check_package.cmake

cmake_minimum_required(VERSION 3.25)

include(${CMAKE_CURRENT_LIST_DIR}/expect.cmake)

file(REMOVE_RECURSE "${WORK}")
file(MAKE_DIRECTORY "${WORK}")
execute_process(COMMAND cpack -G DEB --config "${BUILD_DIR}/CPackConfig.cmake" -B "${WORK}"
    WORKING_DIRECTORY "${WORK}" RESULT_VARIABLE result OUTPUT_VARIABLE out ERROR_VARIABLE out)
if(NOT result EQUAL 0)
    message(FATAL_ERROR "cpack failed:\n${out}")
endif()
execute_process(COMMAND dpkg --print-architecture OUTPUT_VARIABLE arch
    OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)
set(deb "${WORK}/quendro_${VERSION}-1_${arch}.deb")
if(NOT EXISTS "${deb}")
    file(GLOB made "${WORK}/*.deb")
    message(FATAL_ERROR "no ${deb}; cpack made: ${made}")
endif()

# Control fields.
foreach(field Package Version Architecture Depends Recommends Maintainer Description)
    execute_process(COMMAND dpkg-deb --field "${deb}" ${field} OUTPUT_VARIABLE value
        OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)
    set(${field} "${value}")
endforeach()
expect_equal("Package" "${Package}" "quendro")
expect_equal("Version" "${Version}" "${VERSION}-1")
expect_equal("Architecture" "${Architecture}" "${arch}")
expect_equal("Recommends" "${Recommends}" "qt6-wayland, xdg-utils")
# The decoder it runs, and what dpkg-shlibdeps found the program linked against.
string(REPLACE ", " ";" depends "${Depends}")
list(TRANSFORM depends REPLACE " .*" "")
foreach(package musepack-tools libc6 libstdc++6 libqt6core6 libqt6gui6 libqt6widgets6)
    if(NOT package IN_LIST depends)
        fail("Depends lacks ${package}: ${Depends}")
    endif()
endforeach()
foreach(field Maintainer Description)
    if("${${field}}" STREQUAL "")
        fail("the ${field} field is empty")
    endif()
endforeach()

# The file list: every entry, owned by root, nothing else.
execute_process(COMMAND dpkg-deb --contents "${deb}" OUTPUT_VARIABLE listing
    COMMAND_ERROR_IS_FATAL ANY)
string(REGEX REPLACE "\n$" "" listing "${listing}")
string(REPLACE "\n" ";" listing "${listing}")
set(files "")
foreach(line IN LISTS listing)
    if(NOT line MATCHES "^([-dl])[^ ]+ +([^ ]+) +[0-9]+ +[^ ]+ +[^ ]+ +\\./(.*)$")
        fail("unreadable listing line: ${line}")
        continue()
    endif()
    if(NOT CMAKE_MATCH_2 STREQUAL "root/root")
        fail("not owned by root: ${line}")
    endif()
    if(NOT CMAKE_MATCH_1 STREQUAL "d")
        list(APPEND files "${CMAKE_MATCH_3}")
    endif()
endforeach()
set(expected
    "usr/bin/quendro -> ../lib/quendro/Quendro"
    usr/lib/quendro/Quendro
    usr/lib/quendro/Quendro.ini
    usr/share/applications/${APP_ID}.desktop
    usr/share/metainfo/${APP_ID}.metainfo.xml
    usr/share/doc/quendro/LICENSE
    usr/share/doc/quendro/copyright
    usr/share/icons/hicolor/scalable/apps/${APP_ID}.svg)
foreach(size 16 32 48 64 128 256)
    list(APPEND expected usr/share/icons/hicolor/${size}x${size}/apps/${APP_ID}.png)
endforeach()
if(MPCDEC)
    list(APPEND expected "usr/lib/quendro/mppdec.exe -> ${MPCDEC}")
endif()
list(SORT files)
list(SORT expected)
list(JOIN files "\n  " files_text)
list(JOIN expected "\n  " expected_text)
expect_equal("the file list" "\n  ${files_text}" "\n  ${expected_text}")

# The settings file it ships points at the decoder link as installed.
execute_process(COMMAND dpkg-deb --extract "${deb}" "${WORK}/contents" COMMAND_ERROR_IS_FATAL ANY)
# As bytes: a text read drops the carriage returns.
file(READ "${WORK}/contents/usr/lib/quendro/Quendro.ini" settings HEX)
string(HEX "[SETTINGS]\r\nMPC=/usr/lib/quendro/mppdec.exe\r\n" wanted)
expect_equal("the shipped Quendro.ini (hex)" "${settings}" "${wanted}")

report_failures()
message(STATUS "${deb} is as expected")
