#!/usr/bin/env bash
# Builds the settings fuzz target with clang (the fuzz preset of CMakePresets.json) and runs
# it for a bounded time.
# Usage: tests/fuzz/run.sh [SECONDS] (default 60). Build and findings go to
# $QUENDRO_FUZZ_BUILD (default build-fuzz in the source tree); the committed seed corpus is
# only read. QUENDRO_WERROR=ON makes warnings errors. Exits non-zero when the fuzzer finds
# a crash, a hang or a broken property.
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
root=$(cd "$here/../.." && pwd)
seconds=${1:-60}
build=${QUENDRO_FUZZ_BUILD:-$root/build-fuzz}

clangxx=$(command -v clang++ || command -v clang++-14 || true)
clang=$(command -v clang || command -v clang-14 || true)
if [ -z "$clangxx" ] || [ -z "$clang" ]; then
    echo "clang++ not found (Debian packages clang, libclang-rt-14-dev)" >&2
    exit 1
fi
cd "$root"
# A folder made when the fuzz target was a project of its own is configured anew.
if [ -f "$build/CMakeCache.txt" ] &&
    ! grep -qxF "CMAKE_HOME_DIRECTORY:INTERNAL=$root" "$build/CMakeCache.txt"; then
    rm -rf "$build/CMakeCache.txt" "$build/CMakeFiles"
fi
cmake --preset fuzz -B "$build" -DCMAKE_C_COMPILER="$clang" -DCMAKE_CXX_COMPILER="$clangxx" \
    -DQUENDRO_WERROR="${QUENDRO_WERROR:-OFF}" >/dev/null
cmake --build "$build" --target fuzz_profile --parallel "$(nproc)"

# New inputs go to a corpus of this build; the seeds stay as committed.
mkdir -p "$build/corpus" "$build/findings"
log="$build/fuzz.log"
status=0
ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:halt_on_error=1:detect_stack_use_after_return=1:check_initialization_order=1:strict_init_order=1} \
UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1} \
    "$build/tests/fuzz/fuzz_profile" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
    -max_len=4096 -print_final_stats=1 -artifact_prefix="$build/findings/" \
    "$build/corpus" "$here/corpus" >"$log" 2>&1 || status=$?
if [ "$status" -ne 0 ]; then
    tail -n 80 "$log" >&2
    echo "The fuzzer found a problem (exit status $status); the input is in $build/findings/" >&2
    exit 1
fi
grep -E '^(Done|stat::number_of_executed_units|stat::new_units_added)' "$log" || true
