#!/usr/bin/env bash
# Builds when needed, then runs the whole test suite with CTest. With VORN_SANITIZE set
# (address or thread) it builds into a folder of its own, BUILD_DIR (default build) with
# "-address" or "-thread" appended, and runs the tests labelled "unit" only: the in-process
# tests, and vorn-host's own run that must end with nothing reported.
set -euo pipefail
cd "$(dirname "$0")/.."
sanitize=${VORN_SANITIZE:-}
build_dir=${BUILD_DIR:-build}
if [ -n "$sanitize" ]; then
    build_dir=$build_dir-$sanitize
fi
BUILD_DIR=$build_dir scripts/setup.sh --tests
labels=()
if [ -n "$sanitize" ]; then
    labels=(-L unit)
fi
cd "$build_dir"
ctest --output-on-failure -j "${JOBS:-$(nproc)}" --timeout 300 "${labels[@]}"
