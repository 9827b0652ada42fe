#!/usr/bin/env bash
# Makes the Debian package the Debian way (dpkg-buildpackage -b -us -uc, so with
# dpkg-buildflags' hardening and SOURCE_DATE_EPOCH from debian/changelog), from a copy of
# this folder, and leaves quendro_VERSION_ARCH.deb and its debug symbols package in OUT
# (default: build/ of this folder). dpkg-buildpackage writes into the parent of the tree it
# builds; building a copy in a folder of our own keeps that parent, and this folder, clean.
# Installs the missing build dependencies (debian/control) first, as start.sh does.
# Usage: tools/package.sh [OUT]
set -euo pipefail

QUENDRO_PACKAGE_BUILD=1
source "$(dirname "${BASH_SOURCE[0]}")/setup.sh"
out=${1:-$QUENDRO_ROOT/build}
mkdir -p "$out"
out=$(cd "$out" && pwd)

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# The source as it is now, without build folders or version control.
mkdir "$work/quendro"
tar -C "$QUENDRO_ROOT" --exclude-vcs --exclude='./build*' --exclude='./out' --exclude='./obj-*' \
    --exclude='./debian/quendro' --exclude='./debian/quendro-dbgsym' \
    --exclude='./debian/.debhelper' --exclude='./debian/tmp' --exclude='./debian/files' \
    -cf - . | tar -C "$work/quendro" -xf -
(cd "$work/quendro" && dpkg-buildpackage -b -us -uc -J"$(nproc)")

made=("$work"/*.deb)
cp "${made[@]}" "$out/"
for f in "${made[@]}"; do
    echo "Made: $out/$(basename "$f")"
done
