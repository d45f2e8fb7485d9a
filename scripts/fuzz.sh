#!/usr/bin/env bash
# Builds the libFuzzer harnesses of tests/fuzz with clang, under AddressSanitizer
# and UndefinedBehaviorSanitizer, in build/fuzz, and runs each for SECONDS
# (default 60) from its seed corpus in tests/fuzz/corpus/<harness> (which holds
# the regression inputs too; what a run adds goes to build/fuzz/corpus).
# Harnesses run side by side, FUZZ_JOBS at a time (default: the CPU count).
# Prints executions and coverage per harness; exits 1 if any harness found a
# crash, leaving the input in build/fuzz/crashes. Needs what scripts/setup.sh
# installs (GDAL, curl, zstd, libdeflate, pybind11 in .venv); installs clang
# when it is missing. FUZZ_BUILD_ONLY=1 stops after the build;
# PIXFORGE_BUILD_TESTS=ON EXTRA_TARGETS=pixforge_tests builds the C++ tests too.
#   scripts/fuzz.sh [SECONDS] [harness ...]
set -euo pipefail
cd "$(dirname "$0")/.."
SECONDS_EACH=${1:-60}
[ $# -gt 0 ] && shift
BUILD=build/fuzz

if ! command -v clang++ >/dev/null || ! ls /usr/lib/llvm-*/lib/clang/*/lib/linux/libclang_rt.fuzzer-x86_64.a \
        >/dev/null 2>&1; then
    SUDO=""
    [ "$(id -u)" -ne 0 ] && SUDO="sudo"
    echo "fuzz: installing clang"
    export DEBIAN_FRONTEND=noninteractive
    $SUDO apt-get update -qq
    $SUDO apt-get install -y -qq --no-install-recommends clang libclang-rt-dev >/dev/null
fi

# GDAL's and PROJ's caches live until exit: leaks are not what these look for.
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=0:abort_on_error=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}

PY=${PY:-$([ -x .venv/bin/python ] && echo "$PWD/.venv/bin/python" || command -v python3)}
CC=clang CXX=clang++ cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DPIXFORGE_CUDA=OFF -DPIXFORGE_FUZZ=ON -DPIXFORGE_BUILD_TESTS="${PIXFORGE_BUILD_TESTS:-OFF}" \
    -DPython_EXECUTABLE="$PY" \
    -Dpybind11_DIR="$("$PY" -c 'import pybind11; print(pybind11.get_cmake_dir())')" >/dev/null
# shellcheck disable=SC2086
ninja -C "$BUILD" -j"${BUILD_JOBS:-$(nproc)}" fuzzers ${EXTRA_TARGETS:-}
[ -n "${FUZZ_BUILD_ONLY:-}" ] && exit 0

HARNESSES=("$@")
[ ${#HARNESSES[@]} -eq 0 ] && HARNESSES=(fuzz_expression fuzz_geojson fuzz_block_decoder
                                        fuzz_block_layout fuzz_tiff_reader fuzz_range_response)
mkdir -p "$BUILD/crashes" "$BUILD/logs"

run() {
    local harness=$1 seeds=tests/fuzz/corpus/$1 work=$BUILD/corpus/$1 dict=()
    mkdir -p "$work"
    [ -f "tests/fuzz/$harness.dict" ] && dict=(-dict="tests/fuzz/$harness.dict")
    "$BUILD/tests/fuzz/$harness" "$work" "$seeds" "${dict[@]}" -max_total_time="$SECONDS_EACH" \
        -timeout=20 -rss_limit_mb=2048 -print_final_stats=1 -close_fd_mask=3 \
        -artifact_prefix="$BUILD/crashes/$harness-" >"$BUILD/logs/$harness.log" 2>&1
}

failed=0
pids=()
for harness in "${HARNESSES[@]}"; do
    run "$harness" &
    pids+=($!)
    if [ ${#pids[@]} -ge "${FUZZ_JOBS:-$(nproc)}" ]; then
        wait "${pids[0]}" || failed=1
        pids=("${pids[@]:1}")
    fi
done
for pid in "${pids[@]}"; do wait "$pid" || failed=1; done

printf '%-22s %12s %8s %8s %8s %s\n' harness executions exec/s cov features result
for harness in "${HARNESSES[@]}"; do
    log=$BUILD/logs/$harness.log
    runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)
    speed=$(sed -n 's/^stat::average_exec_per_sec: *//p' "$log" | tail -1)
    last=$(grep -E '^#[0-9]+' "$log" | tail -1 || true)
    cov=$(sed -n 's/.* cov: \([0-9]*\).*/\1/p' <<<"$last")
    ft=$(sed -n 's/.* ft: \([0-9]*\).*/\1/p' <<<"$last")
    result=ok
    if grep -qE 'ERROR: (AddressSanitizer|UndefinedBehaviorSanitizer|libFuzzer)|runtime error:|deadly signal|No such file' \
        "$log"; then result="FAILED (see $log)"; fi
    printf '%-22s %12s %8s %8s %8s %s\n' "$harness" "${runs:-?}" "${speed:-?}" "${cov:-?}" \
        "${ft:-?}" "$result"
done
exit $failed
