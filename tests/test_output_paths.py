"""One path, one output: when two outputs of one compile would stand on the same path (two files,
or a file where a folder is needed), the compile stops before the second with a ValueError that
names both, and the first keeps its text. Folders shared by several outputs are fine."""

from __future__ import annotations

from pathlib import Path
from typing import Any

import pytest

from kem_compiler_jsoneditor.compiler import KemCompilerJsoneditor
from output_tree import read_tree


class Writer(KemCompilerJsoneditor):
    """Writes the library as it is given: no message classes, no generation."""

    known_messages: list[type] = []

    @classmethod
    def generate_document_model(cls, *args: Any) -> None:
        pass


class A:
    pass


class B:
    pass


ACTION_FILE_A_X = "the action file of resource 'a' for action 'x'"

# (mapping, library, the path, the output written first, the output refused, the first's text)
COLLISIONS = [
    pytest.param(
        {"a": A, "a/actions": B},
        {"A": {"v": 1, "_action": {"x": 2}}, "B": {"x": 3}},
        "schemas/a/actions/x.json",
        ACTION_FILE_A_X,
        "the schema file of resource 'a/actions' for variant 'x'",
        "2",
        id="schema file on an action file",
    ),
    pytest.param(
        {"a": A, "a/actions": B},
        {"B": {"x": 3}, "A": {"v": 1, "_action": {"x": 2}}},
        "schemas/a/actions/x.json",
        "the schema file of resource 'a/actions' for variant 'x'",
        ACTION_FILE_A_X,
        "3",
        id="action file on a schema file",
    ),
    pytest.param(
        {},
        {"A/B": {"v": 1}, "A": {"B/v": 2}},
        "references/A/B/v.json",
        "the reference file of class 'A/B' for variant 'v'",
        "the reference file of class 'A' for variant 'B/v'",
        "1",
        id="reference file of a nested class name",
    ),
    pytest.param(
        {},
        {"x": {"v": 1}, "x/.": {"v": 2}},
        "references/x/v.json",
        "the reference file of class 'x' for variant 'v'",
        "the reference file of class 'x/.' for variant 'v'",
        "1",
        id="class name spelled twice",
    ),
    pytest.param(
        {"a": A, "./a": A},
        {"A": {"v": 1}},
        "schemas/a/v.json",
        "the schema file of resource 'a' for variant 'v'",
        "the schema file of resource './a' for variant 'v'",
        "1",
        id="resource name spelled twice",
    ),
    pytest.param(
        {"a": A, "a//": A},
        {"A": {"v": 1}},
        "schemas/a/v.json",
        "the schema file of resource 'a' for variant 'v'",
        "the schema file of resource 'a//' for variant 'v'",
        "1",
        id="resource name with trailing slashes",
    ),
    pytest.param(
        {"a": A, "a/v.json": B},
        {"A": {"v": 1}, "B": {"w": 2}},
        "schemas/a/v.json",
        "the schema file of resource 'a' for variant 'v'",
        "the folder of resource 'a/v.json'",
        "1",
        id="folder on a file",
    ),
    pytest.param(
        {"a": A, "a/v.json": B},
        {"B": {"w": 2}, "A": {"v": 1}},
        "schemas/a/v.json",
        "the folder of resource 'a/v.json'",
        "the schema file of resource 'a' for variant 'v'",
        None,
        id="file on a folder",
    ),
    pytest.param(
        {"a": A, "a/v.json/deep": B},
        {"A": {"v": 1}, "B": {"w": 2}},
        "schemas/a/v.json",
        "the schema file of resource 'a' for variant 'v'",
        "a folder above the folder of resource 'a/v.json/deep'",
        "1",
        id="folder above a resource on a file",
    ),
    pytest.param(
        {"r": A, "r/actions/x.json": B},
        {"A": {"v": 1, "_action": {"x": 2}}, "B": {"w": 3}},
        "schemas/r/actions/x.json",
        "the action file of resource 'r' for action 'x'",
        "the folder of resource 'r/actions/x.json'",
        "2",
        id="resource folder on an action file",
    ),
]


@pytest.mark.parametrize(("mapping", "library", "path", "first", "second", "text"), COLLISIONS)
def test_two_outputs_on_one_path_are_refused_naming_both(
    tmp_path: Path,
    monkeypatch: pytest.MonkeyPatch,
    mapping: dict[str, type],
    library: dict[str, Any],
    path: str,
    first: str,
    second: str,
    text: str | None,
) -> None:
    monkeypatch.chdir(tmp_path)
    with pytest.raises(ValueError) as raised:
        Writer.compile_schema(mapping, library, "out")
    assert str(raised.value) == f"two outputs on one path 'out/{path}': {first} and {second}"
    tree = read_tree(tmp_path / "out")
    if text is not None:
        assert tree[path] == text
    else:
        assert f"{path}/" in tree  # still the folder


def test_the_compile_stops_at_the_collision(
    tmp_path: Path, monkeypatch: pytest.MonkeyPatch
) -> None:
    # The resource names "" (now refused) and "actions" once gave two outputs one path; with a
    # nested name the same meeting point is refused before anything is written over.
    monkeypatch.chdir(tmp_path)
    with pytest.raises(ValueError, match="unsafe resource name ''"):
        Writer.compile_schema(
            {"": A, "actions": B},
            {"A": {"v": 1, "_action": {"schema_list": 2}}, "B": {"schema_list": 3}},
            "out",
        )
    assert not (tmp_path / "out/schemas/actions").exists()


def test_folders_shared_by_outputs_are_fine(
    tmp_path: Path, monkeypatch: pytest.MonkeyPatch
) -> None:
    monkeypatch.chdir(tmp_path)
    Writer.compile_schema(
        {"a": A, "a/actions": B, "a/actions/deeper": B, "also": A},
        {"A": {"v": 1, "_action": {"x": 2}}, "B": {"w": 3, "_action": {"y": 4}}},
        "out",
    )
    tree = read_tree(tmp_path / "out")
    assert {path: text for path, text in tree.items() if text is not None} == {
        "references/A/v.json": "1",
        "references/B/w.json": "3",
        "schemas/a/v.json": "1",
        "schemas/a/actions/x.json": "2",
        "schemas/also/v.json": "1",
        "schemas/also/actions/x.json": "2",
        "schemas/a/actions/w.json": "3",
        "schemas/a/actions/actions/y.json": "4",
        "schemas/a/actions/deeper/w.json": "3",
        "schemas/a/actions/deeper/actions/y.json": "4",
    }
