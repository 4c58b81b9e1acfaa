#!/usr/bin/env bash
# Installs the compiler and the stand-in framework, and the Debian packages that the preview
# uses (see install-preview-packages.sh), then compiles the bundled example model into ./out.
# Extra arguments go to the compile command (for example --editor-root /editor/).
set -euo pipefail
cd "$(dirname "$0")/.."
python3 -m pip install --quiet ./framework-standin .
bash scripts/install-preview-packages.sh
python3 -P -m kem_compiler_jsoneditor compile examples.shop:resources out "$@"
