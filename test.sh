#!/usr/bin/env bash
# Sets up everything Quendro needs (Debian packages, build) and runs all of its tests.
set -euo pipefail

source "$(dirname "${BASH_SOURCE[0]}")/tools/setup.sh"
quendro_build "$QUENDRO_BUILD"
ctest --test-dir "$QUENDRO_BUILD" --output-on-failure --parallel "$(nproc)"
