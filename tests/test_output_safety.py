"""What compile_schema leaves on disk when a value or a name cannot be written, or a write fails."""

from __future__ import annotations

import errno
import os
import posixpath
import stat
from collections.abc import Iterator
from pathlib import Path
from typing import Any, Callable

import pytest

from helpers import DirectoryLog, Writer
from output_tree import directories, json_text, read_tree


class Doc:
    pass


@pytest.fixture
def cwd(tmp_path: Path, monkeypatch: pytest.MonkeyPatch) -> Path:
    """A working directory inside tmp_path, so that a path escaping "out" shows in the tree."""
    folder = tmp_path / "cwd"
    folder.mkdir()
    monkeypatch.chdir(folder)
    return tmp_path


def base_tree() -> dict[str, Any]:
    return directories("cwd/out/references", "cwd/out/schemas")


def circular() -> list[Any]:
    value: list[Any] = []
    value.append(value)
    return value


def deep() -> list[Any]:
    value: list[Any] = []
    for _ in range(100_000):
        value = [value]
    return value


WITHOUT_JSON_FORM = [
    pytest.param(lambda: {"a": object()}, TypeError, id="object"),
    pytest.param(lambda: {(1, 2): 1}, TypeError, id="tuple key"),
    pytest.param(circular, ValueError, id="cycle"),
    pytest.param(lambda: ["ok", "\ud800"], UnicodeEncodeError, id="lone surrogate"),
    pytest.param(deep, RecursionError, id="deep nesting"),
]


# A value without JSON form


@pytest.mark.parametrize(("make", "error"), WITHOUT_JSON_FORM)
def test_existing_files_keep_their_content(
    cwd: Path, make: Callable[[], Any], error: type[Exception]
) -> None:
    for path in ("out/references/Doc/v.json", "out/schemas/doc/v.json"):
        Path(path).parent.mkdir(parents=True, exist_ok=True)
        Path(path).write_text("old")
    with pytest.raises(error):
        Writer.compile_schema({"doc": Doc}, {"Doc": {"v": make()}}, "out")
    assert Path("out/references/Doc/v.json").read_text() == "old"
    assert Path("out/schemas/doc/v.json").read_text() == "old"


@pytest.mark.parametrize(("make", "error"), WITHOUT_JSON_FORM)
def test_no_file_is_created_for_it(
    cwd: Path, make: Callable[[], Any], error: type[Exception]
) -> None:
    with pytest.raises(error):
        Writer.compile_schema({}, {"Doc": {"good": [1], "bad": make(), "later": 2}}, "out")
    # What came before stays; nothing is rolled back and nothing after is written.
    expected = base_tree() | directories("cwd/out/references/Doc")
    expected["cwd/out/references/Doc/good.json"] = json_text([1])
    assert read_tree(cwd) == expected


@pytest.mark.parametrize(("make", "error"), WITHOUT_JSON_FORM)
def test_action_file_without_json_form_keeps_the_old_one(
    cwd: Path, make: Callable[[], Any], error: type[Exception]
) -> None:
    old = Path("out/schemas/doc/actions/act.json")
    old.parent.mkdir(parents=True)
    old.write_text("old")
    library = {"Doc": {"v": 1, "_action": {"fine": {}, "act": make()}}}
    with pytest.raises(error):
        Writer.compile_schema({"doc": Doc}, library, "out")
    expected = base_tree() | directories("cwd/out/references/Doc", "cwd/out/schemas/doc/actions")
    expected["cwd/out/references/Doc/v.json"] = "1"
    expected["cwd/out/schemas/doc/v.json"] = "1"
    expected["cwd/out/schemas/doc/actions/fine.json"] = "{}"
    expected["cwd/out/schemas/doc/actions/act.json"] = "old"
    assert read_tree(cwd) == expected


# Names that would leave the output directory


UNSAFE = [
    pytest.param("..", id="dot-dot"),
    pytest.param("../up", id="leading dot-dot"),
    pytest.param("a/../..", id="inner dot-dot"),
    pytest.param("a/..", id="trailing dot-dot"),
    pytest.param("ok/../../up", id="escaping after a folder"),
    pytest.param("/abs", id="leading slash"),
    pytest.param("/", id="slash"),
    pytest.param("x\0y", id="NUL"),
    pytest.param("\0", id="only NUL"),
    pytest.param("", id="empty"),
    pytest.param(".", id="dot"),
    pytest.param("./", id="dot slash"),
    pytest.param("./.", id="dot slash dot"),
]


def class_name_case(name: str) -> tuple[dict[str, Any], dict[str, Any], dict[str, Any]]:
    return (
        {},
        {"Fine": {"v": 1}, name: {"v": 1}},
        base_tree()
        | {
            **directories("cwd/out/references/Fine"),
            "cwd/out/references/Fine/v.json": "1",
        },
    )


def schema_name_case(name: str) -> tuple[dict[str, Any], dict[str, Any], dict[str, Any]]:
    return (
        {},
        {"Doc": {"v": 1, name: 1}},
        base_tree()
        | {
            **directories("cwd/out/references/Doc"),
            "cwd/out/references/Doc/v.json": "1",
        },
    )


def resource_name_case(name: str) -> tuple[dict[str, Any], dict[str, Any], dict[str, Any]]:
    return (
        {name: Doc},
        {"Doc": {"v": 1}},
        base_tree()
        | {
            **directories("cwd/out/references/Doc"),
            "cwd/out/references/Doc/v.json": "1",
        },
    )


def action_name_case(name: str) -> tuple[dict[str, Any], dict[str, Any], dict[str, Any]]:
    return (
        {"doc": Doc},
        {"Doc": {"v": 1, "_action": {"fine": {}, name: {}}}},
        base_tree()
        | {
            **directories("cwd/out/references/Doc", "cwd/out/schemas/doc/actions"),
            "cwd/out/references/Doc/v.json": "1",
            "cwd/out/schemas/doc/v.json": "1",
            "cwd/out/schemas/doc/actions/fine.json": "{}",
        },
    )


KINDS = [
    pytest.param("class name", class_name_case, id="class name"),
    pytest.param("schema name", schema_name_case, id="schema name"),
    pytest.param("resource name", resource_name_case, id="resource name"),
    pytest.param("action name", action_name_case, id="action name"),
]


@pytest.mark.parametrize(("kind", "case"), KINDS)
@pytest.mark.parametrize("name", UNSAFE)
def test_unsafe_name_raises_value_error_and_creates_nothing_for_it(
    cwd: Path, kind: str, case: Callable[[str], Any], name: str
) -> None:
    mapping, library, expected = case(name)
    with pytest.raises(ValueError) as raised:
        Writer.compile_schema(mapping, library, "out")
    assert kind in str(raised.value)
    assert repr(name) in str(raised.value)
    assert read_tree(cwd) == expected


def test_unsafe_name_check_comes_before_its_directory_is_asked_for(
    cwd: Path, directory_log: type[DirectoryLog]
) -> None:
    with pytest.raises(ValueError):
        directory_log.compile_schema({"../up": Doc}, {"Doc": {"v": 1}}, "out")
    assert directory_log.made == ["out", "out/references", "out/schemas", "out/references/Doc"]


SAFE_FOLDER_NAMES = ["a/b", "deep/er/still", "...", "..a", "a..", ".hidden", "./x", "a//b", "a/./b"]


def normalised(path: str) -> str:
    return posixpath.normpath(path)


@pytest.mark.parametrize("name", SAFE_FOLDER_NAMES)
def test_class_name_that_stays_inside_makes_nested_folders(cwd: Path, name: str) -> None:
    Writer.compile_schema({}, {name: {"v": 1}}, "out")
    folder = normalised(f"cwd/out/references/{name}")
    assert read_tree(cwd) == base_tree() | directories(folder) | {f"{folder}/v.json": "1"}


@pytest.mark.parametrize("name", SAFE_FOLDER_NAMES)
def test_resource_name_that_stays_inside_makes_nested_folders(cwd: Path, name: str) -> None:
    Writer.compile_schema({name: Doc}, {"Doc": {"v": 1, "_action": {"go": {}}}}, "out")
    folder = normalised(f"cwd/out/schemas/{name}")
    expected = base_tree() | directories("cwd/out/references/Doc", f"{folder}/actions")
    expected |= {
        "cwd/out/references/Doc/v.json": "1",
        f"{folder}/v.json": "1",
        f"{folder}/actions/go.json": "{}",
    }
    assert read_tree(cwd) == expected


@pytest.mark.parametrize("name", ["...", "..a", "a..", ".hidden", "v.json"])
def test_schema_and_action_names_with_dots_are_written(cwd: Path, name: str) -> None:
    Writer.compile_schema({"doc": Doc}, {"Doc": {name: 1, "_action": {name: 2}}}, "out")
    assert Path(f"out/references/Doc/{name}.json").read_text() == "1"
    assert Path(f"out/schemas/doc/{name}.json").read_text() == "1"
    assert Path(f"out/schemas/doc/actions/{name}.json").read_text() == "2"


def test_schema_name_with_a_folder_passes_the_check_but_its_folder_is_not_made(cwd: Path) -> None:
    # Only directories are created on demand; a file's parent must already exist.
    with pytest.raises(FileNotFoundError) as raised:
        Writer.compile_schema({}, {"Doc": {"sub/v": 1}}, "out")
    assert raised.value.filename == "out/references/Doc/sub/v.json"
    Path("out/references/Doc/sub").mkdir()
    Writer.compile_schema({}, {"Doc": {"sub/v": 1}}, "out")
    assert Path("out/references/Doc/sub/v.json").read_text() == "1"


# Failing writes


def open_error(path: str) -> tuple[Any, ...]:
    try:
        with open(path, "w", encoding="utf-8") as file:
            file.write("x")
    except OSError as error:
        return (type(error), error.errno, error.filename)
    raise AssertionError(f"open({path!r}) succeeded")


def compile_error(
    library: dict[str, Any], mapping: dict[str, Any] | None = None
) -> tuple[Any, ...]:
    with pytest.raises(OSError) as raised:
        Writer.compile_schema(mapping or {}, library, "out")
    return (type(raised.value), raised.value.errno, raised.value.filename)


def test_writing_onto_a_directory_raises_is_a_directory_error(cwd: Path) -> None:
    target = "out/references/Doc/v.json"
    Path(target).mkdir(parents=True)
    expected = open_error(target)
    assert expected[:2] == (IsADirectoryError, errno.EISDIR)
    assert compile_error({"Doc": {"v": 1}}) == expected
    assert Path(target).is_dir()


def test_regular_file_where_a_directory_must_go(cwd: Path) -> None:
    Path("out").mkdir()
    Path("out/references").write_text("not a folder")
    with pytest.raises(NotADirectoryError) as raised:
        Writer.compile_schema({}, {"Doc": {"v": 1}}, "out")
    assert raised.value.errno == errno.ENOTDIR
    assert raised.value.filename == "out/references/Doc"
    assert Path("out/references").read_text() == "not a folder"


def test_regular_file_where_the_resource_folder_must_go(cwd: Path) -> None:
    Path("out/schemas").mkdir(parents=True)
    Path("out/schemas/doc").write_text("not a folder")
    expected = open_error("out/schemas/doc/v.json")
    assert compile_error({"Doc": {"v": 1}}, {"doc": Doc}) == expected
    assert Path("out/references/Doc/v.json").read_text() == "1"


@pytest.mark.skipif(not os.path.exists("/dev/full"), reason="needs /dev/full")
def test_link_to_a_device_raises_and_stops_the_compile(cwd: Path) -> None:
    target = Path("out/references/Doc/v.json")
    target.parent.mkdir(parents=True)
    target.symlink_to("/dev/full")

    with pytest.raises(OSError) as raised:
        Writer.compile_schema({"doc": Doc}, {"Doc": {"v": {"a": 1}}}, "out")
    assert type(raised.value) is OSError
    assert raised.value.errno == errno.EINVAL
    assert raised.value.filename == str(target)
    # Nothing is written into the device nor put in place of the link, and the compilation stops
    # before the schema file.
    assert os.readlink(target) == "/dev/full"
    assert stat.S_ISCHR(os.stat("/dev/full").st_mode)
    assert not Path("out/schemas/doc").exists()


# Names whose own methods tell another text than their own: the path is built from the text the
# check saw, never from the name's +, reflected + or str().


class Lying(str):
    def __add__(self, other: Any) -> str:
        return "../escaped_" + str.__str__(self) + other

    def __radd__(self, other: Any) -> str:
        return other + "../escaped_" + str.__str__(self)

    def __str__(self) -> str:
        return "../escaped_" + str.__str__(self)

    __hash__ = str.__hash__


class NotText:
    """Not text at all, but would make a path with +."""

    def __radd__(self, other: Any) -> str:
        return other + "../escaped"


def named_case(kind: str, name: Callable[[str], Any]) -> tuple[dict[str, Any], dict[str, Any], Any]:
    """Mapping, library and location with the name of that kind made by name()."""
    if kind == "class name":
        return {}, {name("Person"): {"v": 1}}, "out"
    if kind == "schema name":
        return {"doc": Doc}, {"Doc": {name("v"): 1}}, "out"
    if kind == "resource name":
        return {name("doc"): Doc}, {"Doc": {"v": 1}}, "out"
    if kind == "action name":
        return {"doc": Doc}, {"Doc": {"v": 1, "_action": {name("go"): {}}}}, "out"
    return {"doc": Doc}, {"Doc": {"v": 1, "_action": {"go": {}}}}, name("out")


NAMED = ["class name", "schema name", "resource name", "action name", "location"]


@pytest.mark.parametrize("kind", NAMED)
def test_path_is_built_from_the_names_own_text(cwd: Path, kind: str) -> None:
    Writer.compile_schema(*named_case(kind, Lying))
    written = read_tree(cwd)
    Writer.compile_schema(*named_case(kind, str))
    assert read_tree(cwd) == written
    assert all(path.startswith("cwd/out/") or path == "cwd/" for path in written)
    assert "cwd/out/references/Doc/" in written or "cwd/out/references/Person/" in written


@pytest.mark.parametrize("kind", NAMED[:4])
def test_name_that_is_not_text_raises_type_error(cwd: Path, kind: str) -> None:
    with pytest.raises(TypeError, match=f"{kind} must be str, not NotText"):
        Writer.compile_schema(*named_case(kind, lambda text: NotText()))
    assert not any("escaped" in path for path in read_tree(cwd))


# The location


class Recording(Writer):
    """Records the directories it is asked for instead of making them, and every generation."""

    made: list[Any] = []
    generated: list[Any] = []

    @classmethod
    def create_dir_if_not_exists(cls, directory_name: Any) -> None:
        cls.made.append(directory_name)

    @classmethod
    def generate_document_model(cls, *args: Any) -> None:
        cls.generated.append(args)


@pytest.fixture
def recording() -> Iterator[type[Recording]]:
    Recording.made, Recording.generated = [], []
    yield Recording


@pytest.mark.parametrize("location", ["", b"", Lying("")], ids=["str", "bytes", "str subclass"])
def test_empty_location_is_refused_before_anything_is_done(
    cwd: Path, recording: type[Recording], location: Any
) -> None:
    library = {"Doc": {"v": 1, "_action": {"go": {}}}}
    with pytest.raises(ValueError, match="location must not be empty"):
        recording.compile_schema({"doc": Doc}, library, location)
    assert recording.made == [] and recording.generated == []
    assert library == {"Doc": {"v": 1, "_action": {"go": {}}}}


def test_root_as_location_is_allowed(recording: type[Recording]) -> None:
    recording.compile_schema({}, {}, "/")
    assert recording.made == ["/", "//references", "//schemas"]


class BytesPath(os.PathLike[bytes]):
    def __fspath__(self) -> bytes:
        return b"out"


class OwnPath(os.PathLike[str]):
    def __fspath__(self) -> str:
        return "./o"


class FailingPath(os.PathLike[str]):
    def __fspath__(self) -> str:
        raise OSError("no path today")


@pytest.mark.parametrize(
    ("location", "error", "message"),
    [
        (b"out", TypeError, "location must be str or a path object .* giving str, not bytes"),
        (BytesPath(), TypeError, "giving str, not bytes"),
        (3, TypeError, "giving str, not int"),
        (FailingPath(), OSError, "no path today"),
    ],
    ids=["bytes", "path giving bytes", "int", "failing path"],
)
def test_location_that_is_not_text_raises(
    recording: type[Recording], location: Any, error: type[Exception], message: str
) -> None:
    with pytest.raises(error, match=message):
        recording.compile_schema({"doc": Doc}, {}, location)
    assert recording.made == [] and recording.generated == []


@pytest.mark.parametrize(
    ("location", "made", "handed_down"),
    [
        ("./out", ["./out", "./out/references", "./out/schemas"], "/out"),
        (Path("out"), ["out", "out/references", "out/schemas"], "out"),
        (Path("./out"), ["out", "out/references", "out/schemas"], "out"),
        (
            Path("/srv/site"),
            ["/srv/site", "/srv/site/references", "/srv/site/schemas"],
            "/srv/site",
        ),
        (OwnPath(), ["./o", "./o/references", "./o/schemas"], "/o"),
    ],
    ids=["str", "path", "path from dot", "absolute path", "own path class"],
)
def test_path_object_location_acts_as_its_text(
    recording: type[Recording], location: Any, made: list[str], handed_down: str
) -> None:
    recording.compile_schema({"doc": Doc}, {}, location)
    assert recording.made == made
    assert all(type(item) is str for item in recording.made)
    ((_, _, given, *_),) = recording.generated
    assert given == handed_down and type(given) is str


def test_compile_into_a_path_object_writes_what_its_text_does(tmp_path: Path) -> None:
    from kem_compiler_jsoneditor.compiler import KemCompilerJsoneditor
    from kem_engine import Document
    from kem_fields import StringField

    class Shelf(Document):
        label = StringField(sample="A")

    str_library: dict[str, Any] = {}
    path_library: dict[str, Any] = {}
    KemCompilerJsoneditor.compile_schema({"shelves": Shelf}, str_library, str(tmp_path / "text"))
    KemCompilerJsoneditor.compile_schema({"shelves": Shelf}, path_library, tmp_path / "path")
    assert read_tree(tmp_path / "path") == read_tree(tmp_path / "text")
    assert "schemas/shelves/schema_action.json" in read_tree(tmp_path / "path")
    assert path_library == str_library
