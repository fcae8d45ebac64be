#!/usr/bin/env bash
# Fails, naming the files, when clang-format (the repository's .clang-format) would change any
# C or C++ file that git tracks. Needs Debian's clang-format (scripts/setup.sh --tests).
set -euo pipefail
cd "$(dirname "$0")/.."
if ! command -v clang-format >/dev/null; then
    echo "clang-format is missing: run scripts/setup.sh --tests as root" >&2
    exit 1
fi
unformatted=()
while IFS= read -r -d '' file; do
    if ! clang-format --dry-run --Werror "$file" >/dev/null 2>&1; then
        unformatted+=("$file")
    fi
done < <(git ls-files -z -- '*.c' '*.cpp' '*.h')
if [ ${#unformatted[@]} -gt 0 ]; then
    echo "clang-format would change: ${unformatted[*]}" >&2
    echo "format them with: clang-format -i ${unformatted[*]}" >&2
    exit 1
fi
echo "format: every C and C++ file as clang-format writes it"
