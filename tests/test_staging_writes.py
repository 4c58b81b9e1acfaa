"""How files reach a compile's staging directory: written at their own names in the folders the
compile made there, never through what stands at such a name, and published all or nothing; a
compile into a served folder keeps its temporary file and rename for every file."""

from __future__ import annotations

import ctypes
import errno
import os
import signal
import struct
import subprocess
import sys
import tempfile
import textwrap
import threading
from collections.abc import Callable, Iterator
from pathlib import Path
from typing import Any

import pytest

from helpers import TESTS_ON_PATH, Writer
from kem_compiler_jsoneditor import publish
from output_tree import json_text

V, W = {"title": "v", "n": [1, 2]}, {"title": "w"}

# inotify, from the C library: which names appear in a folder, and how.
IN_MOVED_TO, IN_CREATE, IN_Q_OVERFLOW = 0x80, 0x100, 0x4000
IN_NONBLOCK, IN_CLOEXEC = os.O_NONBLOCK, os.O_CLOEXEC
EVENT = struct.Struct("iIII")


class FolderEvents:
    """The names created in and renamed into the folders watched, in order."""

    def __init__(self) -> None:
        self.libc = ctypes.CDLL(None, use_errno=True)
        self.fd = self.libc.inotify_init1(IN_NONBLOCK | IN_CLOEXEC)
        assert self.fd >= 0, os.strerror(ctypes.get_errno())

    def watch(self, folder: str) -> None:
        added = self.libc.inotify_add_watch(self.fd, os.fsencode(folder), IN_CREATE | IN_MOVED_TO)
        assert added >= 0, os.strerror(ctypes.get_errno())

    def read(self) -> list[tuple[str, str]]:
        events = []
        while True:
            try:
                data = os.read(self.fd, 65536)
            except BlockingIOError:
                return events
            at = 0
            while at < len(data):
                _, mask, _, length = EVENT.unpack_from(data, at)
                assert not mask & IN_Q_OVERFLOW
                name = data[at + EVENT.size : at + EVENT.size + length].rstrip(b"\0").decode()
                at += EVENT.size + length
                # Also told: the watch's end, when the folder goes (published or removed).
                if mask & (IN_CREATE | IN_MOVED_TO):
                    events.append(("moved in" if mask & IN_MOVED_TO else "created", name))

    def close(self) -> None:
        os.close(self.fd)


class BeforeEachWrite(dict):  # type: ignore[type-arg]
    """A class's schemas that call `before(variant)` as the compile takes each one to write it:
    its folder is made by then, its file not yet written."""

    before: Callable[[str], None] = staticmethod(lambda variant: None)

    def __getitem__(self, variant: str) -> Any:
        type(self).before(variant)
        return super().__getitem__(variant)


def folder_being_written(roots: list[Path]) -> Path:
    """The one references/Doc folder there is in roots or a folder of theirs."""
    found = {path for root in roots for path in root.glob("*/references/Doc")}
    found |= {root / "references/Doc" for root in roots if (root / "references/Doc").is_dir()}
    assert len(found) == 1, found
    return found.pop()


@pytest.fixture
def hook() -> Iterator[type[BeforeEachWrite]]:
    hooked = type("Hooked", (BeforeEachWrite,), {})
    yield hooked


def run(way: str, out: Path, library: dict[str, Any]) -> None:
    if way == "compile_schema":
        Writer.compile_schema({}, library, str(out))
    elif way == "compile_site":
        publish.compile_site({}, out, document_library=library, compiler=Writer)
    else:
        publish.check_site({}, out, document_library=library, compiler=Writer)


@pytest.mark.parametrize(
    ("way", "in_place"),
    [("compile_site", True), ("check_site", True), ("compile_schema", False)],
)
def test_staging_files_are_written_at_their_names_and_served_ones_renamed_into_place(
    tmp_path: Path,
    monkeypatch: pytest.MonkeyPatch,
    hook: type[BeforeEachWrite],
    way: str,
    in_place: bool,
) -> None:
    scratch = tmp_path / "tmp"
    scratch.mkdir()
    monkeypatch.setattr(tempfile, "tempdir", str(scratch))
    out = tmp_path / "out"
    if way == "compile_schema":
        out.mkdir()
    events = FolderEvents()
    watched: list[Path] = []

    def watch(variant: str) -> None:
        if not watched:
            watched.append(folder_being_written([tmp_path, scratch, out]))
            events.watch(str(watched[0]))

    hook.before = staticmethod(watch)
    try:
        run(way, out, {"Doc": hook({"v": V, "w": W})})
        seen = events.read()
    finally:
        events.close()
    assert watched
    if in_place:
        assert out not in watched[0].parents
        assert seen == [("created", "v.json"), ("created", "w.json")]
    else:
        assert [name for how, name in seen if how == "moved in"] == ["v.json", "w.json"]
        assert all(".kem-tmp" in name for how, name in seen if how == "created")
    if way != "check_site":
        assert (out / "references/Doc/v.json").read_text() == json_text(V)
        assert (out / "references/Doc/w.json").read_text() == json_text(W)


def outside_file(tmp_path: Path) -> Path:
    victim = tmp_path / "victim.json"
    victim.write_text("victim")
    return victim


def plant_link(target: Path, tmp_path: Path) -> Callable[[], None]:
    victim = outside_file(tmp_path)
    target.symlink_to(victim)
    return lambda: victim.read_text() == "victim" or pytest.fail("written through the link")


def plant_dangling_link(target: Path, tmp_path: Path) -> Callable[[], None]:
    nowhere = tmp_path / "nowhere.json"
    target.symlink_to(nowhere)
    return lambda: nowhere.exists() and pytest.fail("created where the link points")


def plant_fifo(target: Path, tmp_path: Path) -> Callable[[], None]:
    os.mkfifo(target)
    # Should the writer open the FIFO and block, a reader coming along releases it, so that
    # the test fails instead of hanging.
    release = threading.Timer(10, lambda: os.close(os.open(target, os.O_RDONLY | os.O_NONBLOCK)))
    release.start()
    return release.cancel


def plant_file(target: Path, tmp_path: Path) -> Callable[[], None]:
    target.write_text("another process's text, longer than the compile's own text is")
    return lambda: None


@pytest.mark.parametrize(
    "plant",
    [plant_link, plant_dangling_link, plant_fifo, plant_file],
    ids=["link", "dangling link", "FIFO", "file"],
)
def test_an_entry_planted_at_a_name_in_staging_is_replaced_never_followed(
    tmp_path: Path, hook: type[BeforeEachWrite], plant: Callable[[Path, Path], Callable[[], None]]
) -> None:
    out = tmp_path / "out"
    checks: list[Callable[[], None]] = []

    def plant_before_v(variant: str) -> None:
        if variant == "v":
            checks.append(plant(folder_being_written([tmp_path]) / "v.json", tmp_path))

    hook.before = staticmethod(plant_before_v)
    publish.compile_site({}, out, document_library={"Doc": hook({"v": V, "w": W})}, compiler=Writer)
    for check in checks:
        check()
    assert len(checks) == 1
    for name, value in (("v", V), ("w", W)):
        path = out / f"references/Doc/{name}.json"
        assert not path.is_symlink()
        assert path.read_text() == json_text(value)


def snapshot(root: Path) -> dict[str, tuple[int, int, bytes | None]]:
    return {
        str(path.relative_to(root)): (
            path.lstat().st_ino,
            path.lstat().st_mtime_ns,
            path.read_bytes() if path.is_file() else None,
        )
        for path in [root, *sorted(root.rglob("*"))]
    }


FAILING_WRITE = TESTS_ON_PATH + textwrap.dedent("""
    import resource, signal, sys
    from helpers import Writer
    from kem_compiler_jsoneditor import publish

    signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
    resource.setrlimit(resource.RLIMIT_FSIZE, (4096, 4096))
    library = {"A": {"v": 1}, "B": {"small": 2, "big": ["x" * 10000], "after": 3}}
    try:
        publish.compile_site({}, sys.argv[1], document_library=library, compiler=Writer)
    except OSError as error:
        print(type(error).__name__, error.errno, error.filename)
""")

KILLED_WRITE = TESTS_ON_PATH + textwrap.dedent("""
    import os, signal, sys
    from helpers import Writer
    from kem_compiler_jsoneditor import publish

    class KilledBeforeAfter(dict):
        def __getitem__(self, variant):
            if variant == "after":
                os.kill(os.getpid(), signal.SIGKILL)
            return super().__getitem__(variant)

    library = {"A": {"v": 1}, "B": KilledBeforeAfter({"small": 2, "big": [1], "after": 3})}
    publish.compile_site({}, sys.argv[1], document_library=library, compiler=Writer)
""")


@pytest.mark.parametrize("script", [FAILING_WRITE, KILLED_WRITE], ids=["failing", "killed"])
def test_a_compile_that_ends_while_writing_staging_leaves_the_output_as_it_was(
    tmp_path: Path, script: str
) -> None:
    out = tmp_path / "out"
    publish.compile_site({}, out, document_library={"A": {"v": 1}}, compiler=Writer)
    before = snapshot(out)
    ended = subprocess.run(
        [sys.executable, "-c", script, str(out)], capture_output=True, text=True, timeout=120
    )
    if script is FAILING_WRITE:
        assert ended.returncode == 0, ended.stderr
        assert ended.stdout.split() == ["OSError", str(errno.EFBIG), f"{out}/references/B/big.json"]
    else:
        assert ended.returncode == -signal.SIGKILL
    assert snapshot(out) == before
    # The next compile publishes its own tree and removes what the ended one left.
    publish.compile_site({}, out, document_library={"A": {"v": 1}, "B": {"v": 2}}, compiler=Writer)
    assert sorted(entry.name for entry in tmp_path.iterdir()) == ["out"]
    assert (out / "references/B/v.json").read_text() == "2"
    assert not (out / "references/B/big.json").exists()
