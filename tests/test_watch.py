"""`preview --watch` without a browser: what is watched, and the status the page asks for.

The page's reloading itself is tested in tests/browser/test_watch_reload.py.
"""

from __future__ import annotations

import json
import os
import re
import signal
import subprocess
import sys
import threading
import time
import urllib.request
from collections.abc import Callable, Iterator
from pathlib import Path
from typing import Any

import pytest

import kem_compiler_jsoneditor
from kem_compiler_jsoneditor import watch

PACKAGE_PARENT = Path(kem_compiler_jsoneditor.__file__).resolve().parents[1]

GOOD_MODEL = """
from kem_engine import Document
from kem_fields import StringField

class Note(Document):
    title = StringField(required=True, sample="Hello")

resources = {"notes": Note}
"""


@pytest.mark.parametrize(
    ("layout", "module", "expected"),
    [
        ({"model.py": ""}, "model", (["cwd"], [])),
        ({"app/__init__.py": "", "app/models/shop.py": ""}, "app.models.shop", (["cwd"], [])),
        ({"../lib/other/__init__.py": "", "../lib/other/model.py": ""}, "other.model",
         (["cwd", "lib/other"], [])),
        ({"../lib/single.py": "", "../lib/other.py": ""}, "single", (["cwd"], ["lib/single.py"])),
        ({}, "not_there_at_all", (["cwd"], [])),
    ],
    ids=["module in cwd", "package in cwd", "package elsewhere", "module elsewhere", "missing"],
)
def test_watched_paths_are_the_cwd_and_the_model_package(
    tmp_path: Path, monkeypatch: pytest.MonkeyPatch, layout: dict[str, str], module: str,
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
    threading.Thread(target=lambda: (time.sleep(0.5), module.write_text("a = 3\n")), daemon=True).start()
    seen.append(next(changes))
    changes.close()
    assert all(thread.is_alive() is False for thread in changes.threads)
    assert seen == [[str(module)], [str(module)]]


def test_page_loads_the_reload_script_from_the_server() -> None:
    page = b"<html><head><title>x</title></head><body><script src='/a.js'></script></body></html>"
    served = watch.page_with_reload_script(page)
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
def start_watching(tmp_path: Path) -> Iterator[Callable[[], tuple[str, list[str]]]]:
    processes: list[subprocess.Popen[str]] = []
    editor = tmp_path / "editor.js"
    editor.write_text("window.JSONEditor = function () {};")

    def start() -> tuple[str, list[str]]:
        process = subprocess.Popen(
            [sys.executable, "-P", "-m", "kem_compiler_jsoneditor", "preview", "--watch",
             "model:resources", "out", "--port", "0", "--editor-js", str(editor)],
            cwd=tmp_path, env={**os.environ, "PYTHONPATH": str(PACKAGE_PARENT)},
            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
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

    yield start
    for process in processes:
        process.send_signal(signal.SIGINT)
        process.wait(timeout=30)
        assert process.returncode == 0


def test_failed_first_compile_is_reported_and_a_fix_moves_the_version_on(
    tmp_path: Path, start_watching: Callable[[], tuple[str, list[str]]]
) -> None:
    (tmp_path / "model.py").write_text("resources = {\n")
    base, lines = start_watching()
    # The server answers before the first compile is done.
    status = wait_for(lambda: (s := get_json(f"{base}/_watch/status.json"))["error"] and s,
                      "the failed first compile")
    assert status["version"] == 0 and status["compiled"] is False
    assert "importing model failed: SyntaxError" in status["error"]
    assert get_json(f"{base}/resources.json")["resources"] == []

    (tmp_path / "model.py").write_text(GOOD_MODEL)
    status = wait_for(lambda: (s := get_json(f"{base}/_watch/status.json"))["version"] == 1 and s,
                      "the fixed compile")
    assert status["error"] is None
    assert [entry["name"] for entry in get_json(f"{base}/resources.json")["resources"]] == ["notes"]

    # An edit that changes no compiled file recompiles without moving the version on, so open
    # pages do not reload for nothing.
    (tmp_path / "model.py").write_text(GOOD_MODEL + "\n# a comment\n")
    wait_for(lambda: "".join(lines).count("; recompiling") == 2 and "".join(lines).count("compiled ") == 2,
             "the second recompile")
    assert get_json(f"{base}/_watch/status.json") == {"version": 1, "error": None, "compiled": True}
    # Status requests are not logged, other requests are.
    with urllib.request.urlopen(f"{base}/resources.json", timeout=10):
        pass
    wait_for(lambda: "/resources.json" in "".join(lines), "the request log")
    assert "/_watch/status.json" not in "".join(lines)
