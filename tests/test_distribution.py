"""The distribution's own facts agree: version, licence and changelog.

(scripts/test.sh checks that every wheel it builds holds the LICENSE.)
"""

from __future__ import annotations

import re
import tomllib
from importlib import metadata, resources
from pathlib import Path

import kem_compiler_jsoneditor

REPOSITORY = Path(__file__).resolve().parents[1]
PROJECT = tomllib.loads((REPOSITORY / "pyproject.toml").read_text(encoding="utf-8"))["project"]


def test_the_version_is_one_in_every_place() -> None:
    assert kem_compiler_jsoneditor.__version__ == PROJECT["version"]
    assert metadata.version("kem-compiler-jsoneditor") == PROJECT["version"]
    headings = re.findall(
        r"^## (.+)$", (REPOSITORY / "CHANGELOG.md").read_text(encoding="utf-8"), re.M
    )
    released = [heading for heading in headings if heading != "Unreleased"]
    assert released[0] == PROJECT["version"]


def test_the_licence_file_is_the_one_the_metadata_names() -> None:
    assert PROJECT["license"] == "MIT"
    assert PROJECT["license-files"] == ["LICENSE"]
    text = (REPOSITORY / "LICENSE").read_text(encoding="utf-8")
    assert text.startswith("MIT License\n\nCopyright (c) ")
    assert 'THE SOFTWARE IS PROVIDED "AS IS", WITHOUT WARRANTY OF ANY KIND' in text
    installed = metadata.metadata("kem-compiler-jsoneditor")
    assert installed["Metadata-Version"] == "2.4"
    assert installed["License-Expression"] == "MIT"
    assert installed["License-File"] == "LICENSE"
    assert installed["License"] is None
    assert "Operating System :: POSIX :: Linux" in installed.get_all("Classifier")


def test_the_installed_package_holds_every_file_of_its_source_folder() -> None:
    """The wheel ships what the package reads at run time besides its modules: the page, its
    scripts (the reload script of watching too) and style sheet, the stub and py.typed."""
    source = REPOSITORY / "src" / "kem_compiler_jsoneditor"
    wanted = sorted(
        path.relative_to(source).as_posix()
        for path in source.rglob("*")
        if path.is_file() and path.suffix not in {".cpp", ".hpp", ".pyc"}
    )
    assert {"preview_page.js", "watch_reload.js", "compiler.pyi", "py.typed"} <= set(wanted)
    installed = resources.files("kem_compiler_jsoneditor")
    assert [name for name in wanted if not installed.joinpath(name).is_file()] == []
