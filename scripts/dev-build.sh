#!/usr/bin/env bash
# Development build: compiles the extension into src/kem_compiler_jsoneditor/ of this checkout, so
# that `PYTHONPATH=src python3 -m pytest` run from the checkout's root tests the working tree.
# Usage: scripts/dev-build.sh [extra cmake -D options]
set -euo pipefail
cd "$(dirname "$0")/.."
python3 -c "import nanobind" 2>/dev/null || python3 -m pip install -q nanobind
build_dir=${KEM_BUILD_DIR:-build/dev}
cmake -S . -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=${KEM_BUILD_TYPE:-RelWithDebInfo} \
  -DKEM_INPLACE=ON -DKEM_WERROR=ON -DPython_EXECUTABLE="$(command -v python3)" "$@" >/dev/null
cmake --build "$build_dir"
