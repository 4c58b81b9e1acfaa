# Sourced by the build and test scripts: the CPython versions this project supports, where each
# one comes from, and how to find an interpreter of one of them.

# The versions CI tests; requires-python and the classifiers in pyproject.toml say the same.
supported_python_versions=(3.11 3.12 3.13 3.14 3.15)

# Where each version's interpreter comes from:
#   host      pythonX.Y on the machine's PATH, else pyenv's newest X.Y.* (the CI machine has
#             3.11-3.13 from pyenv);
#   sid-root  Debian unstable's pythonX.Y package (with -dev and -venv), in the root file system
#             that scripts/sid-root.sh makes under build/sid-root: the machine's own Debian
#             release packages neither version, and unstable's builds need its newer C library.
declare -A python_source=(
  [3.11]=host
  [3.12]=host
  [3.13]=host
  [3.14]=sid-root
  [3.15]=sid-root
)

# find_python X.Y prints the path of a working CPython X.Y with the GIL: pythonX.Y on PATH, else
# the newest of pyenv's versions X.Y.*. Every candidate is run, since a pyenv shim of a version
# that is not selected exists but does not start. The path is the one to run on this file
# system: for a sid-root version, run it inside the root (scripts/sid-root.sh run).
find_python() {
  local version=$1 candidate
  local -a candidates=("python$version")
  if command -v pyenv >/dev/null; then
    mapfile -t -O 1 candidates < <(
      compgen -G "$(pyenv root)/versions/$version.*/bin/python$version" | sort -rV)
  fi
  for candidate in "${candidates[@]}"; do
    if "$candidate" -c "
import sys, sysconfig
sys.exit(sys.implementation.name != 'cpython'
         or '%d.%d' % sys.version_info[:2] != '$version'
         or bool(sysconfig.get_config_var('Py_GIL_DISABLED')))" >/dev/null 2>&1; then
      command -v "$candidate"
      return 0
    fi
  done
  return 1
}
