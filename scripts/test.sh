#!/usr/bin/env bash
# Sets up a fresh machine, builds everything and runs every test: the C++
# tests in a normal and a sanitizer build, and a short run of each fuzzer.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh

jobs=$(nproc)
build_and_test() {
  local dir=$1; shift
  cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo "$@" >/dev/null
  cmake --build "$dir" -j "$jobs"
  ctest --test-dir "$dir" --output-on-failure -j "$jobs"
}

echo "== normal build"
build_and_test build
echo "== address + undefined behaviour sanitizer build"
build_and_test build-asan -DCORVANE_SANITIZE=ON

if [ -f scripts/fuzz.sh ]; then
  echo "== fuzzers (short run)"
  bash scripts/fuzz.sh "${CORVANE_FUZZ_SECONDS:-30}"
fi
