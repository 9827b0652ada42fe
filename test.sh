#!/usr/bin/env bash
# Sets up everything Quendro needs (Debian packages, build) and runs all of its tests:
# the test suite, the same suite built with AddressSanitizer and UndefinedBehaviorSanitizer,
# and a bounded fuzz run of the settings reader and writer.
# QUENDRO_FUZZ_SECONDS sets the fuzz time (default 60; 0 skips the fuzz run).
set -euo pipefail

# Everything the tests need too (tools/setup.sh lists it).
QUENDRO_TESTS=1
source "$(dirname "${BASH_SOURCE[0]}")/tools/setup.sh"

passed=0
failed=0
# run_suite DIR: runs one build's tests and adds ctest's own counts to the totals. A suite
# that fails does not stop the others; a run that prints no result counts as one failure.
run_suite() {
    local log line total bad
    log=$(mktemp)
    ctest --test-dir "$1" --output-on-failure --parallel "$(nproc)" | tee "$log" || true
    line=$(grep -E '^[0-9]+% tests passed, [0-9]+ tests? failed out of [0-9]+$' "$log" | tail -n 1 || true)
    rm -f "$log"
    if [ -z "$line" ]; then
        echo "ctest in $1 gave no result" >&2
        failed=$((failed + 1))
        return
    fi
    total=$(sed -E 's/.* out of ([0-9]+)$/\1/' <<<"$line")
    bad=$(sed -E 's/.* ([0-9]+) tests? failed .*/\1/' <<<"$line")
    passed=$((passed + total - bad))
    failed=$((failed + bad))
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
    if QUENDRO_FUZZ_BUILD="$QUENDRO_BUILD-fuzz" "$QUENDRO_ROOT/tests/fuzz/run.sh" "$fuzz_seconds"; then
        passed=$((passed + 1))
    else
        failed=$((failed + 1))
    fi
fi
echo
echo "quendro: $passed passed, $failed failed"
[ "$failed" -eq 0 ]
