"""The command line: compile a model module, its errors and warnings, and usage errors.

The commands run in this process (`main(argv)`) in a temporary working directory that holds
the model module; the example and the preview command also run as real processes.
"""

from __future__ import annotations

import os
import re
import signal
import subprocess
import sys
import textwrap
import urllib.request
from importlib import metadata
from pathlib import Path
from typing import Any

import pytest

import kem_compiler_jsoneditor
from helpers import TESTS_ON_PATH
from kem_compiler_jsoneditor.__main__ import EXIT_USAGE, build_parser, main
from kem_compiler_jsoneditor.compiler import KemCompilerJsoneditor
from kem_compiler_jsoneditor.once import EachClassOnceCompiler
from kem_compiler_jsoneditor.typed_actions import (
    EachClassOnceTypedActionsCompiler,
    TypedActionsCompiler,
)

REPOSITORY = Path(__file__).resolve().parents[1]
# The folder the package under test was imported from: the checkout or site-packages.
PACKAGE_PARENT = Path(kem_compiler_jsoneditor.__file__).resolve().parents[1]

SUMMARY = re.compile(
    r"compiled (\d+) documents of (\S+) into (\S+): "
    r"(\d+) files written, (\d+) unchanged, (\d+) removed in \d+\.\d ms"
)

SMALL_MODEL = """
    from kem_engine import Document, action
    from kem_fields import FloatField, StringField

    class Note(Document):
        _key_fields = ["title"]
        title = StringField(required=True, sample="Hello")
        weight = FloatField(value_min=0.0)

        @action(description="Archive it")
        def archive(self, reason: str): ...

    resources = {"notes": Note}
"""


def write_model(workdir: Path, name: str, source: str) -> None:
    (workdir / f"{name}.py").write_text(textwrap.dedent(source), encoding="utf-8")


def files_under(root: Path) -> list[str]:
    return sorted(path.relative_to(root).as_posix() for path in root.rglob("*") if path.is_file())


def test_compile_writes_the_tree_and_prints_one_summary_line(
    workdir: Path, capsys: pytest.CaptureFixture[str]
) -> None:
    write_model(workdir, "notes_model", SMALL_MODEL)
    assert main(["compile", "notes_model:resources", "out"]) == 0

    captured = capsys.readouterr()
    assert captured.err == ""
    (line,) = captured.out.splitlines()
    match = SUMMARY.fullmatch(line)
    assert match is not None, line
    documents, target, outdir, count, unchanged, removed = match.groups()
    written = [path for path in files_under(workdir / "out") if not path.startswith(".")]
    assert (target, outdir) == ("notes_model:resources", "out")
    assert int(documents) == len(KemCompilerJsoneditor.known_messages) + 1
    assert (int(count), unchanged, removed) == (len(written), "0", "0")
    assert "schemas/notes/actions/archive.json" in written
    assert "schemas/notes/schema_modify.json" in written


COMPILER_OPTIONS = [
    ([], EachClassOnceCompiler),
    (["--once"], EachClassOnceCompiler),
    (["--per-reference"], KemCompilerJsoneditor),
    (["--typed-actions"], EachClassOnceTypedActionsCompiler),
    (["--typed-actions", "--once"], EachClassOnceTypedActionsCompiler),
    (["--per-reference", "--typed-actions"], TypedActionsCompiler),
]


@pytest.mark.parametrize(
    ("options", "expected_compiler"),
    COMPILER_OPTIONS,
    ids=["default", "once", "per-reference", "typed", "typed-once", "typed-per-reference"],
)
@pytest.mark.parametrize("editor_root", [None, "/editor/"])
def test_compile_hands_the_mapping_and_options_to_compile_schema(
    workdir: Path,
    monkeypatch: pytest.MonkeyPatch,
    editor_root: str | None,
    options: list[str],
    expected_compiler: type,
) -> None:
    write_model(workdir, "notes_args", SMALL_MODEL)
    calls: list[tuple[Any, ...]] = []
    monkeypatch.setattr(
        KemCompilerJsoneditor,
        "compile_schema",
        classmethod(lambda cls, *args: calls.append((cls, *args))),
    )
    extra = [] if editor_root is None else ["--editor-root", editor_root]
    assert main(["compile", "notes_args:resources", "site/out", *extra, *options]) == 0

    ((compiler, mapping, library, location, root),) = calls
    assert compiler is expected_compiler
    assert mapping is sys.modules["notes_args"].resources
    assert library == {} and root == (editor_root or "/")
    # The compile runs in a staging directory beside the output directory, gone afterwards.
    assert Path(location).parent == workdir / "site"
    assert Path(location).name.startswith(".out.staging-") and not Path(location).exists()


NESTED_MODEL = """
    from kem_engine import Document, EmbeddedDocumentField, ListField, action
    from kem_fields import StringField

    class Street(Document):
        name = StringField(required=True, sample="Main St")

    class Address(Document):
        street = EmbeddedDocumentField(Street)
        others = ListField(EmbeddedDocumentField(Street))

    class Customer(Document):
        _key_fields = ["name"]
        name = StringField(required=True, sample="Ann")
        home = EmbeddedDocumentField(Address)
        work = EmbeddedDocumentField(Address)

        @action(description="Move")
        def move(self, to: Address, note: str): ...

    class Order(Document):
        customer = EmbeddedDocumentField(Customer)
        billing = EmbeddedDocumentField(Address)

    resources = {"orders": Order, "customers": Customer, "clients": Customer}
"""


def test_every_compiler_option_writes_the_same_tree(
    workdir: Path, capsys: pytest.CaptureFixture[str]
) -> None:
    write_model(workdir, "nested_model", NESTED_MODEL)
    runs = {"base": ["--per-reference"], "once": ["--once"], "default": []}
    for outdir, options in runs.items():
        assert main(["compile", "nested_model:resources", outdir, *options]) == 0

    lines = capsys.readouterr().out.splitlines()
    assert [SUMMARY.fullmatch(line).groups() for line in lines] == [
        ("8", "nested_model:resources", outdir, "46", "0", "0") for outdir in runs
    ]
    files = files_under(workdir / "base")
    for outdir in ("once", "default"):
        assert files_under(workdir / outdir) == files
        for file in files:
            assert (workdir / outdir / file).read_bytes() == (workdir / "base" / file).read_bytes()


@pytest.mark.parametrize(
    "command", [["compile", "m:r", "out"], ["preview", "--watch", "m:r", "out"]]
)
def test_once_and_per_reference_exclude_each_other(
    workdir: Path, capsys: pytest.CaptureFixture[str], command: list[str]
) -> None:
    with pytest.raises(SystemExit) as exit_info:
        main([*command, "--once", "--per-reference"])
    assert exit_info.value.code == EXIT_USAGE
    assert (
        capsys.readouterr()
        .err.splitlines()[-1]
        .endswith("error: argument --per-reference: not allowed with argument --once")
    )
    assert not (workdir / "out").exists()


@pytest.mark.parametrize(
    ("source", "target", "message"),
    [
        (
            None,
            "no_such_model:resources",
            "no module named 'no_such_model' (looked in {cwd} and on the import path)",
        ),
        (
            "import no_such_dependency\n",
            "broken_import:resources",
            "importing broken_import failed: ModuleNotFoundError: No module named 'no_such_dependency' "
            "(broken_import.py, line 1)",
        ),
        (
            "raise RuntimeError('model\\nnot ready')\n",
            "raising_model:resources",
            "importing raising_model failed: RuntimeError: model not ready (raising_model.py, line 1)",
        ),
        (
            SMALL_MODEL,
            "missing_name:nothing_here",
            "module missing_name has no attribute 'nothing_here' (its mappings: resources)",
        ),
        (
            SMALL_MODEL,
            "not_mapping:Note",
            "not_mapping:Note is a type, not a mapping of resource names to document classes",
        ),
        (
            "from kem_engine import Document\nfrom kem_fields import BaseField\n"
            "class Odd(Document):\n    thing = BaseField()\nresources = {'odds': Odd}\n",
            "failing_compile:resources",
            "compiling failing_compile:resources into out failed: KeyError: 'type' (while "
            "generating field 'thing' (BaseField) of class Odd for variant 'schema_action'; while "
            "compiling resource 'odds'); the field class BaseField has no row in the compiler's "
            "field table (field_dict): give it one in a compiler derived from "
            "KemCompilerJsoneditor, field_dict = {{**KemCompilerJsoneditor.field_dict, BaseField: "
            '{{"type": "string"}}}}, and compile with --compiler MODULE:CLASS',
        ),
    ],
    ids=["no module", "import fails", "import raises", "no name", "not a mapping", "compile fails"],
)
def test_failure_is_one_line_with_status_1(
    workdir: Path,
    capsys: pytest.CaptureFixture[str],
    source: str | None,
    target: str,
    message: str,
) -> None:
    if source is not None:
        write_model(workdir, target.partition(":")[0], source)
    assert main(["compile", target, "out"]) == 1
    captured = capsys.readouterr()
    assert captured.out == ""
    expected = message.format(cwd=os.getcwd())
    assert captured.err.splitlines() == [f"kem-jsoneditor compile: error: {expected}"]


def test_traceback_option_shows_the_whole_trace(
    workdir: Path, capsys: pytest.CaptureFixture[str]
) -> None:
    write_model(workdir, "deep_failure", "def load():\n    raise LookupError('deep')\nload()\n")
    assert main(["compile", "deep_failure:resources", "out", "--traceback"]) == 1
    err = capsys.readouterr().err
    assert err.startswith("Traceback (most recent call last):")
    assert "in load" in err and "LookupError: deep" in err
    assert err.splitlines()[-1] == (
        "kem-jsoneditor compile: error: importing deep_failure failed: LookupError: deep (deep_failure.py, line 2)"
    )


@pytest.mark.parametrize(
    "argv",
    [
        [],
        ["bogus"],
        ["compile"],
        ["compile", "notes_usage:resources"],
        ["compile", "notes_usage", "out"],
        ["compile", ":resources", "out"],
        ["compile", "notes_usage:", "out"],
        ["compile", "notes_usage:resources", "out", "--no-such-option"],
        ["preview"],
        ["preview", "out", "--port", "http"],
        ["preview", "out", "--port", "65536"],
        ["compile", "notes_usage:resources", ""],
        ["compile", "examples/shop.py:resources", "out"],
        ["compile", "--check", "./notes_usage.py:resources", "out"],
        ["preview", ""],
        ["preview", "--once", "out"],
        ["preview", "--editor-root", "/editor/", "out"],
        ["preview", "--watch", "notes_usage.py/x:resources", "out"],
    ],
)
def test_bad_usage_exits_with_status_2_and_writes_nothing(
    workdir: Path, capsys: pytest.CaptureFixture[str], argv: list[str]
) -> None:
    write_model(workdir, "notes_usage", SMALL_MODEL)
    with pytest.raises(SystemExit) as exit_info:
        main(argv)
    assert exit_info.value.code == 2
    assert "usage: kem-jsoneditor" in capsys.readouterr().err
    assert files_under(workdir) == ["notes_usage.py"]


NON_FINITE_MODEL = """
    from kem_engine import Document, ListField
    from kem_fields import FloatField, StringField

    class Gauge(Document):
        label = StringField(sample="NaN is fine as text")
        level = FloatField(value_min=0.0, value_max=float("inf"))
        offset = FloatField(default=float("nan"))
        limits = ListField(FloatField(value_min=float("-inf")))

    class Panel(Document):
        name = StringField()

    resources = {"gauges": Gauge, "panels": Panel}
"""


def test_non_finite_numbers_are_written_and_warned_about_once_per_file(
    workdir: Path, capsys: pytest.CaptureFixture[str]
) -> None:
    write_model(workdir, "gauges_model", NON_FINITE_MODEL)
    assert main(["compile", "gauges_model:resources", "out"]) == 0
    captured = capsys.readouterr()

    problems = (
        "field level: maximum is Infinity; field offset: default is NaN; "
        "field limits: items.minimum is -Infinity"
    )
    expected = [
        f"warning: out/{folder}/{variant}.json: document Gauge: {problems} "
        "(not valid JSON: browsers cannot load this file; give the field finite numbers)"
        for folder in ("references/Gauge", "schemas/gauges")
        for variant in KemCompilerJsoneditor.schema_types
    ]
    assert sorted(captured.err.splitlines()) == sorted(expected)
    assert SUMMARY.fullmatch(captured.out.strip())
    text = (workdir / "out/schemas/gauges/schema_action.json").read_text(encoding="utf-8")
    assert '"maximum": Infinity' in text and '"default": NaN' in text
    assert '"minimum": -Infinity' in text


def test_an_output_path_through_missing_folders_publishes_warns_and_succeeds(
    workdir: Path, capsys: pytest.CaptureFixture[str]
) -> None:
    write_model(workdir, "gauges_ghost", NON_FINITE_MODEL)
    assert main(["compile", "gauges_ghost:resources", "ghost/inner/../../out"]) == 0
    captured = capsys.readouterr()
    assert "Traceback" not in captured.err
    warned = sorted(line.split(": ")[1] for line in captured.err.splitlines())
    assert warned == sorted(
        f"ghost/inner/../../out/{folder}/{variant}.json"
        for folder in ("references/Gauge", "schemas/gauges")
        for variant in KemCompilerJsoneditor.schema_types
    )
    assert SUMMARY.fullmatch(captured.out.strip())
    assert sorted(path.name for path in workdir.iterdir()) == ["gauges_ghost.py", "out"]


# After publishing, another process puts something else where a compiled file is.
SWAPPED_AFTER_PUBLISHING = TESTS_ON_PATH + textwrap.dedent(
    """
    import os, sys
    from kem_compiler_jsoneditor import publish
    from kem_compiler_jsoneditor.__main__ import main

    how, outdir = sys.argv[1], sys.argv[2]
    original = publish.publish_tree

    def publish_then_swap(*args, **kwargs):
        changes = original(*args, **kwargs)
        for folder in ("references/Gauge", "schemas/gauges"):
            target = os.path.join("out", folder, "schema_action.json")
            os.unlink(target)
            if how == "FIFO":
                os.mkfifo(target)
            elif how == "link to /dev/zero":
                os.symlink("/dev/zero", target)
            elif how == "relative link":
                os.symlink("../../outside.json", target)
            elif how == "folder":
                os.mkdir(target)
        return changes

    publish.publish_tree = publish_then_swap
    sys.exit(main(["compile", "gauges_swap:resources", outdir]))
    """
)


@pytest.mark.parametrize("how", ["FIFO", "link to /dev/zero", "relative link", "folder", "gone"])
@pytest.mark.parametrize("outdir", ["out", "ghost/../out"])
def test_warnings_come_from_the_compile_not_from_what_is_in_outdir_afterwards(
    workdir: Path, how: str, outdir: str
) -> None:
    write_model(workdir, "gauges_swap", NON_FINITE_MODEL)
    (workdir / "outside.json").write_text('{"elsewhere": NaN}')
    done = subprocess.run(
        [sys.executable, "-c", SWAPPED_AFTER_PUBLISHING, how, outdir],
        capture_output=True,
        text=True,
        timeout=120,
        cwd=workdir,
    )
    assert done.returncode == 0, done.stderr
    assert "Traceback" not in done.stderr and "elsewhere" not in done.stderr
    warned = sorted(line.split(": ")[1] for line in done.stderr.splitlines())
    assert warned == sorted(
        f"{outdir}/{folder}/{variant}.json"
        for folder in ("references/Gauge", "schemas/gauges")
        for variant in KemCompilerJsoneditor.schema_types
    )
    assert SUMMARY.fullmatch(done.stdout.strip())


def test_an_unforeseen_error_is_one_line_and_its_trace_only_with_traceback(
    workdir: Path, capsys: pytest.CaptureFixture[str], monkeypatch: pytest.MonkeyPatch
) -> None:
    import kem_compiler_jsoneditor.__main__ as command_line

    def broken(*args: Any, **kwargs: Any) -> None:
        raise MemoryError("no memory left")

    write_model(workdir, "notes_unforeseen", SMALL_MODEL)
    monkeypatch.setattr(command_line, "load_mapping", broken)
    for options, traced in (([], False), (["--traceback"], True)):
        assert main(["compile", "notes_unforeseen:resources", "out", *options]) == 1
        err = capsys.readouterr().err
        last = err.splitlines()[-1]
        assert last.startswith("kem-jsoneditor compile: error: MemoryError: no memory left"), err
        assert ("Traceback" in err) == traced


def test_recompile_counts_unchanged_and_removed_files(
    workdir: Path, capsys: pytest.CaptureFixture[str]
) -> None:
    write_model(workdir, "notes_first", SMALL_MODEL)
    write_model(workdir, "notes_fewer", SMALL_MODEL.replace('"notes": Note', '"memos": Note'))
    counts = []
    for module in ("notes_first", "notes_first", "notes_fewer"):
        assert main(["compile", f"{module}:resources", "out"]) == 0
        match = SUMMARY.fullmatch(capsys.readouterr().out.strip())
        assert match is not None
        counts.append(tuple(int(number) for number in match.groups()[3:]))
    files = len(files_under(workdir / "out")) - 1  # less the record
    resource_files = len(KemCompilerJsoneditor.schema_types) + 1  # variants and one action
    assert counts[:2] == [(files, 0, 0), (0, files, 0)]
    # The memos files are new, the notes files go; the reference files may change with them.
    written, unchanged, removed = counts[2]
    assert written >= resource_files and written + unchanged == files
    assert removed == resource_files
    assert not (workdir / "out/schemas/notes").exists()


def test_warnings_and_counts_name_only_the_files_of_this_compile(
    workdir: Path, capsys: pytest.CaptureFixture[str]
) -> None:
    # Left by an earlier compile without a record: neither removed nor reported as written.
    stale = workdir / "out/schemas/panels/actions/old.json"
    stale.parent.mkdir(parents=True)
    stale.write_text('{"maximum": Infinity}')
    write_model(workdir, "gauges_again", NON_FINITE_MODEL)
    assert main(["compile", "gauges_again:resources", "out"]) == 0
    captured = capsys.readouterr()
    assert "old.json" not in captured.err and "Panel" not in captured.err
    assert len(captured.err.splitlines()) == 2 * len(KemCompilerJsoneditor.schema_types)
    match = SUMMARY.fullmatch(captured.out.strip())
    assert match is not None
    compiled = [path for path in files_under(workdir / "out") if not path.startswith(".")]
    assert int(match.group(4)) == len(compiled) - 1
    assert stale.read_text() == '{"maximum": Infinity}'


def test_check_exits_0_when_up_to_date_and_1_with_the_list(
    workdir: Path, capsys: pytest.CaptureFixture[str]
) -> None:
    write_model(workdir, "notes_check", SMALL_MODEL)
    write_model(
        workdir,
        "notes_changed",
        SMALL_MODEL.replace('sample="Hello"', 'sample="Hello", max_length=9').replace(
            "def archive", "def shelve"
        ),
    )
    assert main(["compile", "--check", "notes_check:resources", "out"]) == 1
    lines = capsys.readouterr().out.splitlines()
    assert lines[0].startswith("out is not up to date with notes_check:resources: 25 to add, 0")
    assert not (workdir / "out").exists()

    assert main(["compile", "notes_check:resources", "out"]) == 0
    capsys.readouterr()
    before = {path: (workdir / "out" / path).read_bytes() for path in files_under(workdir / "out")}
    assert main(["compile", "--check", "notes_check:resources", "out"]) == 0
    assert capsys.readouterr().out == "out is up to date with notes_check:resources (25 files)\n"

    assert main(["compile", "--check", "notes_changed:resources", "out"]) == 1
    lines = capsys.readouterr().out.splitlines()
    assert lines == [
        "out is not up to date with notes_changed:resources: 1 to add, 8 to change, "
        "1 to remove (run: kem-jsoneditor compile notes_changed:resources out)",
        "  added    schemas/notes/actions/shelve.json",
        *(
            f"  changed  {folder}/{variant}.json"
            for folder in ("references/Note", "schemas/notes")
            for variant in sorted(KemCompilerJsoneditor.schema_types)
        ),
        "  removed  schemas/notes/actions/archive.json",
    ]
    after = {path: (workdir / "out" / path).read_bytes() for path in files_under(workdir / "out")}
    assert after == before
    assert sorted(entry.name for entry in workdir.iterdir()) == [
        "notes_changed.py",
        "notes_check.py",
        "out",
    ]


def run_module(*args: str, cwd: Path, **options: Any) -> Any:
    """`python -P -m kem_compiler_jsoneditor ARGS` importing the package under test."""
    environment = {**os.environ, "PYTHONPATH": str(PACKAGE_PARENT)}
    return subprocess.Popen(
        [sys.executable, "-P", "-m", "kem_compiler_jsoneditor", *args],
        cwd=cwd,
        env=environment,
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        text=True,
        **options,
    )


def test_python_m_compiles_the_example_into_its_tree(tmp_path: Path) -> None:
    out = tmp_path / "out"
    process = run_module("compile", "examples.shop:resources", str(out), cwd=REPOSITORY)
    stdout, stderr = process.communicate(timeout=120)
    assert process.returncode == 0, stderr
    # The example's import_price_list shows that unannotated parameters become free-form objects.
    free_form = (
        "warning: resource products (document Product), action import_price_list: parameter {} "
        "(no annotation) becomes a free-form object (an editor for JSON objects of any shape); "
        "annotate it with str, int, float, bool, list, dict or a document class"
    )
    assert stderr.splitlines() == [free_form.format("source"), free_form.format("options")]
    assert SUMMARY.fullmatch(stdout.strip())
    written = files_under(out)
    for resource in ("customers", "products", "orders"):
        for variant in KemCompilerJsoneditor.schema_types:
            assert f"schemas/{resource}/{variant}.json" in written
    assert "schemas/orders/actions/ship.json" in written
    assert "references/Address/schema_create.json" in written


def test_preview_command_serves_on_loopback_until_interrupted(tmp_path: Path) -> None:
    out = tmp_path / "out"
    (out / "schemas" / "notes").mkdir(parents=True)
    (out / "schemas" / "notes" / "schema_action.json").write_text('{"type": "object"}')
    editor = tmp_path / "editor.js"
    editor.write_text("window.JSONEditor = function () {};")

    process = run_module(
        "preview", str(out), "--port", "0", "--editor-js", str(editor), cwd=tmp_path
    )
    try:
        assert process.stdout is not None
        line = process.stdout.readline()
        match = re.search(r"at (http://127\.0\.0\.1:\d+)/", line)
        assert match is not None, line
        base = match.group(1)
        with urllib.request.urlopen(f"{base}/static/schemas/notes/schema_action.json") as response:
            assert response.read() == b'{"type": "object"}'
        with urllib.request.urlopen(f"{base}/jsoneditor.js") as response:
            assert response.read() == editor.read_bytes()
    finally:
        process.send_signal(signal.SIGINT)
        process.communicate(timeout=30)
    assert process.returncode == 0


def test_empty_output_directory_is_refused_before_anything_is_made(
    workdir: Path, capsys: pytest.CaptureFixture[str], monkeypatch: pytest.MonkeyPatch
) -> None:
    write_model(workdir, "notes_empty", SMALL_MODEL)
    made: list[str] = []
    # Recorded, not made: without the check the directories would be /references and /schemas.
    monkeypatch.setattr(
        KemCompilerJsoneditor,
        "create_dir_if_not_exists",
        classmethod(lambda cls, directory_name: made.append(directory_name)),
    )
    with pytest.raises(SystemExit) as exit_info:
        main(["compile", "notes_empty:resources", ""])
    assert exit_info.value.code == 2
    line = capsys.readouterr().err.splitlines()[-1]
    assert line == (
        "kem-jsoneditor compile: error: argument OUTDIR: OUTDIR must not be empty (give . for the current directory)"
    )
    assert made == []
    assert files_under(workdir) == ["notes_empty.py"]


# First steps: version, help, and the mistakes a new user makes with MODULE:NAME


def test_version_names_the_installed_distribution(capsys: pytest.CaptureFixture[str]) -> None:
    with pytest.raises(SystemExit) as exit_info:
        main(["--version"])
    assert exit_info.value.code == 0
    assert (
        capsys.readouterr().out.strip()
        == f"kem-jsoneditor {metadata.version('kem-compiler-jsoneditor')}"
    )


@pytest.mark.parametrize("argv", [["--help"], ["compile", "--help"], ["preview", "--help"]])
def test_help_gives_an_example_and_the_exit_statuses(
    capsys: pytest.CaptureFixture[str], argv: list[str]
) -> None:
    with pytest.raises(SystemExit) as exit_info:
        main(argv)
    assert exit_info.value.code == 0
    text = capsys.readouterr().out
    lines = text.splitlines()
    example = lines[lines.index("example:") + 1].split("#")[0].split()
    assert example[0] == "kem-jsoneditor" and example[1] in ("compile", "preview")
    statuses = lines[lines.index("exit status:") + 1 :]
    assert [line.split()[0] for line in statuses[:4]] == ["0", "1", "2", "3"]
    assert "bad usage" in statuses[2]
    assert (
        "compile --check: out of date" in statuses[1]
        and "compile --check: no verdict" in statuses[3]
    )
    if argv[0] == "compile":
        assert "not a path" in text and "no .py" in text and "MODULE:NAME" in text


def test_the_example_of_the_compile_help_compiles(tmp_path: Path) -> None:
    parser_help = subprocess.run(
        [sys.executable, "-P", "-m", "kem_compiler_jsoneditor", "compile", "--help"],
        env={**os.environ, "PYTHONPATH": str(PACKAGE_PARENT)},
        capture_output=True,
        text=True,
        check=True,
    ).stdout.splitlines()
    command = parser_help[parser_help.index("example:") + 1].split()
    assert command[:2] == ["kem-jsoneditor", "compile"]
    process = run_module(*command[1:-1], str(tmp_path / command[-1]), cwd=REPOSITORY)
    stdout, stderr = process.communicate(timeout=120)
    assert process.returncode == 0, stderr
    assert SUMMARY.fullmatch(stdout.strip())


@pytest.mark.parametrize(
    ("write", "target", "message"),
    [
        (
            "py_named",
            "py_named.py:resources",
            "no module named 'py_named.py' (looked in {cwd} and on the import path); MODULE is "
            "a module name, not a file name: drop the .py (py_named:resources)",
        ),
        (
            None,
            "absent_model.py:resources",
            "no module named 'absent_model' (looked in {cwd} and on the import path); MODULE is "
            "a module name, not a file name: drop the .py (absent_model:resources)",
        ),
        (
            None,
            "./here_model.py:resources",
            "argument MODULE:NAME: './here_model.py' is a path, but MODULE is a module name as Python imports it: "
            "give here_model:resources",
        ),
        (
            None,
            "app/models/library.py:resources",
            "argument MODULE:NAME: 'app/models/library.py' is a path, but MODULE is a module name as Python imports it: "
            "run from the folder its import path starts at and give the dotted name: "
            "app.models.library:resources here if app/models is a package, or "
            "library:resources from inside app/models",
        ),
        (
            None,
            "/srv/app/library.py:resources",
            "argument MODULE:NAME: '/srv/app/library.py' is a path, but MODULE is a module name as Python imports it: "
            "run from the folder its import path starts at and give the dotted name: "
            "library:resources from inside /srv/app",
        ),
        (
            None,
            "../other/library:resources",
            "argument MODULE:NAME: '../other/library' is a path, but MODULE is a module name as Python imports it: "
            "run from the folder its import path starts at and give the dotted name: "
            "library:resources from inside ../other",
        ),
    ],
    ids=[
        "existing module.py",
        "missing module.py",
        "file here",
        "relative path",
        "absolute path",
        "path up",
    ],
)
def test_module_given_as_a_file_name_or_path_gets_a_hint(
    workdir: Path, capsys: pytest.CaptureFixture[str], write: str | None, target: str, message: str
) -> None:
    if write is not None:
        write_model(workdir, write, SMALL_MODEL)
    with pytest.raises(SystemExit) as exit_info:
        main(["compile", target, "out"])
    assert exit_info.value.code == 2
    err = capsys.readouterr().err.splitlines()
    assert err[0].startswith("usage: kem-jsoneditor compile")
    assert err[-1] == f"kem-jsoneditor compile: error: {message.format(cwd=os.getcwd())}"
    assert not (workdir / "out").exists()


@pytest.mark.parametrize(
    ("value", "shown"),
    [
        ("5", "5 (an int)"),
        ("'Note'", "'Note' (a str)"),
        ("Note()", "<kem_engine.Note object> (a Note)"),
        ("Plain", "<class 'odd_values.Plain'> (a type)"),
        (
            "Note.get_sample",
            "<bound method Base.get_sample of <class 'odd_values.Note'>> (a method)",
        ),
    ],
    ids=["int", "str", "instance", "class without sample", "method"],
)
def test_a_resource_that_is_not_a_document_class_is_named(
    workdir: Path, capsys: pytest.CaptureFixture[str], value: str, shown: str
) -> None:
    write_model(
        workdir,
        "odd_values",
        SMALL_MODEL.replace('resources = {"notes": Note}', "")
        + f"\n    class Plain:\n        pass\n\n    resources = {{'notes': Note, 'odd': {value}}}\n",
    )
    assert main(["compile", "odd_values:resources", "out"]) == 1
    (line,) = capsys.readouterr().err.splitlines()
    prefix = "kem-jsoneditor compile: error: resource 'odd' of odd_values:resources maps to "
    assert line.startswith(prefix) and line.endswith(", not to a document class")
    if value == "Note()":
        assert line.endswith("(a Note), not to a document class")
    else:
        assert line == f"{prefix}{shown}, not to a document class"
    assert not (workdir / "out").exists()


def test_an_empty_mapping_compiles_with_a_warning(
    workdir: Path, capsys: pytest.CaptureFixture[str]
) -> None:
    write_model(workdir, "empty_model", "resources = {}\n")
    assert main(["compile", "empty_model:resources", "out"]) == 0
    captured = capsys.readouterr()
    assert captured.err.splitlines() == [
        "warning: empty_model:resources is empty: only the framework's message classes are "
        "compiled (add resources to the mapping)"
    ]
    match = SUMMARY.fullmatch(captured.out.strip())
    assert match is not None
    assert int(match.group(1)) == len(KemCompilerJsoneditor.known_messages)
    assert (
        not (workdir / "out" / "schemas").exists() or files_under(workdir / "out" / "schemas") == []
    )


@pytest.mark.parametrize("package", ["kem_engine", "kem_fields", "kem_api"])
def test_a_model_without_the_framework_is_told_what_to_install(
    workdir: Path, monkeypatch: pytest.MonkeyPatch, capsys: pytest.CaptureFixture[str], package: str
) -> None:
    write_model(workdir, f"needs_{package}", f"import {package}\nresources = {{}}\n")
    monkeypatch.setitem(sys.modules, package, None)
    assert main(["compile", f"needs_{package}:resources", "out"]) == 1
    (line,) = capsys.readouterr().err.splitlines()
    assert line.startswith(
        f"kem-jsoneditor compile: error: importing needs_{package} failed: ModuleNotFoundError: "
    )
    assert f"(needs_{package}.py, line 1); the document framework" in line
    assert line.endswith(
        "; the document framework (kem_fields, kem_engine, kem_api) is not installed: install "
        "your application's framework, or to try the compiler the stand-in from the "
        "compiler's checkout (python3 -m pip install ./framework-standin)"
    )


def test_a_missing_module_of_another_package_gets_no_framework_hint(
    workdir: Path, capsys: pytest.CaptureFixture[str]
) -> None:
    write_model(workdir, "needs_other", "import kem_fieldsx\n")
    assert main(["compile", "needs_other:resources", "out"]) == 1
    assert "framework" not in capsys.readouterr().err


@pytest.mark.parametrize(
    ("given", "per_reference", "typed_actions"),
    [
        ([], False, False),
        (["--once"], False, False),
        (["--per-reference"], True, False),
        (["--typed-actions"], False, True),
        (["--per-reference", "--typed-actions"], True, True),
    ],
    ids=["default", "once", "per-reference", "typed", "typed-per-reference"],
)
def test_preview_watch_recompiles_with_the_compiler_options(
    monkeypatch: pytest.MonkeyPatch, given: list[str], per_reference: bool, typed_actions: bool
) -> None:
    from kem_compiler_jsoneditor import watch

    calls: list[tuple[tuple[Any, ...], dict[str, Any]]] = []
    monkeypatch.setattr(watch, "run", lambda *args, **kwargs: calls.append((args, kwargs)) or 0)
    assert main(["preview", "--watch", "notes_model:resources", "out", *given]) == 0

    ((args, kwargs),) = calls
    assert args == ()
    arguments = kwargs.pop("compile_arguments")
    assert kwargs == {
        "module_name": "notes_model",
        "name": "resources",
        "outdir": "out",
        "editor_js": None,
        "editor": None,
        "host": "127.0.0.1",
        "port": 8000,
        "compile_timeout": watch.COMPILE_TIMEOUT_SECONDS,
    }
    command = watch.compile_command(
        kwargs["module_name"], kwargs["name"], kwargs["outdir"], arguments
    )
    assert command[command.index("compile") :] == [
        "compile",
        "notes_model:resources",
        "out",
        "--editor-root",
        "/",
        *given,
    ]
    # The child compiles as this command would have.
    child = build_parser().parse_args(command[3:])
    assert (bool(child.per_reference), bool(child.typed_actions)) == (per_reference, typed_actions)
