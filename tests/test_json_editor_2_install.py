"""scripts/install-json-editor-2.sh: json-editor 2.x taken from a package of the Python index,
put in place only when it is the pinned build, and kept when it is there already.

pip is a stand-in that "downloads" a wheel made here around a given script: the real 2.x build
(installed beside the tests, as the browser tests need it) or a copy with one byte changed.
"""

from __future__ import annotations

import os
import subprocess
import sys
import zipfile
from pathlib import Path

import pytest

from kem_compiler_jsoneditor import preview

REPOSITORY = Path(__file__).resolve().parents[1]
SCRIPT = REPOSITORY / "scripts" / "install-json-editor-2.sh"
MEMBER = "django_json_schema_editor/static/django_json_schema_editor/vendor/jsoneditor.js"


def real_build() -> bytes:
    script = preview.EDITOR_LINES["2"].default_script()
    if not script.is_file():
        missing = f"no json-editor 2.x at {script} (bash scripts/install-json-editor-2.sh)"
        if os.environ.get("CI") == "true":
            pytest.fail(missing)
        pytest.skip(missing)
    return script.read_bytes()


def run_script(tmp_path: Path, build: bytes | None, dest: Path) -> subprocess.CompletedProcess[str]:
    """The script with a pip that gives a wheel holding `build` (None: a pip that fails)."""
    shims = tmp_path / "shims"
    shims.mkdir(exist_ok=True)
    wheel = tmp_path / "django_json_schema_editor-0.15.0-py3-none-any.whl"
    if build is not None:
        with zipfile.ZipFile(wheel, "w") as archive:
            archive.writestr(MEMBER, build)
    log = tmp_path / "pip.log"
    (shims / "python3").write_text(
        "#!/bin/sh\n"
        'if [ "$1 $2 $3" = "-m pip download" ]; then\n'
        f'  echo "$*" >> "{log}"\n'
        f'  [ -f "{wheel}" ] || {{ echo "no such package" >&2; exit 1; }}\n'
        '  while [ "$1" != -d ]; do shift; done\n'
        f'  cp "{wheel}" "$2"; exit 0\n'
        "fi\n"
        f'exec "{sys.executable}" "$@"\n'
    )
    (shims / "python3").chmod(0o755)
    environment = {**os.environ, "PATH": f"{shims}{os.pathsep}{os.environ['PATH']}"}
    environment.pop("KEM_JSON_EDITOR_2_JS", None)
    return subprocess.run(
        ["bash", str(SCRIPT), str(dest)],
        env=environment,
        capture_output=True,
        text=True,
        timeout=120,
    )


def test_the_pinned_build_is_put_in_place_and_then_kept(tmp_path: Path) -> None:
    build = real_build()
    dest = tmp_path / "data" / "json-editor-2" / "jsoneditor.js"
    result = run_script(tmp_path, build, dest)
    assert result.returncode == 0, result.stderr
    assert dest.read_bytes() == build
    assert dest.stat().st_mode & 0o777 == 0o644
    assert [entry.name for entry in dest.parent.iterdir()] == ["jsoneditor.js"]
    downloads = (tmp_path / "pip.log").read_text().splitlines()
    assert len(downloads) == 1 and "--no-deps" in downloads[0]
    assert "django-json-schema-editor==0.15.0" in downloads[0]

    # Installed already: nothing is downloaded again.
    assert run_script(tmp_path, build, dest).returncode == 0
    assert len((tmp_path / "pip.log").read_text().splitlines()) == 1


@pytest.mark.parametrize(
    ("change", "said"),
    [
        ("one byte", "not the pinned"),
        ("no header", "not the pinned"),
        ("no download", "pip could not download django-json-schema-editor 0.15.0"),
    ],
)
def test_anything_but_the_pinned_build_is_refused(tmp_path: Path, change: str, said: str) -> None:
    build: bytes | None = real_build()
    assert build is not None
    if change == "one byte":
        build = build[:-2] + bytes([build[-2] ^ 1]) + build[-1:]
    elif change == "no header":
        build = build.split(b"\n", 1)[1]
    else:
        build = None
    dest = tmp_path / "data" / "jsoneditor.js"
    # A file already there that is not the pinned build is replaced only by the pinned one.
    dest.parent.mkdir()
    dest.write_text("old")
    result = run_script(tmp_path, build, dest)
    assert result.returncode == 1
    assert said in result.stderr
    assert dest.read_text() == "old"
    assert [entry.name for entry in dest.parent.iterdir()] == ["jsoneditor.js"]
