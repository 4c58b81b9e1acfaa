#!/usr/bin/env bash
# Builds the extension module with CMake alone into a build directory, for runs that load it
# from there instead of from an install: the sanitized suite, the benchmarks' Release build.
# Usage: [KEM_PYTHON=python3.12] [KEM_BUILD_TYPE=Release] scripts/build-module.sh BUILD_DIR [cmake -D options]
# KEM_PYTHON names the interpreter to build for (default python3; a name on PATH or a path),
# KEM_BUILD_TYPE the build type (default RelWithDebInfo). Warnings fail the build. The module is
# BUILD_DIR/compiler.<interpreter's tag>.so.
set -euo pipefail
cd "$(dirname "$0")/.."
build_dir=${1:?usage: scripts/build-module.sh BUILD_DIR [cmake -D options]}
shift
python=$(command -v "${KEM_PYTHON:-python3}") || {
  echo "no interpreter ${KEM_PYTHON:-python3} found" >&2
  exit 1
}
"$python" -c "import nanobind" 2>/dev/null || "$python" -m pip install -q nanobind
cmake -S . -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE="${KEM_BUILD_TYPE:-RelWithDebInfo}" \
  -DKEM_WERROR=ON -DPython_EXECUTABLE="$python" "$@" >/dev/null
cmake --build "$build_dir"
# The compile database editors read (CMAKE_EXPORT_COMPILE_COMMANDS); a build without one fails.
grep -q '"file": ".*/compiler.cpp"' "$build_dir/compile_commands.json" || {
  echo "$build_dir/compile_commands.json is missing or lacks compiler.cpp" >&2
  exit 1
}
