"""A failure while a resource, class, field or action is generated names it: the exception raised
is the model's own, type and message unchanged, with notes (add_note) that give the innermost
place and the compile step; the command line prints all of it on one line, also for an exception
whose own __str__ fails."""

from __future__ import annotations

import sys
import textwrap
from collections.abc import Iterator
from pathlib import Path
from typing import Any

import pytest

import kem_fields as f
from kem_compiler_jsoneditor.__main__ import EXIT_CHECK_FAILED, EXIT_FAILED, main
from kem_compiler_jsoneditor.compiler import KemCompilerJsoneditor
from kem_engine import Document, EmbeddedDocumentField, action


class Plain(KemCompilerJsoneditor):
    known_messages: list[type] = []


class Odd(f.BaseField):
    """A field class that no row of field_dict covers."""


class WithOdd(Document):
    name = f.StringField(sample="x")
    odd = Odd()


class Outer(Document):
    inner = EmbeddedDocumentField(WithOdd)


class Note(Document):
    title = f.StringField(sample="x")


class Boom(Exception):
    pass


class Unprintable(Exception):
    def __str__(self) -> str:
        raise RuntimeError("no text")


class SampleFails(Document):
    title = f.StringField(sample="x")

    @classmethod
    def get_sample(cls) -> Any:
        raise Unprintable()


class Acting(Document):
    title = f.StringField(sample="x")

    @action()
    def touch(self) -> None: ...


class SignatureFails(Plain):
    @classmethod
    def _get_schema_from_signature(cls, *args: Any) -> Any:
        raise Boom("no signature")


class MessageFails(Plain):
    known_messages = [SampleFails]


FIELD_NOTE = "while generating field 'odd' (Odd) of class WithOdd for variant 'schema_action'"

# (compiler, mapping, exception type, message, notes)
CASES = [
    pytest.param(
        Plain,
        {"odd": WithOdd},
        KeyError,
        "'type'",
        [FIELD_NOTE, "while compiling resource 'odd'"],
        id="unknown field class",
    ),
    pytest.param(
        Plain,
        {"outer": Outer},
        KeyError,
        "'type'",
        [FIELD_NOTE, "while compiling resource 'outer'"],
        id="in an embedded class",
    ),
    pytest.param(
        Plain,
        {"notes": Note, "nothing": None},
        AttributeError,
        "'NoneType' object has no attribute '__name__'",
        ["while reading the class name of resource 'nothing'"],
        id="None as a class",
    ),
    pytest.param(
        Plain,
        {1: Note},
        AttributeError,
        "'int' object has no attribute 'capitalize'",
        ["while generating class Note", "while compiling resource 1"],
        id="int key",
    ),
    pytest.param(
        SignatureFails,
        {"acting": Acting},
        Boom,
        "no signature",
        ["while generating action 'touch' of class Acting", "while compiling resource 'acting'"],
        id="action",
    ),
    pytest.param(
        MessageFails,
        {},
        Unprintable,
        None,
        ["while generating class SampleFails", "while compiling message class SampleFails"],
        id="message class",
    ),
]


@pytest.mark.parametrize(("compiler", "mapping", "error", "message", "notes"), CASES)
def test_failure_names_its_place_and_keeps_the_exception(
    tmp_path: Path,
    compiler: type[KemCompilerJsoneditor],
    mapping: dict[Any, Any],
    error: type[BaseException],
    message: str | None,
    notes: list[str],
) -> None:
    with pytest.raises(BaseException) as raised:
        compiler.compile_schema(mapping, {}, str(tmp_path / "out"))
    assert type(raised.value) is error
    if message is not None:
        assert str(raised.value) == message
    assert raised.value.__notes__ == notes


def test_the_raised_object_is_the_models_own(tmp_path: Path) -> None:
    raised_here = Boom("mine")

    class Raising(Plain):
        @classmethod
        def _get_properties_from_field(cls, *args: Any) -> Any:
            raise raised_here

    with pytest.raises(Boom) as raised:
        Raising.compile_schema({"notes": Note}, {}, str(tmp_path / "out"))
    assert raised.value is raised_here
    assert raised.value.__notes__ == [
        "while generating field 'title' (StringField) of class Note for variant 'schema_action'",
        "while compiling resource 'notes'",
    ]


@pytest.mark.parametrize("notes", ["not a list", None], ids=["text", "None"])
def test_exception_whose_notes_cannot_grow_goes_on_unchanged(tmp_path: Path, notes: Any) -> None:
    class Stubborn(Exception):
        pass

    stubborn = Stubborn("as it was")
    stubborn.__notes__ = notes  # add_note refuses anything but a list

    class Raising(Plain):
        @classmethod
        def _get_properties_from_field(cls, *args: Any) -> Any:
            raise stubborn

    with pytest.raises(Stubborn) as raised:
        Raising.compile_schema({"notes": Note}, {}, str(tmp_path / "out"))
    assert raised.value is stubborn and raised.value.__notes__ == notes


def test_generate_document_model_names_the_place_too() -> None:
    with pytest.raises(KeyError) as raised:
        Plain.generate_document_model(Outer, {}, "out", {}, "/")
    assert raised.value.__notes__ == [FIELD_NOTE]


# The command line: one line each.

MODEL = """
    from kem_engine import Document
    from kem_fields import BaseField, StringField

    class Odd(BaseField):
        pass

    class Unprintable(Exception):
        def __str__(self):
            raise RuntimeError("no text")

    class WithOdd(Document):
        odd = Odd()

    class Note(Document):
        title = StringField(sample="x")

    class SampleFails(Document):
        title = StringField(sample="x")

        @classmethod
        def get_sample(cls):
            raise Unprintable()

    unknown = {"odd": WithOdd}
    nothing = {"notes": Note, "nothing": None}
    number = {1: Note}
    unprintable = {"fails": SampleFails}
"""


@pytest.fixture
def workdir(tmp_path: Path, monkeypatch: pytest.MonkeyPatch) -> Iterator[Path]:
    monkeypatch.chdir(tmp_path)
    monkeypatch.setattr(sys, "path", list(sys.path))
    (tmp_path / "places.py").write_text(textwrap.dedent(MODEL), encoding="utf-8")
    yield tmp_path
    sys.modules.pop("places", None)


@pytest.mark.parametrize(
    ("target", "expected"),
    [
        (
            "unknown",
            "KeyError: 'type' (while generating field 'odd' (Odd) of class WithOdd for variant "
            "'schema_action'; while compiling resource 'odd'); the field class Odd has no row in "
            "the compiler's field table (field_dict): give it one in a compiler derived from "
            'KemCompilerJsoneditor, field_dict = {**KemCompilerJsoneditor.field_dict, Odd: {"type": '
            '"string"}}, and compile with --compiler MODULE:CLASS',
        ),
        (
            "nothing",
            "AttributeError: 'NoneType' object has no attribute '__name__' (while reading the "
            "class name of resource 'nothing')",
        ),
        (
            "number",
            "AttributeError: 'int' object has no attribute 'capitalize' (while generating "
            "class Note; while compiling resource 1)",
        ),
        (
            "unprintable",
            "Unprintable: <its message could not be read: RuntimeError in __str__> (while "
            "generating class SampleFails; while compiling resource 'fails') "
            "(places.py, line 23)",
        ),
    ],
)
@pytest.mark.parametrize("check", [False, True], ids=["compile", "check"])
def test_command_line_prints_one_line_naming_the_place(
    workdir: Path, capsys: pytest.CaptureFixture[str], target: str, expected: str, check: bool
) -> None:
    argv = ["compile", *(["--check"] if check else []), f"places:{target}", "out"]
    assert main(argv) == (EXIT_CHECK_FAILED if check else EXIT_FAILED)
    captured = capsys.readouterr()
    (line,) = captured.err.splitlines()
    assert line.endswith(f"failed: {expected}")
    assert line.startswith("kem-jsoneditor compile: error: compiling places:")
