"""The action phase of a document's generation: action schemas, their input classes and files."""

import json
from pathlib import Path
from typing import Any

import pytest

from helpers import GenerationLog
from kem_compiler_jsoneditor.compiler import KemCompilerJsoneditor
from kem_engine import Document, action
from kem_fields import StringField


class Address(Document):
    street = StringField(sample="1 Main St")


class Note(Document):
    text = StringField(sample="Call first")


class Customer(Document):
    name = StringField(required=True, sample="Ann")

    @action(description="Send a reminder", inputs={"payload": Address})
    def send_reminder(self, payload) -> None: ...

    @action(description="Ship with a note", inputs={"payload": Address})
    def ship_with_note(self, payload, note: Note) -> None: ...

    @action()
    def a_b_c(self) -> None: ...

    @action(description="Rename")
    def rename(self, new_name: str, count: int = 1) -> None: ...


def actions_of(document_class: Any, compiler: type = KemCompilerJsoneditor) -> dict[str, Any]:
    library: dict[str, Any] = {}
    compiler.generate_document_model(document_class, library, "/site", {}, "/")
    return library[document_class.__name__]["_action"]


def test_action_schemas_of_every_form() -> None:
    schemas = actions_of(Customer)
    address = "/static/references/Address/schema_action.json"
    note = "/static/references/Note/schema_action.json"
    expected = {
        "send_reminder": {
            "type": "object",
            "title": "Action: send reminder",
            "description": "Send a reminder",
            "$ref": address,
        },
        "ship_with_note": {
            "type": "object",
            "title": "Action: ship with note",
            "description": "Ship with a note",
            "properties": {"payload": {"$ref": address}, "note": {"$ref": note}},
        },
        "a_b_c": {
            "type": "object",
            "title": "Action: a b c",
            "description": None,
            "properties": {},
        },
        "rename": {
            "type": "object",
            "title": "Action: rename",
            "description": "Rename",
            "properties": {"new_name": {"type": "string"}, "count": {"type": "integer"}},
        },
    }
    assert json.dumps(schemas) == json.dumps(expected)


def test_input_classes_are_generated_predefined_first(generation_log: type[GenerationLog]) -> None:
    class Order(Document):
        @action(inputs={"payload": Address, "extra": None})
        def ship(self, payload, note: Note, size: int) -> None: ...

    library: dict[str, Any] = {}
    generation_log.generate_document_model(Order, library, "/site", {}, "/")
    assert generation_log.generated == [Order, Address, None, Note]
    assert list(library) == ["Address", "Note", "Order"]


def test_an_action_whose_member_is_false_is_skipped(generation_log: type[GenerationLog]) -> None:
    class Disabled(Document):
        @action(inputs={"payload": Address})
        def ship(self, payload) -> None: ...

        @action()
        def kept(self) -> None: ...

    Disabled.ship = None  # the framework still lists it
    library: dict[str, Any] = {}
    generation_log.generate_document_model(Disabled, library, "/site", {}, "/")
    assert list(library["Disabled"]["_action"]) == ["kept"]
    assert Address not in generation_log.generated


def test_a_class_without_actions_has_no_action_key() -> None:
    library: dict[str, Any] = {}
    KemCompilerJsoneditor.generate_document_model(Address, library, "/site", {}, "/")
    assert list(library["Address"]) == [
        "schema_action",
        "schema_list",
        "schema_create",
        "schema_modify",
    ]


def test_a_listed_action_the_class_lacks_raises_attribute_error() -> None:
    class Listed(Document):
        @classmethod
        def get_actions(cls) -> dict[str, Any]:
            return {"missing": {}}

    with pytest.raises(AttributeError):
        KemCompilerJsoneditor.generate_document_model(Listed, {}, "/site", {}, "/")


def test_payload_without_a_reference_raises_key_error() -> None:
    class Plain(Document):
        @action()
        def pay(self, payload: int) -> None: ...

    library: dict[str, Any] = {}
    with pytest.raises(KeyError, match="ref"):
        KemCompilerJsoneditor.generate_document_model(Plain, library, "/site", {}, "/")
    assert "Plain" not in library


def test_a_failing_key_comparison_in_the_payload_test_propagates() -> None:
    class Key(str):
        def __eq__(self, other: object) -> bool:
            raise LookupError("no comparison")

        __hash__ = str.__hash__

    class Derived(KemCompilerJsoneditor):
        @classmethod
        def _get_schema_from_signature(cls, document_class, method_name, location):
            return {Key("payload"): {"$ref": "x"}}

    with pytest.raises(LookupError, match="no comparison"):
        actions_of(Customer, Derived)


def test_action_files_are_written_per_resource_and_not_again_on_a_second_compile(
    tmp_path: Path,
) -> None:
    library: dict[str, Any] = {}
    mapping = {"customers": Customer, "clients": Customer}
    KemCompilerJsoneditor.compile_schema(mapping, library, str(tmp_path / "first"))
    for resource in mapping:
        actions = tmp_path / "first" / "schemas" / resource / "actions"
        assert sorted(path.name for path in actions.iterdir()) == [
            "a_b_c.json",
            "rename.json",
            "send_reminder.json",
            "ship_with_note.json",
        ]
        assert json.loads((actions / "send_reminder.json").read_text())["$ref"] == (
            "/static/references/Address/schema_action.json"
        )
    assert all("_action" not in entry for entry in library.values())

    KemCompilerJsoneditor.compile_schema(mapping, library, str(tmp_path / "second"))
    second = tmp_path / "second" / "schemas" / "customers"
    assert (second / "schema_action.json").is_file()
    assert list((second / "actions").iterdir()) == []
