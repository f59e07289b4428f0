#!/usr/bin/env bash
# Fails when a C++ source of the directories in scripts/cpp_check_dirs.txt is not formatted as
# .clang-format says, naming each place. `clang-format-19 -i FILE...` fixes them.
set -euo pipefail

ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
source "$ROOT/scripts/cpp_sources.sh"

CLANG_FORMAT=${CLANG_FORMAT:-clang-format-19}
if ! command -v "$CLANG_FORMAT" >/dev/null 2>&1; then
    echo "check_format: $CLANG_FORMAT is not installed (scripts/setup.sh installs it)" >&2
    exit 1
fi

mapfile -t files < <(cpp_sources)
if ((${#files[@]} == 0)); then
    echo "check_format: no C++ sources found in: $(cpp_check_dirs | tr '\n' ' ')" >&2
    exit 1
fi

cd "$ROOT"
if "$CLANG_FORMAT" --dry-run -Werror --style=file "${files[@]}"; then
    echo "check_format: ${#files[@]} files formatted"
else
    echo "check_format: files above differ from .clang-format; run $CLANG_FORMAT -i on them" >&2
    exit 1
fi
