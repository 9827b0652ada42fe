#!/usr/bin/env bash
# Sets up what Quendro needs to build and run (Debian packages, a build of the program
# alone, without tests) and starts it.
# ./start.sh --build-only sets up and builds without starting (no display needed).
set -euo pipefail
build_only=false
[ "${1:-}" = "--build-only" ] && build_only=true

# Quendro is a desktop program: without a display there is nothing to start, so say so
# before spending time on packages and a build.
if ! $build_only && [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
    echo "Quendro is a desktop program and no display was found (neither DISPLAY nor WAYLAND_DISPLAY is set)." >&2
    echo "To set up and build it without starting it: $0 --build-only" >&2
    exit 1
fi

source "$(dirname "${BASH_SOURCE[0]}")/tools/setup.sh"
quendro_build_program "$QUENDRO_BUILD"
if $build_only; then
    echo "Built: $QUENDRO_BUILD/app/Quendro"
    exit 0
fi
exec "$QUENDRO_BUILD/app/Quendro"
