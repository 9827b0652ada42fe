# Installs the build twice, each time staged with DESTDIR into an existing, empty prefix
# folder (the place a careless install step writes to): the system layout, and the portable
# folder. Checks that the exact list of files lands under DESTDIR+prefix and nothing beside
# it; the links and the settings file; that the one application id names the desktop entry,
# its Icon and StartupWMClass, the metainfo's id and launchable, and the icons; and that
# desktop-file-validate and appstreamcli (pedantic) accept it all; and that an install over
# an existing, changed settings file keeps it.
# Run as: cmake -DBUILD_DIR=... -DWORK=... -DMPCDEC=... -DAPP_ID=... -P check_install.cmake

cmake_minimum_required(VERSION 3.25)

include(${CMAKE_CURRENT_LIST_DIR}/expect.cmake)

find_program(DESKTOP_FILE_VALIDATE desktop-file-validate)
find_program(APPSTREAMCLI appstreamcli)
if(NOT DESKTOP_FILE_VALIDATE OR NOT APPSTREAMCLI)
    message(FATAL_ERROR "needs desktop-file-validate and appstreamcli "
        "(packages desktop-file-utils and appstream; tools/setup.sh installs them)")
endif()

set(icon_files "")
foreach(size 16 32 48 64 128 256)
    list(APPEND icon_files share/icons/hicolor/${size}x${size}/apps/${APP_ID}.png)
endforeach()
list(APPEND icon_files share/icons/hicolor/scalable/apps/${APP_ID}.svg)

# install_staged(NAME EXPECTED_FILES [install options...]): installs into WORK/NAME-stage
# with the prefix WORK/NAME prefix, and compares what was written with EXPECTED_FILES.
# Sets `root` (DESTDIR+prefix) and `prefix` in the caller.
function(install_staged name expected)
    set(prefix "${WORK}/${name} prefix")
    set(stage "${WORK}/${name}-stage")
    set(root "${stage}${prefix}")
    file(REMOVE_RECURSE "${prefix}" "${stage}")
    file(MAKE_DIRECTORY "${prefix}")
    set(ENV{DESTDIR} "${stage}")
    execute_process(COMMAND ${CMAKE_COMMAND} --install "${BUILD_DIR}" --prefix "${prefix}" ${ARGN}
        RESULT_VARIABLE result OUTPUT_VARIABLE out ERROR_VARIABLE out)
    unset(ENV{DESTDIR})
    if(NOT result EQUAL 0)
        message(FATAL_ERROR "${name}: cmake --install with DESTDIR failed:\n${out}")
    endif()

    file(GLOB_RECURSE outside LIST_DIRECTORIES true "${prefix}/*")
    file(GLOB_RECURSE staged LIST_DIRECTORIES false "${stage}/*")
    foreach(f IN LISTS staged)
        string(FIND "${f}" "${root}/" at)
        if(NOT at EQUAL 0)
            list(APPEND outside "${f}")
        endif()
    endforeach()
    file(GLOB_RECURSE written LIST_DIRECTORIES false RELATIVE "${root}" "${root}/*")
    list(SORT written)
    list(SORT expected)
    set(missing ${expected})
    set(extra ${written})
    if(written)
        list(REMOVE_ITEM missing ${written})
        list(REMOVE_ITEM extra ${expected})
    endif()
    expect_equal("${name}: written outside DESTDIR+prefix" "${outside}" "")
    expect_equal("${name}: not installed" "${missing}" "")
    expect_equal("${name}: installed but not expected" "${extra}" "")
    set(root "${root}" PARENT_SCOPE)
    set(prefix "${prefix}" PARENT_SCOPE)
endfunction()

# read_desktop_entry(FILE): sets entry_<Key> for each key of the file.
macro(read_desktop_entry file)
    file(STRINGS "${file}" lines)
    foreach(line IN LISTS lines)
        if(line MATCHES "^([A-Za-z]+)=(.*)$")
            set(entry_${CMAKE_MATCH_1} "${CMAKE_MATCH_2}")
        endif()
    endforeach()
endmacro()

macro(check_validators entry)
    execute_process(COMMAND ${DESKTOP_FILE_VALIDATE} "${entry}"
        RESULT_VARIABLE result OUTPUT_VARIABLE out ERROR_VARIABLE out)
    if(NOT result EQUAL 0 OR NOT out STREQUAL "")
        fail("desktop-file-validate ${entry}:\n${out}")
    endif()
endmacro()

# --- The system layout.
set(expected bin/quendro lib/quendro/Quendro lib/quendro/Quendro.ini
    share/applications/${APP_ID}.desktop share/metainfo/${APP_ID}.metainfo.xml
    share/doc/quendro/LICENSE share/doc/quendro/copyright share/man/man1/quendro.1
    ${icon_files})
if(MPCDEC)
    list(APPEND expected lib/quendro/mppdec.exe)
endif()
install_staged(system "${expected}")

file(READ_SYMLINK "${root}/bin/quendro" target)
expect_equal("the link bin/quendro" "${target}" "../lib/quendro/Quendro")
if(MPCDEC)
    file(READ_SYMLINK "${root}/lib/quendro/mppdec.exe" target)
    expect_equal("the link lib/quendro/mppdec.exe" "${target}" "${MPCDEC}")
endif()
# As bytes: a text read drops the carriage returns.
file(READ "${root}/lib/quendro/Quendro.ini" settings HEX)
string(HEX "[SETTINGS]\r\nMPC=${prefix}/lib/quendro/mppdec.exe\r\n" wanted)
expect_equal("the installed Quendro.ini (hex)" "${settings}" "${wanted}")
file(STRINGS "${root}/share/man/man1/quendro.1" manual_settings REGEX "^\\.I .*Quendro\\.ini$")
list(GET manual_settings 0 manual_settings)
expect_equal("the manual page's settings file" "${manual_settings}"
    ".I ${prefix}/lib/quendro/Quendro.ini")

# An install over the same prefix, after the administrator changed the decoder path, keeps
# the change (and the file's inode: it is not rewritten).
set(changed "[SETTINGS]\r\nMPC=/opt/other/mpcdec\r\n")
file(WRITE "${root}/lib/quendro/Quendro.ini" "${changed}")
set(ENV{DESTDIR} "${WORK}/system-stage")
execute_process(COMMAND ${CMAKE_COMMAND} --install "${BUILD_DIR}" --prefix "${prefix}"
    RESULT_VARIABLE result OUTPUT_VARIABLE out ERROR_VARIABLE out)
unset(ENV{DESTDIR})
if(NOT result EQUAL 0)
    fail("the second cmake --install failed:\n${out}")
endif()
file(READ "${root}/lib/quendro/Quendro.ini" settings HEX)
string(HEX "${changed}" wanted)
expect_equal("Quendro.ini after a second install over a changed one (hex)" "${settings}"
    "${wanted}")

set(entry "${root}/share/applications/${APP_ID}.desktop")
read_desktop_entry("${entry}")
expect_equal("the desktop entry's Exec" "${entry_Exec}" "quendro")
expect_equal("the desktop entry's Icon" "${entry_Icon}" "${APP_ID}")
expect_equal("the desktop entry's StartupWMClass" "${entry_StartupWMClass}" "${APP_ID}")
# Qt 6.4 ends the launch feedback on X11 (DESKTOP_STARTUP_ID) and on Wayland
# (XDG_ACTIVATION_TOKEN) when the first window shows.
expect_equal("the desktop entry's StartupNotify" "${entry_StartupNotify}" "true")
expect_equal("the desktop entry's Keywords" "${entry_Keywords}" "musepack;mpc;wav;convert;decoder;")
check_validators("${entry}")

set(metainfo "${root}/share/metainfo/${APP_ID}.metainfo.xml")
file(READ "${metainfo}" xml)
string(REGEX MATCH "<id>([^<]*)</id>" _ "${xml}")
expect_equal("the metainfo's id" "${CMAKE_MATCH_1}" "${APP_ID}")
string(REGEX MATCH "<launchable type=\"desktop-id\">([^<]*)</launchable>" _ "${xml}")
expect_equal("the metainfo's desktop-id launchable" "${CMAKE_MATCH_1}" "${APP_ID}.desktop")
string(REGEX MATCH "<project_license>([^<]*)</project_license>" _ "${xml}")
expect_equal("the metainfo's licence" "${CMAKE_MATCH_1}" "GPL-3.0-or-later")
foreach(url "<url type=\"homepage\">https://" "<url type=\"help\">https://"
        "<url type=\"bugtracker\">https://" "<binary>quendro</binary>" "<keyword>musepack</keyword>"
        "<release version=\"1.0\" date=\"[0-9-]+\">[ \n]*<description>")
    if(NOT xml MATCHES "${url}")
        fail("the metainfo lacks ${url}")
    endif()
endforeach()
# Exit status 3 on any warning; validate-tree also checks that the launchable is there.
# Pedantic, every tag left is one of two, both about the application id, which the project
# builds from its site address and uses everywhere (the desktop entry, the icons, Wayland's
# app_id, X11's class): it ends in the program's name, "Quendro", with its capital
# (cid-contains-uppercase-letter), and the default site's top-level domain, "example", is
# none appstream knows (cid-maybe-not-rdns; gone with a real site address).
execute_process(COMMAND ${APPSTREAMCLI} validate --pedantic --no-net "${metainfo}"
    RESULT_VARIABLE result OUTPUT_VARIABLE out ERROR_VARIABLE out)
string(REGEX MATCHALL "(^|\n)[A-Z]: [^\n]*" tags "${out}")
list(TRANSFORM tags REPLACE "^\n" "")
list(FILTER tags EXCLUDE REGEX "^P: ${APP_ID}:[0-9]+: cid-contains-uppercase-letter ${APP_ID}$")
if(APP_ID MATCHES "^example\\.")
    list(FILTER tags EXCLUDE REGEX "^I: ${APP_ID}:[0-9]+: cid-maybe-not-rdns ${APP_ID}$")
endif()
if(NOT result EQUAL 0 OR tags)
    fail("appstreamcli validate --pedantic:\n${out}")
endif()
execute_process(COMMAND ${APPSTREAMCLI} validate-tree --no-net "${root}"
    RESULT_VARIABLE result OUTPUT_VARIABLE out ERROR_VARIABLE out)
if(NOT result EQUAL 0)
    fail("appstreamcli validate-tree:\n${out}")
endif()

# --- The portable folder.
set(expected Quendro share/applications/${APP_ID}.desktop share/doc/quendro/LICENSE ${icon_files})
if(MPCDEC)
    list(APPEND expected mppdec.exe)
endif()
install_staged(portable "${expected}" --component portable)

set(entry "${root}/share/applications/${APP_ID}.desktop")
unset(entry_Exec)
unset(entry_Icon)
read_desktop_entry("${entry}")
expect_equal("the portable desktop entry's Exec" "${entry_Exec}" "\"${prefix}/Quendro\"")
expect_equal("the portable desktop entry's Icon" "${entry_Icon}"
    "${prefix}/share/icons/hicolor/256x256/apps/${APP_ID}.png")
expect_equal("the portable desktop entry's StartupWMClass" "${entry_StartupWMClass}"
    "${APP_ID}")
check_validators("${entry}")
if(MPCDEC)
    file(READ_SYMLINK "${root}/mppdec.exe" target)
    expect_equal("mppdec.exe" "${target}" "${MPCDEC}")
endif()

report_failures()
message(STATUS "both layouts install as expected under DESTDIR")
