#!/usr/bin/env bash
# Sets up a fresh machine, builds everything and runs every test, with
# warnings as errors:
#   - a Release build of every target (libraries, tests, benchmarks,
#     examples), so the benchmark command keeps building; its C++ tests run,
#     the wire vectors also from ../shared/vectors/wire when that exists;
#   - the Python tests in the project's virtual environment, once there is a
#     Python package and tests/py;
#   - the C++ tests again under AddressSanitizer + UndefinedBehaviorSanitizer;
#   - the runtime, node and embedded-interpreter tests under ThreadSanitizer;
#   - a short run of each fuzzer (CORVANE_FUZZ_SECONDS per target, default 30).
# A target that is missing fails the run. The benchmarks are built, not run.
set -euo pipefail
cd "$(dirname "$0")/.."
root="$PWD"
bash scripts/setup.sh
# shellcheck source=venv.sh
source scripts/venv.sh
corvane_venv_activate

jobs="${CORVANE_JOBS:-$(nproc)}"
started=$SECONDS
stage() { echo "== $1 ($((SECONDS - started)) s)"; }

configure() {
  local dir=$1; shift
  cmake -S . -B "$dir" -G Ninja -DCORVANE_WERROR=ON "$@" >/dev/null
}

stage "release build of every target"
configure build-release -DCMAKE_BUILD_TYPE=Release -DCORVANE_BUILD_TESTS=ON -DCORVANE_BUILD_BENCH=ON \
  -DCORVANE_BUILD_EXAMPLES=ON
cmake --build build-release -j "$jobs"
ctest --test-dir build-release --output-on-failure -j "$jobs"
shared_vectors="$root/../shared/vectors/wire"
if [ -d "$shared_vectors" ]; then
  stage "wire vectors beside the repository ($shared_vectors)"
  CORVANE_WIRE_VECTORS="$shared_vectors" build-release/tests/cpp/wire_vectors
fi

if [ -f pyproject.toml ] && [ -d tests/py ]; then
  stage "python package and tests"
  python -m pip install -q --disable-pip-version-check .
  python -m pytest -q tests/py
fi

stage "address + undefined behaviour sanitizer build"
configure build-asan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCORVANE_SANITIZE=ON -DCORVANE_BUILD_TESTS=ON \
  -DCORVANE_BUILD_BENCH=OFF -DCORVANE_BUILD_EXAMPLES=OFF
cmake --build build-asan -j "$jobs"
ctest --test-dir build-asan --output-on-failure -j "$jobs"

stage "thread sanitizer build (runtime pieces, nodes and the embedded interpreter)"
tsan_tests=(net_tests node_tests py_embed_tests)
configure build-tsan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCORVANE_TSAN=ON -DCORVANE_BUILD_TESTS=ON \
  -DCORVANE_BUILD_BENCH=OFF -DCORVANE_BUILD_EXAMPLES=OFF
cmake --build build-tsan -j "$jobs" --target "${tsan_tests[@]}"
for t in "${tsan_tests[@]}"; do
  if [ ! -x "build-tsan/tests/cpp/$t" ]; then
    echo "test: build-tsan/tests/cpp/$t is missing" >&2
    exit 1
  fi
  suppressions="$root/tests/tsan.supp"
  if [ "$t" = py_embed_tests ]; then
    suppressions="$root/build-tsan/tsan_embedded_python.supp"
    cat "$root/tests/tsan.supp" "$root/tests/tsan_embedded_python.supp" >"$suppressions"
  fi
  TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 suppressions=$suppressions" "build-tsan/tests/cpp/$t"
done

stage "fuzzers (short run)"
if [ ! -f scripts/fuzz.sh ]; then
  echo "test: scripts/fuzz.sh is missing" >&2
  exit 1
fi
CORVANE_WERROR=ON bash scripts/fuzz.sh "${CORVANE_FUZZ_SECONDS:-30}"

stage "all passed"
