#!/usr/bin/env bash
# Sets up a fresh machine, builds everything and runs every test: the C++
# tests in a normal and an address + undefined-behaviour sanitizer build, the
# runtime and node tests again under ThreadSanitizer, and a short run of each
# fuzzer.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh

jobs=$(nproc)
configure_and_build() {
  local dir=$1; shift
  cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo "$@" >/dev/null
  cmake --build "$dir" -j "$jobs"
}

echo "== normal build"
configure_and_build build
ctest --test-dir build --output-on-failure -j "$jobs"

echo "== address + undefined behaviour sanitizer build"
configure_and_build build-asan -DCORVANE_SANITIZE=ON -DCORVANE_BUILD_EXAMPLES=OFF
ctest --test-dir build-asan --output-on-failure -j "$jobs"

echo "== thread sanitizer build (runtime pieces and nodes)"
configure_and_build build-tsan -DCORVANE_TSAN=ON -DCORVANE_BUILD_EXAMPLES=OFF
for t in net_tests node_tests; do
  if [ -x "build-tsan/tests/cpp/$t" ]; then
    TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 suppressions=$PWD/tests/tsan.supp" "build-tsan/tests/cpp/$t"
  fi
done

if [ -f scripts/fuzz.sh ]; then
  echo "== fuzzers (short run)"
  bash scripts/fuzz.sh "${CORVANE_FUZZ_SECONDS:-30}"
fi
