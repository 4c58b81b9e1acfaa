"""compile_schema: the order of its calls, the output tree and the library it leaves behind.

Generation is played by a derived compiler that records its calls and stores pre-made entries,
so that the driver is seen on its own.
"""

from __future__ import annotations

import copy
import os
import stat
from pathlib import Path
from typing import Any

import pytest

import kem_api
from kem_compiler_jsoneditor.compiler import KemCompilerJsoneditor
from output_tree import directories, json_text, read_tree

MESSAGES = [
    kem_api.KemCollectionDeleteMsg,
    kem_api.KemDocumentDeleteMsg,
    kem_api.KemErrorMessage,
    kem_api.KemActionResult,
]
VARIANTS = ["schema_action", "schema_list", "schema_create", "schema_modify"]


class Person:
    pass


class Address:
    pass


class Plain:
    pass


def variants(title: str) -> dict[str, Any]:
    """An entry as generation stores it for a class without actions."""
    return {
        "schema_action": {"title": title, "type": "object", "properties": {}},
        "schema_list": {"title": f"{title} List", "type": "object", "properties": {}},
        "schema_create": {"title": f"Create {title}", "type": "object", "properties": {}},
        "schema_modify": {"title": f"Edit {title}", "type": "object", "properties": {}},
    }


RENAME = {
    "title": "Action: rename",
    "type": "object",
    "properties": {"new_name": {"type": "string"}},
}


def person_entry() -> dict[str, Any]:
    return {**variants("Person"), "_action": {"rename": RENAME}}


def make_compiler(stores: dict[str, list[tuple[str, dict[str, Any]]]], **tables: Any) -> Any:
    """A compiler whose generation stores, for a class name, the given (name, entry) pairs.

    Like real generation it stores nothing under a name the library already holds.
    """

    class Recording(KemCompilerJsoneditor):
        generated: list[tuple[Any, ...]] = []
        made: list[str] = []

        @classmethod
        def generate_document_model(cls, *args: Any, **kwargs: Any) -> None:
            assert not kwargs
            cls.generated.append(args)
            document_class, library = args[0], args[1]
            for name, entry in stores.get(document_class.__name__, []):
                if name not in library:
                    library[name] = copy.deepcopy(entry)

        @classmethod
        def create_dir_if_not_exists(cls, directory_name: str) -> None:
            cls.made.append(directory_name)
            super().create_dir_if_not_exists(directory_name)

    for name, value in tables.items():
        setattr(Recording, name, value)
    return Recording


@pytest.fixture
def site(tmp_path: Path, monkeypatch: pytest.MonkeyPatch) -> Path:
    monkeypatch.chdir(tmp_path)
    return tmp_path


def message_stores() -> dict[str, list[tuple[str, dict[str, Any]]]]:
    return {m.__name__: [(m.__name__, variants(m.__name__))] for m in MESSAGES}


def reference_files(root: str, name: str, entry: dict[str, Any]) -> dict[str, Any]:
    tree: dict[str, Any] = directories(f"{root}/references/{name}")
    for variant, schema in entry.items():
        if variant != "_action":
            tree[f"{root}/references/{name}/{variant}.json"] = json_text(schema)
    return tree


def resource_files(root: str, resource: str, entry: dict[str, Any]) -> dict[str, Any]:
    tree: dict[str, Any] = directories(f"{root}/schemas/{resource}/actions")
    for variant, schema in entry.items():
        if variant != "_action":
            tree[f"{root}/schemas/{resource}/{variant}.json"] = json_text(schema)
    for action, schema in entry.get("_action", {}).items():
        tree[f"{root}/schemas/{resource}/actions/{action}.json"] = json_text(schema)
    return tree


def base_tree(root: str) -> dict[str, Any]:
    return directories(f"{root}/references", f"{root}/schemas")


# One document on its way


def test_person_trace(site: Path) -> None:
    stores = message_stores()
    stores["Person"] = [("Address", variants("Address")), ("Person", person_entry())]
    compiler = make_compiler(stores)
    mapping = {"person": Person}
    library: dict[str, Any] = {}

    compiler.compile_schema(mapping, library, "./site")

    assert compiler.generated == [
        (message, library, "/site", mapping, "/") for message in MESSAGES
    ] + [(Person, library, "/site", mapping, "/")]
    assert all(args[1] is library and args[3] is mapping for args in compiler.generated)

    person_resource = []
    for _ in VARIANTS:
        person_resource += [
            "./site/schemas/person",
            "./site/schemas/person/actions",
            "./site/schemas/person/actions",
        ]
    assert compiler.made == [
        "./site",
        "./site/references",
        "./site/schemas",
        *(f"./site/references/{m.__name__}" for m in MESSAGES),
        "./site/references/Address",
        "./site/references/Person",
        *person_resource,
    ]

    expected = base_tree("site")
    for message in MESSAGES:
        expected |= reference_files("site", message.__name__, variants(message.__name__))
    expected |= reference_files("site", "Address", variants("Address"))
    expected |= reference_files("site", "Person", person_entry())
    expected |= resource_files("site", "person", person_entry())
    assert read_tree(site) == expected
    assert list(library) == [m.__name__ for m in MESSAGES] + ["Address", "Person"]


def test_empty_mapping_writes_the_message_classes_only(site: Path) -> None:
    compiler = make_compiler(message_stores())
    compiler.compile_schema({}, {}, "out")
    expected = base_tree("out")
    for message in MESSAGES:
        expected |= reference_files("out", message.__name__, variants(message.__name__))
    assert read_tree(site) == expected


# The output tree


def test_two_resources_of_one_class_get_a_copy_each(site: Path) -> None:
    compiler = make_compiler({"Person": [("Person", person_entry())]}, known_messages=[])
    compiler.compile_schema({"people": Person, "staff": Person}, {}, "out")
    expected = base_tree("out") | reference_files("out", "Person", person_entry())
    expected |= resource_files("out", "people", person_entry())
    expected |= resource_files("out", "staff", person_entry())
    assert read_tree(site) == expected
    assert [args[0] for args in compiler.generated] == [Person, Person]


def test_class_without_actions_gets_an_empty_actions_directory(site: Path) -> None:
    compiler = make_compiler({"Plain": [("Plain", variants("Plain"))]}, known_messages=[])
    compiler.compile_schema({"plain": Plain}, {}, "out")
    expected = base_tree("out") | reference_files("out", "Plain", variants("Plain"))
    expected |= resource_files("out", "plain", variants("Plain"))
    assert read_tree(site) == expected
    assert read_tree(site / "out/schemas/plain/actions") == {}


def test_entry_with_only_actions_gets_an_empty_references_directory(site: Path) -> None:
    entry = {"_action": {"rename": RENAME}}
    compiler = make_compiler({"Person": [("Person", entry)]}, known_messages=[])
    library: dict[str, Any] = {}
    compiler.compile_schema({"person": Person}, library, "out")
    expected = base_tree("out") | directories("out/references/Person")
    assert read_tree(site) == expected
    assert library == {"Person": {}}


def test_resource_whose_class_name_has_no_entry_gets_nothing(site: Path) -> None:
    # Names are compared as exact text: "person" is not "Person".
    compiler = make_compiler({"Person": [("person", variants("x"))]}, known_messages=[])
    compiler.compile_schema({"person": Person}, {}, "out")
    assert read_tree(site) == base_tree("out") | reference_files("out", "person", variants("x"))


def test_every_key_but_the_actions_is_a_schema_file(site: Path) -> None:
    entry = {"first": {"a": 1}, "_action": {"go": {}}, "second": [1, 2], "third": "text"}
    compiler = make_compiler({"Plain": [("Plain", entry)]}, known_messages=[])
    compiler.compile_schema({"plain": Plain}, {}, "out")
    expected = base_tree("out") | reference_files("out", "Plain", entry)
    expected |= resource_files("out", "plain", entry)
    assert read_tree(site) == expected


def test_action_files_of_an_entry_written_in_order_for_each_resource(site: Path) -> None:
    actions = {"b_second": {"title": "B"}, "a_first": {"title": "A"}}
    entry = {"only": {}, "_action": actions}
    compiler = make_compiler({"Plain": [("Plain", entry)]}, known_messages=[])
    compiler.compile_schema({"one": Plain, "two": Plain}, {}, "out")
    assert compiler.made[3:] == [
        "out/references/Plain",
        "out/schemas/one",
        "out/schemas/one/actions",
        "out/schemas/one/actions",
        "out/schemas/one/actions",
        "out/schemas/two",
        "out/schemas/two/actions",
        "out/schemas/two/actions",
        "out/schemas/two/actions",
    ]
    for resource in ("one", "two"):
        for name, schema in actions.items():
            path = site / f"out/schemas/{resource}/actions/{name}.json"
            assert path.read_text() == json_text(schema)


def test_files_and_directories_get_the_modes_open_and_makedirs_give(site: Path) -> None:
    compiler = make_compiler({"Person": [("Person", person_entry())]}, known_messages=[])
    previous = os.umask(0o027)
    try:
        compiler.compile_schema({"person": Person}, {}, "out")
    finally:
        os.umask(previous)
    for path in (site / "out").rglob("*"):
        mode = stat.S_IMODE(path.stat().st_mode)
        assert mode == (0o750 if path.is_dir() else 0o640), path


# The library


def test_action_key_is_removed_from_every_entry(site: Path) -> None:
    stores = {
        "Person": [("Person", person_entry())],
        "Plain": [("Plain", {"_action": {"x": {}}, **variants("Plain")})],
    }
    compiler = make_compiler(stores, known_messages=[Plain])
    before = {"Own": {"_action": {"y": {}}, "v": {}}}
    own_entry = before["Own"]
    library: dict[str, Any] = dict(before)
    compiler.compile_schema({"person": Person}, library, "out")
    assert list(library) == ["Own", "Plain", "Person"]
    assert all("_action" not in entry for entry in library.values())
    # Entries are changed in place, not replaced.
    assert library["Own"] is own_entry and own_entry == {"v": {}}
    assert list(library["Person"]) == VARIANTS


def test_entry_added_by_the_caller_is_written_out(site: Path) -> None:
    caller_entry = {"schema_action": {"title": "Mine"}, "_action": {"act": {"title": "Act"}}}
    compiler = make_compiler({}, known_messages=[])
    compiler.compile_schema({"mine": Person}, {"Person": caller_entry}, "out")
    entry = {"schema_action": {"title": "Mine"}, "_action": {"act": {"title": "Act"}}}
    expected = base_tree("out") | reference_files("out", "Person", entry)
    expected |= resource_files("out", "mine", entry)
    assert read_tree(site) == expected


def test_second_compile_with_the_same_library_writes_no_action_files(site: Path) -> None:
    compiler = make_compiler({"Person": [("Person", person_entry())]}, known_messages=[])
    library: dict[str, Any] = {}
    compiler.compile_schema({"person": Person}, library, "first")
    compiler.compile_schema({"person": Person}, library, "second")

    first = base_tree("first") | reference_files("first", "Person", person_entry())
    first |= resource_files("first", "person", person_entry())
    without_actions = variants("Person")
    second = base_tree("second") | reference_files("second", "Person", without_actions)
    second |= resource_files("second", "person", without_actions)
    assert read_tree(site) == first | second
    assert read_tree(site / "second/schemas/person/actions") == {}


# Location and the values handed on


@pytest.mark.parametrize(
    ("location", "schema_location", "root"),
    [
        ("./out", "/out", "cwd/out"),
        ("../out", "/out", "out"),
        ("out", "out", "cwd/out"),
        ("out/", "out/", "cwd/out"),
        (".hidden", "hidden", "cwd/.hidden"),
        ("..//out", "//out", "out"),
    ],
)
def test_location_shapes(
    tmp_path: Path,
    monkeypatch: pytest.MonkeyPatch,
    location: str,
    schema_location: str,
    root: str,
) -> None:
    (tmp_path / "cwd").mkdir()
    monkeypatch.chdir(tmp_path / "cwd")
    entry = {"v": {"a": 1}, "_action": {"go": {}}}
    compiler = make_compiler({"Plain": [("Plain", entry)]}, known_messages=[])
    compiler.compile_schema({"plain": Plain}, {}, location)

    assert [args[2] for args in compiler.generated] == [schema_location]
    # location enters every path as given; directory creation normalises it.
    assert compiler.made == [
        location,
        location + "/references",
        location + "/schemas",
        location + "/references/Plain",
        location + "/schemas/plain",
        location + "/schemas/plain/actions",
        location + "/schemas/plain/actions",
    ]
    expected = directories("cwd", f"{root}/references", f"{root}/schemas")
    expected |= reference_files(root, "Plain", entry) | resource_files(root, "plain", entry)
    assert read_tree(tmp_path) == expected


def test_absolute_location(tmp_path: Path) -> None:
    compiler = make_compiler({}, known_messages=[])
    location = str(tmp_path / "abs")
    compiler.compile_schema({}, {"Doc": {"v": 1}}, location)
    assert compiler.generated == []
    assert (tmp_path / "abs/references/Doc/v.json").read_text() == "1"


@pytest.mark.parametrize(
    ("call", "editor_root"),
    [
        (lambda c, lib: c.compile_schema({"plain": Plain}, lib, "out"), "/"),
        (lambda c, lib: c.compile_schema({"plain": Plain}, lib, "out", "/editor/"), "/editor/"),
        (
            lambda c, lib: c.compile_schema(
                resource_mapping={"plain": Plain},
                document_library=lib,
                location="out",
                editor_root="",
            ),
            "",
        ),
    ],
)
def test_editor_root_is_handed_on(site: Path, call: Any, editor_root: str) -> None:
    compiler = make_compiler({})
    library: dict[str, Any] = {}
    call(compiler, library)
    assert [args[4] for args in compiler.generated] == [editor_root] * 5
    assert [args[0] for args in compiler.generated] == MESSAGES + [Plain]


def test_known_messages_and_resources_generated_in_order(site: Path) -> None:
    class First:
        pass

    class Second:
        pass

    compiler = make_compiler({}, known_messages=[Second, First])
    mapping = {"z": Plain, "a": Person, "m": Plain}
    compiler.compile_schema(mapping, {}, "out")
    assert [args[0] for args in compiler.generated] == [Second, First, Plain, Person, Plain]
