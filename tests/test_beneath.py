"""Opening below a folder's descriptor with no link followed: the openat2 path and the
component-by-component walk give the same answers, and neither ever leaves the folder."""

from __future__ import annotations

import errno
import os
from collections.abc import Iterator
from pathlib import Path

import pytest

from kem_compiler_jsoneditor import beneath

INSIDE = b"inside"


@pytest.fixture
def root(tmp_path: Path) -> Iterator[int]:
    """A folder with files, folders, links inside and out and a FIFO, beside a secret."""
    (tmp_path / "outside").mkdir()
    (tmp_path / "outside" / "secret.txt").write_bytes(b"secret")
    top = tmp_path / "root"
    (top / "a" / "b").mkdir(parents=True)
    (top / "a" / "b" / "file.txt").write_bytes(INSIDE)
    (top / "a" / "inner_link.txt").symlink_to("b/file.txt")
    (top / "a" / "absolute_link.txt").symlink_to(tmp_path / "outside" / "secret.txt")
    (top / "a" / "out_link.txt").symlink_to("../../outside/secret.txt")
    (top / "folder_link").symlink_to("a")
    (top / "out_folder").symlink_to("../outside")
    (top / "absolute_folder").symlink_to(tmp_path / "outside")
    (top / "a" / "b" / "proc").symlink_to("/proc/self/root/etc")
    os.mkfifo(top / "fifo")
    fd = os.open(top, os.O_PATH | os.O_DIRECTORY | os.O_CLOEXEC)
    yield fd
    os.close(fd)


@pytest.fixture(params=["openat2", "walk"])
def walk(request: pytest.FixtureRequest, monkeypatch: pytest.MonkeyPatch) -> bool:
    """Each mode; where the kernel has openat2, its mode must not fall back to the walk."""
    if request.param == "walk":
        return True
    if beneath.OPENAT2.available():

        def no_walk(*arguments: object) -> int:
            raise AssertionError("walked although openat2 is there")

        monkeypatch.setattr(beneath, "walk_open", no_walk)
    return False


def open_descriptors() -> int:
    return len(os.listdir("/proc/self/fd"))


REFUSED = [
    # Links, to the inside or out, as the last component or a folder on the way.
    ("a/inner_link.txt", {errno.ELOOP}),
    ("a/absolute_link.txt", {errno.ELOOP}),
    ("a/out_link.txt", {errno.ELOOP}),
    ("folder_link/b/file.txt", {errno.ELOOP, errno.ENOTDIR, errno.EXDEV}),
    ("out_folder/secret.txt", {errno.ELOOP, errno.ENOTDIR, errno.EXDEV}),
    ("absolute_folder/secret.txt", {errno.ELOOP, errno.ENOTDIR, errno.EXDEV}),
    ("a/b/proc/passwd", {errno.ELOOP, errno.ENOTDIR, errno.EXDEV}),
    # Names that are not plain relative names.
    ("../outside/secret.txt", {errno.EINVAL}),
    ("a/../../outside/secret.txt", {errno.EINVAL}),
    ("a/b/../b/file.txt", {errno.EINVAL}),
    ("/etc/passwd", {errno.EINVAL}),
    ("a//b/file.txt", {errno.EINVAL}),
    ("./a/b/file.txt", {errno.EINVAL}),
    ("a/b/file.txt/", {errno.EINVAL}),
    ("", {errno.EINVAL}),
    ("a/b/file.txt\x00", {errno.EINVAL}),
    # What is not there.
    ("a/b/missing.txt", {errno.ENOENT}),
    ("missing/file.txt", {errno.ENOENT}),
    ("a/b/file.txt/more", {errno.ENOTDIR}),
]


@pytest.mark.parametrize(("relative", "codes"), REFUSED)
def test_links_and_names_that_leave_the_folder_are_refused(
    root: int, walk: bool, relative: str, codes: set[int]
) -> None:
    before = open_descriptors()
    with pytest.raises(OSError) as raised:
        os.close(beneath.open_beneath(root, relative, walk=walk))
    assert raised.value.errno in codes
    assert open_descriptors() == before


@pytest.mark.parametrize(("relative", "what"), [("fifo", "FIFO"), ("a/b", "folder")])
def test_only_a_regular_file_is_opened_as_one_and_a_fifo_never_blocks(
    root: int, walk: bool, relative: str, what: str
) -> None:
    before = open_descriptors()
    with pytest.raises(OSError) as raised:
        beneath.open_regular_beneath(root, relative, walk=walk)
    assert raised.value.errno == errno.ENOENT, what
    assert open_descriptors() == before


def test_the_object_opened_is_the_one_read(root: int, walk: bool) -> None:
    fd, info = beneath.open_regular_beneath(root, "a/b/file.txt", walk=walk)
    try:
        assert info.st_size == len(INSIDE)
        assert os.read(fd, 100) == INSIDE
        assert os.get_inheritable(fd) is False
    finally:
        os.close(fd)
    folder = beneath.open_folder_beneath(root, "a/b", walk=walk)
    try:
        assert sorted(os.listdir(folder)) == ["file.txt", "proc"]
        fd, _ = beneath.open_regular_beneath(folder, "file.txt", walk=walk)
        os.close(fd)
    finally:
        os.close(folder)
    with pytest.raises(OSError):
        beneath.open_folder_beneath(root, "folder_link", walk=walk)


@pytest.mark.parametrize("code", [errno.ENOSYS, errno.EPERM], ids=["no openat2", "seccomp"])
def test_a_kernel_without_openat2_or_a_filter_refusing_it_falls_back_to_the_walk(
    root: int, monkeypatch: pytest.MonkeyPatch, code: int
) -> None:
    calls = []

    def refused(*arguments: object) -> int:
        calls.append(arguments)
        return -code

    walked = []
    real_walk = beneath.walk_open

    def counted_walk(*arguments: object) -> int:
        walked.append(arguments)
        return real_walk(*arguments)  # type: ignore[arg-type]

    monkeypatch.setattr(beneath, "OPENAT2", beneath._Openat2())
    monkeypatch.setattr(beneath, "invoke", refused)
    monkeypatch.setattr(beneath, "walk_open", counted_walk)
    for _ in range(3):
        fd, _ = beneath.open_regular_beneath(root, "a/b/file.txt")
        assert os.read(fd, 100) == INSIDE
        os.close(fd)
        with pytest.raises(OSError):
            beneath.open_beneath(root, "a/out_link.txt")
    # Probed once, then the walk every time.
    assert len(calls) <= 1 and len(walked) == 6
    assert beneath.OPENAT2.available() is False


def with_openat2(monkeypatch: pytest.MonkeyPatch, answer: object) -> None:
    """openat2 taken as there, each call answered by `answer(name)`."""
    present = beneath._Openat2()
    present.checked, present.call = True, object()  # type: ignore[assignment]
    monkeypatch.setattr(beneath, "OPENAT2", present)
    monkeypatch.setattr(beneath, "invoke", lambda syscall, fd, name, flags, resolve: answer(name))


def test_a_real_error_of_openat2_is_raised_not_taken_for_a_missing_call(
    monkeypatch: pytest.MonkeyPatch,
) -> None:
    with_openat2(monkeypatch, lambda name: -errno.EPERM)
    for _ in range(2):
        with pytest.raises(PermissionError) as raised:
            beneath.open_beneath(-1, "a/b/file.txt")
        assert raised.value.filename == "a/b/file.txt"
    assert beneath.OPENAT2.available() is True


def test_a_rename_racing_the_lookup_is_retried_a_bounded_number_of_times(
    monkeypatch: pytest.MonkeyPatch,
) -> None:
    answers = [7, -errno.EAGAIN, -errno.EAGAIN]
    with_openat2(monkeypatch, lambda name: answers.pop())
    assert beneath.open_beneath(-1, "a/b/file.txt") == 7
    calls = []
    with_openat2(monkeypatch, lambda name: calls.append(name) or -errno.EAGAIN)
    with pytest.raises(BlockingIOError):
        beneath.open_beneath(-1, "a/b/file.txt")
    assert 1 < len(calls) <= beneath.RACE_RETRIES
