#!/usr/bin/env bash
# Runs clang-tidy (the checks in .clang-tidy) over every program source (not the test programs) of
# the directories in scripts/cpp_check_dirs.txt that the build compiles, and over the headers of
# those directories that they include. Fails on any finding.
#   scripts/run_clang_tidy.sh [BUILD_DIR]   (default build/ci-release; it needs compile_commands.json)
# KELVO_TIDY_JOBS sets how many files run at once (default: the processors this process may use).
set -euo pipefail

ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
source "$ROOT/scripts/cpp_sources.sh"

BUILD=$(cd "${1:-$ROOT/build/ci-release}" && pwd)
CLANG_TIDY=${CLANG_TIDY:-clang-tidy-19}
RUN_CLANG_TIDY=${RUN_CLANG_TIDY:-run-clang-tidy-19}
JOBS=${KELVO_TIDY_JOBS:-$(nproc)}

for tool in "$CLANG_TIDY" "$RUN_CLANG_TIDY"; do
    if ! command -v "$tool" >/dev/null 2>&1; then
        echo "run_clang_tidy: $tool is not installed (scripts/setup.sh installs it)" >&2
        exit 1
    fi
done
if [[ ! -f "$BUILD/compile_commands.json" ]]; then
    echo "run_clang_tidy: no $BUILD/compile_commands.json; configure that build first" >&2
    exit 1
fi

mapfile -t dirs < <(cpp_check_dirs)
if ((${#dirs[@]} == 0)); then
    echo "run_clang_tidy: no directories listed in scripts/cpp_check_dirs.txt" >&2
    exit 1
fi
# Directory names are plain words, so they go into the regular expressions as they are.
alternatives=$(IFS='|'; echo "${dirs[*]}")
root_re=$(printf '%s' "$ROOT" | sed 's/[][\.*^$+?(){}|]/\\&/g')
files_re="^${root_re}/(${alternatives})/"
# The program's sources, not its test programs: parsing one file alone costs seconds, and the tests
# (precompiled headers of the compiler's own format, fixtures full of deliberate misuse) are most
# of the files.
sources_re="${files_re}(?!(.*/)?tests/)"

# A whole run: the files the build compiles under the listed directories, each once.
count=$(python3 - "$BUILD/compile_commands.json" "$sources_re" <<'PY'
import json, re, sys
pattern = re.compile(sys.argv[2])
print(len({e["file"] for e in json.load(open(sys.argv[1])) if pattern.search(e["file"])}))
PY
)
if ((count == 0)); then
    echo "run_clang_tidy: the build compiles no file under: ${dirs[*]}" >&2
    exit 1
fi

started=$SECONDS
# The build's own warning flags are the compiler's business: -Werror and g++-only options are
# not clang-tidy's findings.
if "$RUN_CLANG_TIDY" -quiet -clang-tidy-binary "$(command -v "$CLANG_TIDY")" -p "$BUILD" -j "$JOBS" \
    -config-file "$ROOT/.clang-tidy" -header-filter "$files_re" \
    -extra-arg=-Wno-error -extra-arg=-Wno-unknown-warning-option "$sources_re" >"$BUILD/clang-tidy.log" 2>&1 &&
    ! grep -qE '(warning|error): .*\[[a-z0-9.,-]+\]$' "$BUILD/clang-tidy.log"; then
    echo "run_clang_tidy: $count files clean ($((SECONDS - started))s, $JOBS at once)"
else
    grep -E '(warning|error): ' -A3 "$BUILD/clang-tidy.log" || tail -n 50 "$BUILD/clang-tidy.log"
    echo "run_clang_tidy: findings above (full log: $BUILD/clang-tidy.log)" >&2
    exit 1
fi
