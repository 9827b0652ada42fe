#!/usr/bin/env bash
# Installs the Debian packages Quendro needs (only those missing) and builds it.
# Sourced by start.sh, test.sh and the tools; QUENDRO_PACKAGES may name extra packages.
set -euo pipefail

QUENDRO_ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
QUENDRO_BUILD=${QUENDRO_BUILD:-$QUENDRO_ROOT/build}

# What building and running the program need. qt6-wayland: Qt's Wayland platform, so that
# the program runs natively on a Wayland desktop; xdg-utils: the About box's links.
quendro_packages=(cmake ninja-build g++ qt6-base-dev qt6-base-dev-tools libgl-dev fonts-dejavu-core
    qt6-wayland musepack-tools xdg-utils)
# What making the Debian package needs on top (tools/package.sh sets QUENDRO_PACKAGE_BUILD=1):
# debian/control's Build-Depends beyond the build above, and build-essential, which
# dpkg-buildpackage requires of every build and which a minimal system does not have.
quendro_package_packages=(build-essential dpkg-dev debhelper)
# What the tests need on top (test.sh sets QUENDRO_TESTS=1): clang and its fuzzing runtime
# for the sanitizer and fuzz builds; bindfs, a share that stops answering; the install,
# package and Wayland tests' validators, package tools and headless compositor; FAT and exFAT
# through FUSE (and the tools that make their images), for file systems whose times stand still;
# pkgconf, for the package's own test, which builds against Qt; an X server, a session bus and
# the accessibility bus, for the program driven as a screen reader does.
quendro_test_packages=(clang libclang-rt-14-dev bindfs fuse3 fusefat exfat-fuse exfatprogs dosfstools
    desktop-file-utils appstream file weston lintian pkgconf xvfb dbus-daemon at-spi2-core
    "${quendro_package_packages[@]}")
[ "${QUENDRO_TESTS:-}" = 1 ] && quendro_packages+=("${quendro_test_packages[@]}")
[ "${QUENDRO_PACKAGE_BUILD:-}" = 1 ] && quendro_packages+=("${quendro_package_packages[@]}")
quendro_packages+=(${QUENDRO_PACKAGES:-})

quendro_install_missing() {
    local missing=()
    for p in "$@"; do
        if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
            missing+=("$p")
        fi
    done
    [ ${#missing[@]} -eq 0 ] && return 0
    # The one install line, run here or shown to whoever has to run it as root: without
    # Recommends, which would add over a hundred packages nothing here uses.
    local install=(install --no-install-recommends "${missing[@]}")
    local apt=(apt-get)
    if [ "$(id -u)" -ne 0 ]; then
        if ! command -v sudo >/dev/null 2>&1; then
            echo "These Debian packages are needed and not installed: ${missing[*]}" >&2
            echo "Installing them needs root, and sudo is not there. As root, run:" >&2
            echo "  apt-get update && apt-get ${install[*]}" >&2
            echo "then run $0 again (or run $0 itself as root)." >&2
            exit 1
        fi
        apt=(sudo apt-get)
    fi
    echo "Installing: ${missing[*]}"
    export DEBIAN_FRONTEND=noninteractive
    if ! "${apt[@]}" update -q </dev/null ||
        ! "${apt[@]}" -y -q "${install[@]}" </dev/null; then
        echo "Could not install: ${missing[*]}" >&2
        echo "Install them as root (apt-get update && apt-get ${install[*]}), then run $0 again." >&2
        exit 1
    fi
}

# quendro_build DIR [cmake options...]: configures and builds everything, the tests and the
# benchmarks included (a folder that start.sh configured gets them back).
quendro_build() {
    local dir=$1
    shift
    cmake -S "$QUENDRO_ROOT" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
        -DCMAKE_EXPORT_COMPILE_COMMANDS=ON -DBUILD_TESTING=ON -DQUENDRO_BUILD_BENCH=ON "$@" \
        >/dev/null
    cmake --build "$dir" --parallel "$(nproc)"
}

# quendro_build_program DIR: configures and builds only the program, no tests or benchmarks.
quendro_build_program() {
    local dir=$1
    shift
    cmake -S "$QUENDRO_ROOT" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
        -DCMAKE_EXPORT_COMPILE_COMMANDS=ON -DBUILD_TESTING=OFF -DQUENDRO_BUILD_BENCH=OFF "$@" \
        >/dev/null
    cmake --build "$dir" --parallel "$(nproc)"
}

quendro_install_missing "${quendro_packages[@]}"
