#!/usr/bin/env bash
# Static checks: ruff (lint rules and formatting) over the Python of the repository and
# clang-format over the C++. Both tools come from the package index at the versions pinned here,
# into build/lint-venv (made once, reused while the versions match), so every machine checks
# against the same formatter. Exit status 1 lists what differs.
#   scripts/lint.sh          check
#   scripts/lint.sh --fix    apply ruff's fixes and both formatters to the files in place
set -euo pipefail
cd "$(dirname "$0")/.."
ruff_version=0.17.8
clang_format_version=23.1.5
venv=build/lint-venv
source scripts/python-versions.sh
python=$(find_python 3.11) || python=python3

if ! "$venv/bin/ruff" --version 2>/dev/null | grep -qx "ruff $ruff_version" ||
   ! "$venv/bin/clang-format" --version 2>/dev/null | grep -q "version $clang_format_version"; then
  "$python" -m venv --clear "$venv"
  "$venv/bin/python" -m pip install --quiet --disable-pip-version-check \
    "ruff==$ruff_version" "clang-format==$clang_format_version"
fi

mapfile -t cxx_files < <(git ls-files '*.cpp' '*.hpp')
status=0
if [[ ${1:-} == --fix ]]; then
  "$venv/bin/ruff" check --fix --quiet . || status=$?
  "$venv/bin/ruff" format --quiet .
  "$venv/bin/clang-format" -i "${cxx_files[@]}"
  exit $status
fi
"$venv/bin/ruff" check --quiet . || status=1
"$venv/bin/ruff" format --check --quiet . || status=1
"$venv/bin/clang-format" --dry-run -Werror "${cxx_files[@]}" || status=1
if ((status)); then
  echo "lint: see above; scripts/lint.sh --fix applies the fixes and formatters" >&2
fi
exit $status
