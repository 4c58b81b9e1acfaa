"""create_dir_if_not_exists: lexical normalisation, the existence test and directory creation."""

from __future__ import annotations

import errno
import os
import stat
import tempfile
from pathlib import Path
from typing import Any, Callable, Iterator

import pytest
from hypothesis import given, settings
from hypothesis import strategies as st

from kem_compiler_jsoneditor.compiler import KemCompilerJsoneditor as K
from output_tree import read_tree

create_dir = K.create_dir_if_not_exists


def created_directories(root: Path) -> set[str]:
    return {path[:-1] for path, value in read_tree(root).items() if path.endswith("/")}


# Lexical normalisation


@pytest.mark.parametrize(
    ("requested", "made"),
    [
        ("out", {"out"}),
        ("out//references/./a/../b/", {"out", "out/references", "out/references/b"}),
        ("a/b/c", {"a", "a/b", "a/b/c"}),
        ("./a/./././b/.", {"a", "a/b"}),
        ("a/b/../../c", {"c"}),
        ("a/b/../c/", {"a", "a/c"}),
        ("x/../y/../z", {"z"}),
        # ".." with nothing before it stays in a relative path.
        ("../up", {"../up"}),
        ("a/../../b", {"../b"}),
        ("../a/../b", {"../b"}),
        ("../../two/../up", {"../../up"}),
    ],
)
def test_relative_path_is_normalised_before_creation(
    tmp_path: Path, monkeypatch: pytest.MonkeyPatch, requested: str, made: set[str]
) -> None:
    cwd = tmp_path / "w1" / "w2"
    cwd.mkdir(parents=True)
    monkeypatch.chdir(cwd)
    create_dir(requested)
    expected = {"w1", "w1/w2"}
    for path in made:
        resolved = os.path.normpath(os.path.join("w1/w2", path))
        parts = resolved.split("/")
        expected.update("/".join(parts[: i + 1]) for i in range(len(parts)))
    assert created_directories(tmp_path) == expected


@pytest.mark.parametrize(
    ("shape", "made"),
    [
        ("{root}/x/../y", {"y"}),
        ("{root}//deep///er/", {"deep", "deep/er"}),
        # Two leading slashes stay two; three or more become one; on this system both are root.
        ("/{root}/two", {"two"}),
        ("//{root}/three", {"three"}),
        # ".." at the root of an absolute path is dropped.
        ("/../../{root}/above", {"above"}),
        ("{root}/a/b/../../c/./d/..", {"c"}),
    ],
)
def test_absolute_path_is_normalised_before_creation(
    tmp_path: Path, shape: str, made: set[str]
) -> None:
    create_dir(shape.format(root=str(tmp_path)))
    assert created_directories(tmp_path) == made


def test_normalisation_does_not_consult_the_file_system(
    tmp_path: Path, monkeypatch: pytest.MonkeyPatch
) -> None:
    # Resolving "link/.." physically would land in real/; lexically it is the current directory.
    (tmp_path / "real" / "deep").mkdir(parents=True)
    (tmp_path / "link").symlink_to(tmp_path / "real" / "deep")
    monkeypatch.chdir(tmp_path)
    create_dir("link/../made")
    assert (tmp_path / "made").is_dir()
    assert not (tmp_path / "real" / "made").exists()


@pytest.mark.parametrize("requested", ["", ".", "./", "..", "a/..", "a/b/../..", "/", "//", "///"])
def test_path_normalised_to_an_existing_directory_creates_nothing(
    tmp_path: Path, monkeypatch: pytest.MonkeyPatch, requested: str
) -> None:
    cwd = tmp_path / "cwd"
    cwd.mkdir()
    monkeypatch.chdir(cwd)
    assert create_dir(requested) is None
    assert read_tree(tmp_path) == {"cwd/": None}


# Existing entries


def make_fifo(path: Path) -> None:
    os.mkfifo(path)


def make_link_to_file(path: Path) -> None:
    (path.parent / "target").write_text("kept")
    path.symlink_to("target")


@pytest.mark.parametrize(
    "make",
    [
        pytest.param(lambda p: p.mkdir(), id="directory"),
        pytest.param(lambda p: p.write_text("kept"), id="regular file"),
        pytest.param(lambda p: p.symlink_to(p.parent), id="link to a directory"),
        pytest.param(make_link_to_file, id="link to a file"),
        pytest.param(make_fifo, id="fifo"),
        pytest.param(lambda p: p.symlink_to("/dev/null"), id="link to a device"),
    ],
)
def test_existing_entry_of_any_kind_is_accepted(
    tmp_path: Path, make: Callable[[Path], Any]
) -> None:
    entry = tmp_path / "entry"
    make(entry)
    before = read_tree(tmp_path)
    assert create_dir(str(entry)) is None
    assert read_tree(tmp_path) == before


def test_missing_ancestors_are_created(tmp_path: Path) -> None:
    create_dir(str(tmp_path / "a" / "b" / "c" / "d"))
    assert created_directories(tmp_path) == {"a", "a/b", "a/b/c", "a/b/c/d"}


@pytest.fixture
def umask_027() -> Iterator[None]:
    previous = os.umask(0o027)
    try:
        yield
    finally:
        os.umask(previous)


def test_directories_get_mode_777_less_the_umask(tmp_path: Path, umask_027: None) -> None:
    create_dir(str(tmp_path / "a" / "b"))
    for path in (tmp_path / "a", tmp_path / "a" / "b"):
        assert stat.S_IMODE(path.stat().st_mode) == 0o750


def test_nul_in_the_name_raises_value_error(tmp_path: Path) -> None:
    with pytest.raises(ValueError):
        create_dir(str(tmp_path / "a\0b"))
    assert read_tree(tmp_path) == {}


# Against os.makedirs: the same outcome, directory for directory and error for error.


def reference_create_dir(directory_name: Any) -> None:
    path = os.path.normpath(directory_name)
    if not os.path.exists(path):
        os.makedirs(path)


LONG = "d" * 250

# Layouts are below a working directory "cwd"; paths are relative to it.
DIFFERENTIAL_CASES = [
    pytest.param({}, "a/b/c", id="missing ancestors"),
    pytest.param({"file": "file"}, "file/sub", id="regular file as parent"),
    pytest.param({"file": "file"}, "file/sub/deeper", id="regular file as ancestor"),
    pytest.param({"dir/file": "file"}, "dir/file/x/../y", id="regular file below a directory"),
    pytest.param({"dangling": "->missing"}, "dangling", id="dangling link"),
    pytest.param({"dangling": "->missing"}, "dangling/x", id="dangling link as parent"),
    pytest.param({"dangling": "->missing/deeper"}, "dangling/x", id="dangling link, deep target"),
    pytest.param({"loop": "->loop"}, "loop/x", id="link loop as parent"),
    pytest.param({"real/": "dir", "link": "->real"}, "link/new/deeper", id="link to a directory"),
    pytest.param({"fifo": "fifo"}, "fifo/x", id="fifo as parent"),
    pytest.param({}, "n" * 256, id="component too long"),
    pytest.param({}, "ok/" + "n" * 256 + "/x", id="inner component too long"),
    pytest.param({}, "/".join([LONG] * 20), id="path too long"),
    pytest.param({}, b"bytes/dir", id="bytes"),
    pytest.param({"file": "file"}, b"file/sub", id="bytes below a file"),
    pytest.param({"file": "file"}, Path("file/sub"), id="path object below a file"),
]


def build(root: Path, layout: dict[str, str]) -> None:
    cwd = root / "cwd"
    cwd.mkdir(parents=True)
    for relative, kind in layout.items():
        path = cwd / relative.rstrip("/")
        path.parent.mkdir(parents=True, exist_ok=True)
        if kind == "dir":
            path.mkdir()
        elif kind == "file":
            path.write_text("kept")
        elif kind == "fifo":
            os.mkfifo(path)
        else:
            path.symlink_to(kind.removeprefix("->"))


def outcome(
    create: Callable[[Any], None], root: Path, requested: Any, monkeypatch: pytest.MonkeyPatch
) -> tuple[Any, ...]:
    monkeypatch.chdir(root / "cwd")
    try:
        create(requested)
    except OSError as error:
        return (type(error), error.errno, error.filename, error.filename2)
    return ()


@pytest.mark.parametrize(("layout", "requested"), DIFFERENTIAL_CASES)
def test_same_outcome_as_os_makedirs(
    tmp_path: Path, monkeypatch: pytest.MonkeyPatch, layout: dict[str, str], requested: Any
) -> None:
    ours, theirs = tmp_path / "ours", tmp_path / "theirs"
    build(ours, layout)
    build(theirs, layout)
    expected = outcome(reference_create_dir, theirs, requested, monkeypatch)
    assert outcome(create_dir, ours, requested, monkeypatch) == expected
    assert read_tree(ours) == read_tree(theirs)


RANDOM_LAYOUT = {
    "dir/sub/": "dir",
    "dir/file": "file",
    "file": "file",
    "link": "->dir",
    "dangling": "->missing",
    "loop": "->loop",
}


@settings(max_examples=150, deadline=None)
@given(
    st.lists(
        st.sampled_from(
            ["a", "b", "dir", "sub", "file", "link", "dangling", "loop", ".", "..", ""]
        ),
        max_size=6,
    )
    .map("/".join)
    # Only paths that stay inside the working directory: the tree outside it is shared.
    .filter(lambda path: not path.startswith("/") and not os.path.normpath(path).startswith(".."))
)
def test_random_paths_have_the_same_outcome_as_os_makedirs(requested: str) -> None:
    with tempfile.TemporaryDirectory() as folder, pytest.MonkeyPatch.context() as monkeypatch:
        ours, theirs = Path(folder, "ours"), Path(folder, "theirs")
        build(ours, RANDOM_LAYOUT)
        build(theirs, RANDOM_LAYOUT)
        expected = outcome(reference_create_dir, theirs, requested, monkeypatch)
        assert outcome(create_dir, ours, requested, monkeypatch) == expected
        assert read_tree(ours) == read_tree(theirs)


@pytest.mark.parametrize(
    ("layout", "requested", "error", "code", "filename"),
    [
        ({"file": "file"}, "file/sub", NotADirectoryError, errno.ENOTDIR, "file/sub"),
        ({"file": "file"}, "file/a/b/c", NotADirectoryError, errno.ENOTDIR, "file/a"),
        ({"dangling": "->missing"}, "dangling", FileExistsError, errno.EEXIST, "dangling"),
        ({}, "n" * 256, OSError, errno.ENAMETOOLONG, "n" * 256),
    ],
)
def test_failure_names_the_directory_that_could_not_be_made(
    tmp_path: Path,
    monkeypatch: pytest.MonkeyPatch,
    layout: dict[str, str],
    requested: str,
    error: type[OSError],
    code: int,
    filename: str,
) -> None:
    build(tmp_path, layout)
    monkeypatch.chdir(tmp_path / "cwd")
    with pytest.raises(OSError) as raised:
        create_dir(requested)
    assert type(raised.value) is error
    assert raised.value.errno == code
    assert raised.value.filename == filename


@pytest.mark.parametrize(
    ("shape", "shown"),
    [
        ("/../..{root}/file/x/../sub/", "{root}/file/sub"),
        ("{root}/./file//sub/.", "{root}/file/sub"),
        # {root} starts with a slash: one more makes two, which stay two; two more make three.
        ("/{root}/file/sub", "/{root}/file/sub"),
        ("//{root}/file/sub", "{root}/file/sub"),
    ],
)
def test_failure_names_the_normalised_path(tmp_path: Path, shape: str, shown: str) -> None:
    # Lexically different spellings of one directory resolve alike; the error shows which path
    # was actually made.
    (tmp_path / "file").write_text("kept")
    with pytest.raises(NotADirectoryError) as raised:
        create_dir(shape.format(root=tmp_path))
    assert raised.value.filename == shown.format(root=tmp_path)


def test_long_path_keeps_the_ancestors_it_could_make(
    tmp_path: Path, monkeypatch: pytest.MonkeyPatch
) -> None:
    monkeypatch.chdir(tmp_path)
    with pytest.raises(OSError) as raised:
        create_dir("/".join([LONG] * 20))
    assert type(raised.value) is OSError
    assert raised.value.errno == errno.ENAMETOOLONG
    assert (tmp_path / LONG).is_dir()
