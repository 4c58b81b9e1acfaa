"""Compiles into one location at the same time, in two processes or on two threads: none of them
fails, and every file ends whole, holding the text one of them wrote. Temporary files are each
writer's own; the ones a dead writer left are removed, a live writer's are not."""

from __future__ import annotations

import os
import stat
import subprocess
import sys
import threading
from pathlib import Path
from typing import Any

import pytest

from helpers import TESTS_ON_PATH, Writer

# The model both writers compile: a library for Writer (given as it is, no generation), with
# schema and action files under two resources, and texts that tell the writers apart. Writer "b"
# pads its texts so that the two differ in length as well.
MODEL = """
def model(writer):
    mapping, library = {}, {}
    for i in range(6):
        name = f"Doc{i}"
        pad = "x" * (40 * i) if writer == "b" else ""

        def value(kind):
            return {"title": f"{name} {kind} by {writer}", "pad": pad, "items": list(range(i))}

        library[name] = {kind: value(kind) for kind in ("schema_a", "schema_b")}
        library[name]["_action"] = {f"act{j}": value(f"act{j}") for j in range(2)}
        mapping[name.lower()] = type(name, (), {})
        mapping[name.lower() + "_copy"] = mapping[name.lower()]
    return mapping, library
"""

# Compiles into argv[1] + "/" + round for each fresh round, then into argv[1] + "/shared" again
# and again, and prints the errors it met.
CHILD = (
    TESTS_ON_PATH
    + "from helpers import Writer\n"
    + MODEL
    + """
import sys

writer, base, fresh, shared = sys.argv[1], sys.argv[2], int(sys.argv[3]), int(sys.argv[4])
sys.stdout.write("ready\\n")
sys.stdout.flush()
sys.stdin.readline()
errors = []
for round_ in range(fresh + shared):
    location = f"{base}/{round_}" if round_ < fresh else f"{base}/shared"
    try:
        Writer.compile_schema(*model(writer), location)
    except Exception as error:
        errors.append(f"{round_}: {type(error).__name__}: {error}")
print("\\n".join(errors))
"""
)

FRESH_ROUNDS = 200
SHARED_ROUNDS = 200

namespace: dict[str, Any] = {}
exec(MODEL, namespace)
model = namespace["model"]


def files(root: Path) -> dict[str, bytes]:
    return {
        str(path.relative_to(root)): path.read_bytes()
        for path in sorted(root.rglob("*"))
        if path.is_file() or path.is_symlink()
    }


def expected_texts(tmp_path: Path) -> dict[str, set[bytes]]:
    texts: dict[str, set[bytes]] = {}
    for writer in ("a", "b"):
        Writer.compile_schema(*model(writer), str(tmp_path / f"alone-{writer}"))
        for path, data in files(tmp_path / f"alone-{writer}").items():
            texts.setdefault(path, set()).add(data)
    return texts


def check_trees(base: Path, rounds: list[str], texts: dict[str, set[bytes]]) -> None:
    for round_ in rounds:
        found = files(base / round_)
        assert found.keys() == texts.keys(), round_
        mixed = [path for path, data in found.items() if data not in texts[path]]
        assert mixed == [], round_


def test_two_processes_compile_into_one_location(tmp_path: Path) -> None:
    texts = expected_texts(tmp_path)
    assert all(len(both) == 2 for both in texts.values())
    base = tmp_path / "out"
    children = [
        subprocess.Popen(
            [sys.executable, "-c", CHILD, writer, str(base), str(FRESH_ROUNDS), str(SHARED_ROUNDS)],
            stdin=subprocess.PIPE,
            stdout=subprocess.PIPE,
            text=True,
        )
        for writer in ("a", "b")
    ]
    for child in children:
        assert child.stdout is not None and child.stdout.readline() == "ready\n"
    for child in children:
        assert child.stdin is not None
        child.stdin.write("go\n")
        child.stdin.flush()
    reports = [child.communicate(timeout=300)[0] for child in children]
    assert [child.returncode for child in children] == [0, 0]
    assert [report.strip() for report in reports] == ["", ""]
    check_trees(base, [str(round_) for round_ in range(FRESH_ROUNDS)] + ["shared"], texts)


def test_two_threads_compile_into_one_location(tmp_path: Path) -> None:
    texts = expected_texts(tmp_path)
    base = tmp_path / "out"
    start = threading.Barrier(2)
    errors: list[BaseException] = []

    def compile_rounds(writer: str) -> None:
        start.wait()
        for round_ in range(60):
            location = base / (str(round_) if round_ < 30 else "shared")
            try:
                Writer.compile_schema(*model(writer), str(location))
            except BaseException as error:
                errors.append(error)

    interval = sys.getswitchinterval()
    sys.setswitchinterval(1e-6)
    try:
        threads = [threading.Thread(target=compile_rounds, args=(writer,)) for writer in "ab"]
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join()
    finally:
        sys.setswitchinterval(interval)
    assert errors == []
    check_trees(base, [str(round_) for round_ in range(30)] + ["shared"], texts)


# Temporary files found beside a target when its folder is written into.

TARGET = "out/references/Doc/v.json"
NEW = {"title": "new text"}


class Single(Writer):
    pass


def compile_new() -> None:
    Single.compile_schema({}, {"Doc": {"v": NEW}}, "out")


def dead_pid() -> int:
    child = subprocess.Popen([sys.executable, "-c", "pass"])
    child.wait()
    return child.pid


@pytest.fixture
def cwd(cwd: Path) -> Path:
    """The working directory with the target's folder made."""
    Path(TARGET).parent.mkdir(parents=True)
    return cwd


@pytest.fixture
def live_writer() -> Any:
    """A running process, standing for a compile that is writing at this moment."""
    child = subprocess.Popen(
        [sys.executable, "-c", "import sys; sys.stdin.read()"], stdin=subprocess.PIPE
    )
    yield child.pid
    assert child.stdin is not None
    child.stdin.close()
    child.wait()


@pytest.mark.parametrize(
    "target_text",
    [None, "old", '{\n  "title": "new text"\n}'],
    ids=["new file", "changed file", "unchanged file"],
)
def test_a_dead_writers_temporary_files_go_and_a_live_ones_stay(
    cwd: Path, live_writer: int, target_text: str | None
) -> None:
    if target_text is not None:
        Path(TARGET).write_text(target_text)
    victim = cwd / "victim.txt"
    victim.write_text("must stay")
    dead = dead_pid()
    folder = Path(TARGET).parent
    left_by_the_dead = [f".v.json.kem-tmp-{dead}-1", f".v.json.kem-tmp-{dead}-77"]
    (folder / left_by_the_dead[0]).write_text("partial")
    os.symlink("../../../victim.txt", folder / left_by_the_dead[1])
    in_flight = folder / f".v.json.kem-tmp-{live_writer}-3"
    in_flight.write_text("being written")
    # Names that only look alike are someone else's files.
    others = [".v.json.kem-tmp-x-1", ".w.json.kem-tmp", f".v.json.kem-tmp-{dead}-1.bak"]
    for name in others:
        (folder / name).write_text("not a temporary file of v.json")

    compile_new()

    assert Path(TARGET).read_text() == '{\n  "title": "new text"\n}'
    assert sorted(os.listdir(folder)) == sorted(["v.json", in_flight.name, *others])
    assert in_flight.read_text() == "being written"
    assert victim.read_text() == "must stay"


def test_a_location_through_a_link_and_dot_dot_keeps_what_it_finds(
    tmp_path: Path, monkeypatch: pytest.MonkeyPatch
) -> None:
    cwd = tmp_path
    monkeypatch.chdir(cwd)
    # "link/.." is the current directory to the folder creation, which goes by the text, but
    # real/ to the kernel: the files are written below real/out, which already holds them.
    (cwd / "real" / "deep").mkdir(parents=True)
    (cwd / "link").symlink_to(cwd / "real" / "deep")
    existing = cwd / "real" / "out" / "references" / "Doc"
    existing.mkdir(parents=True)
    (existing / "v.json").write_text("old")
    os.chmod(existing / "v.json", 0o600)
    (cwd / "elsewhere.json").write_text("old")
    (existing / "w.json").symlink_to(cwd / "elsewhere.json")

    Single.compile_schema({}, {"Doc": {"v": NEW, "w": NEW}}, "link/../out")

    assert (existing / "v.json").read_text() == '{\n  "title": "new text"\n}'
    assert stat.S_IMODE((existing / "v.json").stat().st_mode) == 0o600
    assert (existing / "w.json").is_symlink()
    assert (cwd / "elsewhere.json").read_text() == '{\n  "title": "new text"\n}'
    # The folders were made where the text says, and stay empty.
    assert files(cwd / "out") == {}
