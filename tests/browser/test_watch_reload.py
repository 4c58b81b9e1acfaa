"""`preview --watch`: an edit of the model recompiles, and the open page reloads by itself.

The command runs as a real process in a working directory that holds the model module; the
page is Debian's Chromium, as in the other browser tests.
"""

from __future__ import annotations

import os
import re
import signal
import subprocess
import sys
import textwrap
import threading
from collections.abc import Iterator
from dataclasses import dataclass, field
from pathlib import Path
from typing import Any

import pytest

import kem_compiler_jsoneditor
from browser_support import editor_js

PACKAGE_PARENT = Path(kem_compiler_jsoneditor.__file__).resolve().parents[1]

MODEL = """
    from kem_engine import Document
    from kem_fields import IntField, StringField

    class Note(Document):
        title = StringField(required=True, sample="Hello")
    {more}
    resources = {{"notes": Note{resources}}}
"""

SETTLED = """() => {
  const state = window.kemPreview;
  return state !== undefined && state.expected !== null
    && state.ready.length + state.failed.length === state.expected;
}"""

SECTIONS = """() => [...document.querySelectorAll("section[data-resource]")]
  .map(section => section.dataset.resource)"""


def write_model(folder: Path, more: str = "", resources: str = "") -> None:
    text = textwrap.dedent(MODEL).format(more=textwrap.dedent(more), resources=resources)
    (folder / "watched_model.py").write_text(text, encoding="utf-8")


@dataclass
class Watching:
    process: subprocess.Popen[str]
    base_url: str
    stdout: list[str] = field(default_factory=list)
    stderr: list[str] = field(default_factory=list)

    def terminal(self) -> str:
        return "".join(self.stdout + self.stderr)


@pytest.fixture
def watching(editor: str, tmp_path: Path, request: pytest.FixtureRequest) -> Iterator[Watching]:
    """`preview --watch watched_model:resources out` in tmp_path, stopped with Ctrl-C; the
    model is the one a test's `model_text` mark gives, else MODEL, and the first compile done
    unless the mark says `wait=False`."""
    marker = request.node.get_closest_marker("model_text")
    if marker is None:
        write_model(tmp_path)
    else:
        (tmp_path / "watched_model.py").write_text(marker.args[0], encoding="utf-8")
    wait_for_compile = marker is None or marker.kwargs.get("wait", True)
    environment = {**os.environ, "PYTHONPATH": str(PACKAGE_PARENT)}
    process = subprocess.Popen(
        [
            sys.executable,
            "-P",
            "-m",
            "kem_compiler_jsoneditor",
            "preview",
            "--watch",
            "watched_model:resources",
            "out",
            "--port",
            "0",
            "--editor",
            editor,
            "--editor-js",
            str(editor_js(editor)),
            "--compile-timeout",
            "2",
        ],
        cwd=tmp_path,
        env=environment,
        stdin=subprocess.DEVNULL,
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        text=True,
    )
    stdout: list[str] = []
    stderr: list[str] = []
    started = threading.Event()
    compiled = threading.Event()

    def collect(stream: Any, lines: list[str]) -> None:
        for line in stream:
            lines.append(line)
            if line.startswith("previewing "):
                started.set()
            if line.startswith("compiled "):
                compiled.set()
        started.set()
        compiled.set()

    readers = [
        threading.Thread(target=collect, args=(process.stdout, stdout), daemon=True),
        threading.Thread(target=collect, args=(process.stderr, stderr), daemon=True),
    ]
    for reader in readers:
        reader.start()
    try:
        assert started.wait(60), "the watching preview did not start"
        # The server answers before the first compile is done.
        assert not wait_for_compile or compiled.wait(60), "the first compile did not finish"
        match = re.search(r"at (http://127\.0\.0\.1:\d+)/", "".join(stdout))
        assert match is not None, "".join(stdout + stderr)
        yield Watching(process, match.group(1), stdout, stderr)
    finally:
        process.send_signal(signal.SIGINT)
        try:
            process.wait(timeout=30)
        except subprocess.TimeoutExpired:
            process.kill()
            process.wait()
        for reader in readers:
            reader.join(timeout=10)
    assert process.returncode == 0, "".join(stdout + stderr)


def mark(page: Any) -> None:
    """A mark that a reload of the page takes away."""
    page.evaluate("() => { window.kemWatchMark = true; }")


RELOADED_AND_SETTLED = "() => window.kemWatchMark === undefined && (" + SETTLED + ")()"


def test_edit_recompiles_and_the_page_reloads_and_a_failure_shows_on_it(
    watching: Watching, open_page: Any, tmp_path: Path
) -> None:
    page, record = open_page(f"{watching.base_url}/")
    page.wait_for_function(SETTLED, timeout=30_000)
    assert page.evaluate(SECTIONS) == ["notes"]
    mark(page)

    # A new resource: the recompile publishes it and the page reloads with its forms.
    write_model(
        tmp_path,
        more="""
        class Memo(Document):
            topic = StringField(sample="Lunch")
            minutes = IntField(value_min=0)
        """,
        resources=', "memos": Memo',
    )
    page.wait_for_function(RELOADED_AND_SETTLED, timeout=60_000)
    assert page.evaluate(SECTIONS) == ["memos", "notes"]
    assert (tmp_path / "out/schemas/memos/schema_action.json").is_file()
    assert "changed: watched_model.py; recompiling" in watching.terminal()

    # A broken model: the error shows on the page and in the terminal, the last good tree
    # stays served, and the page does not reload.
    mark(page)
    (tmp_path / "watched_model.py").write_text("resources = {'memos': Memo\n", encoding="utf-8")
    error_box = page.locator("#kem-watch-error")
    error_box.wait_for(state="visible", timeout=60_000)
    assert "SyntaxError" in error_box.text_content()
    assert "importing watched_model failed: SyntaxError" in "".join(watching.stderr)
    assert page.evaluate("() => window.kemWatchMark") is True
    status = page.evaluate(
        "() => fetch('/static/schemas/memos/schema_action.json').then(response => response.status)"
    )
    assert status == 200

    # Mended: the page reloads once more, without the error.
    write_model(tmp_path)
    page.wait_for_function(RELOADED_AND_SETTLED, timeout=60_000)
    assert page.evaluate(SECTIONS) == ["notes"]
    assert page.locator("#kem-watch-error").count() == 0
    assert not (tmp_path / "out/schemas/memos").exists()
    assert record.page_errors == [] and record.console_errors == []


@pytest.mark.model_text("import time\ntime.sleep(1000)\n", wait=False)
def test_until_a_compile_succeeds_the_page_says_nothing_has_been_compiled_yet(
    watching: Watching, open_page: Any, tmp_path: Path
) -> None:
    page, record = open_page(f"{watching.base_url}/")
    notice = page.locator("#kem-watch-error")
    notice.wait_for(state="visible", timeout=30_000)
    # The first compile hangs: the page says so while it runs, and once it was stopped.
    page.wait_for_function(
        "() => document.querySelector('#kem-watch-error').textContent.includes('the first compile failed')",
        timeout=60_000,
    )
    text = notice.text_content()
    assert text.startswith("Nothing has been compiled yet: the first compile failed.")
    assert "the compile took longer than 2 s and was stopped" in text
    mark(page)

    write_model(tmp_path)
    page.wait_for_function(RELOADED_AND_SETTLED, timeout=60_000)
    assert page.evaluate(SECTIONS) == ["notes"]
    assert page.locator("#kem-watch-error").count() == 0
    assert record.page_errors == [] and record.console_errors == []
