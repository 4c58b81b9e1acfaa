"""A recompile that dies, or that someone reads along with, never leaves or shows a torn file:
every target holds its old text, its new text, or (where it had none) nothing."""

from __future__ import annotations

import random
import shutil
import subprocess
import sys
import threading
from pathlib import Path
from typing import Any

from helpers import TESTS_ON_PATH, Writer

# The model of both tests, also run by the child processes: a library for Writer (given as it
# is, no generation) whose files, from the old version to the new, keep their text (a third),
# change it at the same length (a third) or change their length (a third), plus documents only
# the new version has.
MODEL = """
def model(version, size):
    mapping, library = {}, {}
    for i in range(size + (8 if version == "new" else 0)):
        name = f"Doc{i}"
        word = "old" if version == "old" or i % 3 == 0 else ("new" if i % 3 == 1 else "newer")

        def value(kind):
            return {"title": f"{name} {kind} {word}", "items": list(range(i % 40)),
                    "pad": "x" * (i * 7 % 300)}

        library[name] = {kind: value(kind) for kind in ("schema_a", "schema_b", "schema_c")}
        library[name]["_action"] = {f"act{j}": value(f"act{j}") for j in range(2)}
        mapping[name.lower()] = type(name, (), {})
    return mapping, library
"""

CHILD = (
    TESTS_ON_PATH
    + "from helpers import Writer\n"
    + MODEL
    + """
import sys, time

mapping, library = model("new", int(sys.argv[2]))
print("ready", flush=True)
started = time.perf_counter()
Writer.compile_schema(mapping, library, sys.argv[1])
print(time.perf_counter() - started, flush=True)
"""
)

SIZE = 60
RUNS = 24

namespace: dict[str, Any] = {}
exec(MODEL, namespace)
model = namespace["model"]


def files(root: Path) -> dict[str, bytes]:
    return {
        str(path.relative_to(root)): path.read_bytes()
        for path in sorted(root.rglob("*"))
        if path.is_file()
    }


def compiled(tmp_path: Path, version: str) -> tuple[Path, dict[str, bytes]]:
    root = tmp_path / version
    Writer.compile_schema(*model(version, SIZE), str(root))
    return root, files(root)


def start_child(out: Path) -> subprocess.Popen[str]:
    child = subprocess.Popen(
        [sys.executable, "-c", CHILD, str(out), str(SIZE)], stdout=subprocess.PIPE, text=True
    )
    assert child.stdout is not None and child.stdout.readline() == "ready\n"
    return child


def test_killed_compile_leaves_every_file_old_new_or_absent(tmp_path: Path) -> None:
    old_root, old = compiled(tmp_path, "old")
    _, new = compiled(tmp_path, "new")
    assert new.keys() > old.keys()
    out = tmp_path / "out"

    # How long the child's compile takes, so that the kills fall all over it.
    shutil.copytree(old_root, out)
    child = start_child(out)
    duration = float(child.communicate()[0])
    assert files(out) == new

    rng = random.Random(20261218)
    for _ in range(RUNS):
        shutil.rmtree(out)
        shutil.copytree(old_root, out)
        child = start_child(out)
        threading.Event().wait(rng.uniform(0, duration * 1.1))
        child.kill()
        child.communicate()
        left = files(out)
        for path in old.keys() | new.keys():
            assert left.get(path) in (old.get(path), new.get(path)), path
        strays = [path for path in left.keys() - new.keys() if ".kem-tmp" not in path]
        assert strays == []
        # The next compile leaves the new tree and nothing else, temporary files included.
        Writer.compile_schema(*model("new", SIZE), str(out))
        assert files(out) == new


def test_reader_during_recompiles_never_reads_a_partial_file(tmp_path: Path) -> None:
    _, old = compiled(tmp_path, "old")
    _, new = compiled(tmp_path, "new")
    out = tmp_path / "out"
    Writer.compile_schema(*model("old", SIZE), str(out))
    paths = sorted(old)
    stop = threading.Event()
    torn: list[tuple[str, int]] = []
    reads = [0]

    def read_along() -> None:
        while not stop.is_set():
            for path in paths:
                data = (out / path).read_bytes()
                if data != old[path] and data != new[path]:
                    torn.append((path, len(data)))
                reads[0] += 1

    reader = threading.Thread(target=read_along)
    reader.start()
    try:
        for round_ in range(8):
            Writer.compile_schema(*model("new" if round_ % 2 == 0 else "old", SIZE), str(out))
    finally:
        stop.set()
        reader.join()
    assert torn == []
    assert reads[0] > 0
