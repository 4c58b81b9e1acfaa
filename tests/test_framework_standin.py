"""The stand-in document framework: fields, document classes, actions and API messages."""

import inspect
from datetime import date, datetime, time, timedelta, timezone
from decimal import Decimal
from typing import Any

import pytest

import kem_api
import kem_fields
from field_types import FIELD_CLASS_NAMES
from kem_engine import Base, Document, EmbeddedDocumentField, ExternalField, ListField, action
from kem_fields import BaseField, IntField, StringField

OPTIONAL_OPTIONS = [
    "description",
    "default",
    "value_min",
    "value_max",
    "choices",
    "max_length",
    "min_length",
    "regex",
    "hidden",
    "display",
]


MESSAGE_CLASSES = [
    kem_api.KemCollectionDeleteMsg,
    kem_api.KemDocumentDeleteMsg,
    kem_api.KemFileMsg,
    kem_api.KemErrorMessage,
    kem_api.KemActionResult,
]


# Fields


def test_the_stand_in_has_the_field_classes_of_the_field_table() -> None:
    assert sorted(kem_fields.__all__) == sorted(["BaseField", *FIELD_CLASS_NAMES])


@pytest.mark.parametrize("name", FIELD_CLASS_NAMES)
def test_field_class_derives_from_base_field_directly(name: str) -> None:
    assert getattr(kem_fields, name).__bases__ == (BaseField,)


def test_required_and_sample_are_always_attributes() -> None:
    field = StringField()
    assert field.required is False
    assert field.sample is None


@pytest.mark.parametrize("option", OPTIONAL_OPTIONS)
def test_optional_option_is_an_attribute_only_when_given(option: str) -> None:
    # A falsy value must still count as given.
    given = StringField(**{option: 0})
    assert getattr(given, option) == 0
    assert not hasattr(StringField(), option)
    assert not hasattr(StringField(required=True, sample="x"), option)


@pytest.mark.parametrize(
    "make",
    [
        lambda: StringField(colour="red"),
        lambda: EmbeddedDocumentField(Document, colour="red"),
        lambda: ExternalField(Document, 2, colour="red"),
        lambda: ListField(IntField(), colour="red"),
    ],
)
def test_unknown_field_option_raises_type_error_naming_it(make: Any) -> None:
    with pytest.raises(TypeError, match="colour"):
        make()


ONE_BYTE = bytes([0xFF])


@pytest.mark.parametrize(
    ("value", "shown"),
    [
        (date(2024, 2, 29), "2024-02-29"),
        (time(7, 5, 3), "07:05:03"),
        (time(7, 5, 3, 120), "07:05:03.000120"),
        (datetime(2024, 2, 29, 13, 30), "2024-02-29T13:30:00"),
        (
            datetime(2024, 2, 29, 13, 30, tzinfo=timezone(timedelta(hours=2))),
            "2024-02-29T13:30:00+02:00",
        ),
        (Decimal("1.50"), "1.50"),
        (Decimal("-0"), "-0"),
        (b"", ""),
        (b"\x00\xff\x10", "AP8Q"),
        (ONE_BYTE, "/w=="),
        ("text", "text"),
        (3, 3),
        (2.5, 2.5),
        (True, True),
        (None, None),
    ],
)
def test_to_display(value: Any, shown: Any) -> None:
    result = StringField().to_display(value)
    assert result == shown
    assert type(result) is type(shown)


def test_to_display_returns_other_values_unchanged() -> None:
    value = {"a": [1, 2]}
    assert StringField().to_display(value) is value


def test_reference_fields_hold_their_attributes() -> None:
    embedded = EmbeddedDocumentField(Document, required=True)
    assert embedded.document_type_class is Document
    assert embedded.required is True
    assert ExternalField(Document).list_length == 0
    assert ExternalField(Document, list_length=3).list_length == 3
    item = IntField()
    listed = ListField(item, description="numbers")
    assert listed.field is item
    assert listed.description == "numbers"
    assert not hasattr(listed, "max_length")


# Document classes


class Animal(Base):
    name = StringField(sample="Rex")
    legs = IntField(sample=4)
    not_a_field = "plain"


class Dog(Animal):
    breed = StringField(sample="Collie")
    legs = IntField(sample=3)


class Fish(Animal):
    legs = None  # type: ignore[assignment]
    fins = IntField()


def test_subclass_fields_follow_the_base_fields() -> None:
    assert list(Animal._fields) == ["name", "legs"]
    # A redeclared field keeps its base's position and takes its new object.
    assert list(Dog._fields) == ["name", "legs", "breed"]
    assert Dog._fields["legs"] is vars(Dog)["legs"]
    # A name the subclass binds to a non-field is no field there.
    assert list(Fish._fields) == ["name", "fins"]


def test_multiple_bases_give_fields_in_reversed_mro_order() -> None:
    class Tagged(Base):
        tag = StringField()

    class TaggedDog(Dog, Tagged):
        owner = StringField()

    assert list(TaggedDog._fields) == ["tag", "name", "legs", "breed", "owner"]


def test_instance_reads_values_while_generic_read_yields_fields() -> None:
    dog = Dog(name="Bo")
    assert dog.name == "Bo"
    assert dog.legs is None
    assert object.__getattribute__(dog, "name") is vars(Animal)["name"]
    assert object.__getattribute__(dog, "legs") is vars(Dog)["legs"]
    assert dog.not_a_field == "plain"

    dog.breed = "Pug"
    assert dog.breed == "Pug"
    assert isinstance(object.__getattribute__(dog, "breed"), StringField)
    assert "breed" not in vars(dog)
    assert Dog().breed is None


def test_unknown_value_raises_type_error_naming_it() -> None:
    with pytest.raises(TypeError, match="colour"):
        Dog(name="Bo", colour="brown")


def test_dir_lists_fields_first_then_the_other_names_unsorted() -> None:
    dog = Dog()
    names = dog.__dir__()
    assert names[:3] == ["name", "legs", "breed"]
    assert names[3:] == [n for n in object.__dir__(dog) if n not in Dog._fields]
    assert "get_sample" in names
    assert "not_a_field" in names


def test_get_sample_holds_the_field_samples_in_a_new_instance() -> None:
    sample = Dog.get_sample()
    assert isinstance(sample, Dog)
    assert (sample.name, sample.legs, sample.breed) == ("Rex", 3, "Collie")
    assert Dog.get_sample() is not sample
    assert Fish.get_sample().fins is None


# Actions


class Robot(Base):
    @action(description="Move forward", inputs={"target": Animal})
    def walk(self, target: Animal) -> None: ...

    @action()
    def beep(self) -> None: ...

    def helper(self) -> None: ...

    @action(inputs={})
    @classmethod
    def build(cls, model: str) -> None: ...

    @staticmethod
    @action(description="")
    def reset(hard: bool) -> None: ...


class Android(Robot):
    @action(description="Speak up")
    def talk(self) -> None: ...

    @action(description="Walk upright")
    def walk(self, target: Animal) -> None: ...

    def beep(self) -> None: ...


def test_get_actions_lists_marked_methods_in_definition_order() -> None:
    assert Robot.get_actions() == {
        "walk": {"description": "Move forward", "in": {"target": Animal}},
        "beep": {},
        "build": {"in": {}},
        "reset": {"description": ""},
    }
    assert list(Robot.get_actions()) == ["walk", "beep", "build", "reset"]


def test_get_actions_puts_base_actions_first_and_uses_overrides() -> None:
    actions = Android.get_actions()
    # walk keeps its base position with its own description; the unmarked beep is gone.
    assert list(actions) == ["walk", "build", "reset", "talk"]
    assert actions["walk"] == {"description": "Walk upright"}


def test_get_actions_returns_fresh_dictionaries() -> None:
    actions = Robot.get_actions()
    actions["walk"]["in"]["target"] = Dog
    actions["beep"]["description"] = "changed"
    del actions["reset"]
    assert Robot.get_actions()["walk"] == {"description": "Move forward", "in": {"target": Animal}}
    assert Robot.get_actions()["beep"] == {}
    assert "reset" in Robot.get_actions()


def test_action_members_keep_their_normal_parameter_listing() -> None:
    assert list(inspect.signature(getattr(Robot, "walk")).parameters) == ["self", "target"]
    assert list(inspect.signature(getattr(Robot, "build")).parameters) == ["model"]
    assert list(inspect.signature(getattr(Robot, "reset")).parameters) == ["hard"]
    assert isinstance(vars(Robot)["build"], classmethod)
    assert isinstance(vars(Robot)["reset"], staticmethod)


# Documents and key fields


@pytest.mark.parametrize(
    ("key_fields", "listed"),
    [
        (["code"], ["code"]),
        (("code", "name"), ["code", "name"]),
        ([], []),
        (None, []),
    ],
)
def test_get_meta_data_gives_a_new_list_of_the_key_fields(
    key_fields: Any, listed: list[str]
) -> None:
    class Keyed(Document):
        code = StringField()
        name = StringField()

    Keyed._key_fields = key_fields
    meta = Keyed().get_meta_data()
    assert meta == {"key_fields": listed}
    meta["key_fields"].append("other")
    assert Keyed().get_meta_data() == {"key_fields": listed}


def test_get_meta_data_of_a_class_without_key_fields_lists_none() -> None:
    class Unkeyed(Document):
        code = StringField()

    assert Unkeyed().get_meta_data() == {"key_fields": []}


# API messages


@pytest.mark.parametrize("message_class", MESSAGE_CLASSES)
def test_message_class_is_a_base_with_fields_but_no_document(message_class: type[Base]) -> None:
    assert issubclass(message_class, Base)
    assert not issubclass(message_class, Document)
    assert message_class._fields
    sample = message_class.get_sample()
    for name, field in message_class._fields.items():
        assert getattr(sample, name) == field.sample
