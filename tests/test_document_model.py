"""generate_document_model: the variant schemas of a document class and its library entry."""

import copy
import json
from pathlib import Path
from typing import Any, ClassVar

import pytest

from helpers import GenerationLog, assert_exact
from kem_api import KemErrorMessage
from kem_compiler_jsoneditor.compiler import KemCompilerJsoneditor
from kem_engine import Base, Document, EmbeddedDocumentField, ExternalField, action
from kem_fields import BaseField, IntField, StringField
from output_tree import directories, read_tree

VARIANTS = ["schema_action", "schema_list", "schema_create", "schema_modify"]
MESSAGES = ["KemCollectionDeleteMsg", "KemDocumentDeleteMsg", "KemErrorMessage", "KemActionResult"]


def generate(
    document_class: Any,
    mapping: dict[str, Any] | None = None,
    library: dict[str, Any] | None = None,
    compiler: type = KemCompilerJsoneditor,
    editor_root: str = "/",
) -> dict[str, Any]:
    library = {} if library is None else library
    result = compiler.generate_document_model(
        document_class, library, "/site", {} if mapping is None else mapping, editor_root
    )
    assert result is None
    return library


def titles(entry: dict[str, Any]) -> list[str]:
    return [entry[variant]["title"] for variant in VARIANTS]


# --- the complete example ------------------------------------------------------------------------


class Invoice(Document):
    _key_fields = ["number"]
    number = StringField(
        required=True, description="Invoice number", max_length=12, sample="INV-0001"
    )
    customer = StringField(description="Customer name", sample="ACME Ltd")
    note = StringField(hidden=True, sample="Paid by transfer")


# The files of Invoice exactly as written (no line break at the end), one per variant.
GOLDEN = Path(__file__).parent / "golden" / "invoice"


@pytest.fixture
def invoice_library(tmp_path: Path) -> dict[str, Any]:
    library: dict[str, Any] = {}
    KemCompilerJsoneditor.compile_schema({"invoices": Invoice}, library, str(tmp_path / "out"))
    return library


@pytest.mark.parametrize("variant", VARIANTS)
def test_invoice_files(tmp_path: Path, invoice_library: dict[str, Any], variant: str) -> None:
    out = tmp_path / "out"
    reference = (out / "references" / "Invoice" / f"{variant}.json").read_text(encoding="utf-8")
    schema = (out / "schemas" / "invoices" / f"{variant}.json").read_text(encoding="utf-8")
    expected = (GOLDEN / f"{variant}.json").read_text(encoding="utf-8")
    assert reference == expected
    assert schema == expected


def test_invoice_entry_keys(invoice_library: dict[str, Any]) -> None:
    assert list(invoice_library) == [*MESSAGES, "Invoice"]
    assert list(invoice_library["Invoice"]) == VARIANTS


# --- one document on its way ---------------------------------------------------------------------


class Address(Document):
    street = StringField(sample="1 Main St")


class Person(Document):
    _key_fields = ["name"]
    name = StringField(required=True, sample="Ann")
    address = EmbeddedDocumentField(Address)

    @action(description="Give the person a new name")
    def rename(self, new_name: str) -> None: ...


def test_person_trace(tmp_path: Path) -> None:
    library: dict[str, Any] = {}
    KemCompilerJsoneditor.compile_schema({"person": Person}, library, str(tmp_path / "site"))

    assert list(library) == [*MESSAGES, "Address", "Person"]
    person = library["Person"]
    assert list(person) == VARIANTS  # _action was taken out when the files were written
    assert titles(person) == ["Person", "Person List", "Create Person", "Edit Person"]
    for variant in VARIANTS:
        assert person[variant]["required"] == ["name"]
        properties = person[variant]["properties"]
        assert list(properties) == ["name", "address"]
        assert properties["name"]["type"] == "string"
        assert properties["address"] == {
            "$ref": f"/static/references/Address/{variant}.json",
            "options": {},
        }

    tree = read_tree(tmp_path / "site")
    classes = [*MESSAGES, "Address", "Person"]
    expected_paths = set(directories(*(f"references/{name}" for name in classes)))
    expected_paths |= set(directories("schemas/person/actions"))
    expected_paths |= {
        f"references/{name}/{variant}.json" for name in classes for variant in VARIANTS
    }
    expected_paths |= {f"schemas/person/{variant}.json" for variant in VARIANTS}
    expected_paths.add("schemas/person/actions/rename.json")
    assert set(tree) == expected_paths
    assert (
        tree["schemas/person/actions/rename.json"]
        == """{
  "type": "object",
  "title": "Action: rename",
  "description": "Give the person a new name",
  "properties": {
    "new_name": {
      "type": "string"
    }
  }
}"""
    )
    assert (
        tree["references/Address/schema_create.json"]
        == """{
  "type": "object",
  "title": "Create Address",
  "format": "grid",
  "properties": {
    "street": {
      "type": "string",
      "options": {}
    }
  }
}"""
    )


# --- the field phase -----------------------------------------------------------------------------


class Secret(Document):
    code = StringField(hidden=True)
    location = EmbeddedDocumentField(Address, hidden=True)
    plain = StringField(hidden=0)


@pytest.mark.parametrize(
    ("variant", "code_options", "location_options"),
    [
        ("schema_action", {"hidden": True}, {}),
        ("schema_list", {"hidden": False}, {"hidden": False}),
        ("schema_create", {"hidden": False}, {"hidden": False}),
        ("schema_modify", {"hidden": True}, {}),
    ],
)
def test_hidden_fields_per_variant(
    variant: str, code_options: dict[str, bool], location_options: dict[str, bool]
) -> None:
    properties = generate(Secret)["Secret"][variant]["properties"]
    assert properties["code"]["options"] == code_options
    assert list(properties["code"]) == ["options", "type"]
    assert properties["location"]["options"] == location_options
    assert properties["plain"]["options"] == {}


class Keyed(Document):
    """The header template follows _key_fields, the read-only marking the sample's meta data."""

    _key_fields = ["number"]
    number = StringField()
    customer = StringField()

    def get_meta_data(self) -> dict[str, Any]:
        return {"key_fields": ["customer"]}


def test_read_only_follows_the_meta_data_key_fields_in_schema_modify_only() -> None:
    entry = generate(Keyed)["Keyed"]
    for variant in VARIANTS:
        customer = entry[variant]["properties"]["customer"]
        if variant == "schema_modify":
            assert list(customer.items()) == [
                ("type", "string"),
                ("options", {}),
                ("readOnly", True),
            ]
        else:
            assert "readOnly" not in customer
        assert "readOnly" not in entry[variant]["properties"]["number"]
    assert entry["schema_list"]["headerTemplate"] == "{{ self.number }}"


class PlainKeyed(Base):
    """Not a Document: its meta data is never asked for."""

    _key_fields = ["code"]
    code = StringField()

    def get_meta_data(self) -> dict[str, Any]:
        raise AssertionError("get_meta_data of a sample that is not a Document")


def test_key_fields_of_a_sample_that_is_not_a_document_are_not_read_only() -> None:
    entry = generate(PlainKeyed)["PlainKeyed"]
    assert entry["schema_modify"]["properties"]["code"] == {"type": "string", "options": {}}
    assert entry["schema_list"]["headerTemplate"] == "{{ self.code }}"


class MultiKeyed(Document):
    _key_fields = ["number", "year"]
    number = IntField()
    year = IntField()


def test_header_template_joins_every_key_field() -> None:
    entry = generate(MultiKeyed)["MultiKeyed"]
    assert entry["schema_list"]["headerTemplate"] == "{{ self.number }}|{{ self.year }}"
    with_header = [variant for variant in VARIANTS if "headerTemplate" in entry[variant]]
    assert with_header == ["schema_list"]
    assert entry["schema_modify"]["properties"]["year"]["readOnly"] is True


@pytest.mark.parametrize("key_fields", [None, [], (), "absent"])
def test_no_header_template_without_key_fields(key_fields: Any) -> None:
    attributes: dict[str, Any] = {"number": IntField()}
    if key_fields != "absent":
        attributes["_key_fields"] = key_fields
    entry = generate(type("Unkeyed", (Base,), attributes))["Unkeyed"]
    assert [variant for variant in VARIANTS if "headerTemplate" in entry[variant]] == []


class Shipment(Document):
    carrier = ExternalField(Address, required=True)
    weight = IntField()


class PartlyExternal(KemCompilerJsoneditor):
    schema_types = {
        "schema_action": {"title": "{}"},
        "schema_list": {"title": "{} List", "external": False},
    }


def test_a_field_left_out_of_a_variant_stays_required() -> None:
    entry = generate(Shipment, compiler=PartlyExternal)["Shipment"]
    assert list(entry) == ["schema_action", "schema_list"]
    assert list(entry["schema_action"]["properties"]) == ["carrier", "weight"]
    assert list(entry["schema_list"]["properties"]) == ["weight"]
    assert entry["schema_action"]["required"] == ["carrier"]
    assert entry["schema_list"]["required"] == ["carrier"]

    # With the built-in table the field is in no variant at all, and still required.
    builtin = generate(Shipment)["Shipment"]
    for variant in VARIANTS:
        assert list(builtin[variant]["properties"]) == ["weight"]
        assert builtin[variant]["required"] == ["carrier"]


def test_required_is_one_list_shared_by_every_variant(invoice_library: dict[str, Any]) -> None:
    entry = invoice_library["Invoice"]
    shared = entry["schema_action"]["required"]
    assert all(entry[variant]["required"] is shared for variant in VARIANTS)
    # Each variant holds a properties dictionary of its own.
    assert len({id(entry[variant]["properties"]) for variant in VARIANTS}) == 4


class Twice(Document):
    b = StringField(required=True)
    a = StringField(required=True)

    def __dir__(self) -> list[str]:
        return ["b", "a", "b", "a"]


def test_required_holds_each_name_once_in_order_of_first_addition() -> None:
    entry = generate(Twice)["Twice"]
    assert entry["schema_action"]["required"] == ["b", "a"]
    assert list(entry["schema_action"]["properties"]) == ["b", "a"]


class Empty(Document):
    limit = 5

    def helper(self) -> None: ...


def test_a_class_without_fields_gets_four_empty_schemas() -> None:
    entry = generate(Empty)["Empty"]
    assert list(entry) == VARIANTS
    for variant in VARIANTS:
        assert list(entry[variant]) == ["type", "title", "format", "properties"]
        assert entry[variant]["properties"] == {}


class Keeping(KemCompilerJsoneditor):
    """Keeps every property it returns, to check that the entry holds those very objects."""

    made: ClassVar[list[tuple[str, BaseField, Any]]] = []

    @classmethod
    def _get_properties_from_field(
        cls, field, document_library, schema_type, location, resource_mapping, editor_root
    ):
        result = super()._get_properties_from_field(
            field, document_library, schema_type, location, resource_mapping, editor_root
        )
        cls.made.append((schema_type, field, result))
        return result


def test_each_property_is_the_object_that_was_returned() -> None:
    Keeping.made = []
    entry = generate(Invoice, {"invoices": Invoice}, compiler=Keeping)["Invoice"]
    names = {
        id(field): name for name, field in vars(Invoice).items() if isinstance(field, BaseField)
    }
    assert len(Keeping.made) == 12
    for schema_type, field, result in Keeping.made:
        assert entry[schema_type]["properties"][names[id(field)]] is result
    note_in_list = entry["schema_list"]["properties"]["note"]
    assert note_in_list["options"] == {"hidden": False}


class Rotating(Document):
    """Lists its attributes in another, unsorted order at every call."""

    _orders: ClassVar[list[list[str]]] = [
        ["gamma", "alpha", "_delta", "beta", "helper"],
        ["alpha", "beta", "gamma"],
        ["beta", "gamma", "limit", "alpha"],
        ["gamma", "beta", "alpha"],
    ]
    _calls: ClassVar[list[int]] = []
    alpha = IntField()
    beta = IntField()
    gamma = IntField()
    _delta = IntField()
    limit = 3

    def helper(self) -> None: ...

    def __dir__(self) -> list[str]:
        Rotating._calls.append(len(Rotating._calls))
        return list(Rotating._orders[len(Rotating._calls) - 1])


def test_attribute_names_are_asked_anew_per_variant_and_kept_unsorted() -> None:
    Rotating._calls.clear()
    entry = generate(Rotating)["Rotating"]
    assert len(Rotating._calls) == 4
    assert [list(entry[variant]["properties"]) for variant in VARIANTS] == [
        ["gamma", "alpha", "beta"],
        ["alpha", "beta", "gamma"],
        ["beta", "gamma", "alpha"],
        ["gamma", "beta", "alpha"],
    ]


class Masked(Document):
    """Its attribute read hands out a decoy for the field name; the field phase must not use it."""

    code = StringField(sample="A")

    def __getattribute__(self, name: str) -> Any:
        if name == "code":
            return IntField()
        return super().__getattribute__(name)


def test_fields_are_read_with_the_generic_attribute_read() -> None:
    properties = generate(Masked)["Masked"]["schema_action"]["properties"]
    assert properties == {"code": {"type": "string", "options": {}}}


def test_the_stand_in_value_read_is_bypassed_as_well() -> None:
    # The stand-in's samples answer a field name with the sample value ("Ann").
    properties = generate(Person)["Person"]["schema_action"]["properties"]
    assert properties["name"] == {"type": "string", "options": {}}


class Underscored(Document):
    _internal = StringField(required=True)
    shown = StringField()


def test_names_beginning_with_an_underscore_are_never_properties() -> None:
    entry = generate(Underscored)["Underscored"]
    assert list(entry["schema_action"]["properties"]) == ["shown"]
    assert "required" not in entry["schema_action"]


def test_none_document_class_does_nothing() -> None:
    class Watching(KemCompilerJsoneditor):
        @classmethod
        def _get_properties_from_field(cls, *args: Any) -> Any:
            raise AssertionError("no field is mapped")

    library = {"Kept": {"schema_action": {}}}
    before = copy.deepcopy(library)
    assert Watching.generate_document_model(None, library, "/site", {}, "/") is None
    assert library == before


# --- the library ---------------------------------------------------------------------------------


class Line(Document):
    quantity = IntField(required=True)


class Order(Document):
    _sample_calls: ClassVar[int] = 0
    _key_fields = ["number"]
    number = StringField(required=True, default="N-0")
    status = StringField(default="open")
    line = EmbeddedDocumentField(Line)

    @classmethod
    def get_sample(cls) -> Any:
        Order._sample_calls += 1
        return super().get_sample()


def test_a_class_already_in_the_library_is_generated_but_not_stored_again() -> None:
    existing = {"schema_action": {"type": "object", "title": "Earlier", "properties": {}}}
    library: dict[str, Any] = {"Order": existing}
    before = copy.deepcopy(existing)
    Order._sample_calls = 0
    GenerationLog.generated = []

    generate(Order, {"orders": Order}, library, compiler=GenerationLog)

    assert library["Order"] is existing
    assert existing == before
    assert Order._sample_calls == 1
    assert GenerationLog.generated == [Order, Line, Line, Line, Line]
    # The referenced class that was missing is stored.
    assert list(library) == ["Order", "Line"]
    assert titles(library["Line"]) == ["Line", "Line List", "Create Line", "Edit Line"]


def test_the_same_class_generated_twice_gives_the_same_entry() -> None:
    first = generate(Order, {"orders": Order})
    second = generate(Order, {"orders": Order})
    assert_exact(first, second)


def make_document(name: str, **fields: Any) -> type:
    return type(name, (Document,), fields)


def test_two_classes_with_the_same_name_first_to_finish_wins(tmp_path: Path) -> None:
    first = make_document("Item", a=StringField())
    second = make_document("Item", b=IntField())
    library: dict[str, Any] = {}
    KemCompilerJsoneditor.compile_schema(
        {"first": first, "second": second}, library, str(tmp_path / "out")
    )
    assert list(library["Item"]["schema_action"]["properties"]) == ["a"]
    assert library["Item"]["schema_action"]["title"] == "First"

    # A referenced class finishes before the class that refers to it.
    inner = make_document("Item", x=IntField())
    outer = make_document("Item", inner=EmbeddedDocumentField(inner))
    entry = generate(outer, {"items": outer})["Item"]
    assert list(entry["schema_action"]["properties"]) == ["x"]
    assert titles(entry) == ["Item", "Item List", "Create Item", "Edit Item"]


# --- titles --------------------------------------------------------------------------------------


@pytest.mark.parametrize(
    ("resource_name", "title"),
    [
        ("sales_orders", "Sales_orders"),
        ("userAccounts", "Useraccounts"),
        ("ORDERS", "Orders"),
        ("9lives", "9lives"),
        ("émile", "Émile"),
        # Capitalise puts the first character in title case, not in upper case.
        ("\u01c6emal", "\u01c5emal"),
    ],
)
def test_resource_name_is_capitalised(tmp_path: Path, resource_name: str, title: str) -> None:
    library: dict[str, Any] = {}
    KemCompilerJsoneditor.compile_schema({resource_name: Line}, library, str(tmp_path / "out"))
    assert titles(library["Line"]) == [title, f"{title} List", f"Create {title}", f"Edit {title}"]


def test_a_class_outside_the_mapping_keeps_its_name() -> None:
    entry = generate(Order, {"orders": Order})["Line"]
    assert titles(entry) == ["Line", "Line List", "Create Line", "Edit Line"]


@pytest.mark.parametrize(
    ("template", "title"),
    [
        ("{}", "Orders"),
        (None, "Orders"),
        ("{{{}}}", "{Orders}"),
        ("{{}} {}", "{} Orders"),
        ("{0} and {0}", "Orders and Orders"),
        ("Plain", "Plain"),
        ("{} {}", IndexError),
        ("{name}", KeyError),
        ("{", ValueError),
    ],
)
def test_title_template_is_formatted_as_text_formatting_does(template: Any, title: Any) -> None:
    options = {} if template is None else {"title": template}

    class Titled(KemCompilerJsoneditor):
        schema_types = {"schema_action": options}

    if isinstance(title, str):
        entry = generate(Line, {"orders": Line}, compiler=Titled)["Line"]
        assert entry["schema_action"]["title"] == title
    else:
        with pytest.raises(title):
            generate(Line, {"orders": Line}, compiler=Titled)


# --- options of a derived variant table ----------------------------------------------------------


class Linking(KemCompilerJsoneditor):
    schema_types = {
        "schema_action": {"title": "{}", "external": False},
        "schema_list": {
            "title": "{} List",
            "show_link": True,
            "list_member": True,
            "no_required": True,
        },
        "schema_create": {"title": "Create {}", "show_hidden": True, "no_default": True},
        "schema_modify": {"title": "Edit {}", "show_link": 1, "key_read_only": True},
    }


ID_FIELD = {
    "title": "Document ID",
    "type": "string",
    "links": [{"rel": "Go to document", "href": "./_id/{{self}}"}],
}


def link_property(href: str) -> dict[str, Any]:
    return {
        "title": "Document ID",
        "type": "string",
        "links": [{"rel": "Go to document", "href": href}],
    }


@pytest.mark.parametrize(
    ("editor_root", "href"),
    [
        ("/", "/orders/_id/{{self}}"),
        ("/editor/", "/editor/orders/_id/{{self}}"),
        ("/editor", "/editororders/_id/{{self}}"),
        ("", "orders/_id/{{self}}"),
    ],
)
def test_show_link_no_required_and_no_default(tmp_path: Path, editor_root: str, href: str) -> None:
    library: dict[str, Any] = {}
    Linking.compile_schema({"orders": Order}, library, str(tmp_path / "out"), editor_root)
    entry = library["Order"]

    for variant in ["schema_list", "schema_modify"]:
        properties = entry[variant]["properties"]
        assert list(properties) == ["_id", "number", "status", "line"]
        assert_exact(properties["_id"], link_property(href))
    for variant in ["schema_action", "schema_create"]:
        assert "_id" not in entry[variant]["properties"]
    list_link = entry["schema_list"]["properties"]["_id"]
    assert list_link is not entry["schema_modify"]["properties"]["_id"]

    assert "required" not in entry["schema_list"]
    assert [variant for variant in VARIANTS if "required" in entry[variant]] == [
        "schema_action",
        "schema_create",
        "schema_modify",
    ]
    assert entry["schema_list"]["headerTemplate"] == "{{ self.number }}"

    for variant in VARIANTS:
        number = entry[variant]["properties"]["number"]
        assert ("default" in number) is (variant != "schema_create")
    assert entry["schema_action"]["properties"]["number"]["default"] == "N-0"

    # The template is copied, never changed; the links of a copy are its own.
    assert_exact(KemCompilerJsoneditor.id_field, ID_FIELD)
    assert list_link["links"] is not Linking.id_field["links"]
    assert (
        (tmp_path / "out" / "schemas" / "orders" / "schema_list.json")
        .read_text()
        .startswith(
            '{\n  "type": "object",\n  "title": "Orders List",\n  "format": "grid",\n'
            '  "properties": {\n    "_id": {\n      "title": "Document ID",'
        )
    )


def test_editor_root_defaults_to_a_slash(tmp_path: Path) -> None:
    library: dict[str, Any] = {}
    Linking.compile_schema({"orders": Order}, library, str(tmp_path / "out"))
    href = library["Order"]["schema_list"]["properties"]["_id"]["links"][0]["href"]
    assert href == "/orders/_id/{{self}}"


class WithIdField(Document):
    _id = StringField(required=True)
    name = StringField()


def test_a_field_named_id_never_replaces_the_link() -> None:
    entry = generate(WithIdField, {"things": WithIdField}, compiler=Linking)["WithIdField"]
    assert_exact(entry["schema_list"]["properties"]["_id"], link_property("/things/_id/{{self}}"))
    assert list(entry["schema_action"]["properties"]) == ["name"]


def test_a_derived_id_field_is_copied_and_only_its_first_href_replaced() -> None:
    class OwnId(Linking):
        id_field = {
            "type": "string",
            "links": [{"href": "x", "rel": "self"}, {"href": "keep"}],
            "title": "Key",
        }

    entry = generate(Line, {"lines": Line}, compiler=OwnId)["Line"]
    assert_exact(
        entry["schema_list"]["properties"]["_id"],
        {
            "type": "string",
            "links": [{"href": "/lines/_id/{{self}}", "rel": "self"}, {"href": "keep"}],
            "title": "Key",
        },
    )
    assert OwnId.id_field["links"][0]["href"] == "x"


def test_a_class_under_two_resource_names_uses_the_later_one(tmp_path: Path) -> None:
    library: dict[str, Any] = {}
    Linking.compile_schema(
        {"orders": Order, "lines": Line, "archive": Order}, library, str(tmp_path / "out"), "/ed/"
    )
    entry = library["Order"]
    assert titles(entry) == ["Archive", "Archive List", "Create Archive", "Edit Archive"]
    for variant in ["schema_list", "schema_modify"]:
        assert_exact(entry[variant]["properties"]["_id"], link_property("/ed/archive/_id/{{self}}"))
        assert list(entry[variant]["properties"])[0] == "_id"
    tree = read_tree(tmp_path / "out")
    assert tree["schemas/orders/schema_list.json"] == tree["schemas/archive/schema_list.json"]


# --- failures ------------------------------------------------------------------------------------


class SampleFailure(Exception):
    pass


class Good(Document):
    value = IntField()


class Bad(Document):
    value = IntField()

    @classmethod
    def get_sample(cls) -> Any:
        raise SampleFailure


class Holder(Document):
    good = EmbeddedDocumentField(Good)
    bad = EmbeddedDocumentField(Bad)


def test_failing_get_sample_propagates_and_keeps_what_finished() -> None:
    library: dict[str, Any] = {}
    with pytest.raises(SampleFailure):
        generate(Holder, library=library)
    assert list(library) == ["Good"]


class NoSample:
    __name__ = "NoSample"


class NoRequired(Document):
    number = IntField()


del NoRequired.number.required


class NoKeyFieldsInMeta(Document):
    number = IntField()

    def get_meta_data(self) -> dict[str, Any]:
        return {}


class KeyedExternal(Document):
    _key_fields = ["owner"]
    owner = ExternalField(Address)


class KeyedMissing(Document):
    _key_fields = ["nowhere"]
    number = IntField()


class NumberKeyed(Base):
    _key_fields = [1]
    number = IntField()


class NoLinks(Linking):
    id_field = {"title": "Document ID", "type": "string"}


class EmptyLinks(Linking):
    id_field = {"title": "Document ID", "type": "string", "links": []}


class PublicPropertyFails(Document):
    number = IntField()

    @property
    def broken(self) -> Any:
        raise SampleFailure


@pytest.mark.parametrize(
    ("document_class", "compiler", "error", "args"),
    [
        (int, KemCompilerJsoneditor, AttributeError, None),
        (NoSample, KemCompilerJsoneditor, AttributeError, None),
        (NoRequired, KemCompilerJsoneditor, AttributeError, None),
        (NoKeyFieldsInMeta, KemCompilerJsoneditor, KeyError, ("key_fields",)),
        (KeyedExternal, KemCompilerJsoneditor, KeyError, ("owner",)),
        (KeyedMissing, KemCompilerJsoneditor, KeyError, ("nowhere",)),
        (NumberKeyed, KemCompilerJsoneditor, TypeError, None),
        (Line, NoLinks, KeyError, ("links",)),
        (Line, EmptyLinks, IndexError, None),
        (PublicPropertyFails, KemCompilerJsoneditor, SampleFailure, None),
    ],
    ids=[
        "not a document class",
        "without get_sample",
        "field without required",
        "meta data without key_fields",
        "key field without property",
        "key field that is no field",
        "key field that is no text",
        "id_field without links",
        "id_field with empty links",
        "attribute read fails",
    ],
)
def test_failures(document_class: Any, compiler: type, error: type, args: Any) -> None:
    library: dict[str, Any] = {}
    with pytest.raises(error) as raised:
        generate(document_class, {"things": document_class}, library, compiler=compiler)
    if args is not None:
        assert raised.value.args == args
    if document_class is not NumberKeyed:
        assert library == {}


def test_a_failure_while_finishing_leaves_the_entry_as_far_as_it_got() -> None:
    class BadListTitle(KemCompilerJsoneditor):
        schema_types = {
            "schema_action": {"title": "{}"},
            "schema_list": {"title": "{} and {}"},
            "schema_create": {"title": "Create {}"},
        }

    library: dict[str, Any] = {}
    with pytest.raises(IndexError):
        generate(Line, library=library, compiler=BadListTitle)
    assert_exact(
        library,
        {
            "Line": {
                "schema_action": {
                    "type": "object",
                    "title": "Line",
                    "format": "grid",
                    "properties": {"quantity": {"type": "integer", "options": {}}},
                }
            }
        },
    )
    # A later call finds the name and does not repair the entry.
    generate(Line, library=library)
    assert list(library["Line"]) == ["schema_action"]

    library = {}
    with pytest.raises(TypeError):
        generate(NumberKeyed, library=library)
    assert list(library["NumberKeyed"]) == ["schema_action", "schema_list"]
    assert "headerTemplate" not in library["NumberKeyed"]["schema_list"]


# --- the resource mapping as compile_schema indexes it -------------------------------------------


class LateResources(KemCompilerJsoneditor):
    """Adds resources to the mapping while the message classes are generated."""

    @classmethod
    def generate_document_model(
        cls, document_class, document_library, location, resource_mapping, editor_root
    ):
        if document_class is KemErrorMessage and "late" not in resource_mapping:
            resource_mapping["errors"] = KemErrorMessage
            resource_mapping["late"] = Order
        super().generate_document_model(
            document_class, document_library, location, resource_mapping, editor_root
        )


def test_a_mapping_changed_during_the_compile_is_seen(tmp_path: Path) -> None:
    library: dict[str, Any] = {}
    LateResources.compile_schema({"orders": Order}, library, str(tmp_path / "out"))
    assert titles(library["KemErrorMessage"])[0] == "Errors"
    assert titles(library["KemDocumentDeleteMsg"])[0] == "KemDocumentDeleteMsg"
    assert titles(library["Order"]) == ["Late", "Late List", "Create Late", "Edit Late"]
    tree = read_tree(tmp_path / "out")
    assert json.loads(tree["schemas/errors/schema_list.json"])["title"] == "Errors List"
    assert json.loads(tree["schemas/orders/schema_list.json"])["title"] == "Late List"


class SalesWhileOrderIsBuilt(Linking):
    """Adds a resource for Order while Order's own fields are being mapped."""

    known_messages = [Order]

    @classmethod
    def generate_document_model(
        cls, document_class, document_library, location, resource_mapping, editor_root
    ):
        if document_class is Line and "sales" not in resource_mapping:
            resource_mapping["sales"] = Order
        super().generate_document_model(
            document_class, document_library, location, resource_mapping, editor_root
        )


@pytest.mark.parametrize("through", ["compile_schema", "generate_document_model"])
def test_titles_follow_the_mapping_when_finishing_and_links_when_linking(
    tmp_path: Path, through: str
) -> None:
    library: dict[str, Any] = {}
    mapping: dict[str, Any] = {"orders": Order}
    if through == "compile_schema":
        SalesWhileOrderIsBuilt.compile_schema(mapping, library, str(tmp_path / "out"))
    else:
        generate(Order, mapping, library, compiler=SalesWhileOrderIsBuilt)
    entry = library["Order"]
    assert titles(entry) == ["Sales", "Sales List", "Create Sales", "Edit Sales"]
    assert entry["schema_list"]["properties"]["_id"]["links"][0]["href"] == "/orders/_id/{{self}}"


class EqualityMeta(type):
    def __eq__(cls, other: object) -> bool:
        return cls is other

    def __hash__(cls) -> int:
        return id(cls)


class UnhashableMeta(type):
    __hash__ = None  # type: ignore[assignment]


class ConstantHashMeta(type):
    def __hash__(cls) -> int:
        return 1


@pytest.mark.parametrize("metaclass", [type, EqualityMeta, UnhashableMeta, ConstantHashMeta])
def test_titles_and_links_do_not_depend_on_the_metaclass(tmp_path: Path, metaclass: type) -> None:
    part = metaclass("Part", (Document,), {"size": IntField()})
    crate = metaclass("Crate", (Document,), {"part": EmbeddedDocumentField(part)})
    box = metaclass("Box", (Document,), {"crate": EmbeddedDocumentField(crate)})
    library: dict[str, Any] = {}
    Linking.compile_schema(
        {"boxes": box, "crates": crate, "big_boxes": box}, library, str(tmp_path / "out")
    )
    assert {name: titles(library[name])[0] for name in ["Part", "Crate", "Box"]} == {
        "Part": "Part",
        "Crate": "Crates",
        "Box": "Big_boxes",
    }
    assert library["Box"]["schema_list"]["properties"]["_id"]["links"][0]["href"] == (
        "/big_boxes/_id/{{self}}"
    )
    assert "_id" not in library["Part"]["schema_list"]["properties"]
