"""`preview --watch MODULE:NAME OUTDIR`: compile, serve, and recompile when the model changes.

The first compile and every recompile run `kem-jsoneditor compile MODULE:NAME OUTDIR` in a
fresh interpreter, so every edited module is really imported anew, and publish as `compile`
does: the server goes on serving whole files of the last good tree while a compile runs, and
a failing compile leaves that tree as it was.

A recompile starts whenever a Python file below the current directory or below the folders of
the model's top-level package changes (watchfiles: inotify on Linux; __pycache__, .git, .venv
and the like are left out). The preview page then loads one more script, /_watch/reload.js,
which asks /_watch/status.json twice a second for the version of the served tree: when it
moves on, the page reloads; while the last recompile failed, the page shows its error.
"""

from __future__ import annotations

import dataclasses
import importlib.util
import json
import os
import queue
import subprocess
import sys
import threading
from collections.abc import Iterable, Iterator
from http import HTTPStatus
from http.server import ThreadingHTTPServer
from pathlib import Path
from typing import Any

import kem_compiler_jsoneditor
from kem_compiler_jsoneditor import preview, publish

WATCH_PREFIX = "/_watch/"
RELOAD_SCRIPT_URL = "/_watch/reload.js"
STATUS_URL = "/_watch/status.json"
POLL_MILLISECONDS = 500

RELOAD_SCRIPT = """\
"use strict";
// Reloads the preview when a recompile published a new tree; shows a failed recompile's error.
(function () {
  let seen = null;
  let box = null;

  function showError(text) {
    if (!box) {
      box = document.createElement("pre");
      box.id = "kem-watch-error";
      box.setAttribute("role", "alert");
      Object.assign(box.style, {
        position: "fixed", left: "0", right: "0", bottom: "0", margin: "0", zIndex: "1000",
        maxHeight: "40vh", overflow: "auto", padding: "10px 24px", whiteSpace: "pre-wrap",
        background: "#fcf0f1", color: "#b32d2e", borderTop: "2px solid #b32d2e",
        font: "13px/1.4 ui-monospace, monospace",
      });
      document.body.appendChild(box);
    }
    box.textContent = "The last recompile failed; this page shows the last good tree.\\n\\n" + text;
  }

  function clearError() {
    if (box) {
      box.remove();
      box = null;
    }
  }

  function poll() {
    fetch("%(status)s", { cache: "no-store" })
      .then(function (response) { return response.ok ? response.json() : null; })
      .then(function (status) {
        if (!status) return;
        if (seen === null) seen = status.version;
        if (status.version !== seen) {
          window.location.reload();
          return;
        }
        if (status.error) showError(status.error); else clearError();
      })
      .catch(function () { /* the server is gone or restarting: try again */ })
      .finally(function () { window.setTimeout(poll, %(poll)d); });
  }

  poll();
})();
""" % {"status": STATUS_URL, "poll": POLL_MILLISECONDS}


class WatchState:
    """What the page asks for: the served tree's version and the last recompile's error."""

    def __init__(self) -> None:
        self.lock = threading.Lock()
        self.version = 0
        self.error: str | None = None

    def snapshot(self) -> dict[str, Any]:
        with self.lock:
            return {"version": self.version, "error": self.error}

    def published(self, changed: bool) -> None:
        with self.lock:
            if changed:
                self.version += 1
            self.error = None

    def failed(self, error: str) -> None:
        with self.lock:
            self.error = error


class WatchingHandler(preview.PreviewHandler):
    """The preview routes and the two of watching."""

    state: WatchState

    def respond(self, send_body: bool) -> None:
        path = self.path.split("?", 1)[0]
        if path == RELOAD_SCRIPT_URL:
            self.send_bytes(RELOAD_SCRIPT.encode("utf-8"), preview.CONTENT_TYPES[".js"], send_body)
        elif path == STATUS_URL:
            body = json.dumps(self.state.snapshot()).encode("utf-8")
            self.send_bytes(body, preview.CONTENT_TYPES[".json"], send_body)
        elif path.startswith(WATCH_PREFIX):
            self.send_error(HTTPStatus.NOT_FOUND)
        else:
            super().respond(send_body)

    def log_message(self, format: str, *args: Any) -> None:
        # Every open page asks for the status twice a second; that is no news.
        if not self.path.startswith(WATCH_PREFIX):
            super().log_message(format, *args)


def page_with_reload_script(page: bytes) -> bytes:
    """The preview page that also loads the reload script (from the server, not inline)."""
    tag = f'<script src="{RELOAD_SCRIPT_URL}"></script>\n'.encode("ascii")
    head_end = page.find(b"</head>")
    if head_end < 0:
        return page + tag
    return page[:head_end] + tag + page[head_end:]


def make_server(
    site: preview.PreviewSite, state: WatchState, host: str, port: int, quiet: bool = False
) -> ThreadingHTTPServer:
    """A bound, not yet serving server for `site` with the watch routes; port 0 picks one."""
    site = dataclasses.replace(site, page=page_with_reload_script(site.page))
    handler = type(
        "BoundWatchingHandler", (WatchingHandler,), {"site": site, "quiet": quiet, "state": state}
    )
    server = ThreadingHTTPServer((host, port), handler)
    server.daemon_threads = True
    return server


# Compiling in a fresh interpreter


def compile_command(module_name: str, name: str, outdir: str, editor_root: str,
                    once: bool = False, traceback: bool = False,
                    typed_actions: bool = False) -> list[str]:
    return [
        sys.executable, "-m", "kem_compiler_jsoneditor", "compile",
        f"{module_name}:{name}", outdir, "--editor-root", editor_root, *(["--once"] if once else []),
        *(["--traceback"] if traceback else []),
        *(["--typed-actions"] if typed_actions else []),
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
    record = publish.read_record(outdir)
    entries = []
    for relative in record.files:
        try:
            info = os.stat(os.path.join(outdir, relative))
        except OSError:
            continue
        entries.append((relative, info.st_ino, info.st_mtime_ns, info.st_size))
    return tuple(entries)


def run_compile(command: list[str]) -> tuple[bool, str]:
    """Run one compile; pass its output on to the terminal; (succeeded, its error text)."""
    completed = subprocess.run(
        command, env=child_environment(), stdin=subprocess.DEVNULL,
        stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
    )
    sys.stdout.write(completed.stdout)
    sys.stderr.write(completed.stderr)
    sys.stdout.flush()
    sys.stderr.flush()
    if completed.returncode == 0:
        return True, ""
    error = completed.stderr.strip() or f"the compile ended with status {completed.returncode}"
    return False, error


# What to watch


def watched_paths(module_name: str, cwd: str) -> tuple[list[str], list[str]]:
    """(folders, files): the current directory and the folders of the model's top-level
    package, outermost only, watched with all below them; and a top-level module outside
    them, watched as its one file rather than its whole folder (which may be site-packages).
    """
    folders = [os.path.realpath(cwd)]
    files: list[str] = []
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
    if spec is not None:
        if spec.submodule_search_locations:
            folders.extend(os.path.realpath(entry) for entry in spec.submodule_search_locations)
        elif spec.origin and os.path.isfile(spec.origin):
            files.append(os.path.realpath(spec.origin))
    folders = outermost(folders)
    files = [file for file in files if not any(file.startswith(folder.rstrip("/") + "/") for folder in folders)]
    return folders, files


class ChangeWatcher:
    """Batches of changes: Python files below `folders` (not below `ignored`), and `files`.

    A file is watched through its folder (not recursively), so that an editor that saves by
    writing a new file and renaming it over the old one is still seen. Watching has begun
    when the constructor returns; iterate for the batches, close() to stop.
    """

    # How long the watching threads wait at most before they look at the stop flag again.
    WAKE_MILLISECONDS = 200

    def __init__(self, folders: list[str], files: list[str], ignored: str) -> None:
        from watchfiles import PythonFilter

        jobs: list[tuple[list[str], bool, Any]] = []
        if folders:
            jobs.append((folders, True, PythonFilter(ignore_paths=[ignored])))
        if files:
            names = set(files)
            jobs.append((sorted({os.path.dirname(file) for file in files}), False,
                         lambda change, path: path in names))
        self.batches: queue.Queue[Any] = queue.Queue()
        self.stop = threading.Event()
        self.threads = []
        for job in jobs:
            ready = threading.Event()
            thread = threading.Thread(target=self.pump, args=(*job, ready), daemon=True)
            thread.start()
            self.threads.append(thread)
            ready.wait(timeout=10)

    def pump(self, paths: list[str], recursive: bool, watch_filter: Any, ready: threading.Event) -> None:
        from watchfiles import watch

        try:
            # An empty batch comes every WAKE_MILLISECONDS; the first says watching has begun.
            for changes in watch(*paths, watch_filter=watch_filter, recursive=recursive,
                                 stop_event=self.stop, raise_interrupt=False,
                                 rust_timeout=self.WAKE_MILLISECONDS, yield_on_timeout=True):
                ready.set()
                if changes:
                    self.batches.put(changes)
        except Exception as error:  # handed to the consuming thread
            self.batches.put(error)
        finally:
            ready.set()

    def __iter__(self) -> Iterator[set[Any]]:
        return self

    def __next__(self) -> set[Any]:
        while True:
            try:
                item = self.batches.get(timeout=0.25)
            except queue.Empty:
                continue
            if isinstance(item, Exception):
                raise item
            return item

    def close(self) -> None:
        self.stop.set()
        for thread in self.threads:
            thread.join(timeout=5)


def outermost(folders: Iterable[str]) -> list[str]:
    """The folders in their order, without repeats and those inside another (watching recurses)."""
    unique = list(dict.fromkeys(folders))

    def inside(folder: str, other: str) -> bool:
        return folder != other and folder.startswith(other.rstrip("/") + "/")

    return [folder for folder in unique if not any(inside(folder, other) for other in unique)]


def changed_python_files(changes: Iterable[tuple[Any, str]]) -> list[str]:
    return sorted({path for _, path in changes})


# The loop


def run(
    module_name: str,
    name: str,
    outdir: str,
    editor_js: str | None,
    host: str,
    port: int,
    editor_root: str = "/",
    once: bool = False,
    traceback: bool = False,
    typed_actions: bool = False,
) -> int:
    """Compile, serve and recompile until Ctrl-C; PreviewError when the preview cannot start."""
    if importlib.util.find_spec("watchfiles") is None:
        raise preview.PreviewError(
            "preview --watch needs the watchfiles package: "
            "python3 -m pip install watchfiles"
        )

    cwd = os.getcwd()
    command = compile_command(module_name, name, outdir, editor_root, once, traceback,
                              typed_actions=typed_actions)
    state = WatchState()
    site = preview.open_site(outdir, editor_js, require_tree=False)
    try:
        ok, error = run_compile(command)
    except KeyboardInterrupt:
        return 0
    if not ok:
        state.failed(error)
    fingerprint = tree_fingerprint(outdir)
    folders, files = watched_paths(module_name, cwd)

    try:
        server = make_server(site, state, host, port)
    except OSError as error:
        raise preview.PreviewError(f"cannot serve on {host}:{port}: {error}") from error
    with server:
        thread = threading.Thread(target=server.serve_forever, daemon=True)
        thread.start()
        changes_seen = ChangeWatcher(folders, files, os.path.realpath(outdir))
        print(
            f"previewing {site.outdir} at {preview.server_url(server)}/ and recompiling "
            f"{module_name}:{name} when a Python file changes in {', '.join(folders + files)} "
            "(Ctrl-C stops)",
            flush=True,
        )
        try:
            for changes in changes_seen:
                paths = changed_python_files(changes)
                shown = ", ".join(os.path.relpath(path, cwd) for path in paths[:3])
                more = f" and {len(paths) - 3} more" if len(paths) > 3 else ""
                print(f"changed: {shown}{more}; recompiling", flush=True)
                ok, error = run_compile(command)
                if ok:
                    new_fingerprint = tree_fingerprint(outdir)
                    state.published(new_fingerprint != fingerprint)
                    fingerprint = new_fingerprint
                else:
                    state.failed(error)
                    print("recompile failed; still serving the last good tree", file=sys.stderr, flush=True)
        except KeyboardInterrupt:
            pass
        finally:
            changes_seen.close()
            server.shutdown()
    return 0
