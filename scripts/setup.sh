#!/usr/bin/env bash
# Installs every Debian 12 package the project needs. Safe to run again: when all of them are
# installed it changes nothing (no apt-get update, no install).
set -euo pipefail

# The one list of packages. Add new needs here.
PACKAGES=(
    # Toolchain
    build-essential g++ cmake ninja-build ccache pkg-config lld
    # Libraries of the core, the cloud service and the desktop
    libssl-dev libargon2-dev libcurl4-openssl-dev libcpp-httplib-dev nlohmann-json3-dev libpsl-dev
    libsqlite3-dev sqlite3 uuid-dev libidn2-dev
    # Desktop session: the Secret Service client, and a real Secret Service for its tests with a
    # scripted prompter that answers its questions (gcr's)
    libsecret-1-dev gnome-keyring dbus-bin dbus-daemon libgcr-3-dev
    # Desktop runtime: the web view, the toolkit, compressed built-in assets; windows under Xvfb and
    # the WebDriver of the web view for end-to-end tests
    libwebkit2gtk-4.1-dev libgtk-3-dev libbrotli-dev brotli xvfb xauth webkit2gtk-driver imagemagick python3
    # The tray icon and its menu (AppIndicator over the StatusNotifier protocol)
    libayatana-appindicator3-dev
    # The front end's build (esbuild and the UI packages come from npm, pinned by desktop/ui's lock file)
    nodejs npm
    # A second clipboard client for the clipboard tests
    xclip
    # Real key and pointer events, a window manager and a CPU hog for the typing tests
    xdotool openbox stress-ng
    # Tests and benchmarks (wrk: HTTP load on the bridge)
    libgtest-dev libgmock-dev googletest libbenchmark-dev wrk
    # clang 19 compiles libstdc++'s <expected>; its runtime package carries libFuzzer
    clang-19 libclang-rt-19-dev
    # The C++ format check and the static analysis the tests run
    clang-format-19 clang-tidy-19
)

installed() {
    [[ "$(dpkg-query -W -f='${db:Status-Status}' "$1" 2>/dev/null || true)" == installed ]]
}

# Some Node.js builds carry npm themselves and conflict with the separate package.
present() {
    installed "$1" || { [[ "$1" == npm ]] && command -v npm >/dev/null 2>&1; }
}

# The front end's npm packages, installed from the lock file when missing or older than it.
ui_packages() {
    local ui
    ui="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)/desktop/ui"
    if [[ ! -d "$ui/node_modules" || "$ui/package-lock.json" -nt "$ui/node_modules/.package-lock.json" ]]; then
        echo "setup: installing the front end's npm packages"
        npm ci --prefix "$ui" --no-audit --no-fund
    fi
}

# One dpkg-query for the whole list: a query per package costs seconds on every run.
declare -A status=()
while read -r name state; do
    status[$name]=$state
done < <(dpkg-query -W -f='${Package} ${db:Status-Status}\n' "${PACKAGES[@]}" 2>/dev/null || true)
missing=()
for pkg in "${PACKAGES[@]}"; do
    if [[ "${status[$pkg]:-}" != installed ]]; then
        present "$pkg" || missing+=("$pkg")
    fi
done

if ((${#missing[@]} == 0)); then
    echo "setup: all ${#PACKAGES[@]} packages are installed"
    ui_packages
    exit 0
fi

as_root=()
if ((EUID != 0)); then
    if command -v sudo >/dev/null 2>&1; then
        as_root=(sudo)
    else
        echo "setup: missing packages (${missing[*]}); run this script as root or install sudo" >&2
        exit 1
    fi
fi

echo "setup: installing ${missing[*]}"
apt_get=("${as_root[@]}" env DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout=300)
"${apt_get[@]}" update
"${apt_get[@]}" install -y "${missing[@]}"

still_missing=()
for pkg in "${missing[@]}"; do
    present "$pkg" || still_missing+=("$pkg")
done
if ((${#still_missing[@]} != 0)); then
    echo "setup: still not installed: ${still_missing[*]}" >&2
    exit 1
fi
ui_packages
echo "setup: done"
