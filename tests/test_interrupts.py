"""Ctrl-C (SIGINT) ends a compile in whatever phase it is with KeyboardInterrupt, at once, and
leaves only whole files behind. The compile runs in a child process that gets the signal."""

from __future__ import annotations

import json
import os
import signal
import subprocess
import sys
import threading
from pathlib import Path

import pytest

from helpers import without_leak_scan
from kem_compiler_jsoneditor.compiler import KemCompilerJsoneditor

TESTS = Path(__file__).resolve().parent

# The benchmarks' model, generated up front for the write phase; its reference files are
# written under several names each, so that writing takes long enough to be interrupted in.
CHILD = """
import sys
sys.path.insert(0, {tests!r})
from helpers import Writer
from model_generator import build_model
from kem_compiler_jsoneditor.compiler import KemCompilerJsoneditor as Compiler

phase, out = sys.argv[1], sys.argv[2]
model = build_model(200, 0)
if phase == "writing":
    generated = {{}}
    for document_class in [*Compiler.known_messages, *model.resources.values()]:
        Compiler.generate_document_model(document_class, generated, "/out", model.resources, "/")
    library = {{name + suffix: dict(entry) for suffix in ["", *map(str, range(1, 15))]
               for name, entry in generated.items()}}
    files = sum(len(entry) - ("_action" in entry) for entry in library.values())
    for document_class in model.resources.values():
        entry = generated[document_class.__name__]
        files += len(entry) - ("_action" in entry) + len(entry.get("_action", {{}}))
    compiler = Writer
else:
    compiler, library, files = Compiler, {{}}, 0
print(files, flush=True)
try:
    compiler.compile_schema(model.resources, library, out)
except KeyboardInterrupt:
    print("KeyboardInterrupt", flush=True)
    sys.exit(3)
print("finished", flush=True)
"""


def child_environment() -> dict[str, str]:
    """The environment of an interrupted child. Under AddressSanitizer its exit-time leak scan
    is left out: LeakSanitizer's tracer has crashed ("Tracer caught signal 11") scanning a child
    stopped in the middle of writing a large model on a loaded machine, and the leak tests cover
    the compiler's memory on their own."""
    return without_leak_scan(os.environ)


def wait_for(path: Path, child: subprocess.Popen[str]) -> None:
    pause = threading.Event()
    while not path.exists():
        assert child.poll() is None, "the child ended before it got the signal"
        pause.wait(0.001)


@pytest.mark.parametrize("phase", ["generation", "writing"])
def test_sigint_ends_the_compile_with_keyboard_interrupt(tmp_path: Path, phase: str) -> None:
    out = tmp_path / "out"
    child = subprocess.Popen(
        [sys.executable, "-c", CHILD.format(tests=str(TESTS)), phase, str(out)],
        stdout=subprocess.PIPE,
        text=True,
        env=child_environment(),
    )
    assert child.stdout is not None
    files = int(child.stdout.readline())
    if phase == "writing":
        first = KemCompilerJsoneditor.known_messages[0].__name__
        wait_for(out / "references" / first / "schema_action.json", child)
    else:
        # The directories are made before generation starts.
        wait_for(out / "schemas", child)
    child.send_signal(signal.SIGINT)
    stdout, _ = child.communicate(timeout=60)
    assert stdout.split() == ["KeyboardInterrupt"]
    assert child.returncode == 3

    written = [path for path in out.rglob("*") if path.is_file()]
    assert [path for path in written if ".kem-tmp" in path.name] == []
    for path in written:
        json.loads(path.read_text(encoding="utf-8"))
    if phase == "writing":
        # Stopped in the middle, not after writing everything.
        assert 0 < len(written) < files
    else:
        assert written == []
