#!/usr/bin/env bash
# Sets up everything Quendro needs (Debian packages, build) and runs all of its tests:
# the test suite, the same suite built with AddressSanitizer and UndefinedBehaviorSanitizer,
# and a bounded fuzz run of the settings reader and writer.
# QUENDRO_FUZZ_SECONDS sets the fuzz time (default 60; 0 skips the fuzz run).
set -euo pipefail

# The sanitizer and fuzz steps build with clang's fuzzing runtime.
QUENDRO_PACKAGES="clang libclang-rt-14-dev ${QUENDRO_PACKAGES:-}"
source "$(dirname "${BASH_SOURCE[0]}")/tools/setup.sh"

passed=0
# run_suite DIR: runs one build's tests and adds them to the count (set -e stops on a failure).
run_suite() {
    local log
    log=$(mktemp)
    ctest --test-dir "$1" --output-on-failure --parallel "$(nproc)" | tee "$log"
    passed=$((passed + $(sed -n 's/^100% tests passed, 0 tests failed out of \([0-9]*\)$/\1/p' "$log")))
    rm -f "$log"
}

echo "== Test suite"
quendro_build "$QUENDRO_BUILD"
run_suite "$QUENDRO_BUILD"

echo "== Test suite with AddressSanitizer and UndefinedBehaviorSanitizer"
# Any report fails the test that shows it: errors abort, leaks make the exit status
# non-zero, and undefined behaviour is fatal (-fno-sanitize-recover).
export ASAN_OPTIONS="detect_leaks=1:halt_on_error=1:detect_stack_use_after_return=1:check_initialization_order=1:strict_init_order=1"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
quendro_build "$QUENDRO_BUILD-sanitize" -DQUENDRO_SANITIZE=ON
run_suite "$QUENDRO_BUILD-sanitize"

fuzz_seconds=${QUENDRO_FUZZ_SECONDS:-60}
if [ "$fuzz_seconds" -gt 0 ]; then
    echo "== Fuzzing the settings reader and writer for $fuzz_seconds s"
    QUENDRO_FUZZ_BUILD="$QUENDRO_BUILD-fuzz" "$QUENDRO_ROOT/tests/fuzz/run.sh" "$fuzz_seconds"
    passed=$((passed + 1))
fi
echo
echo "quendro: $passed passed, 0 failed"
