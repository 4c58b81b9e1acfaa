"""The warning for every action parameter a form leaves out or makes a free-form object: on the
command line and from parameter_gaps."""

from __future__ import annotations

import json
import os
import subprocess
import sys
import textwrap
import threading
from pathlib import Path

import pytest

from kem_compiler_jsoneditor.__main__ import main
from kem_compiler_jsoneditor.compiler import KemCompilerJsoneditor
from kem_compiler_jsoneditor.form_gaps import FREE_FORM, LEFT_OUT, ParameterGap, parameter_gaps
from kem_compiler_jsoneditor.typed_actions import TypedActionsCompiler

NEWCOMER_MODEL = """
    import enum
    from datetime import date, datetime
    from typing import Literal, Optional

    from kem_engine import Document, action
    from kem_fields import StringField

    class Color(enum.Enum):
        RED = "red"
        BLUE = "blue"

    class Plain:
        pass

    class Person(Document):
        name = StringField(sample="Ann")

    class Task(Document):
        title = StringField(sample="Write")

        @action()
        def set_tags(self, tags: list[str]): ...

        @action()
        def add_members(self, members: list[Person]): ...

        @action()
        def set_priority(self, priority: Literal["low", "high"], color: Color,
                         until: Optional[datetime]): ...

        @action()
        def bulk_create(self, titles: list[str], assignees: list[Person],
                        labels: dict[str, int]): ...

        @action()
        def log_time(self, day: date, hours: Optional[int]): ...

        @action()
        def mapped(self, note: str, data: dict, extra, thing: Plain, when: "Later"): ...

    resources = {"tasks": Task, "todo": Task}
"""

TYPED = "compile with --typed-actions (TypedActionsCompiler) to get"
BASE = "str, int, float, bool, list, dict or a document class"
TYPED_NAMES = (
    "list[X], set[X], tuple[X, ...], dict[str, X], Optional[X], Literal[...], an "
    "Enum, date, datetime, time or Decimal"
)
ALL_NAMES = (
    "str, int, float, bool, list, dict, a document class, list[X], set[X], tuple[X, ...], "
    "dict[str, X], Optional[X], Literal[...], an Enum, date, datetime, time or Decimal"
)
WHERE = "warning: resources tasks, todo (document Task), action"
# How Python itself shows Optional[datetime] (inspect.formatannotation): from 3.14 on, Optional
# and | make the same union, shown as X | None.
OPTIONAL_DATETIME = (
    "datetime.datetime | None" if sys.version_info >= (3, 14) else "Optional[datetime.datetime]"
)
OPTIONAL_INT = "int | None" if sys.version_info >= (3, 14) else "Optional[int]"
LEFT = "is left out of the form"
OBJECT = "becomes a free-form object (an editor for JSON objects of any shape)"
UNRESOLVED = (
    "its annotation cannot be resolved in module newcomer_model (NameError: name "
    "'Later' is not defined): define or import the names it uses there"
)

BASE_WARNINGS = [
    f"{WHERE} set_tags: parameter tags (list[str]) {LEFT}; {TYPED} a list editor, or annotate "
    f"it with {BASE}",
    f"{WHERE} add_members: parameter members (list[newcomer_model.Person]) {LEFT}; {TYPED} a "
    f"list editor, or annotate it with {BASE}",
    f"{WHERE} set_priority: parameter priority (Literal['low', 'high']) {LEFT}; {TYPED} a "
    f"select, or annotate it with {BASE}",
    f"{WHERE} set_priority: parameter color (newcomer_model.Color) {OBJECT}; {TYPED} a select, "
    f"or annotate it with {BASE}",
    f"{WHERE} set_priority: parameter until ({OPTIONAL_DATETIME}) {LEFT}; {TYPED} a "
    f"date and time picker, or annotate it with {BASE}",
    f"{WHERE} bulk_create: parameter titles (list[str]) {LEFT}; {TYPED} a list editor, or "
    f"annotate it with {BASE}",
    f"{WHERE} bulk_create: parameter assignees (list[newcomer_model.Person]) {LEFT}; {TYPED} a "
    f"list editor, or annotate it with {BASE}",
    f"{WHERE} bulk_create: parameter labels (dict[str, int]) {LEFT}; {TYPED} an editor of named "
    f"values, or annotate it with {BASE}",
    f"{WHERE} log_time: parameter day (datetime.date) {OBJECT}; {TYPED} a date picker, or "
    f"annotate it with {BASE}",
    f"{WHERE} log_time: parameter hours ({OPTIONAL_INT}) {LEFT}; {TYPED} an integer field, or "
    f"annotate it with {BASE}",
    f"{WHERE} mapped: parameter extra (no annotation) {OBJECT}; annotate it with {BASE}",
    f"{WHERE} mapped: parameter thing (newcomer_model.Plain) {OBJECT}; annotate it with {BASE}, "
    f"or with {TYPED_NAMES} and compile with --typed-actions (TypedActionsCompiler)",
    f"{WHERE} mapped: parameter when ('Later') {LEFT}; {UNRESOLVED}",
]

TYPED_WARNINGS = [
    f"{WHERE} mapped: parameter extra (no annotation) {OBJECT}; annotate it with {ALL_NAMES}",
    f"{WHERE} mapped: parameter thing (newcomer_model.Plain) {OBJECT}; annotate it with "
    f"{ALL_NAMES}",
    f"{WHERE} mapped: parameter when ('Later') {LEFT}; {UNRESOLVED}",
]


@pytest.fixture
def workdir(workdir: Path) -> Path:
    """The working directory, first on the import path, with the newcomer's model in it."""
    sys.path.insert(0, str(workdir))
    (workdir / "newcomer_model.py").write_text(textwrap.dedent(NEWCOMER_MODEL), encoding="utf-8")
    return workdir


def tree_bytes(root: Path) -> dict[str, bytes]:
    return {
        path.relative_to(root).as_posix(): path.read_bytes()
        for path in sorted(root.rglob("*"))
        if path.is_file()
    }


@pytest.mark.parametrize(
    ("options", "expected"),
    [
        ([], BASE_WARNINGS),
        (["--once"], BASE_WARNINGS),
        (["--typed-actions"], TYPED_WARNINGS),
        (["--typed-actions", "--once"], TYPED_WARNINGS),
    ],
)
def test_compile_warns_of_every_parameter_without_a_field(
    workdir: Path, capsys: pytest.CaptureFixture[str], options: list[str], expected: list[str]
) -> None:
    assert main(["compile", "newcomer_model:resources", "out", *options]) == 0
    captured = capsys.readouterr()
    assert captured.err.splitlines() == expected
    assert captured.out.startswith("compiled ")


def test_the_warnings_change_no_output_byte(
    workdir: Path, capsys: pytest.CaptureFixture[str]
) -> None:
    import newcomer_model  # type: ignore[import-not-found]

    assert main(["compile", "newcomer_model:resources", "cli"]) == 0
    KemCompilerJsoneditor.compile_schema(newcomer_model.resources, {}, "library")
    written = tree_bytes(workdir / "cli")
    del written[".kem-jsoneditor-files.json"]  # the command line's record of what it wrote
    assert written == tree_bytes(workdir / "library")


def test_hosts_get_the_same_gaps(workdir: Path) -> None:
    import newcomer_model

    KemCompilerJsoneditor.compile_schema(newcomer_model.resources, {}, "./site")
    gaps = parameter_gaps(newcomer_model.resources, "./site")
    assert [f"warning: {gap.describe()}" for gap in gaps] == BASE_WARNINGS
    assert gaps[0] == ParameterGap(
        document="Task",
        resources=("tasks", "todo"),
        action="set_tags",
        parameter="tags",
        annotation="list[str]",
        outcome=LEFT_OUT,
        remedy=f"{TYPED} a list editor, or annotate it with {BASE}",
    )
    assert gaps[3].outcome == FREE_FORM


def test_a_clean_model_gives_no_warning(workdir: Path, capsys: pytest.CaptureFixture[str]) -> None:
    (workdir / "clean.py").write_text(
        textwrap.dedent("""
        from kem_engine import Document, action

        class Person(Document):
            pass

        class Note(Document):
            @action(inputs={"payload": Person})
            def attach(self, payload): ...

            @action()
            def edit(self, text: str, count: "int", tags: list, data: dict, owner: Person): ...

            @action(inputs={"members": Person})
            def add(self, members): ...

        resources = {"notes": Note}
    """),
        encoding="utf-8",
    )
    assert main(["compile", "clean:resources", "out"]) == 0
    assert capsys.readouterr().err == ""


@pytest.mark.parametrize("kind", ["fifo", "symlink-to-fifo", "directory", "garbage", "missing"])
def test_an_action_file_that_is_not_one_is_passed_over(workdir: Path, kind: str) -> None:
    import newcomer_model

    KemCompilerJsoneditor.compile_schema(newcomer_model.resources, {}, "site")
    target = workdir / "site/schemas/tasks/actions/set_tags.json"
    target.unlink()
    if kind == "fifo":
        os.mkfifo(target)
    elif kind == "symlink-to-fifo":
        os.mkfifo(workdir / "pipe")
        target.symlink_to(workdir / "pipe")
    elif kind == "directory":
        target.mkdir()
    elif kind == "garbage":
        target.write_bytes(b"\xff{not json")

    result: list[list[ParameterGap]] = []
    thread = threading.Thread(
        target=lambda: result.append(parameter_gaps(newcomer_model.resources, "site")), daemon=True
    )
    thread.start()
    thread.join(10)
    assert result, "parameter_gaps blocked on the action file"
    assert [gap.action for gap in result[0]][:2] == ["add_members", "set_priority"]


def test_a_failing_check_is_one_warning_and_the_compile_still_succeeds(
    workdir: Path, capsys: pytest.CaptureFixture[str], monkeypatch: pytest.MonkeyPatch
) -> None:
    import kem_compiler_jsoneditor.form_gaps as form_gaps

    def fail(*args: object, **options: object) -> None:
        raise RuntimeError("no")

    monkeypatch.setattr(form_gaps, "parameter_gaps", fail)
    assert main(["compile", "newcomer_model:resources", "out"]) == 0
    assert capsys.readouterr().err.splitlines() == [
        "warning: the action parameters could not be checked: RuntimeError: no"
    ]


def test_typed_compiler_advice_names_the_typed_annotations(workdir: Path) -> None:
    import newcomer_model

    TypedActionsCompiler.compile_schema(newcomer_model.resources, {}, "site")
    gaps = parameter_gaps(newcomer_model.resources, "site", TypedActionsCompiler)
    assert [f"warning: {gap.describe()}" for gap in gaps] == TYPED_WARNINGS


def test_the_benchmark_runs_in_its_quick_mode(tmp_path: Path) -> None:
    script = Path(__file__).resolve().parents[1] / "benchmarks" / "run.py"
    result = subprocess.run(
        [
            sys.executable,
            str(script),
            "action-forms",
            "--quick",
            "--no-sync",
            "--out",
            str(tmp_path),
            "--tmp",
            str(tmp_path),
        ],
        capture_output=True,
        text=True,
        timeout=600,
    )
    assert result.returncode == 0, result.stderr
    report = json.loads((tmp_path / "action-forms.json").read_text(encoding="utf-8"))
    generated, typed4 = report["results"]
    assert (generated["model"], typed4["model"]) == ("generated", "typed4")
    for result_of_model in (generated, typed4):
        assert result_of_model["size"] == 50 and result_of_model["warnings"] > 0
        assert result_of_model["action_files_typed_differently"] > 0
    # Four more actions on every class of the same model.
    assert typed4["actions"] == generated["actions"] + 4 * 50
    assert "| generated | 50 |" in result.stdout and "| typed4 | 50 |" in result.stdout


def test_check_compares_with_what_the_chosen_compiler_writes(
    workdir: Path, capsys: pytest.CaptureFixture[str]
) -> None:
    assert main(["compile", "--typed-actions", "newcomer_model:resources", "out"]) == 0
    capsys.readouterr()
    assert main(["compile", "--check", "--typed-actions", "newcomer_model:resources", "out"]) == 0
    assert main(["compile", "--check", "newcomer_model:resources", "out"]) == 1
    report = capsys.readouterr().out
    assert "changed  schemas/tasks/actions/set_tags.json" in report
    assert "removed  references/Person/schema_action.json" in report


@pytest.mark.parametrize(
    ("options", "step"),
    [([], "checking the action parameters"), (["--typed-actions"], "compiling")],
)
def test_an_annotation_that_exits_fails_the_command(
    workdir: Path, capsys: pytest.CaptureFixture[str], options: list[str], step: str
) -> None:
    (workdir / "exits.py").write_text(
        textwrap.dedent("""
        from kem_engine import Document, action

        class Task(Document):
            @action()
            def act(self, when: "exit(3)"): ...

        resources = {"tasks": Task}
    """),
        encoding="utf-8",
    )
    assert main(["compile", "exits:resources", "out", *options]) == 1
    (line,) = capsys.readouterr().err.splitlines()
    assert line.startswith(f"kem-jsoneditor compile: error: {step}")
    assert "SystemExit: 3" in line


# Annotations as written, not as texts (this module postpones its own).
CLUB_MODEL = """
from kem_engine import Document, action


class Member(Document):
    pass


class Club(Document):
    @action(inputs={"members": Member, "chair": Member, "notes": Member})
    def enrol(self, members: list[Member], chair, notes: "list", count: int, title: "str",
              owner: Member, extra: dict) -> None: ...
"""
CLUB_NAMESPACE: dict[str, object] = {"__name__": "club_model"}
exec(compile(CLUB_MODEL, "club_model.py", "exec", dont_inherit=True), CLUB_NAMESPACE)
Club = CLUB_NAMESPACE["Club"]


class Recounted(KemCompilerJsoneditor):
    """Maps int as a free-form object: its forms are judged from its files."""

    python_dict = {**KemCompilerJsoneditor.python_dict, int: "object"}


@pytest.mark.parametrize(
    ("compiler", "expected"),
    [
        (KemCompilerJsoneditor, [("members", LEFT_OUT)]),
        (TypedActionsCompiler, []),
        (Recounted, [("members", LEFT_OUT), ("count", FREE_FORM)]),
    ],
)
def test_predefined_inputs_and_plain_annotations(
    tmp_path: Path, compiler: type, expected: list[tuple[str, str]]
) -> None:
    compiler.compile_schema({"clubs": Club}, {}, str(tmp_path / "site"))
    gaps = parameter_gaps({"clubs": Club}, str(tmp_path / "site"), compiler)
    assert [(gap.parameter, gap.outcome) for gap in gaps] == expected


INPUTS_MODEL = """
from typing import Optional

from kem_engine import Document, action


class Person(Document):
    pass


class Team(Document):
    @action(inputs={"c": Person, "d": Person, "e": Person, "f": Person, "g": Person})
    def staff(self, c: Optional[Person], d: list[Person], e: "Person", f: list, g: "int",
              h: list[Person]) -> None: ...
"""
INPUTS_NAMESPACE: dict[str, object] = {"__name__": "inputs_model"}
exec(compile(INPUTS_MODEL, "inputs_model.py", "exec", dont_inherit=True), INPUTS_NAMESPACE)
Team = INPUTS_NAMESPACE["Team"]
NAMED_IN_INPUTS = (
    "inputs= names it (Person), but inputs= takes effect only on a plain class annotation, one "
    'of the type names as text ("list") or none: annotate it with Person (a reference) or list '
    "(an array of references), or compile with --typed-actions (TypedActionsCompiler)"
)


@pytest.mark.parametrize("compiler", [KemCompilerJsoneditor, Recounted])
def test_a_parameter_that_inputs_names_but_whose_annotation_hides_it_says_so(
    tmp_path: Path, compiler: type
) -> None:
    compiler.compile_schema({"teams": Team}, {}, str(tmp_path / "site"))
    gaps = parameter_gaps({"teams": Team}, str(tmp_path / "site"), compiler)
    assert [(gap.parameter, gap.outcome) for gap in gaps] == [
        ("c", LEFT_OUT),
        ("d", LEFT_OUT),
        ("e", LEFT_OUT),
        ("h", LEFT_OUT),
    ]
    assert [gap.remedy for gap in gaps[:3]] == [NAMED_IN_INPUTS] * 3
    # h is not in inputs=: the usual advice.
    assert "inputs=" not in gaps[3].remedy
    # The two it does take: a reference from "int", an array from list.
    properties = json.loads(
        (tmp_path / "site" / "schemas" / "teams" / "actions" / "staff.json").read_text()
    )["properties"]
    reference = {"$ref": "/static/references/Person/schema_action.json"}
    assert properties == {"f": {"type": "array", "items": reference}, "g": reference}


def test_the_typed_compiler_gives_every_parameter_inputs_names_a_reference(tmp_path: Path) -> None:
    TypedActionsCompiler.compile_schema({"teams": Team}, {}, str(tmp_path / "site"))
    assert parameter_gaps({"teams": Team}, str(tmp_path / "site"), TypedActionsCompiler) == []
