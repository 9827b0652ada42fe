#!/usr/bin/env bash
# Installs the Debian packages Quendro needs (only those missing) and builds it.
# Sourced by start.sh and test.sh; QUENDRO_PACKAGES may name extra packages.
set -euo pipefail

QUENDRO_ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
QUENDRO_BUILD=${QUENDRO_BUILD:-$QUENDRO_ROOT/build}

# qt6-wayland: Qt's Wayland platform, so that the program runs natively on a Wayland desktop.
# desktop-file-utils, appstream, dpkg-dev, file, weston: the install, package and Wayland tests
# (validators, dpkg-shlibdeps for CPack, a headless compositor).
quendro_packages=(cmake ninja-build g++ qt6-base-dev qt6-base-dev-tools libgl-dev fonts-dejavu-core
    qt6-wayland desktop-file-utils appstream dpkg-dev file weston
    musepack-tools xdg-utils ${QUENDRO_PACKAGES:-})

quendro_install_missing() {
    local missing=()
    for p in "$@"; do
        if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
            missing+=("$p")
        fi
    done
    [ ${#missing[@]} -eq 0 ] && return 0
    echo "Installing: ${missing[*]}"
    local apt=(apt-get)
    if [ "$(id -u)" -ne 0 ]; then
        if command -v sudo >/dev/null 2>&1; then
            apt=(sudo apt-get)
        else
            echo "These Debian packages are missing and you are not root (no sudo): ${missing[*]}" >&2
            exit 1
        fi
    fi
    export DEBIAN_FRONTEND=noninteractive
    "${apt[@]}" update -q </dev/null
    "${apt[@]}" install -y -q --no-install-recommends "${missing[@]}" </dev/null
}

quendro_build() {
    local dir=$1
    shift
    cmake -S "$QUENDRO_ROOT" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo "$@" >/dev/null
    cmake --build "$dir" --parallel "$(nproc)"
}

quendro_install_missing "${quendro_packages[@]}"
