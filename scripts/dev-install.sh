#!/usr/bin/env bash
# Development set-up, into the active Python environment: the build requirements, the stand-in
# framework, the test requirements, and the package as an editable install (the editable
# settings in pyproject.toml: build/editable-<interpreter>, debug information, warnings fail the
# build). Afterwards one command rebuilds what changed in the C++ and runs a test against it:
#     scripts/dev.sh python3 -P -m pytest tests/test_json_writer.py
# Run it again after adding or removing a Python file of the package: the editable install
# lists them. Extra arguments go to the editable install's pip (-Ccmake.define.NAME=VALUE ...).
set -euo pipefail
cd "$(dirname "$0")/.."

# The build runs in this environment (no isolated one), so it needs what pyproject.toml
# requires and what scikit-build-core asks for on this machine (cmake and ninja if missing).
mapfile -t requirements < <(python3 -c '
import tomllib
with open("pyproject.toml", "rb") as f:
    print("\n".join(tomllib.load(f)["build-system"]["requires"]))
')
# scripts/dev.sh calls the editable install's rebuild hook (there in scikit-build-core 1.2).
python3 -m pip install --quiet "${requirements[@]}" "scikit-build-core>=1.2"
mapfile -t requirements < <(python3 -c '
from scikit_build_core.build import get_requires_for_build_editable
for requirement in get_requires_for_build_editable():
    print(requirement)
')
if ((${#requirements[@]})); then python3 -m pip install --quiet "${requirements[@]}"; fi

python3 -m pip install --quiet ./framework-standin
python3 -m pip install --quiet --no-build-isolation "$@" -e ".[test]"

# The rebuild calls cmake (and through it ninja) by name.
for tool in cmake ninja; do
  command -v "$tool" >/dev/null ||
    echo "warning: $tool is not on PATH; activate the environment before scripts/dev.sh" >&2
done
