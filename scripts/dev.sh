#!/usr/bin/env bash
# The development loop in one command: rebuilds what changed in the C++ of the editable install
# (scripts/dev-install.sh), then runs the command given, for example
#     scripts/dev.sh python3 -P -m pytest tests/test_json_writer.py
# A failing build prints its errors and runs nothing. Without a command it only rebuilds.
set -euo pipefail
python3 -c '
import kem_compiler_jsoneditor
rebuild = getattr(kem_compiler_jsoneditor.__loader__, "rebuild", None)
if rebuild is None:
    raise SystemExit("kem_compiler_jsoneditor is not an editable install here: run scripts/dev-install.sh")
rebuild()
'
if (($#)); then exec "$@"; fi
