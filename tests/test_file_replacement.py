"""How a written file replaces what stands at its path: through a temporary file renamed over the
target, following symbolic links, keeping permission bits, leaving unchanged files alone, and
refusing what open() refuses (or a FIFO, socket or device) without replacing anything."""

from __future__ import annotations

import errno
import os
import shutil
import socket
import stat
import subprocess
import sys
import textwrap
import threading
from collections.abc import Callable, Iterator
from pathlib import Path
from typing import Any

import pytest

from helpers import TESTS_ON_PATH, Writer
from output_tree import json_text

TARGET = "out/references/Doc/v.json"
NEW = {"title": "new text", "n": [1, 2, 3]}
NEW_TEXT = json_text(NEW)
OLD_TEXT = '{\n  "title": "old"\n}'
LONG_AGO = 1_000_000_000


def compile_new(name: str = "v") -> None:
    Writer.compile_schema({}, {"Doc": {name: NEW}}, "out")


def temporary_files(root: Path) -> list[str]:
    return sorted(
        str(path.relative_to(root)) for path in root.rglob("*") if ".kem-tmp" in path.name
    )


@pytest.fixture
def cwd(cwd: Path) -> Iterator[Path]:
    """The working directory with the output's folders made; umask 027 so that modes show it."""
    Path(TARGET).parent.mkdir(parents=True)
    Path("out/schemas").mkdir()
    previous = os.umask(0o027)
    try:
        yield cwd
    finally:
        os.umask(previous)
        assert temporary_files(cwd) == []


def write(path: str | Path, text: str, mode: int = 0o640) -> os.stat_result:
    path = Path(path)
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_text(text, encoding="utf-8")
    os.chmod(path, mode)
    os.utime(path, (LONG_AGO, LONG_AGO))
    return path.stat()


def same_file(before: os.stat_result, after: os.stat_result) -> bool:
    """The same inode, never written since."""
    return (before.st_ino, before.st_mtime_ns, before.st_ctime_ns) == (
        after.st_ino,
        after.st_mtime_ns,
        after.st_ctime_ns,
    )


# What is at the path beforehand, and what is there afterwards. Each case prepares the tree and
# returns the check to run after the compile (the target reads as the new text in every case).


def new_file() -> Callable[[], None]:
    def check() -> None:
        assert stat.S_IMODE(os.stat(TARGET).st_mode) == 0o666 & ~0o027

    return check


def old_text() -> Callable[[], None]:
    before = write(TARGET, OLD_TEXT, 0o604)

    def check() -> None:
        after = os.stat(TARGET)
        assert after.st_ino != before.st_ino  # replaced by a rename, not rewritten in place
        assert stat.S_IMODE(after.st_mode) == 0o604

    return check


def old_text_of_the_same_length() -> Callable[[], None]:
    before = write(TARGET, NEW_TEXT.replace("new", "old"), 0o600)

    def check() -> None:
        assert os.stat(TARGET).st_ino != before.st_ino
        assert stat.S_IMODE(os.stat(TARGET).st_mode) == 0o600

    return check


def same_text() -> Callable[[], None]:
    before = write(TARGET, NEW_TEXT, 0o600)

    def check() -> None:
        assert same_file(before, os.stat(TARGET))

    return check


def longer_text_that_starts_the_same() -> Callable[[], None]:
    before = write(TARGET, NEW_TEXT + "\n", 0o600)

    def check() -> None:
        assert not same_file(before, os.stat(TARGET))

    return check


def link_to_a_file_elsewhere() -> Callable[[], None]:
    before = write("elsewhere/real.json", OLD_TEXT, 0o604)
    os.symlink("../../../elsewhere/real.json", TARGET)

    def check() -> None:
        assert os.readlink(TARGET) == "../../../elsewhere/real.json"
        after = os.stat("elsewhere/real.json")
        assert Path("elsewhere/real.json").read_text() == NEW_TEXT
        assert after.st_ino != before.st_ino and stat.S_IMODE(after.st_mode) == 0o604

    return check


def chain_of_links() -> Callable[[], None]:
    write("elsewhere/real.json", OLD_TEXT)
    os.symlink(os.path.abspath("elsewhere/real.json"), "elsewhere/second")
    os.symlink("../../../elsewhere/second", TARGET)

    def check() -> None:
        assert os.path.islink(TARGET) and os.path.islink("elsewhere/second")
        assert Path("elsewhere/real.json").read_text() == NEW_TEXT

    return check


def link_to_a_file_with_the_same_text() -> Callable[[], None]:
    before = write("elsewhere/real.json", NEW_TEXT)
    os.symlink("../../../elsewhere/real.json", TARGET)

    def check() -> None:
        assert same_file(before, os.stat("elsewhere/real.json"))

    return check


def dangling_link() -> Callable[[], None]:
    Path("elsewhere").mkdir()
    os.symlink("../../../elsewhere/made.json", TARGET)

    def check() -> None:
        # As open() does: the file the link names is created.
        assert os.path.islink(TARGET)
        assert Path("elsewhere/made.json").read_text() == NEW_TEXT
        assert stat.S_IMODE(os.stat("elsewhere/made.json").st_mode) == 0o666 & ~0o027

    return check


def stale_temporary_file() -> Callable[[], None]:
    write("out/references/Doc/.v.json.kem-tmp", "left by a compile that was killed")
    return lambda: None


def stale_temporary_file_beside_the_same_text() -> Callable[[], None]:
    before = write(TARGET, NEW_TEXT)
    write("out/references/Doc/.v.json.kem-tmp", "left by a compile that was killed")

    def check() -> None:
        assert same_file(before, os.stat(TARGET))

    return check


def link_planted_at_the_temporary_name() -> Callable[[], None]:
    victim = write("victim.txt", "must stay")
    os.symlink("../../../victim.txt", "out/references/Doc/.v.json.kem-tmp")

    def check() -> None:
        assert Path("victim.txt").read_text() == "must stay"
        assert same_file(victim, os.stat("victim.txt"))

    return check


REPLACEMENTS = [
    new_file,
    old_text,
    old_text_of_the_same_length,
    same_text,
    longer_text_that_starts_the_same,
    link_to_a_file_elsewhere,
    chain_of_links,
    link_to_a_file_with_the_same_text,
    dangling_link,
    stale_temporary_file,
    stale_temporary_file_beside_the_same_text,
    link_planted_at_the_temporary_name,
]


@pytest.mark.parametrize("prepare", REPLACEMENTS, ids=[case.__name__ for case in REPLACEMENTS])
def test_what_stands_at_the_path_is_replaced(
    cwd: Path, prepare: Callable[[], Callable[[], None]]
) -> None:
    check = prepare()
    compile_new()
    assert Path(TARGET).read_text(encoding="utf-8") == NEW_TEXT
    check()


def test_a_name_too_long_for_the_usual_temporary_name(cwd: Path) -> None:
    name = "n" * (os.pathconf(".", "PC_NAME_MAX") - len(".json"))
    compile_new(name)
    assert Path(f"out/references/Doc/{name}.json").read_text() == NEW_TEXT


# Refused as open() refuses: the same error, and nothing replaced.


def open_error(path: str) -> tuple[Any, ...]:
    try:
        with open(path, "w", encoding="utf-8"):
            pass
    except OSError as error:
        return (type(error), error.errno, error.filename)
    raise AssertionError(f"open({path!r}) succeeded")


@pytest.fixture
def unwritable() -> Iterator[Callable[[str], None]]:
    """Makes a file one that this process may not write: read-only by its mode, or, for root,
    whom modes do not stop, immutable."""
    made: list[str] = []

    def make(path: str) -> None:
        if os.geteuid() != 0:
            os.chmod(path, 0o444)
            return
        if shutil.which("chattr") is None:
            pytest.skip(
                "root cannot be kept from writing here: chattr (Debian: e2fsprogs) is not installed"
            )
        done = subprocess.run(["chattr", "+i", path], capture_output=True)
        if done.returncode != 0:
            pytest.skip(f"root cannot be kept from writing here (chattr: {done.stderr!r})")
        made.append(os.path.abspath(path))

    yield make
    for path in made:
        subprocess.run(["chattr", "-i", path], check=True)


def directory_at_the_path(unwritable: Callable[[str], None]) -> None:
    os.mkdir(TARGET)
    Path(TARGET, "inside").write_text("kept")


def link_to_a_directory(unwritable: Callable[[str], None]) -> None:
    os.mkdir("elsewhere")
    os.symlink("../../../elsewhere", TARGET)


def unwritable_file(unwritable: Callable[[str], None]) -> None:
    write(TARGET, OLD_TEXT, 0o644)
    unwritable(TARGET)


def unwritable_file_with_the_same_text(unwritable: Callable[[str], None]) -> None:
    write(TARGET, NEW_TEXT, 0o644)
    unwritable(TARGET)


def link_to_an_unwritable_file(unwritable: Callable[[str], None]) -> None:
    write("elsewhere/real.json", OLD_TEXT, 0o644)
    unwritable("elsewhere/real.json")
    os.symlink("../../../elsewhere/real.json", TARGET)


def loop_of_links(unwritable: Callable[[str], None]) -> None:
    os.symlink("v.json", TARGET)


def link_into_a_missing_folder(unwritable: Callable[[str], None]) -> None:
    os.symlink("../../../missing/real.json", TARGET)


REFUSALS = [
    directory_at_the_path,
    link_to_a_directory,
    unwritable_file,
    unwritable_file_with_the_same_text,
    link_to_an_unwritable_file,
    loop_of_links,
    link_into_a_missing_folder,
]


def snapshot(root: Path) -> dict[str, Any]:
    """Every entry below root with what identifies its content: kind, inode, mtime, bytes."""
    found: dict[str, Any] = {}
    for folder, subfolders, files in os.walk(root):
        for name in subfolders + files:
            path = os.path.join(folder, name)
            info = os.lstat(path)
            content = (
                os.readlink(path)
                if stat.S_ISLNK(info.st_mode)
                else (Path(path).read_bytes() if stat.S_ISREG(info.st_mode) else None)
            )
            found[os.path.relpath(path, root)] = (
                stat.S_IFMT(info.st_mode),
                info.st_ino,
                info.st_mtime_ns,
                content,
            )
    return found


@pytest.mark.parametrize("prepare", REFUSALS, ids=[case.__name__ for case in REFUSALS])
def test_refused_like_open_and_nothing_replaced(
    cwd: Path, unwritable: Callable[[str], None], prepare: Callable[[Any], None]
) -> None:
    prepare(unwritable)
    expected = open_error(TARGET)
    before = snapshot(cwd)
    with pytest.raises(OSError) as raised:
        compile_new()
    assert (type(raised.value), raised.value.errno, raised.value.filename) == expected
    assert snapshot(cwd) == before


# A FIFO, a socket or a device at the path: an error naming the path, instead of blocking on it
# or writing into it.


def fifo(path: str) -> None:
    os.mkfifo(path)


def unix_socket(path: str) -> socket.socket:
    server = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    server.bind(path)
    server.listen()
    return server


def link_to_a_fifo(path: str) -> None:
    os.mkfifo("elsewhere-fifo")
    os.symlink(os.path.abspath("elsewhere-fifo"), path)


def link_to_dev_null(path: str) -> None:
    os.symlink("/dev/null", path)


SPECIAL = [
    pytest.param(fifo, "a FIFO", id="fifo"),
    pytest.param(unix_socket, "a socket", id="socket"),
    pytest.param(link_to_a_fifo, "a FIFO", id="link-to-fifo"),
    pytest.param(link_to_dev_null, "a character device", id="link-to-dev-null"),
]


@pytest.mark.parametrize(("make", "kind"), SPECIAL)
def test_special_file_at_the_path_raises_and_stays(
    cwd: Path, make: Callable[[str], Any], kind: str
) -> None:
    held = make(TARGET)
    before = snapshot(cwd)
    # Should a writer block on the FIFO, a reader that comes along releases it, so that the
    # test fails instead of hanging.
    release = threading.Timer(10, lambda: os.close(os.open(TARGET, os.O_RDONLY | os.O_NONBLOCK)))
    release.start()
    try:
        with pytest.raises(OSError) as raised:
            compile_new()
    finally:
        release.cancel()
        if held is not None:
            held.close()
    assert type(raised.value) is OSError
    assert raised.value.errno == errno.EINVAL
    assert raised.value.filename == TARGET
    assert kind in raised.value.strerror
    assert snapshot(cwd) == before


# A write that fails on the way keeps the old file and leaves no temporary file.

FILE_SIZE_LIMIT = TESTS_ON_PATH + textwrap.dedent("""
    import resource, signal
    from helpers import Writer

    signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
    resource.setrlimit(resource.RLIMIT_FSIZE, (100, 100))
    try:
        Writer.compile_schema({}, {"Doc": {"small": 1, "v": ["x" * 1000]}}, "out")
    except OSError as error:
        print(type(error).__name__, error.errno, error.filename)
""")


def test_failed_write_keeps_the_old_file(cwd: Path) -> None:
    before = write(TARGET, OLD_TEXT)
    done = subprocess.run(
        [sys.executable, "-c", FILE_SIZE_LIMIT], capture_output=True, text=True, check=True
    )
    assert done.stdout.split() == ["OSError", str(errno.EFBIG), TARGET]
    assert same_file(before, os.stat(TARGET))
    assert Path(TARGET).read_text() == OLD_TEXT
    assert Path("out/references/Doc/small.json").read_text() == "1"


def test_something_in_the_way_of_the_temporary_file_is_named(cwd: Path) -> None:
    os.mkdir("out/references/Doc/.v.json.kem-tmp")
    before = write(TARGET, OLD_TEXT)
    with pytest.raises(OSError) as raised:
        compile_new()
    assert raised.value.filename == "out/references/Doc/.v.json.kem-tmp"
    assert same_file(before, os.stat(TARGET))
    os.rmdir("out/references/Doc/.v.json.kem-tmp")
