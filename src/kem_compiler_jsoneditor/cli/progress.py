"""One updating line on a terminal while a long compile runs.

Only where the stream is a terminal, and only once the compile has taken DELAY_SECONDS: a
quick compile, a pipe or a CI log gets nothing. The line counts the classes in the library
(the compile stores each class's entry as it finishes it) against the number the model
reaches, then the files of the compiled tree as they are handed over for publishing, and is erased when the compile ends, so that what the command prints next starts on
a clean line. The count is read by a thread of its own, which runs whenever the compile lets
the interpreter switch threads (between its calls into the framework) and writes nothing
once `stop` has returned.
"""

from __future__ import annotations

import threading
from collections.abc import Callable, Sized
from typing import Any, TextIO

__all__ = ["DELAY_SECONDS", "Progress"]

# The line appears only for a compile that takes longer than this.
DELAY_SECONDS = 1.0
# How often the line is redrawn.
INTERVAL_SECONDS = 0.2
ERASE = "\r\x1b[K"


def is_terminal(stream: Any) -> bool:
    try:
        return bool(stream.isatty())
    except (AttributeError, ValueError, OSError):
        return False


class Progress:
    """`with Progress(stream, library, total):` shows "compiling: N of M classes" on `stream`
    while the block runs, when `stream` is a terminal."""

    def __init__(
        self,
        stream: TextIO,
        library: Sized,
        total: Callable[[], int | None],
        *,
        delay: float = DELAY_SECONDS,
        interval: float = INTERVAL_SECONDS,
    ) -> None:
        self.stream = stream
        self.library = library
        self.total = total
        self.delay = delay
        self.interval = interval
        self.done = threading.Event()
        self.lock = threading.Lock()
        self.shown = False
        self.last = ""
        self.files = 0
        self.thread: threading.Thread | None = None

    def __enter__(self) -> Progress:
        if is_terminal(self.stream):
            try:
                total = self.total()
            except Exception:
                total = None
            self.thread = threading.Thread(
                target=self.run, args=(total,), name="kem-jsoneditor progress", daemon=True
            )
            self.thread.start()
        return self

    def __exit__(self, *exc_info: object) -> None:
        self.stop()

    def line(self, total: int | None) -> str:
        if self.files:
            files = f"{self.files:,} file{'s' if self.files != 1 else ''}"
            return f"compiled {len(self.library):,} classes; publishing: {files}"
        count = len(self.library)
        if total is None or count > total:
            return f"compiling: {count:,} classes"
        return f"compiling: {count:,} of {total:,} classes"

    def file_done(self) -> None:
        """Count one more file of the compiled tree (the compile has ended)."""
        self.files += 1

    def run(self, total: int | None) -> None:
        if self.done.wait(self.delay):
            return
        while True:
            with self.lock:
                if self.done.is_set():
                    return
                line = self.line(total)
                if line != self.last or not self.shown:
                    self.write(ERASE + line)
                    self.last = line
                    self.shown = True
            if self.done.wait(self.interval):
                return

    def write(self, text: str) -> None:
        try:
            self.stream.write(text)
            self.stream.flush()
        except (OSError, ValueError):
            pass

    def stop(self) -> None:
        """End the line: erased, and the thread gone, when this returns."""
        with self.lock:
            self.done.set()
            if self.shown:
                self.write(ERASE)
                self.shown = False
        if self.thread is not None:
            self.thread.join()
            self.thread = None

    def message(self, text: str) -> None:
        """Print a line of its own (a wait for a lock) without mixing it into the count."""
        with self.lock:
            if self.shown:
                self.write(ERASE)
                self.shown = False
            self.write(text + "\n")
