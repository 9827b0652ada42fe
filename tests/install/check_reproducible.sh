#!/usr/bin/env bash
# Makes the Debian package a second time, from a copy of the source in another folder (new
# paths, new file times), and compares it with the first, byte for byte.
# Usage: check_reproducible.sh SOURCE_DIR FIRST_DEB WORK_DIR
set -euo pipefail
source_dir=$1 first=$2 work=$3
[ -f "$first" ] || { echo "FAIL: no $first: the debian_package_build test did not make it"; exit 1; }
rm -rf "$work"
mkdir -p "$work/another place"
copy="$work/another place/quendro copy"
# A plain copy: every file gets a new time; build folders and version control stay behind.
mkdir "$copy"
tar -C "$source_dir" --exclude-vcs --exclude='./build*' --exclude='./out' --exclude='./obj-*' -cf - . |
    tar -C "$copy" -xf - --touch
"$copy/tools/package.sh" "$work/out" >"$work/build.log" 2>&1 ||
    { echo "FAIL: the second build failed:"; tail -20 "$work/build.log"; exit 1; }
second="$work/out/$(basename "$first")"
if cmp -s "$first" "$second"; then
    echo "the second build is byte-identical: $(sha256sum "$first" | cut -d' ' -f1)"
    exit 0
fi
echo "FAIL: $first and $second differ:"
mkdir "$work/first" "$work/second"
dpkg-deb -R "$first" "$work/first"
dpkg-deb -R "$second" "$work/second"
diff -r "$work/first" "$work/second" || true
diff <(dpkg-deb -c "$first") <(dpkg-deb -c "$second") || true
exit 1
