"""`preview --watch MODULE:NAME OUTDIR`: compile, serve, and recompile when the model changes.

The server starts first; the first compile and every recompile then run `kem-jsoneditor
compile MODULE:NAME OUTDIR` in a fresh interpreter, so every edited module is really imported
anew, and publish as `compile` does: the server goes on serving whole files of the last good
tree while a compile runs, and a failing compile leaves that tree as it was.

A recompile starts whenever a Python file below the current directory or below the folders of
the model's top-level package changes (watchfiles: inotify on Linux; __pycache__, .git, .venv
and the like are left out, and so is OUTDIR unless the model lives in it). Changes are
coalesced: a compile starts once no change came for QUIET_SECONDS, and a file whose content
is what it was (a module the model rewrites as it is imported) changes nothing. A compile has
a time limit; it is stopped when it runs over it, or when a newer change arrives, which
starts the next one. Each compile runs under a reaper (reaper.py), which ends every process the
compile started, also those in sessions of their own, before the next one starts. Its output streams through to the terminal; only the last
OUTPUT_TAIL_BYTES of its standard error are kept, for the page.

The server is the preview's, given a WatchState (preview.make_server). Its page loads one more
script, /_watch/reload.js (the package's watch_reload.js), which asks /_watch/status.json
twice a second for the version of the served tree: when it moves on, the page reloads; while
the last recompile failed, or while nothing has been compiled yet, the page says so.
"""

from __future__ import annotations

import dataclasses
import hashlib
import importlib.util
import os
import queue
import selectors
import signal
import stat
import subprocess
import sys
import threading
import time
from collections.abc import Callable, Iterable, Iterator
from pathlib import Path
from typing import Any, BinaryIO

import kem_compiler_jsoneditor
from kem_compiler_jsoneditor import preview, publish, reaper

# A compile that takes longer is stopped (preview --watch --compile-timeout).
COMPILE_TIMEOUT_SECONDS = 60.0
# What is kept of a compile's standard error for the page.
OUTPUT_TAIL_BYTES = 8 * 1024
# A burst of changes closer together than this gives one compile.
QUIET_SECONDS = 0.3
# A stopped compile gets this long to finish on Ctrl-C before it is killed.
STOP_GRACE_SECONDS = 1.0
# How long the output of a finished compile is still read once its reaper has ended.
DRAIN_SECONDS = 1.0
# How long the reaper gets to end every process of a compile before it is killed itself.
REAPER_SECONDS = 30.0
# Files larger than this are compared by size and modification time, not by content.
HASHED_FILE_BYTES = 16 * 1024 * 1024
# Watched files whose content is noted at the start, so a rewrite with the same text is no change.
BASELINE_FILES = 5000


# Compiling in a fresh interpreter


def compile_command(module_name: str, name: str, outdir: str, arguments: list[str]) -> list[str]:
    """The command line of one compile: `arguments` are its options (the command line's
    options table makes them from what preview --watch was given)."""
    return [
        sys.executable,
        "-m",
        "kem_compiler_jsoneditor",
        "compile",
        f"{module_name}:{name}",
        outdir,
        *arguments,
    ]


def child_environment() -> dict[str, str]:
    """The environment of a compile: the same compiler package as this process imports."""
    package_parent = str(Path(kem_compiler_jsoneditor.__file__).resolve().parents[1])
    environment = dict(os.environ)
    entries = [package_parent, *filter(None, environment.get("PYTHONPATH", "").split(os.pathsep))]
    environment["PYTHONPATH"] = os.pathsep.join(dict.fromkeys(entries))
    # Byte code cached for a module edited within the same second could be taken for current.
    environment["PYTHONDONTWRITEBYTECODE"] = "1"
    return environment


def tree_fingerprint(outdir: str) -> tuple[Any, ...]:
    """Changes whenever a publish into `outdir` wrote or removed a file, and only then."""
    if not outdir:
        return ()
    record = publish.read_record(outdir, warn=False)
    entries = []
    for relative in record.files:
        try:
            info = os.stat(os.path.join(outdir, relative), follow_symlinks=False)
        except OSError:
            continue
        entries.append((relative, info.st_ino, info.st_mtime_ns, info.st_size))
    return tuple(entries)


class OutputTail:
    """The last `limit` bytes written to it, as text for the page."""

    def __init__(self, limit: int = OUTPUT_TAIL_BYTES) -> None:
        self.limit = limit
        self.data = bytearray()
        self.cut = False

    def add(self, chunk: bytes) -> None:
        self.data += chunk
        if len(self.data) > self.limit:
            del self.data[: len(self.data) - self.limit]
            self.cut = True

    def text(self) -> str:
        text = self.data.decode("utf-8", errors="replace")
        if self.cut:
            # Start at a line: the cut may have split one (or a character).
            newline = text.find("\n")
            text = "[... earlier output left out]\n" + (
                text[newline + 1 :] if newline >= 0 else text
            )
        return text.strip()


@dataclasses.dataclass(frozen=True)
class CompileOutcome:
    """How one compile ended: "ok", "failed", "timed out" or "cancelled", and the error text."""

    status: str
    error: str = ""

    @property
    def ok(self) -> bool:
        return self.status == "ok"


def run_compile(
    command: list[str],
    time_limit: float | None = COMPILE_TIMEOUT_SECONDS,
    cancelled: Callable[[], bool] = lambda: False,
    stdout: BinaryIO | None = None,
    stderr: BinaryIO | None = None,
) -> CompileOutcome:
    """Run one compile, its output streamed to `stdout`/`stderr` (the terminal's by default).

    It runs under a reaper (reaper.py), a process of its own that every process the compile
    starts belongs to, also one in a session of its own. The compile is stopped (Ctrl-C, then
    killed with all it started) when it takes longer than `time_limit` seconds or `cancelled()`
    turns true; when it ends, what it left running is killed. The call returns only once all of
    them have ended, however it ends.
    """
    out = stdout if stdout is not None else sys.stdout.buffer
    err = stderr if stderr is not None else sys.stderr.buffer
    tail = OutputTail()
    process = subprocess.Popen(
        reaper.reaper_command(command),
        env=child_environment(),
        stdin=subprocess.DEVNULL,
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        start_new_session=True,
    )
    assert process.stdout is not None and process.stderr is not None
    selector = selectors.DefaultSelector()
    selector.register(process.stdout, selectors.EVENT_READ, out)
    selector.register(process.stderr, selectors.EVENT_READ, err)
    deadline = None if time_limit is None else time.monotonic() + time_limit
    stopped: str | None = None
    end_at: float | None = None
    drain_until: float | None = None
    try:
        while selector.get_map():
            for key, _ in selector.select(timeout=0.05):
                chunk = os.read(key.fd, 65536)
                if not chunk:
                    selector.unregister(key.fileobj)
                    continue
                key.data.write(chunk)
                key.data.flush()
                if key.fileobj is process.stderr:
                    tail.add(chunk)
            now = time.monotonic()
            if drain_until is None and has_exited(process):
                # The reaper ended everything; what is still in the pipes is read a little longer.
                drain_until = now + DRAIN_SECONDS
            if drain_until is not None:
                if now >= drain_until:
                    break
                continue
            if stopped is None:
                if cancelled():
                    stopped = "cancelled"
                elif deadline is not None and now >= deadline:
                    stopped = "timed out"
                if stopped is not None:
                    signal_reaper(process, signal.SIGINT)
                    end_at = now + STOP_GRACE_SECONDS
            elif end_at is not None and now >= end_at:
                signal_reaper(process, signal.SIGTERM)
                end_at = None
    finally:
        end_compile(process)
        selector.close()
        process.stdout.close()
        process.stderr.close()
    if stopped == "timed out":
        error = (
            f"the compile took longer than {time_limit:g} s and was stopped (a model that "
            "never finishes importing? --compile-timeout SECONDS sets the limit)"
        )
        output = tail.text()
        return CompileOutcome(stopped, error + ("\n\n" + output if output else ""))
    if stopped == "cancelled":
        return CompileOutcome(stopped)
    if process.returncode == 0:
        return CompileOutcome("ok")
    return CompileOutcome(
        "failed", tail.text() or f"the compile ended with status {process.returncode}"
    )


def end_compile(process: subprocess.Popen[bytes]) -> None:
    """Returns once the reaper has ended, and with it every process the compile started.

    The reaper is asked (SIGTERM) to end them all. Only a reaper that does not answer within
    REAPER_SECONDS (stopped, say) is killed, with its process group; what the compile started
    outside that group may then outlive it, which is said on the terminal."""
    if has_exited(process):
        process.wait()
        return
    signal_reaper(process, signal.SIGTERM)
    try:
        process.wait(REAPER_SECONDS)
        return
    except subprocess.TimeoutExpired:
        pass
    kill_group(process, signal.SIGKILL)
    process.wait()
    print(
        f"kem-jsoneditor: the compile's reaper did not end within {REAPER_SECONDS:g} s and was "
        "killed; processes the compile started in a session of their own may still run",
        file=sys.stderr,
        flush=True,
    )


def has_exited(process: subprocess.Popen[bytes]) -> bool:
    """Whether the process ended, without reaping it: until it is reaped, its process id and
    group id cannot be taken by another process, so signalling them stays safe."""
    if process.returncode is not None:
        return True
    try:
        info = os.waitid(os.P_PID, process.pid, os.WEXITED | os.WNOHANG | os.WNOWAIT)
    except ChildProcessError:
        return True
    return info is not None


def signal_reaper(process: subprocess.Popen[bytes], number: int) -> None:
    if process.returncode is not None:
        return
    try:
        os.kill(process.pid, number)
    except (ProcessLookupError, PermissionError):
        pass


def kill_group(process: subprocess.Popen[bytes], number: int) -> None:
    if process.returncode is not None:
        return
    try:
        os.killpg(process.pid, number)
    except (ProcessLookupError, PermissionError):
        pass


# What to watch


def model_locations(module_name: str, cwd: str) -> tuple[list[str], list[str]]:
    """(folders, files) of the model's top-level package or module, found without importing it."""
    top = module_name.partition(".")[0]
    path = list(sys.path)
    if cwd not in path:
        sys.path.insert(0, cwd)
    try:
        spec = importlib.util.find_spec(top)
    except (ImportError, ValueError):
        spec = None
    finally:
        sys.path[:] = path
    if spec is None:
        return [], []
    if spec.submodule_search_locations:
        return [os.path.realpath(entry) for entry in spec.submodule_search_locations], []
    if spec.origin and os.path.isfile(spec.origin):
        return [], [os.path.realpath(spec.origin)]
    return [], []


def watched_paths(module_name: str, cwd: str) -> tuple[list[str], list[str]]:
    """(folders, files): the current directory and the folders of the model's top-level
    package, outermost only, watched with all below them; and a top-level module outside
    them, watched as its one file rather than its whole folder (which may be site-packages).
    """
    package_folders, module_files = model_locations(module_name, cwd)
    folders = outermost([os.path.realpath(cwd), *package_folders])
    files = [file for file in module_files if not any(inside(file, folder) for folder in folders)]
    return folders, files


def ignored_folders(outdir: str, watched: Iterable[str]) -> list[str]:
    """What is left out of watching: OUTDIR, or, where OUTDIR holds a watched folder or file
    (OUTDIR "." say), only the folders a compile writes in it."""
    root = os.path.realpath(outdir)
    if any(inside(path, root) or path == root for path in watched):
        return [os.path.join(root, top) for top in publish.TOP_FOLDERS]
    return [root]


def inside(path: str, folder: str) -> bool:
    """Whether `path` lies below `folder` (by whole components, never by string prefix)."""
    return path != folder and path.startswith(folder.rstrip("/") + "/")


def watch_filter(ignored: list[str], kept: list[str]) -> Callable[[Any, str], bool]:
    """Python files, not below `ignored` nor the folders watchfiles leaves out, and always
    those of `kept` (the model's own package or module)."""
    from watchfiles import PythonFilter

    python_files = PythonFilter()

    def accept(change: Any, path: str) -> bool:
        if any(path == keep or inside(path, keep) for keep in kept):
            return path.endswith(python_files.extensions)
        if not python_files(change, path):
            return False
        return not any(path == folder or inside(path, folder) for folder in ignored)

    return accept


class ContentMemo:
    """The content of the watched files as last seen, so that a rewrite with the same text
    (by the model itself, or by an editor saving unchanged) is no change."""

    def __init__(self) -> None:
        self.seen: dict[str, Any] = {}

    def note(self, path: str) -> bool:
        """Note the content of `path` now; whether it differs from what was noted before."""
        digest = content_digest(path)
        changed = self.seen.get(path, ...) != digest
        self.seen[path] = digest
        return changed

    def note_all(
        self,
        folders: list[str],
        files: list[str],
        accept: Callable[[Any, str], bool],
        limit: int = BASELINE_FILES,
    ) -> None:
        """Note the watched files there are now, up to `limit` of them."""
        from watchfiles import Change

        count = 0
        for path in files:
            self.note(path)
        for folder in folders:
            for upper, subfolders, names in os.walk(folder):
                subfolders[:] = [
                    name
                    for name in subfolders
                    if accept(Change.modified, os.path.join(upper, name, "x.py"))
                ]
                for name in names:
                    path = os.path.join(upper, name)
                    if accept(Change.modified, path):
                        self.note(path)
                        count += 1
                        if count >= limit:
                            return


def content_digest(path: str) -> Any:
    """A digest of the regular file at `path`; None when there is none. Never blocks (FIFO)."""
    try:
        fd = os.open(path, os.O_RDONLY | os.O_NONBLOCK | os.O_CLOEXEC)
    except OSError:
        return None
    with os.fdopen(fd, "rb") as handle:
        info = os.fstat(handle.fileno())
        if not stat.S_ISREG(info.st_mode):
            return ("not a file", info.st_mode)
        if info.st_size > HASHED_FILE_BYTES:
            return ("large", info.st_size, info.st_mtime_ns)
        return hashlib.blake2b(handle.read(HASHED_FILE_BYTES + 1)).digest()


class ChangeWatcher:
    """Changes of Python files below `folders` (not below `ignored`, always below `kept`),
    and of `files`, whose content really changed.

    A file is watched through its folder (not recursively), so that an editor that saves by
    writing a new file and renaming it over the old one is still seen. Watching has begun
    when the constructor returns; next_change() waits for the next changes, changed() says
    without waiting whether there are any; close() stops.
    """

    # How long the watching threads wait at most before they look at the stop flag again.
    WAKE_MILLISECONDS = 200

    def __init__(
        self,
        folders: list[str],
        files: list[str],
        ignored: str | list[str],
        kept: list[str] | None = None,
        quiet: float = QUIET_SECONDS,
    ) -> None:
        ignored_list = [ignored] if isinstance(ignored, str) else list(ignored)
        self.accept = watch_filter(ignored_list, list(kept or []))
        self.quiet = quiet
        jobs: list[tuple[list[str], bool, Any]] = []
        if folders:
            jobs.append((folders, True, self.accept))
        if files:
            names = set(files)
            jobs.append(
                (
                    sorted({os.path.dirname(file) for file in files}),
                    False,
                    lambda change, path: path in names,
                )
            )
        self.memo = ContentMemo()
        self.memo.note_all(folders, files, self.accept)
        self.pending: set[str] = set()
        self.batches: queue.Queue[Any] = queue.Queue()
        self.stop = threading.Event()
        self.threads = []
        for job in jobs:
            ready = threading.Event()
            thread = threading.Thread(target=self.pump, args=(*job, ready), daemon=True)
            thread.start()
            self.threads.append(thread)
            ready.wait(timeout=10)

    def pump(
        self, paths: list[str], recursive: bool, watch_filter: Any, ready: threading.Event
    ) -> None:
        from watchfiles import watch

        try:
            # An empty batch comes every WAKE_MILLISECONDS; the first says watching has begun.
            for changes in watch(
                *paths,
                watch_filter=watch_filter,
                recursive=recursive,
                stop_event=self.stop,
                raise_interrupt=False,
                rust_timeout=self.WAKE_MILLISECONDS,
                yield_on_timeout=True,
            ):
                ready.set()
                if changes:
                    self.batches.put(changes)
        except Exception as error:  # handed to the consuming thread
            self.batches.put(error)
        finally:
            ready.set()

    def take(self, timeout: float | None) -> bool:
        """Take one batch (waiting up to `timeout`, None: not at all); whether one came."""
        try:
            item = (
                self.batches.get(timeout=timeout)
                if timeout is not None
                else self.batches.get_nowait()
            )
        except queue.Empty:
            return False
        if isinstance(item, Exception):
            raise item
        for _, path in item:
            if self.memo.note(path):
                self.pending.add(path)
        return True

    def changed(self) -> bool:
        """Whether a change of content arrived that next_change() has not returned yet."""
        while self.take(None):
            pass
        return bool(self.pending)

    def next_change(self) -> list[str]:
        """The paths that changed, once changes came and then none for `quiet` seconds."""
        while not self.pending:
            self.take(0.25)
        while self.take(self.quiet):
            pass
        paths = sorted(self.pending)
        self.pending.clear()
        return paths

    def __iter__(self) -> Iterator[list[str]]:
        return self

    def __next__(self) -> list[str]:
        return self.next_change()

    def close(self) -> None:
        self.stop.set()
        for thread in self.threads:
            thread.join(timeout=5)


def outermost(folders: Iterable[str]) -> list[str]:
    """The folders in their order, without repeats and those inside another (watching recurses)."""
    unique = list(dict.fromkeys(folders))
    return [folder for folder in unique if not any(inside(folder, other) for other in unique)]


# The loop


def run(
    module_name: str,
    name: str,
    outdir: str,
    editor_js: str | None,
    host: str,
    port: int,
    compile_timeout: float | None = COMPILE_TIMEOUT_SECONDS,
    editor: str | None = None,
    compile_arguments: list[str] | None = None,
) -> int:
    """Serve, compile and recompile until Ctrl-C; PreviewError when the preview cannot start."""
    if importlib.util.find_spec("watchfiles") is None:
        raise preview.PreviewError(
            "preview --watch needs the watchfiles package: python3 -m pip install watchfiles"
        )

    cwd = os.getcwd()
    command = compile_command(module_name, name, outdir, list(compile_arguments or []))
    state = preview.WatchState()
    site = preview.open_site(outdir, editor_js, require_tree=False, editor=editor)
    folders, files = watched_paths(module_name, cwd)
    package_folders, module_files = model_locations(module_name, cwd)
    try:
        server = preview.make_server(site, host, port, watch_state=state)
    except OSError as error:
        raise preview.PreviewError(f"cannot serve on {host}:{port}: {error}") from error
    with server:
        thread = threading.Thread(target=server.serve_forever, daemon=True)
        thread.start()
        changes_seen = ChangeWatcher(
            folders,
            files,
            ignored_folders(outdir, folders + files),
            kept=package_folders + module_files,
        )
        print(
            f"previewing {site.outdir} at {preview.server_url(server)}/ and recompiling "
            f"{module_name}:{name} when a Python file changes in {', '.join(folders + files)} "
            "(Ctrl-C stops)",
            flush=True,
        )
        try:
            stop_on_signals()
            fingerprint = tree_fingerprint(outdir)
            while True:
                outcome = run_compile(command, compile_timeout, changes_seen.changed)
                if outcome.ok:
                    new_fingerprint = tree_fingerprint(outdir)
                    state.published(new_fingerprint != fingerprint)
                    fingerprint = new_fingerprint
                elif outcome.status == "cancelled":
                    print("a newer change came: compile stopped", file=sys.stderr, flush=True)
                else:
                    state.failed(outcome.error)
                    if outcome.status == "timed out":
                        print(outcome.error.partition("\n")[0], file=sys.stderr, flush=True)
                    print(
                        "recompile failed; still serving the last good tree"
                        if state.compiled
                        else "compile failed; nothing has been compiled yet",
                        file=sys.stderr,
                        flush=True,
                    )
                paths = changes_seen.next_change()
                shown = ", ".join(os.path.relpath(path, cwd) for path in paths[:3])
                more = f" and {len(paths) - 3} more" if len(paths) > 3 else ""
                print(f"changed: {shown}{more}; recompiling", flush=True)
        except KeyboardInterrupt:
            pass
        finally:
            changes_seen.close()
            server.shutdown()
    return 0


def stop_on_signals() -> None:
    """SIGTERM and SIGHUP (the terminal closed) stop watching as Ctrl-C does, so that the
    compile running in its own process group is stopped too instead of left behind."""
    if threading.current_thread() is not threading.main_thread():
        return

    def interrupt(number: int, frame: Any) -> None:
        raise KeyboardInterrupt

    for number in (signal.SIGTERM, signal.SIGHUP):
        if signal.getsignal(number) is signal.SIG_DFL:
            signal.signal(number, interrupt)
