#!/usr/bin/env bash
# Sets up everything the offline example needs on a fresh Debian machine, then runs it:
#
#   bash examples/demo.sh                         two sample questions
#   bash examples/demo.sh "When is the Kelp Festival?" ["another question" ...]
#
# It installs the compilers it lacks (apt), makes a Python 3.11 virtual environment in
# build/venv-demo, builds and installs quenlo into it, installs the two real models and the
# libraries that run them (the same pins as CI), and runs examples/ask.py with the arguments.
# The first run builds llama-cpp-python from source (minutes); later runs reuse everything and
# only rebuild quenlo when its sources changed.
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$PWD
VENV=$ROOT/build/venv-demo
NANOBIND_PIN="nanobind>=3.0.1,<4"
export PIP_DISABLE_PIP_VERSION_CHECK=1 PIP_ROOT_USER_ACTION=ignore
export CCACHE_DIR=${CCACHE_DIR:-$ROOT/build/ccache}
# log, pipq, find_python, install_models
source "$ROOT/.ci/lib.sh"

sudo=()
[ "$(id -u)" = 0 ] || sudo=(sudo)
apt_updated=
apt_update() { [ -n "$apt_updated" ] || { "${sudo[@]}" apt-get update -qq >/dev/null; apt_updated=1; }; }
apt_install() {
  log "apt-get install $*"
  apt_update
  DEBIAN_FRONTEND=noninteractive "${sudo[@]}" apt-get install -y -qq "$@" >/dev/null
}

# ---- system packages: the compilers and build tools that are missing -------------------------
need_apt=()
command -v g++ >/dev/null || need_apt+=(g++)
command -v ccache >/dev/null || need_apt+=(ccache)
command -v ninja >/dev/null || need_apt+=(ninja-build)
command -v cmake >/dev/null || need_apt+=(cmake)
[ ${#need_apt[@]} -eq 0 ] || apt_install "${need_apt[@]}"
# Python 3.11 from Debian where it has one (bookworm); otherwise it has to come from pyenv.
if ! find_python 3.11 >/dev/null && command -v apt-get >/dev/null; then
  apt_update  # a fresh machine's package lists are empty
  if apt-cache show python3.11 >/dev/null 2>&1; then apt_install python3.11 python3.11-venv python3.11-dev; fi
fi
py=$(find_python 3.11) || {
  echo "demo: no Python 3.11 (python3.11 on PATH or a pyenv version); install one, e.g. pyenv install 3.11" >&2
  exit 1
}

# ---- the virtual environment with quenlo built into it ----------------------------------------
if [ ! -x "$VENV/bin/python" ]; then
  log "Python 3.11 ($py): virtual environment in build/venv-demo"
  # Debian's own interpreter keeps venv (ensurepip) and its C headers in separate packages.
  if ! "$py" -m venv "$VENV" >/dev/null 2>&1; then
    rm -rf "$VENV"
    apt_install python3.11-venv
    "$py" -m venv "$VENV"
  fi
fi
if ! "$VENV/bin/python" -c 'import os, sysconfig; assert os.path.isfile(os.path.join(sysconfig.get_paths()["include"], "Python.h"))' 2>/dev/null; then
  apt_install python3.11-dev
fi
# quenlo is built when it is not installed yet or when a file of its build changed since.
stamp=$VENV/.quenlo-built
if [ ! -f "$stamp" ] || ! "$VENV/bin/python" -c 'import quenlo' 2>/dev/null \
   || [ -n "$(find src cmake CMakeLists.txt pyproject.toml -newer "$stamp" -print -quit)" ]; then
  log "build and install quenlo (C++: a few minutes the first time, seconds after a change)"
  pipq "$VENV/bin/python" -m pip install -q --upgrade pip >/dev/null
  pipq "$VENV/bin/python" -m pip install -q "scikit-build-core>=0.10" "$NANOBIND_PIN" "pydantic>=2"
  pipq "$VENV/bin/python" -m pip install -q --no-build-isolation --force-reinstall --no-deps \
      -Cbuild-dir=build/demo-py3.11 .
  touch "$stamp"
fi

# ---- the real models and the libraries that run them -----------------------------------------
if ! "$VENV/bin/python" -c 'import llama_cpp' 2>/dev/null; then
  echo "first run: llama-cpp-python builds from source, CPU only, unless pip has kept an earlier build (5 to 20 minutes)"
fi
install_models "$VENV/bin/python" || { echo "demo: installing the models failed" >&2; exit 1; }

# ---- the example ------------------------------------------------------------------------------
log "examples/ask.py"
exec "$VENV/bin/python" examples/ask.py "$@"
