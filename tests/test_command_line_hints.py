"""The command line's messages for a newcomer's mistakes: each names its place and the fix.

An error in the model's own code names the model's file and line; a mistyped name or option
gets "did you mean"; a name imported from the wrong framework package is told where it is; a
file error names what is really in the way. The commands run in this process (`main(argv)`).
"""

from __future__ import annotations

import os
import textwrap
from pathlib import Path
from typing import Any

import pytest

from kem_compiler_jsoneditor.__main__ import EXIT_FAILED, EXIT_USAGE, main

GOOD = """
    from kem_engine import Document
    from kem_fields import StringField

    class Note(Document):
        title = StringField(sample="Hello")

    resources = {"notes": Note}
"""


def write(folder: Path, relative: str, source: str) -> None:
    path = folder / relative
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_text(textwrap.dedent(source).lstrip("\n"), encoding="utf-8")


def failure(capsys: pytest.CaptureFixture[str], *argv: str) -> str:
    """The one line a failing command prints."""
    assert main(list(argv)) == EXIT_FAILED
    captured = capsys.readouterr()
    assert captured.out == ""
    (line,) = captured.err.splitlines()
    return line


@pytest.mark.parametrize(
    ("files", "target", "expected"),
    [
        (
            {
                "names.py": "from kem_engine import Document\n\nclass A(Document):\n    name = Strin()\n"
            },
            "names:resources",
            "importing names failed: NameError: name 'Strin' is not defined (names.py, line 4)",
        ),
        (
            {"options.py": "from kem_fields import IntField\n\ncount = IntField(min_value=0)\n"},
            "options:resources",
            "importing options failed: TypeError: IntField() got an unexpected keyword argument "
            "'min_value' (did you mean 'value_min'?) (options.py, line 3)",
        ),
        (
            # The innermost frame of the model's own files: the helper, not the module imported.
            {"helped.py": "import helper\n", "helper.py": "def f():\n    return 1 / 0\n\nf()\n"},
            "helped:resources",
            "importing helped failed: ZeroDivisionError: division by zero (helper.py, line 2)",
        ),
        (
            {
                "app/__init__.py": "",
                "app/model.py": "x = 1\ny = 2\nraise LookupError('no table')\n",
            },
            "app.model:resources",
            f"importing app.model failed: LookupError: no table ({os.path.join('app', 'model.py')}, line 3)",
        ),
        (
            {"syntax.py": "class A(\n"},
            "syntax:resources",
            "importing syntax failed: SyntaxError: '(' was never closed (syntax.py, line 1)",
        ),
        (
            {
                "sampled.py": GOOD.replace(
                    '        title = StringField(sample="Hello")',
                    '        title = StringField(sample="Hello")\n\n'
                    "        @classmethod\n"
                    "        def get_sample(cls):\n"
                    '            raise ValueError("no sample yet")',
                )
            },
            "sampled:resources",
            "compiling sampled:resources into out failed: ValueError: no sample yet (while "
            "generating class Note; while compiling resource 'notes') (sampled.py, line 9)",
        ),
    ],
    ids=[
        "name error",
        "field option",
        "helper module",
        "package module",
        "syntax error",
        "during the compile",
    ],
)
def test_an_error_in_the_model_names_its_file_and_line(
    workdir: Path,
    capsys: pytest.CaptureFixture[str],
    files: dict[str, str],
    target: str,
    expected: str,
) -> None:
    for relative, source in files.items():
        write(workdir, relative, source)
    assert failure(capsys, "compile", target, "out") == f"kem-jsoneditor compile: error: {expected}"
    assert not (workdir / "out").exists()


@pytest.mark.parametrize(
    ("source", "expected"),
    [
        (
            "from kem_fields import ListField\n",
            "; ListField is in kem_engine (from kem_engine import ListField)",
        ),
        (
            "from kem_engine import StringField\n",
            "; StringField is in kem_fields (from kem_fields import StringField)",
        ),
        ("from kem_fields import Stringfield\n", " (did you mean 'StringField'?)"),
        ("from kem_api import KemErrorMsg\n", " (did you mean 'KemErrorMessage'?)"),
    ],
    ids=["ListField", "StringField", "near name", "message class"],
)
def test_a_name_imported_from_the_wrong_place_is_told_where_it_is(
    workdir: Path, capsys: pytest.CaptureFixture[str], source: str, expected: str
) -> None:
    write(workdir, "wrong_import.py", source)
    line = failure(capsys, "compile", "wrong_import:resources", "out")
    assert line.startswith(
        "kem-jsoneditor compile: error: importing wrong_import failed: ImportError: cannot import name"
    )
    assert line.endswith(f"(wrong_import.py, line 1){expected}")


@pytest.mark.parametrize(
    ("target", "expected"),
    [
        (
            "spelled:resource",
            "module spelled has no attribute 'resource' (did you mean 'resources'?)",
        ),
        (
            "spelled:RESOURCES",
            "module spelled has no attribute 'RESOURCES' (did you mean 'resources'?)",
        ),
        (
            "spelled:site.resourcs",
            "spelled:site has no attribute 'resourcs' (did you mean 'resources'?)",
        ),
        ("spelled:mapping", "module spelled has no attribute 'mapping' (its mappings: resources)"),
    ],
    ids=["one letter", "case", "dotted", "nothing near"],
)
def test_a_mistyped_name_gets_did_you_mean(
    workdir: Path, capsys: pytest.CaptureFixture[str], target: str, expected: str
) -> None:
    write(
        workdir, "spelled.py", textwrap.dedent(GOOD) + "\nclass site:\n    resources = resources\n"
    )
    line = failure(capsys, "compile", target, "out")
    assert line == f"kem-jsoneditor compile: error: {expected}"


@pytest.mark.parametrize(
    ("target", "expected"),
    [
        (
            "spelled_mdoel:resources",
            "'spelled_mdoel' (looked in {cwd} and on the import path) "
            "(did you mean 'spelled_model'?)",
        ),
        (
            "pkg.modle:resources",
            "'pkg.modle' (looked in {cwd} and on the import path) (did you mean 'pkg.model'?)",
        ),
        ("quite_else:resources", "'quite_else' (looked in {cwd} and on the import path)"),
    ],
    ids=["top level", "in a package", "nothing near"],
)
def test_a_mistyped_module_gets_did_you_mean(
    workdir: Path, capsys: pytest.CaptureFixture[str], target: str, expected: str
) -> None:
    write(workdir, "spelled_model.py", GOOD)
    write(workdir, "pkg/__init__.py", "")
    write(workdir, "pkg/model.py", GOOD)
    line = failure(capsys, "compile", target, "out")
    assert line == f"kem-jsoneditor compile: error: no module named {expected.format(cwd=workdir)}"


def test_the_stand_in_names_the_option_meant(workdir: Path) -> None:
    from kem_fields import IntField, StringField

    cases = {
        "min_value": "'value_min'",
        "max_value": "'value_max'",
        "maximum": "'value_max'",
        "pattern": "'regex'",
        "enum": "'choices'",
        "hide": "'hidden'",
        "requried": "'required'",
        "descripton": "'description'",
        "read_only": 'display={"read_only": True}',
    }
    for option, meant in cases.items():
        with pytest.raises(TypeError) as raised:
            IntField(**{option: 1})
        assert (
            str(raised.value)
            == f"IntField() got an unexpected keyword argument {option!r} (did you mean {meant}?)"
        )
    with pytest.raises(
        TypeError, match=r"'colour' \(the options are description, default, .*, sample\)$"
    ):
        StringField(colour="red")


@pytest.mark.parametrize(
    ("make", "outdir", "expected"),
    [
        (
            "file",
            "a_file/sub/out",
            "{folder}/a_file is a file, not a folder: no folder can be made below it",
        ),
        ("file", "a_file", None),
        (
            "fifo",
            "a_fifo/out",
            "{folder}/a_fifo is a FIFO, not a folder: no folder can be made below it",
        ),
    ],
    ids=["below a file", "a file", "below a fifo"],
)
def test_a_file_in_the_way_is_named(
    workdir: Path, capsys: pytest.CaptureFixture[str], make: str, outdir: str, expected: str | None
) -> None:
    write(workdir, "notes_model.py", GOOD)
    if make == "file":
        (workdir / "a_file").write_text("mine")
    else:
        os.mkfifo(workdir / "a_fifo")
    line = failure(capsys, "compile", "notes_model:resources", str(workdir / outdir))
    if expected is None:
        assert line.endswith(f"{workdir / outdir} is not a directory; nothing was changed")
    else:
        assert line.endswith("failed: " + expected.format(folder=workdir)), line
    if make == "file":
        assert (workdir / "a_file").read_text() == "mine"
    assert {path.name for path in workdir.iterdir()} - {"__pycache__"} == {
        f"a_{make}",
        "notes_model.py",
    }


@pytest.mark.parametrize(
    "argv",
    [
        ["preview", "--once", "out"],
        ["preview", "--editor-root", "/editor/", "out"],
        ["preview", "out", "--editor-root", "/", "--once"],
        ["preview", "--typed-actions", "out"],
        ["preview", "out", "--once", "--typed-actions"],
        ["preview", "--per-reference", "out"],
    ],
)
def test_options_of_watch_are_refused_without_it(
    workdir: Path, capsys: pytest.CaptureFixture[str], argv: list[str]
) -> None:
    with pytest.raises(SystemExit) as exit_info:
        main(argv)
    assert exit_info.value.code == EXIT_USAGE
    line = capsys.readouterr().err.splitlines()[-1]
    flags = [arg for arg in argv if arg.startswith("--")]
    verb = "applies" if len(flags) == 1 else "apply"
    assert (
        line
        == f"kem-jsoneditor preview: error: {' and '.join(sorted(flags, key=['--editor-root', '--once', '--per-reference', '--typed-actions'].index))} only {verb} with --watch MODULE:NAME"
    )


@pytest.mark.parametrize("given", [[], ["--traceback"]], ids=["plain", "traceback"])
def test_preview_watch_hands_traceback_to_its_compiles(
    monkeypatch: pytest.MonkeyPatch, given: list[str]
) -> None:
    from kem_compiler_jsoneditor import watch

    calls: list[dict[str, Any]] = []
    monkeypatch.setattr(watch, "run", lambda *args, **kwargs: calls.append(kwargs) or 0)
    assert main(["preview", "--watch", "notes_model:resources", "out", *given]) == 0
    (kwargs,) = calls
    command = watch.compile_command("notes_model", "resources", "out", kwargs["compile_arguments"])
    assert ("--traceback" in command) == bool(given)


def test_a_compile_run_with_traceback_shows_the_model_frame(
    workdir: Path, capsys: pytest.CaptureFixture[str]
) -> None:
    """What preview --watch --traceback shows for a failing compile: the trace through the model."""
    write(
        workdir,
        "names.py",
        "from kem_engine import Document\n\nclass A(Document):\n    name = Strin()\n",
    )
    assert main(["compile", "names:resources", "out", "--traceback"]) == EXIT_FAILED
    err = capsys.readouterr().err
    assert 'names.py", line 4, in A' in err
    assert err.splitlines()[-1].endswith(
        "NameError: name 'Strin' is not defined (names.py, line 4)"
    )
