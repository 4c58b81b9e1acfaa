"""_get_properties_from_simple_field: the property of one scalar field."""

import re
from collections.abc import Iterator, Mapping
from datetime import date, datetime, time
from decimal import Decimal
from typing import Any

import pytest

import kem_fields
from field_types import FIELD_ROWS
from helpers import assert_exact
from kem_compiler_jsoneditor.compiler import KemCompilerJsoneditor
from kem_engine import Base, Document, EmbeddedDocumentField, ExternalField, ListField
from kem_fields import (
    BaseField,
    ByteField,
    DateField,
    DateTimeField,
    DecimalField,
    DoubleField,
    IntField,
    StringField,
    TimeField,
)


def simple(
    field: BaseField, schema_info: Any = None, compiler: type = KemCompilerJsoneditor
) -> Any:
    return compiler._get_properties_from_simple_field(
        field, {} if schema_info is None else schema_info
    )


# --- the optional attributes -------------------------------------------------------------------


@pytest.mark.parametrize(
    ("options", "expected"),
    [
        ({}, {"type": "integer"}),
        ({"description": "Count"}, {"description": "Count", "type": "integer"}),
        ({"description": ""}, {"description": "", "type": "integer"}),
        ({"default": 5}, {"default": 5, "type": "integer"}),
        ({"default": False}, {"default": False, "type": "integer"}),
        ({"default": 0}, {"default": 0, "type": "integer"}),
        ({"default": None}, {"type": "integer"}),
        ({"value_min": 0}, {"minimum": 0, "type": "integer"}),
        ({"value_max": 0}, {"maximum": 0, "type": "integer"}),
        ({"value_min": -3, "value_max": 7}, {"minimum": -3, "maximum": 7, "type": "integer"}),
        ({"value_min": None, "value_max": None}, {"type": "integer"}),
        ({"choices": []}, {"type": "integer"}),
        ({"choices": ()}, {"type": "integer"}),
        ({"choices": None}, {"type": "integer"}),
        ({"choices": [0]}, {"enum": [0], "type": "integer"}),
        ({"choices": [3, 1, 3, 2]}, {"enum": [3, 1, 3, 2], "type": "integer"}),
        ({"choices": (1, 2)}, {"enum": [1, 2], "type": "integer"}),
        ({"max_length": 0}, {"maxLength": 0, "type": "integer"}),
        ({"min_length": 0}, {"minLength": 0, "type": "integer"}),
        ({"max_length": 9, "min_length": 2}, {"maxLength": 9, "minLength": 2, "type": "integer"}),
        ({"regex": "^[0-9]+$"}, {"pattern": "^[0-9]+$", "type": "integer"}),
        ({"regex": ""}, {"pattern": "", "type": "integer"}),
        ({"regex": re.compile(r"^\d{4}$")}, {"pattern": r"^\d{4}$", "type": "integer"}),
        ({"hidden": True}, {"options": {"hidden": True}, "type": "integer"}),
        ({"hidden": 1}, {"options": {"hidden": True}, "type": "integer"}),
        ({"hidden": "yes"}, {"options": {"hidden": True}, "type": "integer"}),
        ({"hidden": 0}, {"type": "integer"}),
        ({"hidden": False}, {"type": "integer"}),
        ({"hidden": ""}, {"type": "integer"}),
        ({"hidden": None}, {"type": "integer"}),
    ],
    ids=lambda value: repr(value) if isinstance(value, dict) else None,
)
def test_optional_attribute(options: dict[str, Any], expected: dict[str, Any]) -> None:
    assert_exact(simple(IntField(**options)), expected)


@pytest.mark.parametrize(
    ("field", "expected"),
    [
        (
            DateField(default=date(2024, 3, 1), value_max=date(2030, 12, 31)),
            {"default": "2024-03-01", "maximum": "2030-12-31", "type": "string", "format": "date"},
        ),
        (
            DateTimeField(value_min=datetime(2024, 3, 1, 9, 30)),
            {"minimum": "2024-03-01T09:30:00", "type": "string"},
        ),
        (
            TimeField(choices=[time(8, 30), time(17, 0)]),
            {"enum": ["08:30:00", "17:00:00"], "type": "string", "format": "time"},
        ),
        (
            DecimalField(default=Decimal("1.50"), value_min=Decimal("0.01")),
            {"default": "1.50", "minimum": "0.01", "type": "string"},
        ),
        (
            ByteField(default=b"hi", choices=[b"", b"ab"]),
            {"default": "aGk=", "enum": ["", "YWI="], "type": "string"},
        ),
    ],
    ids=["date", "datetime", "time", "decimal", "bytes"],
)
def test_values_are_written_in_their_display_form(
    field: BaseField, expected: dict[str, Any]
) -> None:
    assert_exact(simple(field), expected)


class TaggingField(IntField):
    """Shows every value wrapped, so that a converted value is told apart from a copied one."""

    def to_display(self, value: Any) -> Any:
        return ["shown", value]


def test_only_default_bounds_and_choices_are_converted() -> None:
    field = TaggingField(
        description="d",
        default=1,
        value_min=2,
        value_max=3,
        choices=[4, 4],
        max_length=5,
        min_length=6,
        regex="r",
    )
    assert_exact(
        simple(field),
        {
            "description": "d",
            "default": ["shown", 1],
            "minimum": ["shown", 2],
            "maximum": ["shown", 3],
            "enum": [["shown", 4], ["shown", 4]],
            "maxLength": 5,
            "minLength": 6,
            "pattern": "r",
            "type": "integer",
        },
    )


def test_choices_are_iterated_once_into_a_new_list() -> None:
    choices = ["a", "b"]
    result = simple(StringField(choices=choices))
    assert result["enum"] == ["a", "b"]
    assert result["enum"] is not choices
    # A one-shot iterator is true in the truth test and yields its items only once.
    assert simple(IntField(choices=iter([7, 8])))["enum"] == [7, 8]


def test_text_regex_is_written_as_given_and_other_objects_give_their_pattern() -> None:
    class Text(str):
        pass

    text = Text("^x$")
    assert simple(IntField(regex=text))["pattern"] is text

    class PatternHolder:
        pattern = "^held$"

    assert simple(IntField(regex=PatternHolder()))["pattern"] == "^held$"


# --- no_default ----------------------------------------------------------------------------------


@pytest.mark.parametrize(
    ("schema_info", "has_default"),
    [
        ({}, True),
        ({"no_default": False}, True),
        ({"no_default": 0}, True),
        ({"no_default": None}, True),
        ({"no_default": True}, False),
        ({"no_default": 1}, False),
        ({"title": "{}", "no_default": "yes"}, False),
    ],
)
def test_no_default_option(schema_info: dict[str, Any], has_default: bool) -> None:
    result = simple(IntField(default=False), schema_info)
    assert ("default" in result) is has_default
    assert schema_info == dict(schema_info)  # not changed


class AskedOptions(Mapping[str, Any]):
    """Option dictionary that records every question asked of it."""

    def __init__(self, **options: Any) -> None:
        self.options = options
        self.asked: list[str] = []

    def __getitem__(self, key: str) -> Any:
        self.asked.append(key)
        return self.options[key]

    def get(self, key: str, default: Any = None) -> Any:
        self.asked.append(key)
        return self.options.get(key, default)

    def __iter__(self) -> Iterator[str]:
        return iter(self.options)

    def __len__(self) -> int:
        return len(self.options)


def test_no_default_is_asked_only_for_a_field_with_a_default() -> None:
    options = AskedOptions(no_default=True)
    assert simple(IntField(value_min=1), options) == {"minimum": 1, "type": "integer"}
    assert options.asked == []
    assert simple(IntField(default=1), options) == {"type": "integer"}
    assert options.asked == ["no_default"]


# --- key order -----------------------------------------------------------------------------------

ALL_NINE = dict(
    description="Code",
    default="ab",
    value_min="aa",
    value_max="zz",
    choices=["ab", "cd"],
    max_length=2,
    min_length=2,
    regex="^[a-z]{2}$",
    hidden=True,
)


def test_key_order_with_every_attribute_and_a_textarea() -> None:
    result = simple(StringField(**ALL_NINE, sample="first\nsecond"))
    assert list(result) == [
        "description",
        "default",
        "minimum",
        "maximum",
        "enum",
        "maxLength",
        "minLength",
        "pattern",
        "options",
        "type",
        "format",
    ]
    assert result["options"] == {"hidden": True}
    assert result["format"] == "textarea"


def test_key_order_with_a_fragment_format() -> None:
    field = DateField(description="Due", default="2024-01-01", hidden=True, sample="a\nb")
    assert list(simple(field).items()) == [
        ("description", "Due"),
        ("default", "2024-01-01"),
        ("options", {"hidden": True}),
        ("type", "string"),
        ("format", "date"),
    ]


class ReadLog(StringField):
    """Records the reads of the optional attributes, sample and field, and every to_display."""

    watched = {*ALL_NINE, "sample", "field"}

    def __init__(self, **options: Any) -> None:
        object.__setattr__(self, "log", [])
        super().__init__(**options)

    def __getattribute__(self, name: str) -> Any:
        if name in ReadLog.watched:
            object.__getattribute__(self, "log").append(name)
        return object.__getattribute__(self, name)

    def to_display(self, value: Any) -> Any:
        self.log.append(("to_display", value))
        return value


def test_all_nine_attributes_are_read_in_order_before_anything_is_converted() -> None:
    field = ReadLog(default="x", value_max="y", choices=["p"], sample="s")
    simple(field)
    assert field.log == [
        "description",
        "default",
        "value_min",
        "value_max",
        "choices",
        "max_length",
        "min_length",
        "regex",
        "hidden",
        ("to_display", "x"),
        ("to_display", "y"),
        ("to_display", "p"),
        "sample",
    ]


# --- the type table ------------------------------------------------------------------------------


@pytest.mark.parametrize(("class_name", "fragment"), FIELD_ROWS, ids=[row[0] for row in FIELD_ROWS])
def test_every_field_class_gets_its_row(class_name: str, fragment: dict[str, str]) -> None:
    field_class = getattr(kem_fields, class_name)
    assert_exact(simple(field_class(sample="one line")), fragment)
    # As the item field of a list the row is the same.
    assert_exact(simple(ListField(field_class())), fragment)


class IntDate(IntField, DateField):
    pass


class StringDouble(StringField, DoubleField):
    pass


class NarrowInt(IntField):
    pass


@pytest.mark.parametrize(
    ("field_class", "fragment"),
    [
        # The instance's own resolution order puts IntField first; the table puts DateField first.
        (IntDate, {"type": "string", "format": "date"}),
        (StringDouble, {"type": "number"}),
        (NarrowInt, {"type": "integer"}),
    ],
    ids=["IntField+DateField", "StringField+DoubleField", "derived IntField"],
)
def test_first_matching_row_in_table_order_decides(
    field_class: type, fragment: dict[str, str]
) -> None:
    assert_exact(simple(field_class()), fragment)


def test_rows_are_copied_not_shared() -> None:
    table_row = KemCompilerJsoneditor.field_dict[DateField]
    first = simple(DateField())
    second = simple(DateField())
    assert first is not second
    first["type"] = "changed"
    first["format"] = "changed"
    first["extra"] = 1
    assert table_row == {"type": "string", "format": "date"}
    assert second == {"type": "string", "format": "date"}


class EmailAware(KemCompilerJsoneditor):
    field_dict = {
        StringField: {"type": "string", "format": "email"},
        IntField: {"type": "string"},
        BaseField: {"format": "whatever", "type": "number", "x-extra": 1},
    }


@pytest.mark.parametrize(
    ("field", "expected"),
    [
        (StringField(sample="a\nb"), {"type": "string", "format": "email"}),
        # The textarea rule applies to whatever row gives "string" without a format.
        (IntField(sample="a\nb"), {"type": "string", "format": "textarea"}),
        # The fragment's own key order and keys are copied.
        (DateField(), {"format": "whatever", "type": "number", "x-extra": 1}),
        (
            ListField(DoubleField(), description="xs"),
            {"description": "xs", "format": "whatever", "type": "number", "x-extra": 1},
        ),
    ],
)
def test_a_derived_field_dict_is_used(field: BaseField, expected: dict[str, Any]) -> None:
    assert_exact(simple(field, compiler=EmailAware), expected)
    assert simple(DateField()) == {"type": "string", "format": "date"}


def test_field_dict_is_read_at_every_call() -> None:
    class Swapped(KemCompilerJsoneditor):
        field_dict = {IntField: {"type": "integer"}}

    assert simple(IntField(), compiler=Swapped) == {"type": "integer"}
    Swapped.field_dict = {IntField: {"type": "number"}}
    assert simple(IntField(), compiler=Swapped) == {"type": "number"}


# --- the textarea rule ---------------------------------------------------------------------------


class Multiline:
    def __str__(self) -> str:
        return "line one\nline two"


@pytest.mark.parametrize(
    ("sample", "textarea"),
    [
        ("one\ntwo", True),
        ("\n", True),
        ("one\r\ntwo", True),
        ("one\rtwo", False),
        ("one line", False),
        ("", False),
        (None, False),
        (12, False),
        (Multiline(), True),
        # The text form of a list escapes the line feed of its element.
        (["one\ntwo"], False),
    ],
)
def test_textarea_for_a_string_sample_with_a_line_feed(sample: Any, textarea: bool) -> None:
    expected = {"type": "string", "format": "textarea"} if textarea else {"type": "string"}
    assert_exact(simple(StringField(sample=sample)), expected)


class SampleNotReadable(Exception):
    pass


def unreadable_sample(base: type) -> BaseField:
    class Unreadable(base):  # type: ignore[misc, valid-type]
        @property
        def sample(self) -> Any:
            raise SampleNotReadable

        @sample.setter
        def sample(self, value: Any) -> None:
            pass

    return Unreadable()


@pytest.mark.parametrize(
    ("base", "expected"),
    [
        (IntField, {"type": "integer"}),
        (BaseField, None),
        (DateField, {"type": "string", "format": "date"}),
        (TimeField, {"type": "string", "format": "time"}),
    ],
    ids=["not a string", "no row", "string with a format", "string with time format"],
)
def test_sample_is_not_read_unless_the_first_two_conditions_hold(base: type, expected: Any) -> None:
    field = unreadable_sample(base)
    if expected is None:
        with pytest.raises(KeyError):
            simple(field)
    else:
        assert simple(field) == expected


def test_sample_is_read_for_a_string_without_format() -> None:
    with pytest.raises(SampleNotReadable):
        simple(unreadable_sample(StringField))


def test_sample_comes_from_the_field_passed_in_for_a_list() -> None:
    assert simple(ListField(StringField(sample="one"), sample="a\nb")) == {
        "type": "string",
        "format": "textarea",
    }
    assert simple(ListField(StringField(sample="a\nb"), sample="one")) == {"type": "string"}


# --- lists and failures --------------------------------------------------------------------------


def test_list_of_lists_of_integers_takes_the_inner_list_constraints() -> None:
    inner = ListField(IntField(value_min=5), description="Row", value_min=0, max_length=3)
    assert_exact(
        simple(inner),
        {"description": "Row", "minimum": 0, "maxLength": 3, "type": "integer"},
    )


class Address(Document):
    pass


@pytest.mark.parametrize(
    "field",
    [
        BaseField(),
        ListField(ListField(IntField())),
        ListField(BaseField()),
        EmbeddedDocumentField(Address),
        ExternalField(Address),
    ],
    ids=["BaseField", "list of lists", "list of BaseField", "embedded", "external"],
)
def test_no_matching_row_is_a_missing_type_key(field: BaseField) -> None:
    with pytest.raises(KeyError) as raised:
        simple(field)
    assert raised.value.args == ("type",)


def test_missing_attributes() -> None:
    without_item = ListField(IntField())
    del without_item.field
    with pytest.raises(AttributeError):
        simple(without_item)

    without_sample = StringField()
    del without_sample.sample
    with pytest.raises(AttributeError):
        simple(without_sample)

    with pytest.raises(AttributeError):
        simple(IntField(regex=42))


class Fails(Exception):
    pass


class FalseRaises:
    def __bool__(self) -> bool:
        raise Fails


class IterationRaises:
    def __bool__(self) -> bool:
        return True

    def __iter__(self) -> Iterator[Any]:
        raise Fails


class StrRaises:
    def __str__(self) -> str:
        raise Fails


class DisplayRaises(IntField):
    def to_display(self, value: Any) -> Any:
        raise Fails


@pytest.mark.parametrize(
    "field",
    [
        DisplayRaises(default=1),
        DisplayRaises(choices=[1]),
        IntField(choices=FalseRaises()),
        IntField(choices=IterationRaises()),
        IntField(hidden=FalseRaises()),
        StringField(sample=StrRaises()),
    ],
    ids=[
        "to_display",
        "to_display of a choice",
        "truth of choices",
        "iterating choices",
        "truth of hidden",
        "text of sample",
    ],
)
def test_errors_of_the_field_propagate(field: BaseField) -> None:
    with pytest.raises(Fails):
        simple(field)


def test_the_full_model_uses_every_field_class_of_the_table() -> None:
    import full_model

    classes = [
        value
        for value in vars(full_model).values()
        if isinstance(value, type) and issubclass(value, Base) and value.__module__ == "full_model"
    ]
    used = {type(field).__name__ for field in full_model.fields_of(*classes)}
    assert {name for name, _ in FIELD_ROWS} <= used
