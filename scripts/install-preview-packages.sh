#!/usr/bin/env bash
# Installs the Debian packages that `kem-jsoneditor preview` uses, when they are missing:
# libjs-json-editor (the editor script the preview needs) and libjs-bootstrap (the Bootstrap 3
# style sheet; with it the forms use json-editor's matching theme). As root on Debian it installs
# them with apt-get, without recommended extras; otherwise it prints the command that does.
# When apt-get fails (no network, the dpkg lock held past the wait) it says what it did not
# install and how to, and exits with 1; nothing else depends on these packages.
set -euo pipefail
packages=(libjs-json-editor libjs-bootstrap)
if ! command -v dpkg >/dev/null; then
  echo "note: preview needs json-editor's script: install the Debian package libjs-json-editor," \
    "or give its jsoneditor.min.js with --editor-js PATH" >&2
  exit 0
fi
missing=()
for package in "${packages[@]}"; do
  dpkg -s "$package" >/dev/null 2>&1 || missing+=("$package")
done
[ "${#missing[@]}" -eq 0 ] && exit 0
if [ "$(id -u)" = 0 ] && command -v apt-get >/dev/null; then
  # Another apt-get or dpkg may hold the lock: wait for it, a bounded time.
  apt=(apt-get -o DPkg::Lock::Timeout=120)
  status=0
  "${apt[@]}" update -qq || status=$?
  if [ "$status" = 0 ]; then
    DEBIAN_FRONTEND=noninteractive "${apt[@]}" install -y -qq --no-install-recommends \
      "${missing[@]}" >/dev/null || status=$?
  fi
  if [ "$status" != 0 ]; then
    echo "warning: apt-get failed (status $status): ${missing[*]} not installed; preview needs" \
      "libjs-json-editor (or --editor-js PATH). Install later with:" >&2
    echo "  apt-get install --no-install-recommends ${missing[*]}" >&2
    exit 1
  fi
else
  echo "note: the preview uses Debian packages that are not installed (libjs-json-editor is" \
    "needed, libjs-bootstrap gives the forms json-editor's Bootstrap theme); install them with:" >&2
  echo "  sudo apt-get install --no-install-recommends ${missing[*]}" >&2
fi
