"""Publishing that stages only what changed: the compile is measured against OUTDIR as it writes.

Each case is published twice from the same starting tree: as compile_site does it, and with
the comparison pointed at a directory that does not exist (so every file and folder is staged,
as a compile into an empty staging directory writes them). Both must end alike: the same
result or the same error, the same bytes and modes in OUTDIR.
"""

from __future__ import annotations

import os
import shutil
import stat
from pathlib import Path
from typing import Any, Callable

import pytest

from kem_compiler_jsoneditor import compiler as compiler_module
from kem_compiler_jsoneditor import publish
from kem_compiler_jsoneditor.compiler import KemCompilerJsoneditor
from kem_compiler_jsoneditor.once import EachClassOnceCompiler


class Writer(KemCompilerJsoneditor):
    """Writes the library as it is given: no message classes, no generation."""

    known_messages = []

    @classmethod
    def generate_document_model(cls, *args: Any) -> None:
        pass


class TwiceWriter(Writer):
    """A compile_schema that writes two libraries into one location, one after the other."""

    @classmethod
    def compile_schema(
        cls, resource_mapping: Any, document_library: Any, location: Any, editor_root: Any = "/"
    ) -> None:
        first = {
            name: entry for name, entry in document_library.items() if not name.startswith("Z")
        }
        later = {name: entry for name, entry in document_library.items() if name.startswith("Z")}
        super().compile_schema(resource_mapping, first, location, editor_root)
        super().compile_schema(resource_mapping, later, location, editor_root)


class DirectoryCounter(Writer):
    """A create_dir_if_not_exists of its own that hands on to the built-in one."""

    @classmethod
    def create_dir_if_not_exists(cls, directory_name: str) -> None:
        super().create_dir_if_not_exists(directory_name)


def doc(name: str) -> type:
    return type(name, (), {})


A, B, C = doc("A"), doc("B"), doc("C")


def contents(root: Path) -> dict[str, Any]:
    """Every entry below root: its kind, mode and (for a file) bytes, or a link's target."""
    found: dict[str, Any] = {}
    for path in [root, *sorted(root.rglob("*"))] if root.exists() else []:
        info = path.lstat()
        if stat.S_ISREG(info.st_mode):
            detail: Any = path.read_bytes()
        elif stat.S_ISLNK(info.st_mode):
            detail = os.readlink(path)
        else:
            detail = None
        found[path.relative_to(root).as_posix()] = (
            stat.S_IFMT(info.st_mode),
            stat.S_IMODE(info.st_mode),
            detail,
        )
    return found


def outcome(call: Callable[[], Any], root: Path) -> Any:
    try:
        result = call()
    except BaseException as error:  # compared, then the test goes on
        if isinstance(error, OSError):
            return (type(error), error.errno, str(error.filename).replace(str(root), "OUT"))
        return (type(error), str(error).replace(str(root), "OUT"))
    if isinstance(result, publish.PublishResult):
        return (result.files, result.written, result.unchanged, result.removed)
    return (result.files, result.changes)


# Each case: the compiles before (mapping, library) and the one compared (mapping, library).
Case = tuple[list[tuple[dict[str, Any], dict[str, Any]]], tuple[dict[str, Any], dict[str, Any]]]


def two() -> tuple[dict[str, Any], dict[str, Any]]:
    return {"a": A, "b": B}, {
        "A": {"v": 1, "w": "a", "_action": {"go": {"x": 1}}},
        "B": {"v": 2, "_action": {"stop": {}}},
    }


CASES: dict[str, Callable[[], Case]] = {
    "unchanged": lambda: ([two()], two()),
    "one value changed": lambda: (
        [two()],
        ({"a": A, "b": B}, {**two()[1], "A": {"v": 1, "w": "b", "_action": {"go": {"x": 1}}}}),
    ),
    "resource added, action dropped": lambda: (
        [two()],
        (
            {"a": A, "b": B, "c": C},
            {"A": {"v": 1, "w": "a"}, "B": {"v": 2, "_action": {"stop": {}}}, "C": {"u": 3}},
        ),
    ),
    "resources dropped": lambda: (
        [two()],
        ({"a": A}, {"A": {"v": 1, "w": "a", "_action": {"go": {"x": 1}}}}),
    ),
    "into a missing directory": lambda: ([], two()),
    "two resources of one class": lambda: ([two()], ({"a": A, "b": B, "c": A}, two()[1])),
    # A resource's schema file stands at another's action path, and the reverse.
    "resource names with a slash": lambda: (
        [({"a": A, "a/b": B}, {"A": {"go": 1, "_action": {"go": {"x": 1}}}, "B": {"go": 2}})],
        # Resource a/actions puts its schema file where a's action file is: refused either way.
        ({"a": A, "a/actions": B}, {"A": {"go": 1, "_action": {"go": {"x": 1}}}, "B": {"go": 2}}),
    ),
    "resource names with . and //": lambda: (
        [({"./a": A, "b//c": B}, two()[1])],
        ({"./a": A, "b//c": B, "b/c/.": A}, two()[1]),
    ),
    # The unchanged file references/A/x.json is where a later class needs a folder.
    "a kept file where a folder is asked for": lambda: (
        [({}, {"A": {"x": 1}})],
        ({}, {"A": {"x": 1}, "A/x.json": {"v": 2}}),
    ),
    # The kept folder references/A/v.json is where a later entry writes a file.
    "a kept folder where a file goes": lambda: (
        [({}, {"A/v.json": {"w": 1}})],
        ({}, {"A/v.json": {"w": 1}, "A": {"v": 2}}),
    ),
    "a stale file where a folder now goes": lambda: (
        [({}, {"A": {"x": 1}})],
        ({}, {"A/x.json": {"v": 2}}),
    ),
    "a variant in a missing folder": lambda: ([two()], ({"a": A}, {"A": {"v": 1, "sub/w": 2}})),
    "two calls into one location": lambda: (
        [({"a": A}, {"A": {"v": 1}, "Z": {"v": 1}})],
        ({"a": A}, {"A": {"v": 1}, "Z": {"v": 2}, "ZZ": {"v": 1}}),
    ),
}


def prepare(
    root: Path, before: list[tuple[dict[str, Any], dict[str, Any]]], compiler: type
) -> None:
    for mapping, library in before:
        publish.compile_site(mapping, root, document_library=library, compiler=compiler)


def unmeasured(monkeypatch: pytest.MonkeyPatch, nowhere: Path) -> None:
    original = compiler_module._baseline_open
    monkeypatch.setattr(
        compiler_module,
        "_baseline_open",
        lambda staging, published: original(staging, str(nowhere)),
    )


def both_ways(
    tmp_path: Path,
    monkeypatch: pytest.MonkeyPatch,
    make: Callable[[Path], None],
    publish_call: Callable[[Path], Any],
) -> tuple[list[Any], list[Any]]:
    seen = []
    for measured in (True, False):
        root = tmp_path / ("measured" if measured else "staged") / "out"
        root.parent.mkdir(parents=True)
        make(root)
        with monkeypatch.context() as patch:
            if not measured:
                unmeasured(patch, tmp_path / "nowhere")
            result = outcome(lambda: publish_call(root), root)
        seen.append([result, contents(root)])
    return seen[0], seen[1]


@pytest.mark.parametrize("compiler", [Writer, TwiceWriter, DirectoryCounter])
@pytest.mark.parametrize("case", list(CASES))
def test_publishing_ends_as_staging_everything_would(
    tmp_path: Path, monkeypatch: pytest.MonkeyPatch, case: str, compiler: type
) -> None:
    before, (mapping, library) = CASES[case]()
    mapping_text = repr(mapping)

    def make(root: Path) -> None:
        prepare(
            root, [(dict(m), {k: dict(v) for k, v in lib.items()}) for m, lib in before], compiler
        )
        if root.exists():
            (root / "README.md").write_text("mine")

    def fresh_library() -> dict[str, Any]:
        return {
            name: {
                key: (dict(value) if isinstance(value, dict) else value)
                for key, value in entry.items()
            }
            for name, entry in library.items()
        }

    for call in (publish.check_site, publish.compile_site):
        measured, staged = both_ways(
            tmp_path / call.__name__,
            monkeypatch,
            make=make,
            publish_call=lambda root: call(
                dict(mapping), root, document_library=fresh_library(), compiler=compiler
            ),
        )
        assert measured == staged, (case, mapping_text, call.__name__)


@pytest.mark.parametrize("compiler", [KemCompilerJsoneditor, EachClassOnceCompiler])
def test_a_generated_model_recompiled_and_changed_ends_byte_for_byte_alike(
    tmp_path: Path, monkeypatch: pytest.MonkeyPatch, compiler: type
) -> None:
    from model_generator import build_model

    model = build_model(12, 3)
    field = next(
        value
        for name, value in vars(model.classes[-1]).items()
        if not name.startswith("_") and hasattr(value, "required")
    )

    def make(root: Path) -> None:
        publish.compile_site(model.resources, root, compiler=compiler)

    def changed_compile(root: Path) -> Any:
        old = vars(field).get("description")
        field.description = "changed"
        try:
            return publish.compile_site(model.resources, root, compiler=compiler)
        finally:
            if old is None:
                del field.description
            else:
                field.description = old

    for call in (
        lambda root: publish.compile_site(model.resources, root, compiler=compiler),
        changed_compile,
    ):
        measured, staged = both_ways(
            tmp_path / f"call{len(list(tmp_path.iterdir()))}",
            monkeypatch,
            make=make,
            publish_call=call,
        )
        assert measured == staged


def staged_trees(monkeypatch: pytest.MonkeyPatch) -> list[publish.CompiledTree]:
    trees: list[publish.CompiledTree] = []
    original = publish.list_tree

    def listing(root: str) -> publish.CompiledTree:
        trees.append(original(root))
        return trees[-1]

    monkeypatch.setattr(publish, "list_tree", listing)
    return trees


def test_an_unchanged_recompile_stages_nothing_and_a_change_only_its_files(
    tmp_path: Path, monkeypatch: pytest.MonkeyPatch
) -> None:
    out = tmp_path / "out"
    mapping, library = two()
    publish.compile_site(mapping, out, document_library=library, compiler=Writer)
    trees = staged_trees(monkeypatch)

    mapping, library = two()
    result = publish.compile_site(mapping, out, document_library=library, compiler=Writer)
    assert trees[-1] == publish.CompiledTree((), ())
    assert result.written == () and len(result.unchanged) == 8

    mapping, library = two()
    library["B"]["v"] = 3
    library["C"] = {"u": 1}
    result = publish.compile_site(
        {**mapping, "c": C}, out, document_library=library, compiler=Writer
    )
    assert trees[-1].files == (
        "references/B/v.json",
        "references/C/u.json",
        "schemas/b/v.json",
        "schemas/c/u.json",
    )
    # Only the folders that get a new or changed file (or are new) were made in staging.
    assert trees[-1].directories == (
        "references",
        "references/B",
        "references/C",
        "schemas",
        "schemas/b",
        "schemas/c",
        "schemas/c/actions",
    )
    assert result.written == trees[-1].files
    assert (out / "schemas/b/v.json").read_text() == "3"


@pytest.mark.parametrize("how", ["removed", "rewritten", "replaced by a link"])
def test_an_unchanged_file_that_changes_while_compiling_stops_the_publish(
    tmp_path: Path, how: str
) -> None:
    out = tmp_path / "out"
    mapping, library = two()
    publish.compile_site(mapping, out, document_library=library, compiler=Writer)
    victim = out / "references/A/v.json"

    class Meddling(Writer):
        @classmethod
        def create_dir_if_not_exists(cls, directory_name: str) -> None:
            # The schemas folders come after every reference file has been compared.
            if (
                directory_name.endswith("/schemas/b")
                and victim.is_file()
                and not victim.is_symlink()
            ):
                victim.unlink()
                if how == "rewritten":
                    victim.write_text("9")
                elif how == "replaced by a link":
                    victim.symlink_to(out / "references/B/v.json")
            super().create_dir_if_not_exists(directory_name)

    mapping, library = two()
    library["B"]["v"] = 5
    with pytest.raises(
        publish.PublishError, match=rf"{victim} was changed or removed while the compile ran"
    ):
        publish.compile_site(mapping, out, document_library=library, compiler=Meddling)
    assert (out / "schemas/b/v.json").read_text() == "2"
    assert [entry.name for entry in tmp_path.iterdir()] == ["out"]
    # The next compile puts it back.
    mapping, library = two()
    result = publish.compile_site(mapping, out, document_library=library, compiler=Writer)
    assert result.written == ("references/A/v.json",)
    assert victim.read_text() == "1" and not victim.is_symlink()


def tree_below(root: Path) -> dict[str, tuple[int, int, bytes | None]]:
    """Kind, inode and bytes of every entry below root, links not followed."""
    entries = {}
    for path in sorted(root.rglob("*")):
        info = path.lstat()
        data = path.read_bytes() if stat.S_ISREG(info.st_mode) else None
        entries[path.relative_to(root).as_posix()] = (stat.S_IFMT(info.st_mode), info.st_ino, data)
    return entries


@pytest.mark.parametrize("link", ["absolute", "relative"])
@pytest.mark.parametrize(
    "swapped", ["references/A", "schemas/a", "schemas/a/actions", "references"]
)
def test_a_compared_folder_swapped_for_a_link_while_compiling_stops_the_publish(
    tmp_path: Path, swapped: str, link: str
) -> None:
    out = tmp_path / "out"
    mapping, library = two()
    publish.compile_site(mapping, out, document_library=library, compiler=Writer)
    folder, away = out / swapped, tmp_path / "away"

    class Swapping(Writer):
        @classmethod
        def create_dir_if_not_exists(cls, directory_name: str) -> None:
            # The folders of A have all been compared by the time schemas/b is asked for.
            if directory_name.endswith("/schemas/b") and not away.exists():
                folder.rename(away)
                target = away if link == "absolute" else os.path.relpath(away, folder.parent)
                folder.symlink_to(target)
            super().create_dir_if_not_exists(directory_name)

    mapping, library = two()
    library["B"]["v"] = 5
    with pytest.raises(
        publish.PublishError,
        match=rf"{folder} is a symbolic link where the compiled tree has a folder; .*"
        "nothing was changed",
    ):
        publish.compile_site(mapping, out, document_library=library, compiler=Swapping)
    before = tree_below(tmp_path)
    assert folder.is_symlink() and away.is_dir()
    assert (out / "schemas/b/v.json").read_text() == "2"
    # A check says the same, and neither touches what the link leads to.
    mapping, library = two()
    with pytest.raises(publish.PublishError, match="is a symbolic link where"):
        publish.check_site(mapping, out, document_library=library, compiler=Writer)
    assert tree_below(tmp_path) == before


def test_a_kept_file_changed_before_it_has_to_be_staged_fails_the_compile(tmp_path: Path) -> None:
    out = tmp_path / "out"
    publish.compile_site({}, out, document_library={"A": {"x": 1}, "B": {"y": 1}}, compiler=Writer)
    kept = out / "references/A/x.json"

    class Meddling(Writer):
        """Once A's file is noted as kept, changes it in OUTDIR and asks for a folder there."""

        @classmethod
        def create_dir_if_not_exists(cls, directory_name: str) -> None:
            super().create_dir_if_not_exists(directory_name)
            if directory_name.endswith("/references/B"):
                kept.write_text("2")
                super().create_dir_if_not_exists(
                    directory_name.removesuffix("/references/B") + "/references/A/x.json"
                )

    before = contents(out)
    with pytest.raises(OSError) as raised:
        publish.compile_site(
            {}, out, document_library={"A": {"x": 1}, "B": {"y": 1}}, compiler=Meddling
        )
    assert raised.value.filename == str(kept)
    assert contents(out) == {
        **before,
        "references/A/x.json": (stat.S_IFREG, before["references/A/x.json"][1], b"2"),
    }
    assert [entry.name for entry in tmp_path.iterdir()] == ["out"]


def test_a_linked_output_directory_is_compared_through_its_link(
    tmp_path: Path, monkeypatch: pytest.MonkeyPatch
) -> None:
    (tmp_path / "site").mkdir()
    (tmp_path / "link").symlink_to("site")
    mapping, library = two()
    publish.compile_site(mapping, tmp_path / "link", document_library=library, compiler=Writer)
    trees = staged_trees(monkeypatch)
    mapping, library = two()
    result = publish.compile_site(
        mapping, tmp_path / "link", document_library=library, compiler=Writer
    )
    assert result.written == () and trees[-1] == publish.CompiledTree((), ())
    shutil.rmtree(tmp_path / "site")
    assert sorted(entry.name for entry in tmp_path.iterdir()) == ["link"]


@pytest.mark.parametrize(
    "files, directories",
    [
        ((), ()),
        (("references/A/v.json",), ()),
        (
            (
                "references/A/v.json",
                'schemas/"q"/\u00e9\\x.json',
                "schemas/\u2603/\x01\U0001f600.json",
            ),
            ("references", "schemas/\u00e9"),
        ),
    ],
)
def test_the_record_is_the_text_json_gives_it(
    files: tuple[str, ...], directories: tuple[str, ...]
) -> None:
    import json

    record = {
        "format": publish.RECORD_FORMAT,
        "files": list(files),
        "directories": list(directories),
    }
    assert (
        publish.record_bytes(publish.CompiledTree(files, directories))
        == json.dumps(record, indent=0).encode()
    )


def test_a_comparison_dropped_unclosed_leaves_later_compiles_alone(tmp_path: Path) -> None:
    import gc

    staging = tmp_path / "staging"
    staging.mkdir()
    compiler_module._baseline_open(str(staging), str(tmp_path / "published"))
    gc.collect()
    Writer.compile_schema({"a": A}, {"A": {"v": 1}}, str(staging))
    assert (staging / "schemas/a/v.json").read_text() == "1"


def test_two_outputs_on_one_path_are_named_in_the_output_directory(tmp_path: Path) -> None:
    out = tmp_path / "out"
    mapping = {"a": A, "a/actions": B}
    library = {"A": {"go": 1, "_action": {"go": {"x": 1}}}, "B": {"go": 2}}
    for call in (publish.compile_site, publish.check_site):
        with pytest.raises(ValueError) as raised:
            call(
                dict(mapping),
                out,
                document_library={k: dict(v) for k, v in library.items()},
                compiler=Writer,
            )
        assert f"'{out}/schemas/a/actions/go.json'" in str(raised.value)
        assert "staging" not in str(raised.value)
    assert not out.exists()
