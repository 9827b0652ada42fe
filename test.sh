#!/usr/bin/env bash
# Sets up everything Quendro needs (Debian packages, build) and runs all of its tests:
# the test suite, the same suite built with AddressSanitizer and UndefinedBehaviorSanitizer,
# and a bounded fuzz run of the settings reader and writer.
# QUENDRO_FUZZ_SECONDS sets the fuzz time (default 60; 0 skips the fuzz run).
# ./test.sh --setup-only installs the packages the tests need, and builds and runs nothing.
set -euo pipefail
setup_only=false
[ "${1:-}" = "--setup-only" ] && setup_only=true

# Everything the tests need too (tools/setup.sh lists it).
QUENDRO_TESTS=1
source "$(dirname "${BASH_SOURCE[0]}")/tools/setup.sh"
if $setup_only; then
    echo "Set up: every package the tests need is installed"
    exit 0
fi
# cmake and ctest read their presets from the folder they run in.
cd "$QUENDRO_ROOT"

# Warnings are errors in CI (CI=true), so that a new one fails the run there.
QUENDRO_WERROR=OFF
if [ "${CI:-}" = true ]; then
    QUENDRO_WERROR=ON
fi
export QUENDRO_WERROR # for tests/fuzz/run.sh

# build_with PRESET DIR: configures DIR with the configure preset PRESET (CMakePresets.json)
# and builds it.
build_with() {
    cmake --preset "$1" -B "$2" -DQUENDRO_WERROR="$QUENDRO_WERROR" >/dev/null
    cmake --build "$2" --parallel "$(nproc)"
}

passed=0
failed=0
# run_suite PRESET DIR: runs one build's tests with the test preset PRESET and adds ctest's
# own counts to the totals. A suite that fails does not stop the others; a run that prints
# no result counts as one failure.
run_suite() {
    local log line total bad
    log=$(mktemp)
    ctest --preset "$1" --test-dir "$2" --parallel "$(nproc)" | tee "$log" || true
    line=$(grep -E '^[0-9]+% tests passed, [0-9]+ tests? failed out of [0-9]+$' "$log" | tail -n 1 || true)
    rm -f "$log"
    if [ -z "$line" ]; then
        echo "ctest in $2 gave no result" >&2
        failed=$((failed + 1))
        return
    fi
    total=$(sed -E 's/.* out of ([0-9]+)$/\1/' <<<"$line")
    bad=$(sed -E 's/.* ([0-9]+) tests? failed .*/\1/' <<<"$line")
    passed=$((passed + total - bad))
    failed=$((failed + bad))
}

echo "== Test suite"
build_with default "$QUENDRO_BUILD"
run_suite default "$QUENDRO_BUILD"

echo "== Test suite with AddressSanitizer and UndefinedBehaviorSanitizer"
# Any report fails the test that shows it: the sanitize test preset's options make errors
# abort and leaks set the exit status, and undefined behaviour is fatal
# (-fno-sanitize-recover).
build_with sanitize "$QUENDRO_BUILD-sanitize"
run_suite sanitize "$QUENDRO_BUILD-sanitize"

fuzz_seconds=${QUENDRO_FUZZ_SECONDS:-60}
if [ "$fuzz_seconds" -gt 0 ]; then
    echo "== Fuzzing the settings reader and writer for $fuzz_seconds s"
    if QUENDRO_FUZZ_BUILD="$QUENDRO_BUILD-fuzz" "$QUENDRO_ROOT/tests/fuzz/run.sh" "$fuzz_seconds"; then
        passed=$((passed + 1))
    else
        failed=$((failed + 1))
    fi
fi
echo
echo "quendro: $passed passed, $failed failed"
[ "$failed" -eq 0 ]
