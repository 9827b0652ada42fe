# Checks the Debian package that tools/package.sh made (the debian_package_build fixture):
# its control fields, its exact file list, the links, the conffile and the settings file it
# holds, the manual page, the changelog and copyright, and the hardening of the program.
# Run as: cmake -DDEB=... -DWORK=... -DVERSION=... -DAPP_ID=... -P check_package.cmake

cmake_minimum_required(VERSION 3.25)

include(${CMAKE_CURRENT_LIST_DIR}/expect.cmake)

if(NOT EXISTS "${DEB}")
    message(FATAL_ERROR "no ${DEB}: the debian_package_build test did not make it")
endif()
file(REMOVE_RECURSE "${WORK}")
file(MAKE_DIRECTORY "${WORK}")
execute_process(COMMAND dpkg --print-architecture OUTPUT_VARIABLE arch
    OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)

# Control fields. The version comes from debian/changelog: it must follow the project's.
foreach(field Package Version Architecture Depends Recommends Maintainer Description Section)
    execute_process(COMMAND dpkg-deb --field "${DEB}" ${field} OUTPUT_VARIABLE value
        OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)
    set(${field} "${value}")
endforeach()
expect_equal("Package" "${Package}" "quendro")
expect_equal("Version (debian/changelog against the project's version)" "${Version}" "${VERSION}-1")
expect_equal("Architecture" "${Architecture}" "${arch}")
expect_equal("Section" "${Section}" "sound")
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
execute_process(COMMAND dpkg-deb --info "${DEB}" conffiles OUTPUT_VARIABLE conffiles
    OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)
expect_equal("conffiles" "${conffiles}" "/etc/quendro/Quendro.ini")

# The file list: every entry, owned by root, nothing else. No licence beside the copyright
# file: it names /usr/share/common-licenses/GPL-3.
execute_process(COMMAND dpkg-deb --contents "${DEB}" OUTPUT_VARIABLE listing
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
    etc/quendro/Quendro.ini
    "usr/bin/quendro -> ../lib/quendro/Quendro"
    usr/lib/quendro/Quendro
    "usr/lib/quendro/Quendro.ini -> /etc/quendro/Quendro.ini"
    "usr/lib/quendro/mppdec.exe -> ../../bin/mpcdec"
    usr/share/applications/${APP_ID}.desktop
    usr/share/metainfo/${APP_ID}.metainfo.xml
    usr/share/man/man1/quendro.1.gz
    usr/share/doc/quendro/changelog.Debian.gz
    usr/share/doc/quendro/copyright
    usr/share/lintian/overrides/quendro
    usr/share/icons/hicolor/scalable/apps/${APP_ID}.svg)
foreach(size 16 32 48 64 128 256)
    list(APPEND expected usr/share/icons/hicolor/${size}x${size}/apps/${APP_ID}.png)
endforeach()
list(SORT files)
list(SORT expected)
list(JOIN files "\n  " files_text)
list(JOIN expected "\n  " expected_text)
expect_equal("the file list" "\n  ${files_text}" "\n  ${expected_text}")

execute_process(COMMAND dpkg-deb --extract "${DEB}" "${WORK}/contents" COMMAND_ERROR_IS_FATAL ANY)
set(contents "${WORK}/contents")

# The settings file it ships points at the decoder link as installed. As bytes: a text read
# drops the carriage returns.
file(READ "${contents}/etc/quendro/Quendro.ini" settings HEX)
string(HEX "[SETTINGS]\r\nMPC=/usr/lib/quendro/mppdec.exe\r\n" wanted)
expect_equal("the shipped Quendro.ini (hex)" "${settings}" "${wanted}")

# The manual page: its sections, the settings file by its real place, the signals.
execute_process(COMMAND man --warnings -E UTF-8 -l -Tutf8 -Z "${contents}/usr/share/man/man1/quendro.1.gz"
    RESULT_VARIABLE result OUTPUT_QUIET ERROR_VARIABLE warnings)
if(NOT result EQUAL 0 OR NOT warnings STREQUAL "")
    fail("man --warnings on quendro.1 (exit ${result}):\n${warnings}")
endif()
execute_process(COMMAND ${CMAKE_COMMAND} -E env MANWIDTH=1000 LC_ALL=C.UTF-8
    man -E UTF-8 -l "${contents}/usr/share/man/man1/quendro.1.gz"
    OUTPUT_VARIABLE page ERROR_QUIET COMMAND_ERROR_IS_FATAL ANY)
foreach(text "NAME" "SYNOPSIS" "OPTIONS" "takes no options" "EXIT STATUS" "SIGTERM" "SIGHUP"
        "SIGINT" "FILES" "/etc/quendro/Quendro.ini" "/usr/lib/quendro/Quendro.ini" ".quendro-"
        "apt-get install --reinstall -o Dpkg::Options::=--force-confmiss quendro")
    string(FIND "${page}" "${text}" at)
    if(at LESS 0)
        fail("the manual page lacks '${text}'")
    endif()
endforeach()

# The Debian changelog, and the machine-readable copyright.
execute_process(COMMAND gzip -dc "${contents}/usr/share/doc/quendro/changelog.Debian.gz"
    OUTPUT_VARIABLE changelog COMMAND_ERROR_IS_FATAL ANY)
if(NOT changelog MATCHES "^quendro \\(${VERSION}-1\\) ")
    fail("changelog.Debian.gz does not start with this version:\n${changelog}")
endif()
# Its date (SOURCE_DATE_EPOCH, the files' times) is the release's day in the metainfo.
if(changelog MATCHES "\n -- [^\n]*>  ([^\n]+)\n")
    execute_process(COMMAND date -u -d "${CMAKE_MATCH_1}" +%F OUTPUT_VARIABLE day
        OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)
    file(READ "${contents}/usr/share/metainfo/${APP_ID}.metainfo.xml" metainfo)
    string(REGEX MATCH "<release version=\"${VERSION}\" date=\"([0-9-]+)\"" _ "${metainfo}")
    expect_equal("the metainfo's release date" "${CMAKE_MATCH_1}" "${day}")
else()
    fail("no trailer line in changelog.Debian.gz:\n${changelog}")
endif()
file(READ "${contents}/usr/share/doc/quendro/copyright" copyright)
if(NOT copyright MATCHES "^Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/\n")
    fail("the copyright file is not machine-readable")
endif()

# Debian's hardening: stack protector, full RELRO with immediate binding, a
# position-independent executable. (_FORTIFY_SOURCE leaves no mark on this program: see
# debian/quendro.lintian-overrides.)
set(program "${contents}/usr/lib/quendro/Quendro")
execute_process(COMMAND readelf --wide --dynamic --program-headers --dyn-syms "${program}"
    OUTPUT_VARIABLE elf COMMAND_ERROR_IS_FATAL ANY)
foreach(mark "GNU_RELRO" "BIND_NOW" "Flags: NOW PIE" "__stack_chk_fail")
    string(FIND "${elf}" "${mark}" at)
    if(at LESS 0)
        fail("the program lacks ${mark} (readelf)")
    endif()
endforeach()
# The build paths do not reach the binary: dpkg-buildflags maps them away.
file(STRINGS "${program}" build_paths REGEX "/obj-[a-z0-9_]+-linux-gnu|/tmp/tmp\\.")
expect_equal("build paths in the program" "${build_paths}" "")

report_failures()
message(STATUS "${DEB} is as expected")
