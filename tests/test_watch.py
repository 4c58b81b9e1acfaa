"""`preview --watch` without a browser: what is watched, and the status the page asks for.

The page's reloading itself is tested in tests/browser/test_watch_reload.py.
"""

from __future__ import annotations

import contextlib
import json
import os
import re
import signal
import subprocess
import sys
import threading
import time
import types
import urllib.request
from collections.abc import Callable, Iterator
from pathlib import Path
from typing import Any

import pytest

import kem_compiler_jsoneditor
from kem_compiler_jsoneditor import preview, watch

PACKAGE_PARENT = Path(kem_compiler_jsoneditor.__file__).resolve().parents[1]

GOOD_MODEL = """
from kem_engine import Document
from kem_fields import StringField

class Note(Document):
    title = StringField(required=True, sample="Hello")

resources = {"notes": Note}
"""
# The model with one more field: a recompile that changes the tree.
WITH_BODY = GOOD_MODEL.replace(
    'sample="Hello")', 'sample="Hello")\n    body = StringField(sample="x")'
)


@pytest.mark.parametrize(
    ("layout", "module", "expected"),
    [
        ({"model.py": ""}, "model", (["cwd"], [])),
        ({"app/__init__.py": "", "app/models/shop.py": ""}, "app.models.shop", (["cwd"], [])),
        (
            {"../lib/other/__init__.py": "", "../lib/other/model.py": ""},
            "other.model",
            (["cwd", "lib/other"], []),
        ),
        ({"../lib/single.py": "", "../lib/other.py": ""}, "single", (["cwd"], ["lib/single.py"])),
        ({}, "not_there_at_all", (["cwd"], [])),
    ],
    ids=["module in cwd", "package in cwd", "package elsewhere", "module elsewhere", "missing"],
)
def test_watched_paths_are_the_cwd_and_the_model_package(
    tmp_path: Path,
    monkeypatch: pytest.MonkeyPatch,
    layout: dict[str, str],
    module: str,
    expected: list[str],
) -> None:
    cwd = tmp_path / "cwd"
    cwd.mkdir()
    for relative, text in layout.items():
        path = (cwd / relative).resolve()
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_text(text)
    monkeypatch.setattr(sys, "path", [*sys.path, str(tmp_path / "lib")])
    path_before = list(sys.path)
    folders, files = watch.watched_paths(module, str(cwd))
    assert folders == [str(tmp_path / name) for name in expected[0]]
    assert files == [str(tmp_path / name) for name in expected[1]]
    assert sys.path == path_before
    assert module not in sys.modules


def test_a_single_file_is_seen_also_when_saved_by_rename(tmp_path: Path) -> None:
    module = tmp_path / "single.py"
    module.write_text("a = 1\n")
    (tmp_path / "neighbour.py").write_text("b = 1\n")
    changes = watch.ChangeWatcher([], [str(module)], str(tmp_path / "out"))
    seen: list[list[str]] = []

    def edit() -> None:
        time.sleep(0.5)
        (tmp_path / "neighbour.py").write_text("b = 2\n")
        (tmp_path / "single.py.new").write_text("a = 2\n")
        os.replace(tmp_path / "single.py.new", module)

    threading.Thread(target=edit, daemon=True).start()
    seen.append(next(changes))
    threading.Thread(
        target=lambda: (time.sleep(0.5), module.write_text("a = 3\n")), daemon=True
    ).start()
    seen.append(next(changes))
    changes.close()
    assert all(thread.is_alive() is False for thread in changes.threads)
    assert seen == [[str(module)], [str(module)]]


def test_page_loads_the_reload_script_from_the_server() -> None:
    page = b"<html><head><title>x</title></head><body><script src='/a.js'></script></body></html>"
    served = preview.page_with_reload_script(page)
    assert served.count(b"<script") == 2
    assert b'<script src="/_watch/reload.js"></script>\n</head>' in served


# The status, from a real watching process


def get_json(url: str) -> Any:
    with urllib.request.urlopen(url, timeout=10) as response:
        return json.loads(response.read())


def wait_for(condition: Callable[[], Any], what: str, seconds: float = 60) -> Any:
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        value = condition()
        if value:
            return value
        time.sleep(0.1)
    raise AssertionError(f"timed out waiting for {what}")


@pytest.fixture
def start_watching(tmp_path: Path) -> Iterator[Callable[..., tuple[str, list[str]]]]:
    processes: list[subprocess.Popen[str]] = []
    editor = tmp_path / "editor.js"
    editor.write_text("window.JSONEditor = function () {};")

    def start(*options: str, module: str = "model", outdir: str = "out") -> tuple[str, list[str]]:
        process = subprocess.Popen(
            [
                sys.executable,
                "-P",
                "-m",
                "kem_compiler_jsoneditor",
                "preview",
                "--watch",
                f"{module}:resources",
                outdir,
                "--port",
                "0",
                "--editor-js",
                str(editor),
                *options,
            ],
            cwd=tmp_path,
            env={**os.environ, "PYTHONPATH": str(PACKAGE_PARENT)},
            stdin=subprocess.DEVNULL,
            stdout=subprocess.PIPE,
            stderr=subprocess.STDOUT,
            text=True,
        )
        processes.append(process)
        lines: list[str] = []

        def collect() -> None:
            assert process.stdout is not None
            lines.extend(process.stdout)

        threading.Thread(target=collect, daemon=True).start()
        match = wait_for(
            lambda: re.search(r"at (http://127\.0\.0\.1:\d+)/", "".join(lines)), "the server"
        )
        return match.group(1), lines

    start.processes = processes  # type: ignore[attr-defined]
    yield start
    for process in processes:
        if process.poll() is None:
            process.send_signal(signal.SIGINT)
        process.wait(timeout=30)
        assert process.returncode == 0


def test_failed_first_compile_is_reported_and_a_fix_moves_the_version_on(
    tmp_path: Path, start_watching: Callable[..., tuple[str, list[str]]]
) -> None:
    (tmp_path / "model.py").write_text("resources = {\n")
    base, lines = start_watching()
    # The server answers before the first compile is done.
    status = wait_for(
        lambda: (s := get_json(f"{base}/_watch/status.json"))["error"] and s,
        "the failed first compile",
    )
    assert status["version"] == 0 and status["compiled"] is False
    assert "importing model failed: SyntaxError" in status["error"]
    assert get_json(f"{base}/resources.json")["resources"] == []

    (tmp_path / "model.py").write_text(GOOD_MODEL)
    status = wait_for(
        lambda: (s := get_json(f"{base}/_watch/status.json"))["version"] == 1 and s,
        "the fixed compile",
    )
    assert status["error"] is None
    assert [entry["name"] for entry in get_json(f"{base}/resources.json")["resources"]] == ["notes"]

    # An edit that changes no compiled file recompiles without moving the version on, so open
    # pages do not reload for nothing.
    (tmp_path / "model.py").write_text(GOOD_MODEL + "\n# a comment\n")
    # At least: a busy machine may see the edit as more than one change.
    wait_for(
        lambda: (
            "".join(lines).count("; recompiling") >= 2 and "".join(lines).count("compiled ") >= 2
        ),
        "the second recompile",
    )
    assert get_json(f"{base}/_watch/status.json") == {"version": 1, "error": None, "compiled": True}
    # Status requests are not logged, other requests are.
    with urllib.request.urlopen(f"{base}/resources.json", timeout=10):
        pass
    wait_for(lambda: "/resources.json" in "".join(lines), "the request log")
    assert "/_watch/status.json" not in "".join(lines)


# One compile: a time limit, cancelling, output streamed with a bounded tail


class Counting:
    """A terminal stream that counts what it gets and keeps only its last bytes."""

    def __init__(self) -> None:
        self.count = 0
        self.last = b""

    def write(self, data: bytes) -> int:
        self.count += len(data)
        self.last = (self.last + data)[-200:]
        return len(data)

    def flush(self) -> None:
        pass


def python_command(code: str) -> list[str]:
    return [sys.executable, "-c", code]


def bounded(function: Callable[[], Any], seconds: float = 60) -> Any:
    """Runs `function` on a thread; fails instead of hanging when it does not return."""
    result: list[Any] = []
    thread = threading.Thread(target=lambda: result.append(function()), daemon=True)
    thread.start()
    thread.join(seconds)
    assert not thread.is_alive() and result, "run_compile did not return"
    return result[0]


def gone(pid: int) -> bool:
    try:
        os.kill(pid, 0)
    except ProcessLookupError:
        return True
    # A zombie waiting for its reaper is gone too.
    with open(f"/proc/{pid}/stat") as handle:
        return handle.read().rsplit(")", 1)[1].split()[0] == "Z"


def test_a_compile_that_prints_without_end_is_stopped_and_only_a_tail_is_kept() -> None:
    out, err = Counting(), Counting()
    code = "import sys\nwhile True:\n    sys.stdout.write('o' * 1000 + '\\n'); sys.stderr.write('e' * 999 + '\\n')"
    outcome = bounded(lambda: watch.run_compile(python_command(code), 1.0, stdout=out, stderr=err))
    assert outcome.status == "timed out"
    assert "took longer than 1 s and was stopped" in outcome.error
    assert out.count > 10 * watch.OUTPUT_TAIL_BYTES and err.count > 10 * watch.OUTPUT_TAIL_BYTES
    assert len(outcome.error) < watch.OUTPUT_TAIL_BYTES + 500
    assert "e" * 999 in outcome.error


def test_a_failed_compile_with_megabytes_of_errors_keeps_their_last_lines() -> None:
    err = Counting()
    code = (
        "import sys\nfor n in range(30_000): sys.stderr.write(f'line {n} ' + 'x' * 1000 + '\\n')\n"
        "sys.stderr.write('the real error\\n'); sys.exit(1)"
    )
    outcome = bounded(
        lambda: watch.run_compile(python_command(code), 60, stdout=Counting(), stderr=err)
    )
    assert outcome.status == "failed" and err.count > 30_000_000
    assert len(outcome.error.encode()) <= watch.OUTPUT_TAIL_BYTES + 50
    assert outcome.error.startswith("[... earlier output left out]\nline ")
    assert outcome.error.endswith("the real error")
    assert json.dumps({"error": outcome.error}).__len__() < 2 * watch.OUTPUT_TAIL_BYTES


HANGS = {
    "sleeps": "import time; time.sleep(1000)",
    "ignores Ctrl-C": "import signal, time\nsignal.signal(signal.SIGINT, signal.SIG_IGN)\nwhile True: time.sleep(0.01)",
    "catches KeyboardInterrupt": "import time\nwhile True:\n    try: time.sleep(1000)\n    except KeyboardInterrupt: pass",
    "spins": "while True: pass",
}


# How the compile starts a process that outlives it unless the watcher ends it. Each writes its
# process id into the file named by sys.argv[1] once it runs, then appends to a file in OUTDIR
# without end.
WRITER = (
    "import os, sys, time\n"
    "open(sys.argv[1] + '.tmp', 'w').write(str(os.getpid()))\n"
    "os.rename(sys.argv[1] + '.tmp', sys.argv[1])\n"
    "with open(sys.argv[2], 'a') as out:\n"
    "    while True:\n"
    "        out.write('x'); out.flush(); time.sleep(0.01)\n"
)
ESCAPES = {
    "child": "subprocess.Popen([sys.executable, '-c', WRITER, PID_FILE, OUT_FILE])",
    "child in a session of its own": (
        "subprocess.Popen([sys.executable, '-c', WRITER, PID_FILE, OUT_FILE], start_new_session=True)"
    ),
    "child ignoring every signal it can": (
        "subprocess.Popen([sys.executable, '-c', 'import signal\\n'"
        "'for n in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP): signal.signal(n, signal.SIG_IGN)\\n'"
        " + WRITER, PID_FILE, OUT_FILE], start_new_session=True)"
    ),
    # Forks, calls setsid, forks again and the middle process ends: a daemon, whose parent is gone.
    "daemon": (
        "if os.fork() == 0:\n"
        "    os.setsid()\n"
        "    if os.fork() == 0:\n"
        "        os.execv(sys.executable, [sys.executable, '-c', WRITER, PID_FILE, OUT_FILE])\n"
        "    os._exit(0)"
    ),
    # A middle process that starts the writer, both in sessions of their own.
    "grandchild": (
        "subprocess.Popen([sys.executable, '-c', MIDDLE, PID_FILE, OUT_FILE], start_new_session=True)"
    ),
}


MIDDLE = (
    "import subprocess, sys, time\n"
    f"subprocess.Popen([sys.executable, '-c', {WRITER!r}, *sys.argv[1:]], start_new_session=True)\n"
    "time.sleep(1000)\n"
)


def escaping_compile(tmp_path: Path, escape: str, then: str) -> tuple[list[str], Path]:
    """A compile that starts a process the `escape` way and then runs `then`; and the file that
    process writes its id into."""
    pid_file = tmp_path / "escaped.pid"
    (tmp_path / "out").mkdir(exist_ok=True)
    code = (
        "import os, subprocess, sys\n"
        f"WRITER = {WRITER!r}\n"
        f"MIDDLE = {MIDDLE!r}\n"
        f"PID_FILE = {str(pid_file)!r}\n"
        f"OUT_FILE = {str(tmp_path / 'out' / 'escaped.txt')!r}\n"
        f"{ESCAPES[escape]}\n"
        f"{then}\n"
    )
    return python_command(code), pid_file


def started_clock(pid_file: Path, monkeypatch: pytest.MonkeyPatch) -> None:
    """Makes the watcher's clock stand still until the escaping process has started, so that a
    time limit counts from then, however slowly interpreters start on this machine."""
    monotonic = time.monotonic
    state: dict[str, float] = {}

    def clock() -> float:
        now = monotonic()
        if not pid_file.exists():
            state.setdefault("start", now)
            state["stood"] = now - state["start"]
            return state["start"]
        return now - state.get("stood", 0.0)

    monkeypatch.setattr(watch, "time", types.SimpleNamespace(monotonic=clock))


def vanished(pid: int) -> bool:
    """Whether no process has the id any more: ended and reaped."""
    try:
        os.kill(pid, 0)
    except ProcessLookupError:
        return True
    return False


def escaped_pid(pid_file: Path) -> int:
    assert pid_file.exists(), "the process the compile starts never ran"
    return int(pid_file.read_text())


@pytest.mark.parametrize(
    ("code", "escape"),
    [
        *((code, "child in a session of its own") for code in HANGS.values()),
        *((HANGS["sleeps"], escape) for escape in ESCAPES),
    ],
    ids=[*HANGS, *(f"sleeps, {escape}" for escape in ESCAPES)],
)
def test_a_hanging_compile_is_stopped_with_all_it_started(
    tmp_path: Path, monkeypatch: pytest.MonkeyPatch, code: str, escape: str
) -> None:
    command, pid_file = escaping_compile(tmp_path, escape, code)
    started_clock(pid_file, monkeypatch)
    outcome = bounded(lambda: watch.run_compile(command, 0.5, stdout=Counting(), stderr=Counting()))
    assert outcome.status == "timed out"
    assert vanished(escaped_pid(pid_file))


@pytest.mark.parametrize("escape", ESCAPES)
@pytest.mark.parametrize(
    ("then", "status"),
    [
        ("", "ok"),
        ("sys.exit(2)", "failed"),
        ("os.kill(os.getpid(), 9)", "failed"),
        ("1/0", "failed"),
    ],
    ids=["ok", "exit status", "killed", "exception"],
)
def test_what_a_finished_compile_left_running_is_ended(
    tmp_path: Path, escape: str, then: str, status: str
) -> None:
    # The escaping process has started before the compile ends.
    wait = f"import time\nwhile not os.path.exists(PID_FILE): time.sleep(0.01)\n{then}"
    command, pid_file = escaping_compile(tmp_path, escape, wait)
    outcome = bounded(
        lambda: watch.run_compile(command, None, stdout=Counting(), stderr=Counting())
    )
    assert outcome.status == status
    assert vanished(escaped_pid(pid_file))


@pytest.mark.parametrize("escape", ESCAPES)
def test_a_cancelled_compile_is_stopped_with_all_it_started(tmp_path: Path, escape: str) -> None:
    command, pid_file = escaping_compile(tmp_path, escape, "import time; time.sleep(1000)")
    outcome = bounded(
        lambda: watch.run_compile(
            command, None, cancelled=pid_file.exists, stdout=Counting(), stderr=Counting()
        )
    )
    assert outcome == watch.CompileOutcome("cancelled")
    assert vanished(escaped_pid(pid_file))


def test_two_compiles_at_once_each_end_with_all_they_started(tmp_path: Path) -> None:
    runs = []
    for name in ("first", "second"):
        folder = tmp_path / name
        folder.mkdir()
        runs.append(escaping_compile(folder, "daemon", "import time; time.sleep(1000)"))
    outcomes: dict[int, Any] = {}
    threads = [
        threading.Thread(
            target=lambda index=index, command=command: outcomes.update(
                {
                    index: watch.run_compile(
                        command,
                        None,
                        cancelled=lambda: all(other.exists() for _, other in runs),
                        stdout=Counting(),
                        stderr=Counting(),
                    )
                }
            ),
            daemon=True,
        )
        for index, (command, _) in enumerate(runs)
    ]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join(60)
    assert outcomes == {0: watch.CompileOutcome("cancelled"), 1: watch.CompileOutcome("cancelled")}
    assert all(vanished(escaped_pid(pid_file)) for _, pid_file in runs)


def test_a_compile_ends_with_all_it_started_when_the_watcher_is_killed(tmp_path: Path) -> None:
    command, pid_file = escaping_compile(
        tmp_path, "child in a session of its own", "import time; time.sleep(1000)"
    )
    watcher = subprocess.Popen(
        [
            sys.executable,
            "-c",
            f"from kem_compiler_jsoneditor import watch\nwatch.run_compile({command!r}, None)",
        ],
        env=watch.child_environment(),
        stdout=subprocess.DEVNULL,
    )
    try:
        until(pid_file.exists, "the compile never started its process")
        escaped = escaped_pid(pid_file)
        watcher.kill()
    finally:
        watcher.kill()
        watcher.wait()
    until(lambda: vanished(escaped), "what the compile started outlived the watcher")


def until(condition: Callable[[], bool], failure: str, seconds: float = 60) -> None:
    """Waits for `condition`, failing with `failure` once `seconds` have passed."""
    deadline = time.monotonic() + seconds
    while not condition():
        assert time.monotonic() < deadline, failure
        time.sleep(0.01)


def test_a_newer_change_cancels_the_running_compile() -> None:
    started = time.monotonic()
    outcome = bounded(
        lambda: watch.run_compile(
            python_command("import time; time.sleep(1000)"),
            60,
            cancelled=lambda: time.monotonic() - started > 0.3,
            stdout=Counting(),
            stderr=Counting(),
        )
    )
    assert outcome == watch.CompileOutcome("cancelled")


@pytest.mark.parametrize(
    ("code", "status", "error"),
    [
        ("print('compiled')", "ok", ""),
        ("raise SystemExit(3)", "failed", "the compile ended with status 3"),
        ("import sys; sys.stderr.write('broken\\n'); sys.exit(1)", "failed", "broken"),
        (
            "import os, signal; os.kill(os.getpid(), signal.SIGKILL)",
            "failed",
            "the compile ended with status -9",
        ),
        # Something the compile started in a session of its own still holds the pipes.
        (
            "import subprocess, sys; subprocess.Popen([sys.executable, '-c', 'import time; time.sleep(30)'], "
            "start_new_session=True)",
            "ok",
            "",
        ),
    ],
    ids=["ok", "SystemExit", "error text", "killed", "pipes held by an escaped child"],
)
def test_how_a_compile_ended_is_told(code: str, status: str, error: str) -> None:
    outcome = bounded(
        lambda: watch.run_compile(python_command(code), 60, stdout=Counting(), stderr=Counting())
    )
    assert outcome == watch.CompileOutcome(status, error)


@pytest.mark.parametrize(
    ("data", "limit", "text"),
    [
        (b"short\n", 10, "short"),
        (b"first line\nsecond line\n", 16, "[... earlier output left out]\nsecond line"),
        ("\u00e9t\u00e9\nend".encode(), 5, "[... earlier output left out]\nend"),
    ],
    ids=["fits", "cut in a line", "cut in a character"],
)
def test_the_tail_starts_at_a_line(data: bytes, limit: int, text: str) -> None:
    tail = watch.OutputTail(limit)
    for byte in range(len(data)):
        tail.add(data[byte : byte + 1])
    assert tail.text() == text


# What is watched, and which changes count


@pytest.mark.parametrize(
    ("outdir", "module", "path", "accepted"),
    [
        (".", "model", "model.py", True),
        (".", "model", "helpers.py", True),
        (".", "model", "references/x.py", False),
        ("site", "site_models", "site_models.py", True),
        ("site", "site_models", "site/x.py", False),
        ("site", "site_models", "site2/x.py", True),
        ("out", "app.model", "app/model.py", True),
        ("app", "app.model", "app/model.py", True),
        # The model's own package, even where OUTDIR lies in it.
        ("app", "app.model", "app/schemas/x.py", True),
        ("app/site", "model", "app/site/x.py", False),
        ("out", "model", ".venv/lib/x.py", False),
        ("out", "model", "notes.txt", False),
    ],
)
def test_paths_are_ignored_by_folder_and_the_model_is_never_ignored(
    tmp_path: Path, outdir: str, module: str, path: str, accepted: bool
) -> None:
    cwd = tmp_path.resolve()
    (cwd / "model.py").write_text("")
    (cwd / "site_models.py").write_text("")
    (cwd / "app").mkdir()
    (cwd / "app/__init__.py").write_text("")
    folders, files = watch.watched_paths(module, str(cwd))
    kept_folders, kept_files = watch.model_locations(module, str(cwd))
    with contextlib.chdir(cwd):
        ignored = watch.ignored_folders(outdir, folders + files)
    accept = watch.watch_filter(ignored, kept_folders + kept_files)
    from watchfiles import Change

    assert accept(Change.modified, str(cwd / path)) is accepted


def test_a_rewrite_with_the_same_content_is_no_change_and_a_burst_is_one(tmp_path: Path) -> None:
    module = tmp_path / "model.py"
    module.write_text("a = 1\n")
    changes = watch.ChangeWatcher([str(tmp_path)], [], str(tmp_path / "out"), quiet=1.0)
    try:
        # What the model itself writes as it is imported, the same every time.
        for _ in range(5):
            module.write_text("a = 1\n")
            (tmp_path / "generated.py").write_text("b = 1\n") if _ == 0 else None
        assert changes.next_change() == [str(tmp_path / "generated.py")]
        (tmp_path / "generated.py").write_text("b = 1\n")
        time.sleep(1)
        assert not changes.changed()
        # Thirty edits in three seconds, then one change.
        for number in range(30):
            module.write_text(f"a = {number}\n")
            time.sleep(0.1)
        assert changes.next_change() == [str(module)]
        time.sleep(1)
        assert not changes.changed()
    finally:
        changes.close()


def test_a_fifo_among_the_watched_files_does_not_block(tmp_path: Path) -> None:
    os.mkfifo(tmp_path / "pipe.py")
    (tmp_path / "model.py").write_text("a = 1\n")
    changes = bounded(lambda: watch.ChangeWatcher([str(tmp_path)], [], str(tmp_path / "out")), 30)
    try:
        os.utime(tmp_path / "pipe.py")
        (tmp_path / "model.py").write_text("a = 2\n")
        assert str(tmp_path / "model.py") in bounded(changes.next_change, 30)
    finally:
        changes.close()


def status_of(base: str) -> dict[str, Any]:
    return get_json(f"{base}/_watch/status.json")


def test_a_first_compile_that_hangs_still_starts_the_server_and_a_fix_is_picked_up(
    tmp_path: Path, start_watching: Callable[..., tuple[str, list[str]]]
) -> None:
    (tmp_path / "model.py").write_text("import time\ntime.sleep(1000)\n")
    base, lines = start_watching("--compile-timeout", "1")
    assert status_of(base) == {"version": 0, "error": None, "compiled": False}
    status = wait_for(lambda: (s := status_of(base))["error"] and s, "the stopped compile")
    assert status["compiled"] is False
    assert status["error"].startswith("the compile took longer than 1 s and was stopped")
    wait_for(
        lambda: "compile failed; nothing has been compiled yet" in "".join(lines), "the terminal"
    )

    (tmp_path / "model.py").write_text(GOOD_MODEL)
    wait_for(lambda: status_of(base) == {"version": 1, "error": None, "compiled": True}, "the fix")

    # A later edit that never finishes importing is stopped too; the tree stays, the next fix counts.
    (tmp_path / "model.py").write_text(GOOD_MODEL + "\nwhile True:\n    pass\n")
    status = wait_for(lambda: (s := status_of(base))["error"] and s, "the stopped recompile")
    assert status["version"] == 1 and status["compiled"] is True
    assert [entry["name"] for entry in get_json(f"{base}/resources.json")["resources"]] == ["notes"]
    (tmp_path / "model.py").write_text(WITH_BODY)
    wait_for(
        lambda: status_of(base) == {"version": 2, "error": None, "compiled": True}, "the second fix"
    )


@pytest.mark.parametrize("pre_existing", [True, False], ids=["file there before", "new file"])
def test_a_model_that_writes_a_module_as_it_is_imported_does_not_recompile_itself(
    tmp_path: Path, start_watching: Callable[..., tuple[str, list[str]]], pre_existing: bool
) -> None:
    writes = "open('generated.py', 'w').write('GENERATED = 1\\n')\n"
    (tmp_path / "model.py").write_text(writes + GOOD_MODEL)
    if pre_existing:
        (tmp_path / "generated.py").write_text("GENERATED = 1\n")
    base, lines = start_watching()
    wait_for(lambda: status_of(base)["compiled"], "the first compile")
    # Time for the events of what the compile wrote to come in and be passed over.
    time.sleep(3)
    recompiles = "".join(lines).count("; recompiling")
    # A new file is a change once; then its content stays what it was.
    assert recompiles <= (0 if pre_existing else 1)
    time.sleep(2)
    assert "".join(lines).count("; recompiling") == recompiles


@pytest.mark.parametrize(("outdir", "module"), [(".", "model"), ("site", "site_models")])
def test_an_output_folder_beside_or_around_the_model_does_not_hide_its_edits(
    tmp_path: Path, start_watching: Callable[..., tuple[str, list[str]]], outdir: str, module: str
) -> None:
    (tmp_path / f"{module}.py").write_text(GOOD_MODEL)
    base, lines = start_watching(module=module, outdir=outdir)
    wait_for(lambda: status_of(base)["version"] == 1, "the first compile")
    (tmp_path / f"{module}.py").write_text(WITH_BODY)
    wait_for(lambda: status_of(base)["version"] == 2, "the recompile")


@pytest.mark.parametrize("number", [signal.SIGTERM, signal.SIGHUP, signal.SIGINT])
def test_stopping_the_watcher_stops_the_compile_it_runs(
    tmp_path: Path, start_watching: Callable[..., tuple[str, list[str]]], number: int
) -> None:
    (tmp_path / "model.py").write_text(
        "import os, time\nopen('compile.pid', 'w').write(str(os.getpid()))\ntime.sleep(1000)\n"
    )
    base, lines = start_watching("--compile-timeout", "0")
    pid = int(
        wait_for(
            lambda: (tmp_path / "compile.pid").exists() and (tmp_path / "compile.pid").read_text(),
            "the compile",
        )
    )
    (process,) = [p for p in start_watching.processes if p.poll() is None]  # type: ignore[attr-defined]
    process.send_signal(number)
    assert process.wait(timeout=30) == 0
    wait_for(lambda: gone(pid), "the compile to be stopped", 10)


@pytest.mark.parametrize(
    ("argv", "message"),
    [
        (
            ["preview", "out", "--compile-timeout", "5"],
            "--compile-timeout only applies with --watch MODULE:NAME",
        ),
        (
            ["preview", "--watch", "m:r", "out", "--compile-timeout", "-1"],
            "not a number of seconds: '-1'",
        ),
        (
            ["preview", "--watch", "m:r", "out", "--compile-timeout", "nan"],
            "not a number of seconds: 'nan'",
        ),
    ],
    ids=["without --watch", "negative", "not a number"],
)
def test_a_compile_timeout_is_refused_where_it_cannot_apply(
    argv: list[str], message: str, capsys: pytest.CaptureFixture[str]
) -> None:
    from kem_compiler_jsoneditor.__main__ import main

    with pytest.raises(SystemExit) as raised:
        main(argv)
    assert raised.value.code == 2
    assert message in capsys.readouterr().err


@pytest.mark.parametrize(
    ("given", "limit"),
    [
        ([], watch.COMPILE_TIMEOUT_SECONDS),
        (["--compile-timeout", "2.5"], 2.5),
        (["--compile-timeout", "0"], None),
    ],
)
def test_the_compile_timeout_reaches_the_watcher(
    monkeypatch: pytest.MonkeyPatch, given: list[str], limit: float | None
) -> None:
    from kem_compiler_jsoneditor.__main__ import main

    calls: list[dict[str, Any]] = []
    monkeypatch.setattr(watch, "run", lambda *args, **kwargs: calls.append(kwargs) or 0)
    assert main(["preview", "--watch", "m:r", "out", *given]) == 0
    assert calls[0]["compile_timeout"] == limit
