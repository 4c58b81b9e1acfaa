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
        'incompatible type "int"; expected "str | PathLike[str]"  [arg-type]'
    ]
    assert any(
        'Revealed type is "dict[type[kem_fields.base.BaseField], dict[str, str]]"' in line
        for line in lines
    )


# The README's code as a user who type-checks with --strict writes it: the model, the calls of
# the library, publishing and validation, with the README's plain dict of resources.
README_USER = """\
from pathlib import Path
from typing import Any

from kem_compiler_jsoneditor.compiler import KemCompilerJsoneditor
from kem_compiler_jsoneditor.form_gaps import parameter_gaps
from kem_compiler_jsoneditor.once import EachClassOnceCompiler
from kem_compiler_jsoneditor.publish import check_site, compile_site
from kem_compiler_jsoneditor.typed_actions import TypedActionsCompiler
from kem_compiler_jsoneditor.validate import form_validator, validate
from kem_engine import Document, EmbeddedDocumentField, ExternalField, action
from kem_fields import IntField, StringField


class Author(Document):
    name = StringField(sample="Ursula K. Le Guin")
    born = IntField(sample=1929)


class Shelf(Document):
    label = StringField(sample="B-12")


class Book(Document):
    _key_fields = ["isbn"]
    isbn = StringField(required=True, sample="978-0-441-47812-5")
    author = EmbeddedDocumentField(Author)
    title = StringField(required=True, sample="The Left Hand of Darkness")
    shelf = ExternalField(Shelf)

    @action(description="Lend the book to a reader", inputs={"reader": Author})
    def lend(self, reader: str, days: int = 14) -> None: ...


resources = {"books": Book}
library: dict[str, Any] = {}
KemCompilerJsoneditor.compile_schema(resources, library, "./site")
KemCompilerJsoneditor.compile_schema(resources, library, Path("site"), "/editor/")
EachClassOnceCompiler.compile_schema({"books": Book, "authors": Author}, library, "./site")
TypedActionsCompiler.compile_schema(resources, library, Path("site"))
result = compile_site(resources, "site/static", document_library=library)
print(len(result.written), len(result.unchanged), len(result.removed))
print(compile_site(resources, Path("site"), compiler=EachClassOnceCompiler).written)
print(check_site(resources, "site", compiler=TypedActionsCompiler).same)
print(check_site(resources, Path("site"), compiler=KemCompilerJsoneditor).same)
print(parameter_gaps(resources, "site", TypedActionsCompiler))
errors = validate("site", "schemas/books/schema_create.json", {}, strict=True, model=resources)
print(form_validator(Path("site"), "schemas/books/schema_modify.json", model=resources))
"""

# Each line is a mistake the stubs and signatures let a type checker see: (code, the error's
# code mypy gives it).
MISTAKES = [
    ('compile_site(resources, "site", compiler=int)', "arg-type"),
    ('check_site(resources, "site", compiler=Book)', "arg-type"),
    ('KemCompilerJsoneditor.compile_schema(resources, library, b"site")', "arg-type"),
    ("KemCompilerJsoneditor.compile_schema(resources, library, 3)", "arg-type"),
    ('KemCompilerJsoneditor.compile_schema({"books": 3}, library, "site")', "dict-item"),
    ('KemCompilerJsoneditor.compile_schema(resources, library, "site", 5)', "arg-type"),
    ('compile_site({"books": "Book"}, "site")', "dict-item"),
    ('parameter_gaps(resources, "site", str)', "arg-type"),
    ('validate("site", "schemas/books/schema_create.json", {}, model={"books": 1})', "dict-item"),
]


def test_the_readme_s_code_passes_mypy_strict(tmp_path: Path) -> None:
    (tmp_path / "readme_user.py").write_text(README_USER, encoding="utf-8")
    done = mypy("mypy", "--strict", "readme_user.py", cwd=tmp_path)
    assert done.returncode == 0, done.stdout + done.stderr


def test_mypy_strict_flags_each_mistake_at_its_line(tmp_path: Path) -> None:
    lines = [code for code, _ in MISTAKES]
    first = README_USER.count("\n") + 1
    (tmp_path / "mistakes.py").write_text(README_USER + "\n".join(lines) + "\n", encoding="utf-8")
    done = mypy("mypy", "--strict", "mistakes.py", cwd=tmp_path)
    flagged = {}
    for line in done.stdout.splitlines():
        if ": error: " in line:
            _, number, rest = line.split(":", 2)
            flagged.setdefault(int(number), []).append(rest)
    for offset, (code, error_code) in enumerate(MISTAKES):
        errors = flagged.pop(first + offset, [])
        assert any(f"[{error_code}]" in error for error in errors), (code, done.stdout)
    # Nothing else: the lines before the mistakes stay clean.
    assert flagged == {}, done.stdout
