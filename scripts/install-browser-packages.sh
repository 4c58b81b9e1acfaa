#!/usr/bin/env bash
# Installs, when they are missing, the Debian packages the browser tests drive: Chromium (never a
# downloaded browser), and json-editor with its Bootstrap theme, which are also what `preview`
# uses (scripts/install-preview-packages.sh). As root on Debian only; elsewhere the browser tests
# say what they lack. Then json-editor 2.x, which the tests load every form in beside Debian's
# 1.3.2, where scripts/json-editor-2-env.sh says (scripts/install-json-editor-2.sh; a failure is
# a warning here, and the tests that need it fail in CI). Does nothing when all are there, so
# both test scripts can call it.
set -euo pipefail
cd "$(dirname "$0")/.."
if [ "$(id -u)" = 0 ] && command -v apt-get >/dev/null \
    && ! dpkg -s chromium >/dev/null 2>&1; then
  apt-get -o DPkg::Lock::Timeout=120 update -qq
  DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout=120 install -y -qq \
    --no-install-recommends chromium >/dev/null
fi
bash scripts/install-preview-packages.sh
source scripts/json-editor-2-env.sh
bash scripts/install-json-editor-2.sh "$KEM_JSON_EDITOR_2_JS" ||
  echo "warning: json-editor 2.x is missing; its browser tests fail in CI, skip elsewhere" >&2
