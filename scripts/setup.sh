#!/usr/bin/env bash
# Installs everything Zelvo needs to build and test, from Debian's packages and
# from pip.  Idempotent: when everything is present it only checks and returns.
set -euo pipefail

PYTHON=${PYTHON:-python3}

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
