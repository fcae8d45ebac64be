#!/usr/bin/env bash
# Builds when needed, then runs vorn-host from the build tree with its built-in default
# configuration. Extra arguments go to vorn-host (for example --log-level debug).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
exec "${BUILD_DIR:-build}/bin/vorn-host" "$@"
