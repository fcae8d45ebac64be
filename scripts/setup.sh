#!/usr/bin/env bash
# Installs the Debian packages the build (and, with --tests, the test suite; with --package,
# the package and its test in a Debian tree) needs when they are missing, then configures and
# builds into BUILD_DIR (default: build). With --fuzz it only installs, adding what
# scripts/fuzz.sh needs, which configures and builds its own folder.
# Environment: BUILD_DIR, VORN_SANITIZE ("", address or thread), VORN_WERROR (ON: a warning
# fails the build), JOBS.
set -euo pipefail
cd "$(dirname "$0")/.."

packages=(g++ cmake make pkg-config libosip2-dev libortp-dev libxml2-dev libspeex-dev
    libspeexdsp-dev libspandsp-dev libopus-dev libgsm1-dev libbcg729-dev netbase googletest
    libgtest-dev libgmock-dev)
for option in "$@"; do
    case "$option" in
        --tests) packages+=(sip-tester baresip linphone-cli kamailio procps psmisc iproute2
            clang-format) ;;
        --package) packages+=(dpkg-dev debootstrap sip-tester iproute2) ;;
        --fuzz) packages+=(clang-14 libclang-rt-14-dev) ;;  # clang and its libFuzzer
        *) echo "unknown option: $option" >&2 && exit 2 ;;
    esac
done

missing=()
for package in "${packages[@]}"; do
    if ! dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed"; then
        missing+=("$package")
    fi
done
if [ ${#missing[@]} -gt 0 ]; then
    if [ "$(id -u)" -ne 0 ]; then
        echo "missing Debian packages: ${missing[*]}; run this as root to install them" >&2
        exit 1
    fi
    echo "installing: ${missing[*]}" >&2
    export DEBIAN_FRONTEND=noninteractive
    apt-get update -qq
    apt-get install -y -qq --no-install-recommends "${missing[@]}" >&2
fi

if [ "${1:-}" = "--fuzz" ]; then
    exit 0
fi

build_dir=${BUILD_DIR:-build}
cmake -S . -B "$build_dir" -DVORN_SANITIZE="${VORN_SANITIZE:-}" \
    -DVORN_WERROR="${VORN_WERROR:-OFF}" >&2
cmake --build "$build_dir" -j "${JOBS:-$(nproc)}" >&2
