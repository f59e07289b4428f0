#!/usr/bin/env bash
# Sets up the machine, builds the project and runs KelvoVault: the development cloud service on the
# loopback interface, then the desktop program connected to it.
#
# KELVOVAULT_SERVER_URL set: no service is started and the program is pointed at that address.
# Program arguments are passed on (for example --extension-wake).
set -euo pipefail

cd "$(dirname "${BASH_SOURCE[0]}")/.."

./scripts/setup.sh
# Configured once; later builds re-run the configuration themselves when a CMake file changed.
if [[ ! -f build/run/build.ninja ]]; then
    cmake -S . -B build/run -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKELVO_WERROR=OFF -DKELVO_SANITIZE=OFF \
        -DKELVO_FUZZ=OFF -DKELVO_BENCH=OFF -DKELVO_TEST_BUILD=OFF
fi
cmake --build build/run -j"$(nproc)" --target kelvovault kelvo-cloud

if [[ -z "${DISPLAY:-}" && -z "${WAYLAND_DISPLAY:-}" ]]; then
    echo "run.sh: no desktop session (neither DISPLAY nor WAYLAND_DISPLAY is set); KelvoVault needs one." >&2
    exit 1
fi

# The program's data directory; the development service keeps its database beside the program's data.
data_dir="${XDG_DATA_HOME:-$HOME/.local/share}/com.kelvovault.app"
mkdir -p "$data_dir"
chmod 700 "$data_dir"

cloud_pid=
stop_cloud() {
    if [[ -n "$cloud_pid" ]] && kill -0 "$cloud_pid" 2>/dev/null; then
        kill "$cloud_pid" 2>/dev/null || true
        wait "$cloud_pid" 2>/dev/null || true
    fi
}
trap stop_cloud EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

if [[ -z "${KELVOVAULT_SERVER_URL:-}" ]]; then
    # The service keeps its port from one start to the next, so that other devices set up with the
    # printed address stay online; a new free port (chosen by the kernel) only when that one is taken.
    port_file="$data_dir/dev-cloud.port"
    port=$(python3 - "$port_file" <<'PY'
import socket, sys
def free(p):
    s = socket.socket()
    try:
        s.bind(("127.0.0.1", p))
        return s.getsockname()[1]
    except OSError:
        return None
    finally:
        s.close()
try:
    kept = int(open(sys.argv[1]).read().strip())
except (OSError, ValueError):
    kept = 0
print((1024 <= kept <= 65535 and free(kept)) or free(0))
PY
)
    printf '%s\n' "$port" >"$port_file"
    ./build/run/cloud/kelvo-cloud --listen "127.0.0.1:$port" --db "$data_dir/dev-cloud.db" &
    cloud_pid=$!
    for _ in $(seq 100); do
        if (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; then break; fi
        if ! kill -0 "$cloud_pid" 2>/dev/null; then
            echo "run.sh: the development cloud service did not start" >&2
            exit 1
        fi
        sleep 0.1
    done
    export KELVOVAULT_SERVER_URL="http://127.0.0.1:$port"
    # The development service also answers the breached-password range requests, from a small
    # built-in list, so the check works without the internet.
    export KELVOVAULT_BREACHED_PASSWORDS_URL="${KELVOVAULT_BREACHED_PASSWORDS_URL:-$KELVOVAULT_SERVER_URL}"
    echo "run.sh: development cloud service at $KELVOVAULT_SERVER_URL (data: $data_dir/dev-cloud.db)"
fi

echo "run.sh: starting KelvoVault (server: $KELVOVAULT_SERVER_URL). Closing a window only hides it;"
echo "run.sh: press Ctrl+C here to quit."
status=0
./build/run/desktop/kelvovault "$@" || status=$?
exit "$status"
