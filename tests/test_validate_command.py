"""`kem-jsoneditor validate OUTDIR SCHEMA DATA`, run as a process: its lines and exit statuses."""

from __future__ import annotations

import json
import os
import subprocess
import sys
from pathlib import Path

import pytest

import kem_compiler_jsoneditor
from kem_compiler_jsoneditor import publish
from test_validate import ADDRESS, LINE, ORDER, SHOP, changed

PACKAGE_PARENT = Path(kem_compiler_jsoneditor.__file__).resolve().parents[1]
REPOSITORY = Path(__file__).resolve().parents[1]
CREATE = "schemas/orders/schema_create.json"


@pytest.fixture(scope="module")
def folder(tmp_path_factory: pytest.TempPathFactory) -> Path:
    """The example compiled into out/, with the documents the cases name beside it."""
    work = tmp_path_factory.mktemp("validate-command")
    publish.compile_site(SHOP.resources, str(work / "out"))
    documents = {
        "order.json": ORDER,
        "bad-order.json": changed(ORDER, lines=[changed(LINE, quantity=-1)], year=1999),
        "odd-keys.json": {**ORDER, "a\nb\x1b[31m": 1},
        "renamed.json": changed(ORDER, number="SO-000999"),
        "cancel.json": {"reason": "late"},
    }
    for name, value in documents.items():
        (work / name).write_text(json.dumps(value), encoding="utf-8")
    (work / "not-json.json").write_text('{"number": ', encoding="utf-8")
    (work / "nan.json").write_text('{"year": NaN}', encoding="utf-8")
    (work / "out" / "notes.json").write_text("{}", encoding="utf-8")
    return work


def run(folder: Path, *args: str, stdin: str | None = None) -> subprocess.CompletedProcess[str]:
    return subprocess.run(
        [sys.executable, "-P", "-m", "kem_compiler_jsoneditor", "validate", *args],
        cwd=folder,
        input=stdin if stdin is not None else "",
        env={**os.environ, "PYTHONPATH": os.pathsep.join([str(PACKAGE_PARENT), str(REPOSITORY)])},
        capture_output=True,
        text=True,
        timeout=120,
    )


ERROR = "kem-jsoneditor validate: error: "
CASES = [
    # (arguments, standard input, status, standard output, standard error)
    (["out", CREATE, "order.json"], None, 0, [], []),
    (["out", CREATE, "-"], json.dumps(ORDER), 0, [], []),
    (
        ["out", CREATE, "bad-order.json"],
        None,
        1,
        [
            "/year: 1999 is less than the minimum of 2000",
            "/lines/0/quantity: -1 is less than the minimum of 1",
        ],
        [],
    ),
    (
        ["out", "schemas/orders/schema_modify.json", "-"],
        json.dumps([]),
        1,
        ["(root): [] is not of type 'object'"],
        [],
    ),
    (
        ["out", CREATE, "not-json.json"],
        None,
        1,
        [],
        [ERROR + "DATA not-json.json is not JSON: Expecting value: line 1 column 12 (char 11)"],
    ),
    (
        ["out", CREATE, "-"],
        "",
        1,
        [],
        [ERROR + "DATA (standard input) is not JSON: Expecting value: line 1 column 1 (char 0)"],
    ),
    (
        ["out", CREATE, "nan.json"],
        None,
        1,
        [],
        [ERROR + "DATA nan.json is not JSON: NaN is not JSON"],
    ),
    (
        ["out", "../order.json", "order.json"],
        None,
        2,
        [],
        [ERROR + "../order.json: outside OUTDIR"],
    ),
    (
        ["out", publish.RECORD_NAME, "order.json"],
        None,
        2,
        [],
        [ERROR + f"{publish.RECORD_NAME}: a dot-file"],
    ),
    (
        ["out", "schemas/orders/nothing.json", "order.json"],
        None,
        2,
        [],
        [ERROR + "{out}/schemas/orders/nothing.json: no such file"],
    ),
    (
        ["out", "notes.json", "order.json"],
        None,
        2,
        [],
        [
            ERROR
            + "{out}/notes.json: not a schema of the compiled tree (a file that a compile wrote "
            "below schemas/ or references/)"
        ],
    ),
    (
        ["nowhere", CREATE, "order.json"],
        None,
        2,
        [],
        [ERROR + "nowhere: No such file or directory"],
    ),
    (
        ["out", CREATE, "missing.json"],
        None,
        2,
        [],
        [ERROR + "DATA missing.json: No such file or directory"],
    ),
    (
        ["--strict", "out", CREATE, "odd-keys.json"],
        None,
        1,
        ["(root): 'a\\nb\\x1b[31m' is not a property of 'Create Orders'"],
        [],
    ),
    (
        [
            "--strict",
            "--stored",
            "order.json",
            "out",
            "schemas/orders/schema_modify.json",
            "renamed.json",
        ],
        None,
        1,
        ["/number: 'SO-000999' is not the stored 'SO-000123': 'number' is read-only"],
        [],
    ),
    (
        ["--strict", "--stored", "-", "out", "schemas/orders/schema_modify.json", "renamed.json"],
        json.dumps(changed(ORDER, number="SO-000999")),
        0,
        [],
        [],
    ),
    (
        ["--strict", "out", "schemas/orders/actions/cancel.json", "cancel.json"],
        None,
        1,
        ["(root): 'refund' is a required property"],
        [],
    ),
    (
        [
            "--strict",
            "--model",
            "examples.shop:resources",
            "out",
            "schemas/orders/actions/cancel.json",
            "cancel.json",
        ],
        None,
        0,
        [],
        [],
    ),
    (["out", "schemas/orders/actions/ship.json", "-"], json.dumps(ADDRESS), 0, [], []),
]


@pytest.mark.parametrize(("arguments", "stdin", "status", "out", "err"), CASES)
def test_lines_and_exit_status(
    folder: Path,
    arguments: list[str],
    stdin: str | None,
    status: int,
    out: list[str],
    err: list[str],
) -> None:
    done = run(folder, *arguments, stdin=stdin)
    expected_err = [line.replace("{out}", str(folder / "out")) for line in err]
    assert (done.returncode, done.stdout.splitlines(), done.stderr.splitlines()) == (
        status,
        out,
        expected_err,
    )


@pytest.mark.parametrize(
    ("arguments", "message"),
    [
        (
            ["--stored", "order.json", "out", CREATE, "order.json"],
            "--stored only applies with --strict",
        ),
        (
            ["--model", "examples.shop:resources", "--stored", "x", "out", CREATE, "order.json"],
            "--stored and --model only apply with --strict",
        ),
        (
            ["--strict", "--stored", "-", "out", CREATE, "-"],
            "DATA and --stored cannot both be standard input",
        ),
        (["out", CREATE], "the following arguments are required: DATA"),
    ],
)
def test_bad_usage_is_status_2_with_argparse_s_message(
    folder: Path, arguments: list[str], message: str
) -> None:
    done = run(folder, *arguments)
    assert done.returncode == 2
    assert done.stderr.splitlines()[-1] == ERROR + message


@pytest.mark.parametrize(
    ("target", "message"),
    [
        (
            "nosuch_model:resources",
            "--model nosuch_model:resources: no module named 'nosuch_model'",
        ),
        (
            "examples.shop:nothing",
            "--model examples.shop:nothing: module examples.shop has no attribute 'nothing'",
        ),
    ],
)
def test_a_model_that_does_not_load_gives_no_verdict(
    folder: Path, target: str, message: str
) -> None:
    done = run(folder, "--strict", "--model", target, "out", CREATE, "order.json")
    assert (done.returncode, done.stdout) == (2, "")
    assert done.stderr.splitlines()[-1].startswith(ERROR + message)


def test_traceback_shows_the_trace_of_a_refused_schema(folder: Path) -> None:
    done = run(folder, "--traceback", "out", "../order.json", "order.json")
    assert done.returncode == 2
    assert "Traceback (most recent call last)" in done.stderr
    assert done.stderr.splitlines()[-1] == ERROR + "../order.json: outside OUTDIR"


def test_without_jsonschema_the_command_says_how_to_install(folder: Path, tmp_path: Path) -> None:
    # A module of that name that cannot be imported stands for a missing package.
    shadow = tmp_path / "shadow"
    (shadow / "jsonschema").mkdir(parents=True)
    (shadow / "jsonschema" / "__init__.py").write_text(
        "raise ModuleNotFoundError(\"No module named 'jsonschema'\", name='jsonschema')\n"
    )
    done = subprocess.run(
        [
            sys.executable,
            "-P",
            "-m",
            "kem_compiler_jsoneditor",
            "validate",
            "out",
            CREATE,
            "order.json",
        ],
        cwd=folder,
        env={**os.environ, "PYTHONPATH": os.pathsep.join([str(shadow), str(PACKAGE_PARENT)])},
        capture_output=True,
        text=True,
        timeout=120,
    )
    assert (done.returncode, done.stdout) == (2, "")
    assert done.stderr.splitlines() == [
        ERROR + "validating needs the packages jsonschema and referencing (jsonschema is not "
        "installed): pip install 'kem-compiler-jsoneditor[validate]'"
    ]


def test_data_from_a_fifo_is_read(folder: Path, tmp_path: Path) -> None:
    """DATA is the user's own: a pipe such as a shell's <(...) is read like a file."""
    fifo = tmp_path / "data"
    os.mkfifo(fifo)
    process = subprocess.Popen(
        [
            sys.executable,
            "-P",
            "-m",
            "kem_compiler_jsoneditor",
            "validate",
            "out",
            CREATE,
            str(fifo),
        ],
        cwd=folder,
        env={**os.environ, "PYTHONPATH": str(PACKAGE_PARENT)},
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        text=True,
    )
    with open(fifo, "w", encoding="utf-8") as writer:
        writer.write(json.dumps(changed(ORDER, year=1999)))
    out, err = process.communicate(timeout=120)
    assert (process.returncode, out, err) == (
        1,
        "/year: 1999 is less than the minimum of 2000\n",
        "",
    )
