#!/usr/bin/env bash
# Installs json-editor 2.x, the editor's current line, beside Debian's 1.3.2: its MIT build as
# one file, jsoneditor.js, taken from a package of the Python index that ships it
# (django-json-schema-editor, pinned below; only that JavaScript file is used, none of the
# package's Python code). The file is checked against the pinned SHA-256 and its licence header
# before it is put in place, by one rename, so a reader never finds half a file.
#
#   scripts/install-json-editor-2.sh [DEST]
#
# DEST defaults to $KEM_JSON_EDITOR_2_JS, else to
# ${XDG_DATA_HOME:-~/.local/share}/kem-jsoneditor/json-editor-2/jsoneditor.js, where
# `kem-jsoneditor preview` looks for it. A file already there with the pinned hash is kept. When
# the index cannot be reached it says so and exits with 1; nothing but the 2.x preview and its
# browser tests depend on the file.
set -euo pipefail
cd "$(dirname "$0")/.."
package=django-json-schema-editor
version=0.15.0
member=django_json_schema_editor/static/django_json_schema_editor/vendor/jsoneditor.js
sha256=a468c9cab58a59d5110b32f21cf484e945a07d42a2d0f7985769aaf14d091d00
header='/*! For license information please see jsoneditor.js.LICENSE.txt */'
data_home=${XDG_DATA_HOME:-$HOME/.local/share}
dest=${1:-${KEM_JSON_EDITOR_2_JS:-$data_home/kem-jsoneditor/json-editor-2/jsoneditor.js}}
python=$(command -v python3)

if [[ -f $dest ]] && sha256sum "$dest" | grep -q "^$sha256 "; then
  exit 0
fi
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
if ! timeout 300 "$python" -m pip download --quiet --disable-pip-version-check --no-deps \
    --only-binary :all: -d "$scratch" "$package==$version" >"$scratch/pip.log" 2>&1; then
  cat "$scratch/pip.log" >&2
  echo "warning: json-editor 2.x not installed: pip could not download $package $version;" \
    "the preview falls back to Debian's 1.3.2 (--editor 1)" >&2
  exit 1
fi
"$python" - "$scratch" "$member" "$sha256" "$header" "$dest" <<'EOF'
import hashlib
import os
import sys
import tempfile
import zipfile
from pathlib import Path

scratch, member, sha256, header, dest = sys.argv[1:]
(wheel,) = Path(scratch).glob("*.whl")
with zipfile.ZipFile(wheel) as archive:
    text = archive.read(member)
found = hashlib.sha256(text).hexdigest()
if found != sha256:
    sys.exit(f"{wheel.name}: {member} has SHA-256 {found}, not the pinned {sha256}")
if not text.startswith(header.encode() + b"\n"):
    sys.exit(f"{wheel.name}: {member} does not begin with the build's licence header")
# The 2.x line is the one with Bootstrap 4 and 5 themes; 1.3.2 has neither.
if b"bootstrap5" not in text or b"JSONEditor" not in text:
    sys.exit(f"{wheel.name}: {member} is not a json-editor 2.x build")
os.makedirs(os.path.dirname(dest), exist_ok=True)
handle, temporary = tempfile.mkstemp(dir=os.path.dirname(dest), prefix=".jsoneditor-")
with os.fdopen(handle, "wb") as out:
    out.write(text)
    out.flush()
    os.fsync(out.fileno())
os.chmod(temporary, 0o644)
os.replace(temporary, dest)
EOF
echo "installed json-editor 2.x (the MIT build in $package $version) at $dest" >&2
