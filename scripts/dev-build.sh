#!/usr/bin/env bash
# Development build: compiles the extension into src/kem_compiler_jsoneditor/ of this checkout, so
# that `PYTHONPATH=src python3 -m pytest` run from the checkout's root tests the working tree.
# Usage: [KEM_PYTHON=python3.12] scripts/dev-build.sh [extra cmake -D options]
#
# KEM_PYTHON names the interpreter to build for (default python3; a name on PATH or a path, a
# virtual environment's python say). Each interpreter gets its own build directory,
# build/dev-<cache tag> (build/dev-cpython-312, ...), unless KEM_BUILD_DIR names one, and its
# own module file (compiler.cpython-312-x86_64-linux-gnu.so, ...), so builds for several
# interpreters live side by side in one checkout.
set -euo pipefail
cd "$(dirname "$0")/.."
python=$(command -v "${KEM_PYTHON:-python3}") || {
  echo "no interpreter ${KEM_PYTHON:-python3} found" >&2
  exit 1
}
"$python" -c "import nanobind" 2>/dev/null || "$python" -m pip install -q nanobind
build_dir=${KEM_BUILD_DIR:-build/dev-$("$python" -c 'import sys; print(sys.implementation.cache_tag)')}
cmake -S . -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=${KEM_BUILD_TYPE:-RelWithDebInfo} \
  -DKEM_INPLACE=ON -DKEM_WERROR=ON -DPython_EXECUTABLE="$python" "$@" >/dev/null
cmake --build "$build_dir"
