#!/usr/bin/env bash
# Sets up a fresh machine, builds, and runs the main example: a small cluster
# of nodes on loopback that converges, sees one node leave, and stops.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCORVANE_WERROR=OFF >/dev/null
cmake --build build -j "$(nproc)" --target local_cluster
exec ./build/examples/local_cluster "${1:-5}"
