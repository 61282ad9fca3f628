#!/usr/bin/env bash
# Installs every system package the build, tests, fuzzers and benchmarks need,
# and the Python test and packaging tools into the project's virtual
# environment (.venv, see venv.sh). Idempotent: when everything is present it
# only checks. Works on Debian 12 and 13, with Debian's python3 or another one.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"

# libclang-rt-dev follows the default clang's version on every release, which
# the fuzzers are built with.
apt_packages=(
  build-essential cmake ninja-build pkg-config git
  libsodium-dev libasio-dev libgtest-dev libgmock-dev libbenchmark-dev
  nlohmann-json3-dev clang clang-format libclang-rt-dev
)

# BLAKE3: Debian has a C library package only on newer releases; older ones
# ship the reference C sources inside the Rust crate package.
if apt-cache show libblake3-dev >/dev/null 2>&1 || { [ "$(id -u)" = 0 ] && apt-get update -qq && apt-cache show libblake3-dev >/dev/null 2>&1; }; then
  apt_packages+=(libblake3-dev)
else
  apt_packages+=(librust-blake3-dev)
fi

# Building the extension module needs the headers of the python3 in use;
# Debian's own python3 has them in python3-dev.
if ! command -v python3 >/dev/null 2>&1; then
  apt_packages+=(python3 python3-dev python3-venv)
elif [ ! -f "$(python3 -c 'import sysconfig; print(sysconfig.get_paths()["include"])')/Python.h" ]; then
  apt_packages+=(python3-dev)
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

# shellcheck source=venv.sh
source "$root/scripts/venv.sh"
corvane_venv_activate
py_packages=(pytest pytest-asyncio scikit-build-core blake3)
py_missing=()
for p in "${py_packages[@]}"; do
  python -m pip show -q "$p" >/dev/null 2>&1 || py_missing+=("$p")
done
if [ ${#py_missing[@]} -gt 0 ]; then
  echo "setup: pip installing ${py_missing[*]} into $VIRTUAL_ENV"
  python -m pip install -q --disable-pip-version-check "${py_missing[@]}"
fi
echo "setup: all packages present"
