#!/usr/bin/env bash
# Installs the compiler and the stand-in framework, the Debian packages that the preview uses
# (see install-preview-packages.sh) and json-editor 2.x (install-json-editor-2.sh, into the
# user's data folder, where `preview` finds it), then compiles the bundled example model into
# ./out.
# The Debian packages and 2.x are optional: when they cannot be installed the example is compiled
# all the same, and the script says what it skipped. Extra arguments go to the compile command (for
# example --editor-root /editor/).
set -euo pipefail
cd "$(dirname "$0")/.."
python3 -m pip install --quiet ./framework-standin .
if ! bash scripts/install-preview-packages.sh; then
  echo "skipped: the Debian packages of the preview (above); compiling the example without them" >&2
fi
if ! bash scripts/install-json-editor-2.sh; then
  echo "skipped: json-editor 2.x (above); the preview runs Debian's 1.3.2" >&2
fi
python3 -m kem_compiler_jsoneditor compile examples.shop:resources out "$@"
