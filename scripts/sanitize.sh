#!/usr/bin/env bash
# CI: the C++ tests under AddressSanitizer and UndefinedBehaviorSanitizer, then
# every fuzz harness for FUZZ_SECONDS each (default 60, as many at a time as
# there are CPUs), all from one clang build in build/fuzz: about ten minutes
# on two cores after scripts/test.sh (on a machine without .venv it sources
# scripts/setup.sh first, for GDAL, gtest and pybind11); installs clang if missing.
set -euo pipefail
cd "$(dirname "$0")/.."
if ! { [ -x .venv/bin/python ] && .venv/bin/python -c 'import pybind11' 2>/dev/null; }; then
    # shellcheck source=setup.sh
    SETUP_FOR=test source scripts/setup.sh
fi
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=0:abort_on_error=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
FUZZ_BUILD_ONLY=1 PIXFORGE_BUILD_TESTS=ON EXTRA_TARGETS=pixforge_tests scripts/fuzz.sh

# Tests that ask for more memory than exists get null from malloc, as without
# ASan; a throwing operator new cannot, so the one test that exhausts memory
# through it is left out here.
filter=${GTEST_FILTER:--DeviceMemory.exhaustion_on_the_cpu_backend_is_a_memory_error_saying_what_was_needed}
shards=$(nproc)
pids=()
for ((shard = 0; shard < shards; ++shard)); do
    ASAN_OPTIONS="$ASAN_OPTIONS:allocator_may_return_null=1" GTEST_TOTAL_SHARDS=$shards \
        GTEST_SHARD_INDEX=$shard build/fuzz/pixforge_tests --gtest_brief=1 --gtest_filter="$filter" \
        >"build/fuzz/tests-$shard.log" 2>&1 &
    pids+=($!)
done
failed=0
for ((shard = 0; shard < shards; ++shard)); do
    wait "${pids[$shard]}" || { failed=1; cat "build/fuzz/tests-$shard.log"; }
done
[ $failed -eq 0 ] || exit 1
echo "sanitize: C++ tests passed under ASan and UBSan"
scripts/fuzz.sh "${FUZZ_SECONDS:-60}"
