"""Exit statuses of the command line, as a CI job or a shell sees them.

0 success (compile --check: up to date), 1 failure (compile --check: out of date), 2 bad usage,
3 compile --check without a verdict, and Ctrl-C the ending of an interrupted Python program.
Model code that raises SystemExit or KeyboardInterrupt, that leaves threads running, or that is
interrupted never ends a command as a success. The commands run as real processes.
"""

from __future__ import annotations

import os
import shutil
import signal
import subprocess
import sys
import textwrap
import time
from pathlib import Path

import pytest

import kem_compiler_jsoneditor
from kem_compiler_jsoneditor.__main__ import (
    EXIT_CHECK_FAILED,
    EXIT_FAILED,
    EXIT_INTERRUPTED,
    EXIT_OK,
    EXIT_USAGE,
)

PACKAGE_PARENT = Path(kem_compiler_jsoneditor.__file__).resolve().parents[1]

GOOD_MODEL = """
    from kem_engine import Document
    from kem_fields import StringField

    class Note(Document):
        title = StringField(required=True, sample="Hello")

    resources = {"notes": Note}
"""

# A model that behaves like GOOD_MODEL until its import or its compile does what BEHAVIOUR says.
MISBEHAVING_MODEL = """
    import os, sys, threading, time
    from kem_engine import Document
    from kem_fields import StringField

    def misbehave(phase):
        if os.environ.get("KEM_TEST_PHASE") != phase:
            return
        {behaviour}

    misbehave("import")

    class Note(Document):
        title = StringField(required=True, sample="Hello")

        @classmethod
        def get_sample(cls):
            misbehave("compile")
            return super().get_sample()

    resources = {{"notes": Note}}
"""

# The line of misbehave() that runs the behaviour, for the place in the messages.
BEHAVIOUR_LINE = textwrap.dedent(MISBEHAVING_MODEL).splitlines().index("    {behaviour}") + 1


def write_model(folder: Path, name: str, source: str) -> None:
    (folder / f"{name}.py").write_text(textwrap.dedent(source), encoding="utf-8")
    # A rewrite of the same size within the same second would pass for the cached byte code.
    shutil.rmtree(folder / "__pycache__", ignore_errors=True)


def kem_jsoneditor(
    *args: str, cwd: Path, phase: str = "", timeout: float = 60
) -> subprocess.CompletedProcess[str]:
    # Byte code written as Python writes it by default, so that a test sees what a run writes.
    inherited = {
        key: value for key, value in os.environ.items() if key != "PYTHONDONTWRITEBYTECODE"
    }
    environment = {**inherited, "PYTHONPATH": str(PACKAGE_PARENT), "KEM_TEST_PHASE": phase}
    return subprocess.run(
        [sys.executable, "-P", "-m", "kem_compiler_jsoneditor", *args],
        cwd=cwd,
        env=environment,
        capture_output=True,
        text=True,
        timeout=timeout,
    )


def tree(folder: Path) -> dict[str, bytes]:
    return {
        str(path.relative_to(folder)): path.read_bytes()
        for path in sorted(folder.rglob("*"))
        if path.is_file()
    }


@pytest.fixture
def compiled(tmp_path: Path) -> Path:
    """A folder with the misbehaving model and `out` compiled from it while it behaved."""
    write_model(tmp_path, "model", MISBEHAVING_MODEL.format(behaviour="sys.exit(0)"))
    result = kem_jsoneditor("compile", "model:resources", "out", cwd=tmp_path)
    assert result.returncode == EXIT_OK, result.stderr
    return tmp_path


@pytest.mark.parametrize(
    ("behaviour", "shown"),
    [
        ("sys.exit(0)", "SystemExit: 0"),
        ("sys.exit(4)", "SystemExit: 4"),
        ("sys.exit('bye')", "SystemExit: bye"),
        ("raise SystemExit", "SystemExit"),
        ("raise GeneratorExit('closed')", "GeneratorExit: closed"),
    ],
)
@pytest.mark.parametrize("phase", ["import", "compile"])
@pytest.mark.parametrize("check", [False, True], ids=["compile", "check"])
def test_an_exit_from_model_code_is_a_failure_in_one_line(
    compiled: Path, behaviour: str, shown: str, phase: str, check: bool
) -> None:
    write_model(compiled, "model", MISBEHAVING_MODEL.format(behaviour=behaviour))
    before = tree(compiled / "out")
    result = kem_jsoneditor(
        "compile",
        *(["--check"] if check else []),
        "model:resources",
        "out",
        cwd=compiled,
        phase=phase,
    )
    assert result.returncode == (EXIT_CHECK_FAILED if check else EXIT_FAILED)
    assert result.stdout == ""
    (line,) = result.stderr.splitlines()
    action = "importing model" if phase == "import" else "compiling model:resources"
    # A compile names the class and resource it was generating.
    place = (
        " (while generating class Note; while compiling resource 'notes')"
        if phase == "compile"
        else ""
    )
    assert line.startswith(f"kem-jsoneditor compile: error: {action}")
    assert line.endswith(f"failed: {shown}{place} (model.py, line {BEHAVIOUR_LINE})")
    assert tree(compiled / "out") == before


@pytest.mark.parametrize("phase", ["import", "compile"])
@pytest.mark.parametrize("check", [False, True], ids=["compile", "check"])
def test_a_keyboard_interrupt_from_model_code_ends_as_ctrl_c_does(
    compiled: Path, phase: str, check: bool
) -> None:
    write_model(compiled, "model", MISBEHAVING_MODEL.format(behaviour="raise KeyboardInterrupt"))
    before = tree(compiled / "out")
    result = kem_jsoneditor(
        "compile",
        *(["--check"] if check else []),
        "model:resources",
        "out",
        cwd=compiled,
        phase=phase,
    )
    assert result.returncode == -signal.SIGINT
    assert result.stderr.splitlines() == [
        f"kem-jsoneditor compile: interrupted (model.py, line {BEHAVIOUR_LINE})"
    ]
    assert tree(compiled / "out") == before


def test_ctrl_c_during_a_compile_ends_by_sigint_and_leaves_outdir(compiled: Path) -> None:
    ready = compiled / "ready"
    write_model(
        compiled,
        "model",
        MISBEHAVING_MODEL.format(behaviour=f"open({str(ready)!r}, 'w').close(); time.sleep(60)"),
    )
    before = tree(compiled / "out")
    environment = {**os.environ, "PYTHONPATH": str(PACKAGE_PARENT), "KEM_TEST_PHASE": "compile"}
    process = subprocess.Popen(
        [
            sys.executable,
            "-P",
            "-m",
            "kem_compiler_jsoneditor",
            "compile",
            "model:resources",
            "out",
        ],
        cwd=compiled,
        env=environment,
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        text=True,
    )
    try:
        deadline = time.monotonic() + 60
        while not ready.exists() and time.monotonic() < deadline and process.poll() is None:
            time.sleep(0.02)
        assert ready.exists(), process.communicate(timeout=10)
        process.send_signal(signal.SIGINT)
        stdout, stderr = process.communicate(timeout=30)
    finally:
        process.kill()
    assert process.returncode == -signal.SIGINT
    assert stdout == ""
    assert stderr.splitlines() == [
        f"kem-jsoneditor compile: interrupted (model.py, line {BEHAVIOUR_LINE})"
    ]
    assert tree(compiled / "out") == before
    assert sorted(path.name for path in compiled.iterdir() if path.name.startswith(".")) == []


def test_a_shell_sees_130_for_an_interrupted_compile(compiled: Path) -> None:
    write_model(compiled, "model", MISBEHAVING_MODEL.format(behaviour="raise KeyboardInterrupt"))
    script = (
        f'KEM_TEST_PHASE=compile PYTHONPATH="{PACKAGE_PARENT}" "{sys.executable}" -P -m '
        'kem_compiler_jsoneditor compile model:resources out 2>/dev/null; echo "status $?"'
    )
    result = subprocess.run(
        ["bash", "-c", script], cwd=compiled, capture_output=True, text=True, timeout=60
    )
    assert result.stdout.splitlines() == [f"status {EXIT_INTERRUPTED}"]


@pytest.mark.parametrize(
    ("behaviour", "warned"),
    [
        ("threading.Thread(target=time.sleep, args=(3600,), name='keepalive').start()", True),
        ("threading.Thread(target=time.sleep, args=(0.2,), name='short').start()", False),
        ("threading.Thread(target=time.sleep, args=(3600,), daemon=True).start()", False),
    ],
    ids=["left running", "ends soon", "daemon"],
)
def test_threads_the_model_leaves_running_do_not_hold_up_the_exit(
    tmp_path: Path, behaviour: str, warned: bool
) -> None:
    write_model(tmp_path, "model", MISBEHAVING_MODEL.format(behaviour=behaviour))
    started = time.monotonic()
    result = kem_jsoneditor(
        "compile", "model:resources", "out", cwd=tmp_path, phase="import", timeout=30
    )
    assert result.returncode == EXIT_OK, result.stderr
    assert result.stdout.startswith("compiled 5 documents of model:resources into out:")
    warning = "warning: the model left 1 thread(s) running (keepalive); exiting without them"
    assert result.stderr.splitlines() == ([warning] if warned else [])
    # The grace given to threads is a couple of seconds, not the thread's hour.
    assert time.monotonic() - started < 25


def test_check_statuses_tell_current_stale_and_failed_apart(compiled: Path) -> None:
    assert (
        kem_jsoneditor("compile", "--check", "model:resources", "out", cwd=compiled).returncode
        == EXIT_OK
    )
    (compiled / "out" / "schemas" / "notes" / "schema_list.json").write_text("{}")
    stale = kem_jsoneditor("compile", "--check", "model:resources", "out", cwd=compiled)
    assert stale.returncode == EXIT_FAILED
    assert "  changed  schemas/notes/schema_list.json" in stale.stdout.splitlines()
    write_model(compiled, "broken", "raise RuntimeError('no database')\n")
    failed = kem_jsoneditor("compile", "--check", "broken:resources", "out", cwd=compiled)
    assert failed.returncode == EXIT_CHECK_FAILED
    assert failed.stderr.splitlines() == [
        "kem-jsoneditor compile: error: importing broken failed: RuntimeError: no database (broken.py, line 1)"
    ]
    missing = kem_jsoneditor("compile", "--check", "absent:resources", "out", cwd=compiled)
    assert missing.returncode == EXIT_CHECK_FAILED
    usage = kem_jsoneditor("compile", "--check", "model:resources", "", cwd=compiled)
    assert usage.returncode == EXIT_USAGE


def test_check_makes_nothing_beside_or_below_outdir(compiled: Path) -> None:
    """The check compiles elsewhere: during the compile the parent of OUTDIR holds nothing new."""
    listing = compiled.parent / f"{compiled.name}-listing.txt"
    write_model(
        compiled,
        "model",
        MISBEHAVING_MODEL.format(
            behaviour=f"os.path.exists({str(listing)!r}) or open({str(listing)!r}, 'w').write("
            "'\\n'.join(sorted(os.listdir('.'))))"
        ),
    )
    shutil.rmtree(compiled / "__pycache__", ignore_errors=True)
    before = sorted(os.listdir(compiled))
    result = kem_jsoneditor(
        "compile", "--check", "model:resources", "out", cwd=compiled, phase="compile"
    )
    assert result.returncode == EXIT_OK, result.stderr
    assert listing.read_text().splitlines() == before
    # Not even the byte code of the model.
    assert sorted(os.listdir(compiled)) == before
    # A check into a folder that does not exist makes none of it.
    result = kem_jsoneditor("compile", "--check", "model:resources", "new/deeper/out", cwd=compiled)
    assert result.returncode == EXIT_FAILED
    assert not (compiled / "new").exists()


def unshare_available() -> bool:
    if shutil.which("unshare") is None:
        return False
    probe = subprocess.run(["unshare", "-rm", "true"], capture_output=True, timeout=30)
    return probe.returncode == 0


def run_with_read_only(
    folder: Path, commands: str, cwd: Path | None = None
) -> subprocess.CompletedProcess[str]:
    """Run `commands` (in `cwd`, else `folder`) in a mount namespace where `folder` is read-only."""
    if not unshare_available():
        if os.environ.get("CI") == "true":
            pytest.fail("unshare -rm (user and mount namespaces) is needed for the read-only tests")
        pytest.skip("no user and mount namespaces here (unshare -rm)")
    script = f'set -e\nmount --bind "{folder}" "{folder}"\nmount -o remount,bind,ro "{folder}"\n{commands}'
    return subprocess.run(
        ["unshare", "-rm", "bash", "-c", script],
        cwd=cwd or folder,
        capture_output=True,
        text=True,
        timeout=120,
        env={**os.environ, "PYTHONPATH": str(PACKAGE_PARENT)},
    )


def test_on_a_read_only_checkout_check_passes_and_compile_names_the_file_system(
    compiled: Path,
) -> None:
    command = f'"{sys.executable}" -P -m kem_compiler_jsoneditor compile'
    result = run_with_read_only(
        compiled,
        f"""
        {command} --check model:resources out; echo "check $?"
        {command} --check model:resources elsewhere/out | head -1; echo "check ${{PIPESTATUS[0]}}"
        {command} model:resources out 2>&1 || echo "compile $?"
    """,
    )
    lines = result.stdout.splitlines()
    assert lines[0].startswith("out is up to date with model:resources"), (
        result.stdout + result.stderr
    )
    assert lines[1] == "check 0"
    assert lines[2].startswith("elsewhere/out is not up to date with model:resources: 24 to add")
    assert lines[3] == "check 1"
    assert lines[4] == (
        f"kem-jsoneditor compile: error: compiling model:resources into out failed: "
        f"{compiled}: read-only file system (nothing can be written there)"
    )
    assert lines[5] == f"compile {EXIT_FAILED}"


def test_a_read_only_outdir_is_named_as_such_and_left_as_it_was(compiled: Path) -> None:
    """OUTDIR a read-only mount in a writable folder: the compile stages, publishing refuses."""
    (compiled / "out" / "schemas" / "notes" / "schema_list.json").write_text("{}")
    before = tree(compiled / "out")
    command = f'"{sys.executable}" -P -m kem_compiler_jsoneditor compile'
    result = run_with_read_only(
        compiled / "out",
        f"""
        {command} model:resources out 2>&1 || echo "compile $?"
    """,
        cwd=compiled,
    )
    assert result.stdout.splitlines() == [
        "kem-jsoneditor compile: error: publishing into out failed: cannot write into out "
        "(read-only file system); nothing was changed",
        f"compile {EXIT_FAILED}",
    ], result.stdout + result.stderr
    assert tree(compiled / "out") == before
    assert [path.name for path in compiled.iterdir() if path.name.startswith(".")] == []


@pytest.mark.parametrize(
    ("outdir", "status"), [("out", EXIT_OK), ("elsewhere/out", EXIT_FAILED)], ids=["same", "stale"]
)
def test_a_check_whose_reader_has_gone_still_gives_its_answer(
    compiled: Path, outdir: str, status: int
) -> None:
    # The report's reader is gone before the check writes a line (as `| head -1` may be).
    read, write = os.pipe()
    os.close(read)
    try:
        result = subprocess.run(
            [sys.executable, "-P", "-m", "kem_compiler_jsoneditor", "compile", "--check"]
            + ["model:resources", outdir],
            cwd=compiled,
            stdout=write,
            stderr=subprocess.PIPE,
            text=True,
            timeout=120,
        )
    finally:
        os.close(write)
    assert result.returncode == status, result.stderr
    assert "BrokenPipe" not in result.stderr and "Traceback" not in result.stderr
