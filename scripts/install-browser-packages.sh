#!/usr/bin/env bash
# Installs, when they are missing, the Debian packages the browser tests drive: Chromium (never a
# downloaded browser), and json-editor with its Bootstrap theme, which are also what `preview`
# uses (scripts/install-preview-packages.sh). As root on Debian only; elsewhere the browser tests
# say what they lack. Does nothing when all are there, so both test scripts can call it.
set -euo pipefail
cd "$(dirname "$0")/.."
if [ "$(id -u)" = 0 ] && command -v apt-get >/dev/null \
    && ! dpkg -s chromium >/dev/null 2>&1; then
  apt-get -o DPkg::Lock::Timeout=120 update -qq
  DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout=120 install -y -qq \
    --no-install-recommends chromium >/dev/null
fi
bash scripts/install-preview-packages.sh
