#!/usr/bin/env bash
# The whole test suite on a fresh machine: installs what is missing, then runs pytest against the
# installed package. Extra arguments go to pytest.
set -euo pipefail
cd "$(dirname "$0")/.."
# The browser tests drive Debian's Chromium and json-editor (never a downloaded browser).
if [ "$(id -u)" = 0 ] && command -v apt-get >/dev/null \
    && ! dpkg -s chromium libjs-json-editor >/dev/null 2>&1; then
  apt-get update -qq
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq chromium libjs-json-editor >/dev/null
fi
python3 -m pip install --quiet ./framework-standin ".[test]"
# -P keeps the source folder off the import path, so the tests import the installed build.
python3 -P -m pytest "$@"
