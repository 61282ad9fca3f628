#!/usr/bin/env bash
# Installs every system and Python package the build, tests, fuzzers and
# benchmarks need. Idempotent: when everything is present it only checks.
set -euo pipefail

apt_packages=(
  build-essential cmake ninja-build pkg-config git
  libsodium-dev libasio-dev libgtest-dev libgmock-dev libbenchmark-dev
  nlohmann-json3-dev clang clang-format libclang-rt-14-dev
)

# BLAKE3: Debian has a C library package only on newer releases; older ones
# ship the reference C sources inside the Rust crate package.
if apt-cache show libblake3-dev >/dev/null 2>&1 || { [ "$(id -u)" = 0 ] && apt-get update -qq && apt-cache show libblake3-dev >/dev/null 2>&1; }; then
  apt_packages+=(libblake3-dev)
else
  apt_packages+=(librust-blake3-dev)
fi

missing=()
for p in "${apt_packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "setup: installing ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

py_packages=(pytest pytest-asyncio scikit-build-core)
py_missing=()
for p in "${py_packages[@]}"; do
  python3 -m pip show -q "$p" >/dev/null 2>&1 || py_missing+=("$p")
done
if [ ${#py_missing[@]} -gt 0 ]; then
  echo "setup: pip installing ${py_missing[*]}"
  python3 -m pip install -q "${py_missing[@]}"
fi
echo "setup: all packages present"
