#!/usr/bin/env bash
# lintian's verdict on the Debian package, pedantic and informational tags included: no tag
# at all. What is left on purpose is overridden, with the reason, in
# debian/quendro.lintian-overrides. Exit status 77 (skipped) without lintian.
# Usage: check_lintian.sh DEB
set -euo pipefail
deb=$1
if ! command -v lintian >/dev/null; then
    echo "SKIP: lintian is not installed (Debian package lintian)"
    exit 77
fi
[ -f "$deb" ] || { echo "FAIL: no $deb: the debian_package_build test did not make it"; exit 1; }
out=$(lintian --pedantic --display-info --display-experimental "$deb" 2>&1 |
    grep -v '^running with root privileges is not recommended!$' || true)
tags=$(grep -E '^[EWIPX]: ' <<<"$out" || true)
if [ -n "$tags" ]; then
    echo "FAIL: lintian --pedantic gives:"
    echo "$out"
    exit 1
fi
echo "lintian --pedantic: no tag"
