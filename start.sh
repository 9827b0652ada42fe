#!/usr/bin/env bash
# Sets up everything Quendro needs (Debian packages, build) and starts it.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/tools/setup.sh"
quendro_build "$QUENDRO_BUILD"
if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
    echo "Quendro is a desktop program and no display was found (neither DISPLAY nor WAYLAND_DISPLAY is set)." >&2
    exit 1
fi
exec "$QUENDRO_BUILD/app/Quendro"
