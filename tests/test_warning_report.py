"""The warnings of compile and compile --check: a screenful and a summary by default, all with
-v, none with -q; --strict writes nothing and fails; choices given as one text; the check's
hint that repeats every option."""

from __future__ import annotations

import shlex
import textwrap
from pathlib import Path

import pytest

from kem_compiler_jsoneditor.__main__ import main
from kem_compiler_jsoneditor.cli.report import SCREENFUL, Warnings

# The files of Gauge that hold its infinite maximum: its references and its schemas.
INFINITE_FILES = 8


def many_gaps_model(actions: int, infinite: bool = False) -> str:
    maximum = 'float("inf")' if infinite else "1.0"
    methods = "\n".join(
        f"    @action()\n    def act{index}(self, when: date): ...\n" for index in range(actions)
    )
    return (
        "from datetime import date\n"
        "from kem_engine import Document, action\n"
        "from kem_fields import FloatField, StringField\n\n"
        "class Gauge(Document):\n"
        "    name = StringField(sample='g')\n"
        f"    level = FloatField(value_max={maximum})\n\n"
        f"{methods}\n"
        "resources = {'gauges': Gauge}\n"
    )


CLEAN = """
    from kem_engine import Document
    from kem_fields import StringField

    class Note(Document):
        title = StringField(sample="x")

    resources = {"notes": Note}
"""


def write(workdir: Path, name: str, text: str) -> None:
    (workdir / f"{name}.py").write_text(textwrap.dedent(text), encoding="utf-8")


def warning_lines(err: str) -> list[str]:
    return [line for line in err.splitlines() if not line.startswith("kem-jsoneditor")]


@pytest.mark.parametrize(
    ("actions", "options", "lines"),
    [
        (3, [], 3 + INFINITE_FILES),
        (12, [], SCREENFUL),  # exactly a screenful: all of them
        (40, [], SCREENFUL),
        (40, ["-v"], 40 + INFINITE_FILES),
        (40, ["-q"], 0),
    ],
    ids=["few", "screenful", "many", "verbose", "quiet"],
)
def test_warnings_are_cut_to_a_screenful_with_a_summary(
    workdir: Path, capsys: pytest.CaptureFixture[str], actions: int, options: list[str], lines: int
) -> None:
    write(workdir, "gauges", many_gaps_model(actions, infinite=True))
    assert main(["compile", "gauges:resources", "out", *options]) == 0
    captured = capsys.readouterr()
    assert captured.out.startswith("compiled ")
    shown = warning_lines(captured.err)
    assert len(shown) == lines
    total = actions + INFINITE_FILES
    if total > SCREENFUL and "-v" not in options and lines:
        assert shown[-2] == f"... and {total - (SCREENFUL - 2)} more warnings (-v lists them all)"
        assert shown[-1] == (
            f"{total} warnings: {INFINITE_FILES} files with numbers that are not finite, "
            f"{actions} parameters without a field"
        )
        assert all(line.startswith("warning: ") for line in shown[:-2])
    else:
        assert all(line.startswith("warning: ") for line in shown)


def test_the_summary_counts_each_kind() -> None:
    found = Warnings()
    for index in range(30):
        found.add("parameter", f"p{index}")
    found.add("choices", "c")
    found.add("non-finite", "n")
    lines = found.lines()
    assert len(lines) == SCREENFUL
    assert lines[: SCREENFUL - 2] == [f"warning: p{index}" for index in range(SCREENFUL - 2)]
    assert lines[-1] == (
        "32 warnings: 30 parameters without a field, 1 choices given as one text, "
        "1 file with numbers that are not finite"
    )


@pytest.mark.parametrize("quiet", [False, True])
def test_strict_writes_nothing_when_the_compile_warns(
    workdir: Path, capsys: pytest.CaptureFixture[str], quiet: bool
) -> None:
    write(workdir, "gauges", many_gaps_model(2))
    argv = ["compile", "gauges:resources", "site/out", "--strict", *(["-q"] if quiet else [])]
    assert main(argv) == 1
    captured = capsys.readouterr()
    assert captured.out == ""
    assert captured.err.splitlines()[-1] == (
        "kem-jsoneditor compile: error: 2 warnings and --strict: nothing was written into site/out"
    )
    assert len(warning_lines(captured.err)) == (0 if quiet else 2)
    assert not (workdir / "site").exists()


def test_strict_without_warnings_compiles(
    workdir: Path, capsys: pytest.CaptureFixture[str]
) -> None:
    write(workdir, "notes", CLEAN)
    assert main(["compile", "notes:resources", "out", "--strict"]) == 0
    assert (workdir / "out/schemas/notes/schema_list.json").is_file()
    assert capsys.readouterr().err == ""


def test_strict_keeps_an_earlier_tree_as_it_was(workdir: Path) -> None:
    write(workdir, "clean_gauges", many_gaps_model(0))
    assert main(["compile", "clean_gauges:resources", "out"]) == 0
    before = {path: path.read_bytes() for path in (workdir / "out").rglob("*") if path.is_file()}
    write(workdir, "gauges", many_gaps_model(1, infinite=True))
    assert main(["compile", "gauges:resources", "out", "--strict"]) == 1
    after = {path: path.read_bytes() for path in (workdir / "out").rglob("*") if path.is_file()}
    assert after == before


@pytest.mark.parametrize(
    ("model", "compile_first", "status"),
    [("gauges", True, 1), ("gauges", False, 1), ("notes", True, 0)],
    ids=["warns-up-to-date", "warns-stale", "clean"],
)
def test_check_strict_fails_on_warnings(
    workdir: Path,
    capsys: pytest.CaptureFixture[str],
    model: str,
    compile_first: bool,
    status: int,
) -> None:
    write(workdir, "gauges", many_gaps_model(1))
    write(workdir, "notes", CLEAN)
    if compile_first:
        assert main(["compile", f"{model}:resources", "out"]) == 0
    capsys.readouterr()
    assert main(["compile", "--check", "--strict", f"{model}:resources", "out"]) == status
    captured = capsys.readouterr()
    if model == "gauges":
        assert len(warning_lines(captured.err)) == 1
        assert captured.out.splitlines()[-1] == "1 warning and --strict: the check fails"
    # Without --strict, warnings alone never fail a check.
    assert main(["compile", "--check", f"{model}:resources", "out"]) == (0 if compile_first else 1)


@pytest.mark.parametrize(
    ("choices", "kind", "what"),
    [("'intro'", "str", "letters"), ("b'ab'", "bytes", "bytes")],
)
def test_choices_given_as_one_text_are_warned_about(
    workdir: Path, capsys: pytest.CaptureFixture[str], choices: str, kind: str, what: str
) -> None:
    write(
        workdir,
        "texts",
        f"""
        from kem_engine import Document, EmbeddedDocumentField, ListField
        from kem_fields import StringField

        class Inner(Document):
            mode = StringField(sample="i", choices={choices})
            fine = StringField(sample="i", choices=["intro"])

        class Outer(Document):
            inner = EmbeddedDocumentField(Inner)
            tags = ListField(StringField(choices={choices}))

        resources = {{"outers": Outer}}
        """,
    )
    assert main(["compile", "texts:resources", "out"]) == 0
    shown = warning_lines(capsys.readouterr().err)
    give = f"give a list (choices=[{choices}])"
    assert shown == [
        f"warning: document Outer: field tags (its items): choices is a {kind} ({choices}), so "
        f"the form offers each of its {what} as a choice: {give}",
        f"warning: document Inner: field mode: choices is a {kind} ({choices}), so the form "
        f"offers each of its {what} as a choice: {give}",
    ]


STALE_CHECK = """
    from typing import Optional
    from kem_engine import Document, action
    from kem_fields import StringField

    class Note(Document):
        title = StringField(sample="x")

        @action()
        def later(self, hours: Optional[int]): ...

    resources = {"notes": Note}
"""


@pytest.mark.parametrize(
    "options",
    [
        ["--typed-actions"],
        ["--editor-root", "/ed itor/", "--per-reference", "--typed-actions"],
        [],
    ],
    ids=["typed", "every-option", "none"],
)
def test_the_check_hint_repeats_every_option_and_following_it_makes_the_check_pass(
    workdir: Path, capsys: pytest.CaptureFixture[str], options: list[str]
) -> None:
    write(workdir, "notes", STALE_CHECK)
    assert main(["compile", "notes:resources", "out"]) == 0
    capsys.readouterr()
    assert main(["compile", "--check", "notes:resources", "out", *options]) == (1 if options else 0)
    out = capsys.readouterr().out
    if not options:
        return
    hint = out.splitlines()[0].partition("(run: ")[2].removesuffix(")")
    assert hint == shlex.join(["kem-jsoneditor", "compile", "notes:resources", "out", *options])
    argv = shlex.split(hint)[1:]
    assert main(argv) == 0
    assert main(["compile", "--check", "notes:resources", "out", *options]) == 0
