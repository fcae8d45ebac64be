#!/usr/bin/env bash
# Builds the fuzz targets with clang and libFuzzer (AddressSanitizer and UndefinedBehaviorSanitizer)
# into build-fuzz/, then runs one target for a while:
#
#     scripts/fuzz.sh TARGET [SECONDS] [libFuzzer options...]
#     scripts/fuzz.sh --list
#
# TARGET is a file name of fuzz/ without .cpp (intake, sdp_answer, ...); SECONDS defaults to 60.
# The run starts from the target's seed corpus folders (those its replay test reads) and keeps
# what it finds new in build-fuzz/corpus/TARGET; a crash, leak or time-out is written to
# build-fuzz/findings/TARGET/ and ends the run with a failure. Several targets may run at once.
# Environment: JOBS (build parallelism, default 8).
set -euo pipefail
cd "$(dirname "$0")/.."

targets=()
for source in fuzz/*.cpp; do
    name=$(basename "$source" .cpp)
    if [ "$name" != replay_main ]; then
        targets+=("$name")
    fi
done
if [ "${1:-}" = "--list" ]; then
    printf '%s\n' "${targets[@]}"
    exit 0
fi
target=${1:-}
if [ -z "$target" ] || [ ! -f "fuzz/$target.cpp" ]; then
    echo "usage: $0 TARGET [SECONDS] [libFuzzer options...]   (targets: ${targets[*]})" >&2
    exit 2
fi
seconds=${2:-60}
shift $(($# >= 2 ? 2 : 1))

scripts/setup.sh --fuzz
build_dir=build-fuzz
mkdir -p "$build_dir"
# Runs started together share one build: the first configures and builds, the others wait.
(
    flock 9
    if [ ! -f "$build_dir/CMakeCache.txt" ]; then
        cmake -S . -B "$build_dir" -DCMAKE_C_COMPILER=clang-14 -DCMAKE_CXX_COMPILER=clang++-14 \
            -DVORN_SANITIZE=fuzzer >&2
    fi
    cmake --build "$build_dir" -j "${JOBS:-8}" --target "${targets[@]/%/_fuzzer}" >&2
) 9>"$build_dir/.lock"

work=$build_dir/corpus/$target
findings=$build_dir/findings/$target
mkdir -p "$work" "$findings"
mapfile -t seeds <"$build_dir/fuzz/$target.corpora"
dictionary=()
if [ -f "fuzz/$target.dict" ]; then
    dictionary=(-dict="fuzz/$target.dict")
fi
exec "$build_dir/fuzz/${target}_fuzzer" -max_total_time="$seconds" -timeout=10 \
    -artifact_prefix="$findings/" -print_final_stats=1 "${dictionary[@]}" "$@" \
    "$work" "${seeds[@]}"
