#!/usr/bin/env bash
# Sets up a fresh machine, installs the Python package into the project's
# virtual environment and runs the demo: a small sealed cluster on loopback
# that sees a crash, rotates its key, updates metadata and shuts down.
# `scripts/run.sh cpp [N]` runs the C++ example instead: N nodes (default 5)
# that converge, see one node leave, and stop.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
if [ "${1:-}" = "cpp" ]; then
  cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCORVANE_WERROR=OFF >/dev/null
  cmake --build build -j "$(nproc)" --target local_cluster
  exec ./build/examples/local_cluster "${2:-5}"
fi
source scripts/venv.sh
corvane_venv_activate
python -m pip install --quiet .
exec python examples/demo.py
