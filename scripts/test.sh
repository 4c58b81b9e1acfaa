#!/usr/bin/env bash
# The whole test suite on a fresh machine: installs what is missing, then runs pytest against the
# installed package. Extra arguments go to pytest.
set -euo pipefail
cd "$(dirname "$0")/.."
python3 -m pip install --quiet ./framework-standin ".[test]"
# -P keeps the source folder off the import path, so the tests import the installed build.
python3 -P -m pytest "$@"
