#!/usr/bin/env bash
# Installs everything Zelvo needs to build and test, from Debian's packages and
# from pip.  Idempotent: when everything is present it only checks and returns.
#
# The Python packages go into the interpreter named by PYTHON (python3 by
# default) when its packages may be changed.  A distribution's own
# interpreter is "externally managed" (PEP 668: pip refuses to touch it), and
# another one may not be writable by this user: then they go into a virtual
# environment in the checkout, .venv (or ZELVO_VENV), made from that
# interpreter, and the build and the tests use .venv/bin/python.
#
#   scripts/setup.sh                  installs what is missing
#   scripts/setup.sh --which-python   prints the interpreter the build uses; installs nothing
set -euo pipefail

PYTHON=${PYTHON:-python3}
ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
VENV=${ZELVO_VENV:-$ROOT/.venv}

# "own" when PYTHON may take packages itself (a virtual environment, or an
# interpreter whose site-packages this user can write and that no
# distribution manages), "venv" otherwise.
python_kind() {
  "$PYTHON" - <<'PY'
import os, sys, sysconfig
if sys.prefix != sys.base_prefix:
    print("own")  # already a virtual environment
    sys.exit()
managed = os.path.exists(os.path.join(sysconfig.get_path("stdlib"), "EXTERNALLY-MANAGED"))
writable = os.access(sysconfig.get_path("purelib"), os.W_OK)
print("venv" if managed or not writable else "own")
PY
}

if ! command -v "$PYTHON" >/dev/null 2>&1; then
  echo "setup: no Python interpreter '$PYTHON' (set PYTHON to one)" >&2
  exit 1
fi
KIND=$(python_kind)
if [ "$KIND" = venv ]; then TARGET_PYTHON="$VENV/bin/python"; else TARGET_PYTHON=$(command -v "$PYTHON"); fi

if [ "${1:-}" = "--which-python" ]; then
  echo "$TARGET_PYTHON"
  exit 0
fi

APT_PACKAGES=(
  g++ make pkg-config
  libgsl-dev
  libfftw3-dev
  libcurl4-openssl-dev
  nlohmann-json3-dev
  libboost-dev
  libgtest-dev
  ccache
)

# Versions are pinned where the generated code depends on them (SWIG writes the
# wrapper) and bounded where the API matters (NumPy 2 for the array interface).
PIP_REQUIREMENTS=(
  "swig==4.5.1"
  "numpy>=2,<3"
  "scipy"
  "pytest"
  "soliday-sdds>=5.7"  # tests: an independent reader of the SDDS files we write
  "mpmath"  # tests: independent Legendre functions of the second kind (toroidal harmonics)
  "tfs-pandas>=3"  # tests: an independent writer of the twiss tables we read
  "matplotlib"  # tests: the examples draw their pictures with it when it is there (never required)
  "cmake>=3.24"
  "ninja"
  "scikit-build-core>=0.10"
)

# Tests of the twiss-table reader: MAD-X itself (cpymad ships it) writes the
# tables they read and gives the optics, matrices and tracks they compare with.
PIP_REQUIREMENTS+=(
  "cpymad>=1.16"
)

# Peers the physics tests compare whole machines with: xtrack (ring optics,
# radiation damping and its equilibrium) with xfields (intra-beam scattering
# growth rates), pyAT (radiation parameters) and ImpactX (space charge, also
# beside our own kick in bench/).  xpart is held at the last release that
# imports with the xtrack release xfields needs.  xsuite is the release that
# pins exactly these and ships their compiled tracking kernels: without it
# xtrack compiles a kernel for every new kind of line, a minute or two each.
PIP_REQUIREMENTS+=(
  "xtrack==0.118.4"
  "xfields==0.27.5"
  "xpart==0.23.23"
  "xsuite==0.67.0"
  "accelerator-toolbox>=0.9"
  "impactx-noacc>=26.10"
)

# A distribution's interpreter brings its C headers and its venv module as
# packages of their own (python3.11-dev, python3.11-venv on Debian).
PY_VERSION=$("$PYTHON" -c 'import sys; print("%d.%d" % sys.version_info[:2])')
if ! "$PYTHON" -c 'import os, sysconfig, sys; sys.exit(not os.path.exists(os.path.join(sysconfig.get_paths()["include"], "Python.h")))'; then
  APT_PACKAGES+=("python$PY_VERSION-dev")
fi
if [ "$KIND" = venv ] && [ ! -x "$VENV/bin/python" ] && ! "$PYTHON" -c 'import ensurepip, venv' 2>/dev/null; then
  APT_PACKAGES+=("python$PY_VERSION-venv")
fi

missing_apt=()
for p in "${APT_PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing_apt+=("$p")
  fi
done
if [ ${#missing_apt[@]} -gt 0 ]; then
  echo "setup: installing Debian packages: ${missing_apt[*]}"
  SUDO=""
  if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${missing_apt[@]}"
fi

if [ "$KIND" = venv ]; then
  # A venv whose interpreter no longer runs (its base was removed or
  # upgraded) is made again.
  if [ -x "$VENV/bin/python" ] && ! "$VENV/bin/python" -c 'import sys' 2>/dev/null; then
    rm -rf "$VENV"
  fi
  if [ ! -x "$VENV/bin/python" ]; then
    echo "setup: $PYTHON is managed by the system or not writable; making a virtual environment in $VENV"
    "$PYTHON" -m venv "$VENV"
  fi
fi
PYTHON=$TARGET_PYTHON

# pip: ask pip itself whether the requirements are met, so that a pin change is
# picked up; this costs a fraction of a second when nothing is missing.
if ! "$PYTHON" - "${PIP_REQUIREMENTS[@]}" <<'PY'
import sys
from importlib import metadata
try:
    from packaging.requirements import Requirement
except ImportError:
    sys.exit(1)
for text in sys.argv[1:]:
    req = Requirement(text)
    try:
        version = metadata.version(req.name)
    except metadata.PackageNotFoundError:
        sys.exit(1)
    if not req.specifier.contains(version, prereleases=True):
        sys.exit(1)
PY
then
  echo "setup: installing Python packages: ${PIP_REQUIREMENTS[*]}"
  "$PYTHON" -m pip install -q --disable-pip-version-check "packaging" "${PIP_REQUIREMENTS[@]}"
fi
