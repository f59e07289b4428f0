#!/usr/bin/env bash
# Runs clang-tidy (the checks in .clang-tidy) over every program source (not the test programs) of
# the directories in scripts/cpp_check_dirs.txt that the build compiles, and over the headers of
# those directories that they include. Fails on any finding.
#   scripts/run_clang_tidy.sh [--since REV] [BUILD_DIR]   (default build/ci-release; it needs
#   compile_commands.json)
# With --since, only the sources changed since that commit (committed or not) and the sources that
# include a changed header: a whole run parses every file for many minutes, which the test run's time
# budget cannot hold. A REV that does not resolve (a shallow or short history) means a whole run.
# KELVO_TIDY_JOBS sets how many files run at once (default: the processors this process may use).
set -euo pipefail

ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
source "$ROOT/scripts/cpp_sources.sh"

since=
if [[ ${1:-} == --since ]]; then
    since=${2:?run_clang_tidy: --since needs a revision}
    shift 2
fi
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

if [[ -n "$since" ]] && git -C "$ROOT" rev-parse --verify --quiet "$since^{commit}" >/dev/null; then
    mapfile -t changed < <(git -C "$ROOT" diff --name-only --diff-filter=d "$since" -- "${dirs[@]}")
    mapfile -t changed_new < <(git -C "$ROOT" ls-files --others --exclude-standard -- "${dirs[@]}")
    # The changed sources, and every listed source that names a changed header.
    picked=$(python3 - "$BUILD/compile_commands.json" "$sources_re" "$ROOT" "${changed[@]}" "${changed_new[@]}" <<'PY'
import json, os, re, sys
db, pattern, root, changed = sys.argv[1], re.compile(sys.argv[2]), sys.argv[3], sys.argv[4:]
sources = sorted({e["file"] for e in json.load(open(db)) if pattern.search(e["file"])})
paths = {os.path.join(root, c) for c in changed}
headers = [os.path.basename(c) for c in changed if c.endswith((".hpp", ".h", ".inc"))]
picked = []
for f in sources:
    if f in paths:
        picked.append(f)
        continue
    if headers:
        text = open(f, encoding="utf-8", errors="replace").read()
        if any(re.search(r'#include\s*[<"](?:[^>"]*/)?' + re.escape(h) + r'[>"]', text) for h in headers):
            picked.append(f)
print("\n".join(picked))
PY
)
    if [[ -z "$picked" ]]; then
        echo "run_clang_tidy: no program source changed since $since"
        exit 0
    fi
    # The exact paths, as one expression.
    sources_re="^($(sed 's/[][\.*^$+?(){}|]/\\&/g' <<<"$picked" | paste -sd'|'))$"
    echo "run_clang_tidy: the $(wc -l <<<"$picked") sources changed since $since, or including a changed header"
fi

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
