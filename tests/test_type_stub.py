"""The shipped stub, compiler.pyi, against the built module (mypy's stubtest), and as a user's
type checker reads it from the installed package (py.typed)."""

from __future__ import annotations

import os
import shutil
import subprocess
import sys
from pathlib import Path

import pytest

import kem_compiler_jsoneditor
from helpers import without_leak_scan

STUB = Path(kem_compiler_jsoneditor.__file__).with_name("compiler.pyi")
SOURCE_STUB = (
    Path(__file__).resolve().parents[1] / "src" / "kem_compiler_jsoneditor" / "compiler.pyi"
)


def mypy(
    *arguments: str, cwd: Path, stub_path: Path | None = None
) -> subprocess.CompletedProcess[str]:
    # mypy's memory at exit is its own, not the compiler's.
    environment = without_leak_scan(
        {key: value for key, value in os.environ.items() if key != "MYPYPATH"}
    )
    if stub_path is not None:
        environment["MYPYPATH"] = str(stub_path)
    # Run in cwd, so that mypy's cache lands there.
    return subprocess.run(
        [sys.executable, "-m", *arguments],
        capture_output=True,
        text=True,
        timeout=300,
        cwd=cwd,
        env=environment,
        check=False,
    )


def test_the_installed_stub_is_the_one_in_the_source() -> None:
    assert STUB.read_text(encoding="utf-8") == SOURCE_STUB.read_text(encoding="utf-8")
    assert STUB.with_name("py.typed").is_file()


def test_stubtest_finds_the_stub_consistent_with_the_built_module(tmp_path: Path) -> None:
    done = mypy("mypy.stubtest", "kem_compiler_jsoneditor.compiler", cwd=tmp_path)
    assert done.returncode == 0, done.stdout + done.stderr


# Each change makes the stub disagree with the module: stubtest must say so.
WRONG_STUBS = [
    ("directory_name: str", "directory: str", "differs from runtime parameter"),
    (
        'editor_root: str = "/"',
        "editor_root: str",
        "has a default value but stub parameter does not",
    ),
    ("    id_field: ClassVar[dict[str, Any]]\n", "", "id_field"),
]


@pytest.mark.parametrize(("old", "new", "reported"), WRONG_STUBS)
def test_stubtest_reports_a_stub_that_disagrees(
    tmp_path: Path, old: str, new: str, reported: str
) -> None:
    package = tmp_path / "stubs" / "kem_compiler_jsoneditor"
    package.mkdir(parents=True)
    shutil.copy(Path(kem_compiler_jsoneditor.__file__), package / "__init__.py")
    text = SOURCE_STUB.read_text(encoding="utf-8")
    assert old in text
    (package / "compiler.pyi").write_text(text.replace(old, new, 1), encoding="utf-8")
    done = mypy(
        "mypy.stubtest",
        "kem_compiler_jsoneditor.compiler",
        cwd=tmp_path,
        stub_path=tmp_path / "stubs",
    )
    assert done.returncode != 0
    assert reported in done.stdout


def test_a_type_checker_reads_the_installed_stub(tmp_path: Path) -> None:
    user = tmp_path / "user.py"
    user.write_text(
        "from kem_compiler_jsoneditor.compiler import KemCompilerJsoneditor as K\n"
        "K.compile_schema({}, {}, 'out')\n"
        "K.compile_schema({}, {}, 'out', '/editor/')\n"
        "K.compile_schema({}, {}, 1)\n"
        "reveal_type(K.field_dict)\n",
        encoding="utf-8",
    )
    done = mypy("mypy", user.name, cwd=tmp_path)
    lines = done.stdout.splitlines()
    assert [line for line in lines if ": error:" in line] == [
        'user.py:4: error: Argument 3 to "compile_schema" of "KemCompilerJsoneditor" has '
        'incompatible type "int"; expected "str"  [arg-type]'
    ]
    assert any(
        'Revealed type is "dict[type[kem_fields.base.BaseField], dict[str, str]]"' in line
        for line in lines
    )
