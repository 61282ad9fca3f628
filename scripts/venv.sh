# Sourced by the other scripts (bash): makes the project's Python virtual
# environment, <repo>/.venv (or $CORVANE_VENV), with the python3 on PATH when
# it is missing or broken, and puts it first on PATH. Debian's own python3
# refuses pip installs into itself (an externally managed environment), so
# every Python tool goes in here, never into a system-wide Python.
#
# usage: source scripts/venv.sh; corvane_venv_activate
corvane_venv_activate() {
  local root
  root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
  local venv="${CORVANE_VENV:-$root/.venv}"
  if ! "$venv/bin/python" -m pip --version >/dev/null 2>&1; then
    rm -rf "$venv"
    if ! python3 -m venv "$venv" >/dev/null 2>&1; then
      # Debian ships venv's pip bootstrap (ensurepip) apart, in python3-venv.
      echo "setup: installing python3-venv"
      rm -rf "$venv"
      DEBIAN_FRONTEND=noninteractive apt-get update -qq
      DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends python3-venv >/dev/null
      python3 -m venv "$venv"
    fi
  fi
  # pip in a virtual environment trusts only the CA list it carries, where
  # Debian's own pip trusts the system's: use the system's, so that a CA the
  # machine added (a company proxy's, say) is trusted inside .venv too.
  if [ -z "${PIP_CERT:-}" ] && [ -f /etc/ssl/certs/ca-certificates.crt ]; then
    export PIP_CERT=/etc/ssl/certs/ca-certificates.crt
  fi
  export VIRTUAL_ENV="$venv"
  export PATH="$venv/bin:$PATH"
  hash -r
}
