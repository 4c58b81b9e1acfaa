"""The progress line of a long compile: on a terminal one updating line, erased at the end;
in a pipe nothing."""

from __future__ import annotations

import io
import os
import pty
import select
import subprocess
import sys
import textwrap
import threading
import time
from pathlib import Path

import kem_compiler_jsoneditor
from kem_compiler_jsoneditor.cli.progress import ERASE, Progress

PACKAGE_PARENT = Path(kem_compiler_jsoneditor.__file__).resolve().parents[1]
WAIT_SECONDS = 60.0


class Terminal(io.StringIO):
    """A stream that says it is a terminal, and records what was written, thread-safely."""

    def __init__(self, tty: bool = True) -> None:
        super().__init__()
        self.tty = tty
        self.lock = threading.Lock()

    def isatty(self) -> bool:
        return self.tty

    def write(self, text: str) -> int:
        with self.lock:
            return super().write(text)

    def text(self) -> str:
        with self.lock:
            return self.getvalue()


def wait_for(condition, timeout: float = WAIT_SECONDS) -> None:  # type: ignore[no-untyped-def]
    deadline = time.monotonic() + timeout
    while not condition():
        assert time.monotonic() < deadline, "condition not met in time"
        time.sleep(0.01)


def test_on_a_terminal_the_line_counts_classes_and_is_erased() -> None:
    stream = Terminal()
    library: dict[str, int] = {"A": 1, "B": 2}
    with Progress(stream, library, lambda: 5, delay=0, interval=0.01) as progress:
        wait_for(lambda: "compiling: 2 of 5 classes" in stream.text())
        library.update(C=3, D=4, E=5, F=6)
        # More than the model was thought to reach: the count alone.
        wait_for(lambda: "compiling: 6 classes" in stream.text())
        progress.message("waiting for the lock")
        # The line comes back below the message, once; an unchanged line is not written again.
        wait_for(
            lambda: stream.text().endswith(
                "waiting for the lock\n" + ERASE + "compiling: 6 classes"
            )
        )
        progress.file_done()
        wait_for(lambda: stream.text().endswith("compiled 6 classes; publishing: 1 file"))
    text = stream.text()
    assert text.endswith(ERASE)
    assert ERASE + "waiting for the lock\n" in text
    assert text.count("compiling: 6 classes") == 2
    # The thread has ended: nothing of the line comes after stop().
    assert progress.thread is None
    assert not any(thread.name == "kem-jsoneditor progress" for thread in threading.enumerate())


def test_a_pipe_or_a_quick_compile_gets_nothing() -> None:
    pipe = Terminal(tty=False)
    with Progress(pipe, {}, lambda: 3, delay=0, interval=0.01) as progress:
        assert progress.thread is None
    assert pipe.text() == ""
    quick = Terminal()
    with Progress(quick, {}, lambda: 3, delay=WAIT_SECONDS, interval=0.01):
        pass
    assert quick.text() == ""


def test_a_failing_count_of_the_model_still_shows_the_line() -> None:
    stream = Terminal()

    def total() -> int:
        raise RuntimeError("model walk failed")

    with Progress(stream, {"A": 1}, total, delay=0, interval=0.01):
        wait_for(lambda: "compiling: 1 classes" in stream.text())


SLOW_MODEL = """
    import os
    import time

    from kem_engine import Document
    from kem_fields import StringField

    class Slow(Document):
        name = StringField(sample="x")

        @classmethod
        def get_sample(cls):
            # Until the test lets it go, or for {seconds} s (a compile that takes that long).
            deadline = time.monotonic() + {seconds}
            while not os.path.exists("release") and time.monotonic() < deadline:
                time.sleep(0.01)
            return super().get_sample()

    resources = {{"slow": Slow}}
"""


def environment() -> dict[str, str]:
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join(filter(None, [str(PACKAGE_PARENT), env.get("PYTHONPATH")]))
    return env


def test_a_long_compile_on_a_terminal_shows_one_line_erased_at_the_end(tmp_path: Path) -> None:
    (tmp_path / "slow_model.py").write_text(
        textwrap.dedent(SLOW_MODEL.format(seconds=WAIT_SECONDS)), encoding="utf-8"
    )
    master, slave = pty.openpty()
    process = subprocess.Popen(
        [sys.executable, "-m", "kem_compiler_jsoneditor", "compile", "slow_model:resources", "out"],
        cwd=tmp_path,
        env=environment(),
        stdin=subprocess.DEVNULL,
        stdout=subprocess.PIPE,
        stderr=slave,
    )
    os.close(slave)
    seen = b""
    try:
        deadline = time.monotonic() + WAIT_SECONDS
        while b"compiling: " not in seen:
            assert time.monotonic() < deadline, seen
            ready, _, _ = select.select([master], [], [], 0.5)
            if ready:
                seen += os.read(master, 4096)
        (tmp_path / "release").touch()
        out, _ = process.communicate(timeout=WAIT_SECONDS)
        while True:
            ready, _, _ = select.select([master], [], [], 0.5)
            if not ready:
                break
            try:
                chunk = os.read(master, 4096)
            except OSError:  # the terminal's other end is closed
                break
            if not chunk:
                break
            seen += chunk
    finally:
        if process.poll() is None:
            process.kill()
            process.wait()
        os.close(master)
    assert process.returncode == 0
    text = seen.decode()
    assert "compiling: " in text and " of " in text and " classes" in text
    # The line is erased at the end; the summary goes to standard output, on a line of its own.
    assert text.endswith(ERASE), text
    assert "\n" not in text
    assert out.decode().startswith("compiled 5 documents of slow_model:resources into out")


def test_a_long_compile_into_a_pipe_prints_no_progress(tmp_path: Path) -> None:
    (tmp_path / "slow_model.py").write_text(
        textwrap.dedent(SLOW_MODEL.format(seconds=1.5)), encoding="utf-8"
    )
    result = subprocess.run(
        [sys.executable, "-m", "kem_compiler_jsoneditor", "compile", "slow_model:resources", "out"],
        cwd=tmp_path,
        env=environment(),
        stdin=subprocess.DEVNULL,
        capture_output=True,
        timeout=WAIT_SECONDS * 2,
    )
    assert result.returncode == 0
    assert result.stderr == b""
    assert result.stdout.startswith(b"compiled 5 documents")
