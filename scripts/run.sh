#!/usr/bin/env bash
# Sets up the machine, builds the project and runs KelvoVault: the development cloud service on the
# loopback interface, then the desktop program connected to it.
set -euo pipefail

cd "$(dirname "${BASH_SOURCE[0]}")/.."

./scripts/setup.sh
cmake -S . -B build/run -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKELVO_WERROR=OFF -DKELVO_SANITIZE=OFF \
    -DKELVO_FUZZ=OFF -DKELVO_BENCH=OFF
cmake --build build/run -j"$(nproc)"

cat >&2 <<'MSG'

KelvoVault cannot be started yet: the desktop program has not been written.

Once it exists, this command will:
  1. start the development cloud service (kelvo-cloud) on the loopback interface (127.0.0.1);
  2. start the KelvoVault desktop program, pointed at that service.

Nothing was started.
MSG
exit 1
