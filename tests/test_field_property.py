"""_get_properties_from_field: the property of one field in one variant, by the field's kind."""

from collections.abc import Callable, Iterator, Mapping
from typing import Any

import pytest

from helpers import CallLog, GenerationLog, assert_exact
from kem_compiler_jsoneditor.compiler import KemCompilerJsoneditor
from kem_engine import Document, EmbeddedDocumentField, ExternalField, ListField
from kem_fields import BaseField, IntField, StringField

VARIANTS = ["schema_action", "schema_list", "schema_create", "schema_modify"]


class Address(Document):
    street = StringField(sample="1 Main St")


class Customer(Document):
    _key_fields = ["code"]
    code = StringField(required=True, sample="C-1")


class Tag(Document):
    _key_fields: list[str] = []
    label = StringField(sample="new")


class Note(Document):
    text = StringField(sample="hello")


@pytest.fixture
def recording() -> Iterator[type[CallLog]]:
    CallLog.calls = []
    yield CallLog


def ref(class_name: str, variant: str) -> str:
    return f"/static/references/{class_name}/{variant}.json"


def field_property(
    field: BaseField, schema_type: str = "schema_action", compiler: type = CallLog
) -> Any:
    return compiler._get_properties_from_field(field, {}, schema_type, "/site", {}, "/")


def generated(compiler: type[CallLog]) -> list[Any]:
    return [call[0] for call in compiler.calls]


# --- the table of kinds --------------------------------------------------------------------------

KINDS: list[tuple[str, Callable[[], BaseField], str, Any, list[type]]] = [
    (
        "embedded with description",
        lambda: EmbeddedDocumentField(Address, description="Where"),
        "schema_modify",
        {"description": "Where", "$ref": ref("Address", "schema_modify"), "options": {}},
        [Address],
    ),
    (
        "embedded",
        lambda: EmbeddedDocumentField(Address),
        "schema_action",
        {"$ref": ref("Address", "schema_action"), "options": {}},
        [Address],
    ),
    (
        "external, built-in variant",
        lambda: ExternalField(Customer, description="Who"),
        "schema_create",
        None,
        [],
    ),
    (
        "external, one, variant not in the table",
        lambda: ExternalField(Customer, list_length=0, description="Who"),
        "schema_custom",
        {"description": "Who", "$ref": ref("Customer", "schema_custom"), "options": {}},
        [Customer],
    ),
    (
        "external, list, class with key fields: format after items",
        lambda: ExternalField(Customer, list_length=3, description="Who"),
        "schema_custom",
        {
            "description": "Who",
            "type": "array",
            "items": {"$ref": ref("Customer", "schema_custom")},
            "format": "tabs-top",
            "options": {},
        },
        [Customer],
    ),
    (
        "external, list, class without key fields",
        lambda: ExternalField(Note, list_length=3),
        "schema_custom",
        {"type": "array", "items": {"$ref": ref("Note", "schema_custom")}, "options": {}},
        [Note],
    ),
    (
        "list of embedded, class with key fields: format before items",
        lambda: ListField(EmbeddedDocumentField(Customer, description="inner"), description="All"),
        "schema_list",
        {
            "description": "All",
            "type": "array",
            "format": "tabs-top",
            "items": {"$ref": ref("Customer", "schema_list")},
            "options": {},
        },
        [Customer],
    ),
    (
        "list of embedded, empty key fields",
        lambda: ListField(EmbeddedDocumentField(Tag)),
        "schema_list",
        {"type": "array", "items": {"$ref": ref("Tag", "schema_list")}, "options": {}},
        [Tag],
    ),
    (
        "list of embedded, no key fields",
        lambda: ListField(EmbeddedDocumentField(Note)),
        "schema_create",
        {"type": "array", "items": {"$ref": ref("Note", "schema_create")}, "options": {}},
        [Note],
    ),
    (
        "list of strings with a hidden item",
        lambda: ListField(
            StringField(description="A tag", max_length=10, hidden=True), description="Tags"
        ),
        "schema_action",
        {
            "description": "Tags",
            "type": "array",
            "format": "table",
            "items": {
                "description": "A tag",
                "maxLength": 10,
                "options": {"hidden": True},
                "type": "string",
            },
            "options": {},
        },
        [],
    ),
    (
        "list of lists of integers",
        lambda: ListField(ListField(IntField(), description="Row", value_min=0)),
        "schema_action",
        {
            "type": "array",
            "format": "table",
            "items": {"description": "Row", "minimum": 0, "type": "integer"},
            "options": {},
        },
        [],
    ),
    (
        "simple",
        lambda: StringField(description="Name", max_length=40),
        "schema_action",
        {"description": "Name", "maxLength": 40, "type": "string", "options": {}},
        [],
    ),
    (
        "simple, hidden: options keeps its early place",
        lambda: StringField(hidden=True, description="Secret"),
        "schema_list",
        {"description": "Secret", "options": {"hidden": True}, "type": "string"},
        [],
    ),
    (
        "simple, hidden and read-only",
        lambda: IntField(hidden=True, display={"read_only": True}),
        "schema_action",
        {"options": {"hidden": True}, "type": "integer", "readOnly": True},
        [],
    ),
    (
        "embedded, read-only: readOnly before the trailing options",
        lambda: EmbeddedDocumentField(Address, display={"read_only": True}),
        "schema_action",
        {"$ref": ref("Address", "schema_action"), "readOnly": True, "options": {}},
        [Address],
    ),
    (
        "list of strings, read-only",
        lambda: ListField(StringField(), display={"read_only": True}),
        "schema_action",
        {
            "type": "array",
            "format": "table",
            "items": {"type": "string"},
            "readOnly": True,
            "options": {},
        },
        [],
    ),
]


@pytest.mark.parametrize(
    ("make_field", "schema_type", "expected", "generated_classes"),
    [kind[1:] for kind in KINDS],
    ids=[kind[0] for kind in KINDS],
)
def test_kind(
    recording: type[CallLog],
    make_field: Callable[[], BaseField],
    schema_type: str,
    expected: Any,
    generated_classes: list[type],
) -> None:
    assert_exact(field_property(make_field(), schema_type), expected)
    assert generated(recording) == generated_classes


@pytest.mark.parametrize("variant", VARIANTS)
@pytest.mark.parametrize("list_length", [0, 2])
def test_external_is_left_out_of_every_built_in_variant(
    recording: type[CallLog], variant: str, list_length: int
) -> None:
    assert field_property(ExternalField(Customer, list_length=list_length), variant) is None
    assert recording.calls == []


def test_external_left_out_reads_nothing_further(recording: type[CallLog]) -> None:
    bare = ExternalField(Customer)
    del bare.document_type_class
    del bare.list_length
    assert field_property(bare, "schema_modify") is None


class ExternalOptions(CallLog):
    schema_types = {
        "off": {"external": False},
        "zero": {"external": 0},
        "on": {"external": True},
        "absent": {"title": "{}"},
    }


@pytest.mark.parametrize(
    ("variant", "rendered"), [("off", False), ("zero", False), ("on", True), ("absent", True)]
)
def test_external_option_of_a_derived_table(variant: str, rendered: bool) -> None:
    ExternalOptions.calls = []
    result = field_property(ExternalField(Note), variant, compiler=ExternalOptions)
    if rendered:
        assert_exact(result, {"$ref": ref("Note", variant), "options": {}})
        assert generated(ExternalOptions) == [Note]
    else:
        assert result is None
        assert ExternalOptions.calls == []


@pytest.mark.parametrize(
    ("list_length", "single"),
    [(0, True), (0.0, True), (False, True), (None, False), (2, False), (1, False), ("0", False)],
)
def test_list_length_is_compared_with_zero(
    recording: type[CallLog], list_length: Any, single: bool
) -> None:
    result = field_property(ExternalField(Note, list_length=list_length), "schema_custom")
    url = ref("Note", "schema_custom")
    if single:
        assert_exact(result, {"$ref": url, "options": {}})
    else:
        assert_exact(result, {"type": "array", "items": {"$ref": url}, "options": {}})
    assert generated(recording) == [Note]


def test_the_reference_url_ignores_location_and_editor_root(recording: type[CallLog]) -> None:
    result = CallLog._get_properties_from_field(
        EmbeddedDocumentField(Address), {}, "schema_list", "/some/where", {}, "/editor/"
    )
    assert result["$ref"] == "/static/references/Address/schema_list.json"


# --- readOnly from display -----------------------------------------------------------------------


class DisplayOptions(Mapping[str, Any]):
    def __init__(self, **options: Any) -> None:
        self.options = options

    def __getitem__(self, key: str) -> Any:
        return self.options[key]

    def __iter__(self) -> Iterator[str]:
        return iter(self.options)

    def __len__(self) -> int:
        return len(self.options)


@pytest.mark.parametrize(
    ("display", "read_only"),
    [
        ({"read_only": True}, True),
        ({"read_only": 1}, True),
        ({"read_only": "yes", "other": 1}, True),
        (DisplayOptions(read_only=True), True),
        ({}, False),
        ({"read_only": False}, False),
        ({"read_only": 0}, False),
        ({"other": True}, False),
        (None, False),
        ("", False),
        ([], False),
        (DisplayOptions(), False),
    ],
)
def test_read_only_from_display(display: Any, read_only: bool) -> None:
    expected: dict[str, Any] = {"type": "string", "readOnly": True, "options": {}}
    if not read_only:
        del expected["readOnly"]
    assert_exact(field_property(StringField(display=display)), expected)


@pytest.mark.parametrize("display", ["yes", [1], 5, object()])
def test_display_that_is_not_a_mapping_is_a_missing_attribute(display: Any) -> None:
    with pytest.raises(AttributeError):
        field_property(StringField(display=display))


# --- failures ------------------------------------------------------------------------------------


def without(field: BaseField, name: str) -> BaseField:
    delattr(field, name)
    return field


@pytest.mark.parametrize(
    ("make_field", "error"),
    [
        (lambda: without(EmbeddedDocumentField(Address), "document_type_class"), AttributeError),
        (lambda: without(ExternalField(Address), "document_type_class"), AttributeError),
        (lambda: without(ExternalField(Address), "list_length"), AttributeError),
        (lambda: without(ListField(IntField()), "field"), AttributeError),
        (lambda: BaseField(), KeyError),
        (lambda: ListField(BaseField()), KeyError),
        # An item field of any kind but embedded is a simple item and needs a row.
        (lambda: ListField(ExternalField(Address)), KeyError),
    ],
    ids=[
        "embedded without class",
        "external without class",
        "external without list_length",
        "list without item field",
        "simple without row",
        "list item without row",
        "list of external",
    ],
)
def test_failures(
    recording: type[CallLog], make_field: Callable[[], BaseField], error: type
) -> None:
    with pytest.raises(error) as raised:
        field_property(make_field(), "schema_custom")
    if error is KeyError:
        assert raised.value.args == ("type",)


def test_an_error_of_the_generation_propagates() -> None:
    class Failing(KemCompilerJsoneditor):
        @classmethod
        def generate_document_model(cls, *args: Any) -> None:
            raise LookupError("generation failed")

    with pytest.raises(LookupError):
        field_property(EmbeddedDocumentField(Address), compiler=Failing)


# --- calls into the rest of the compiler ---------------------------------------------------------


def test_generation_call_passes_its_arguments_on_unchanged(recording: type[CallLog]) -> None:
    library: dict[str, Any] = {}
    mapping = {"addresses": Address}
    CallLog._get_properties_from_field(
        ListField(EmbeddedDocumentField(Address)), library, "schema_list", "/loc", mapping, "/ed/"
    )
    assert len(recording.calls) == 1
    document_class, passed_library, location, passed_mapping, editor_root = recording.calls[0]
    assert document_class is Address
    assert passed_library is library
    assert passed_mapping is mapping
    assert (location, editor_root) == ("/loc", "/ed/")
    assert library == {}


class SimpleSpy(KemCompilerJsoneditor):
    """Returns a recorded dictionary for every simple field or item field."""

    calls: list[tuple[BaseField, Any, dict[str, Any]]] = []

    @classmethod
    def _get_properties_from_simple_field(cls, field, schema_info):
        made: dict[str, Any] = {"type": "spy"}
        cls.calls.append((field, schema_info, made))
        return made


def test_simple_fields_go_through_the_class_with_the_variant_options() -> None:
    SimpleSpy.calls = []
    field = IntField(display={"read_only": True})
    result = field_property(field, "schema_list", compiler=SimpleSpy)
    [(passed_field, schema_info, made)] = SimpleSpy.calls
    assert passed_field is field
    assert schema_info is SimpleSpy.schema_types["schema_list"]
    # The very dictionary that was returned, completed in place.
    assert result is made
    assert_exact(result, {"type": "spy", "readOnly": True, "options": {}})


def test_list_items_go_through_the_class_and_are_used_unchanged() -> None:
    SimpleSpy.calls = []
    item = StringField()
    result = field_property(ListField(item), "schema_modify", compiler=SimpleSpy)
    [(passed_field, schema_info, made)] = SimpleSpy.calls
    assert passed_field is item
    assert schema_info is SimpleSpy.schema_types["schema_modify"]
    assert result["items"] is made
    assert made == {"type": "spy"}


def test_a_variant_not_in_the_table_gets_a_new_empty_option_dictionary() -> None:
    SimpleSpy.calls = []
    field_property(IntField(), "schema_custom", compiler=SimpleSpy)
    field_property(IntField(), "schema_custom", compiler=SimpleSpy)
    first, second = (call[1] for call in SimpleSpy.calls)
    assert first == {} and second == {}
    assert first is not second
    # So the simple property gets its defaults: a default is written.
    assert field_property(IntField(default=3), "schema_custom", compiler=KemCompilerJsoneditor) == {
        "default": 3,
        "type": "integer",
        "options": {},
    }


class Person(Document):
    home = EmbeddedDocumentField(Address)
    name = StringField(required=True, sample="Ann")
    work = EmbeddedDocumentField(Address)
    owner = ExternalField(Customer)
    tags = ListField(EmbeddedDocumentField(Tag))


def test_generation_once_per_reference_and_variant() -> None:
    GenerationLog.generated = []
    library: dict[str, Any] = {}
    GenerationLog.generate_document_model(Person, library, "/site", {"people": Person}, "/")
    # Per variant: home, work and the list of tags; the external owner is left out.
    assert GenerationLog.generated == [Person] + [Address, Address, Tag] * 4
    assert list(library) == ["Address", "Tag", "Person"]
