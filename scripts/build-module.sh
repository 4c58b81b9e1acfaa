#!/usr/bin/env bash
# Builds the extension module with CMake alone into a build directory, for runs that load it
# from there instead of from an install: the sanitized suite, the benchmarks' Release build.
# Usage: scripts/build-module.sh BUILD_DIR [extra cmake -D options]
# The module is BUILD_DIR/compiler*.so. KEM_BUILD_TYPE picks the build type (RelWithDebInfo),
# PYTHON the interpreter to build for (python3).
set -euo pipefail
cd "$(dirname "$0")/.."
build_dir=${1:?usage: scripts/build-module.sh BUILD_DIR [cmake -D options]}
shift
python=${PYTHON:-python3}
"$python" -c "import nanobind" 2>/dev/null || "$python" -m pip install -q nanobind
cmake -S . -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE="${KEM_BUILD_TYPE:-RelWithDebInfo}" \
  -DKEM_WERROR=ON -DPython_EXECUTABLE="$(command -v "$python")" "$@" >/dev/null
cmake --build "$build_dir"
