#!/usr/bin/env bash
# Installs the Debian packages that `kem-jsoneditor preview` uses, when they are missing:
# libjs-json-editor (the editor script the preview needs) and libjs-bootstrap (the Bootstrap 3
# style sheet; with it the forms use json-editor's matching theme). As root on Debian it installs
# them with apt-get, without recommended extras; otherwise it prints the command that does.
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
  apt-get update -qq
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}" \
    >/dev/null
else
  echo "note: the preview uses Debian packages that are not installed (libjs-json-editor is" \
    "needed, libjs-bootstrap gives the forms json-editor's Bootstrap theme); install them with:" >&2
  echo "  sudo apt-get install --no-install-recommends ${missing[*]}" >&2
fi
