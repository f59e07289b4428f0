# Sourced by the C++ checks: reads the covered directories from cpp_check_dirs.txt and lists
# their C++ sources (tracked or new, not ignored), one path a line, relative to the repository.
cpp_check_dirs() {
    local line
    while IFS= read -r line || [[ -n "$line" ]]; do
        line=${line%%#*}
        line=${line//[[:space:]]/}
        [[ -n "$line" ]] && printf '%s\n' "$line"
    done <"$ROOT/scripts/cpp_check_dirs.txt"
}

cpp_sources() {
    local dirs=()
    mapfile -t dirs < <(cpp_check_dirs)
    ((${#dirs[@]} != 0)) || return 0
    local path
    if git -C "$ROOT" rev-parse --is-inside-work-tree >/dev/null 2>&1; then
        git -C "$ROOT" ls-files --cached --others --exclude-standard -- "${dirs[@]}"
    else
        (cd "$ROOT" && find "${dirs[@]}" -type f)
    fi | grep -E '\.(cpp|cc|hpp|h|inc)$' | sort -u | while IFS= read -r path; do
        # A file deleted but not yet committed is still in git's index.
        [[ -f "$ROOT/$path" ]] && printf '%s\n' "$path"
    done
}
