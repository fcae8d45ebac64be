#!/usr/bin/env bash
# Builds when needed, then runs the whole test suite with CTest. With VORN_SANITIZE set
# (address or thread) it builds into its own folder and runs the tests labelled "unit" only: the
# in-process tests, and vorn-host's own run that must end with nothing reported.
set -euo pipefail
cd "$(dirname "$0")/.."
sanitize=${VORN_SANITIZE:-}
if [ -n "$sanitize" ]; then
    export BUILD_DIR=${BUILD_DIR:-build-$sanitize}
fi
scripts/setup.sh --tests
build_dir=${BUILD_DIR:-build}
labels=()
if [ -n "$sanitize" ]; then
    labels=(-L unit)
fi
cd "$build_dir"
ctest --output-on-failure -j "${JOBS:-$(nproc)}" --timeout 300 "${labels[@]}"
