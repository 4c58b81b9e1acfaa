"""Attribute reads of fields give what getattr gives, whatever the field's class does to
attribute lookup (__getattr__, __getattribute__, properties and other descriptors, __slots__,
class attributes shadowed by instance entries, a metaclass, an instance __dict__ of another
dict type), also when the class or the instance changes between two reads of one compile."""

from collections.abc import Callable
from typing import Any

import pytest

import kem_fields
from helpers import assert_exact
from kem_compiler_jsoneditor.compiler import KemCompilerJsoneditor
from kem_engine import Document, ListField
from kem_fields import BaseField, StringField

Compiler = KemCompilerJsoneditor
OPTIONAL = (
    "description",
    "default",
    "value_min",
    "value_max",
    "choices",
    "max_length",
    "min_length",
    "regex",
    "hidden",
)


def expected_simple(
    field: Any, schema_info: dict[str, Any], field_dict: Any = None
) -> dict[str, Any]:
    """_get_properties_from_simple_field by its definition, every read a getattr."""
    field_dict = Compiler.field_dict if field_dict is None else field_dict
    value = {name: getattr(field, name, None) for name in OPTIONAL}
    result: dict[str, Any] = {}
    if value["description"] is not None:
        result["description"] = value["description"]
    if value["default"] is not None and not schema_info.get("no_default", False):
        result["default"] = field.to_display(value["default"])
    for name, key in (("value_min", "minimum"), ("value_max", "maximum")):
        if value[name] is not None:
            result[key] = field.to_display(value[name])
    if value["choices"]:
        result["enum"] = [field.to_display(choice) for choice in value["choices"]]
    for name, key in (("max_length", "maxLength"), ("min_length", "minLength")):
        if value[name] is not None:
            result[key] = value[name]
    if value["regex"] is not None:
        regex = value["regex"]
        result["pattern"] = regex if isinstance(regex, str) else regex.pattern
    if value["hidden"]:
        result["options"] = {"hidden": True}
    typed = field.field if isinstance(field, ListField) else field
    for field_class, fragment in field_dict.items():
        if isinstance(typed, field_class):
            result.update(fragment)
            break
    if result["type"] == "string" and "format" not in result and "\n" in str(field.sample):
        result["format"] = "textarea"
    return result


class FromGetattr(StringField):
    def __getattr__(self, name: str) -> Any:
        answers = {"description": "from __getattr__", "max_length": 7, "hidden": 1}
        if name in answers:
            return answers[name]
        raise AttributeError(name)


class Intercepting(StringField):
    def __getattribute__(self, name: str) -> Any:
        if name in ("description", "min_length"):
            return f"intercepted {name}"
        return super().__getattribute__(name)


def _raise_attribute_error(self: Any) -> Any:
    raise AttributeError("computed")


class WithProperties(StringField):
    description = property(lambda self: "from property")
    max_length = property(_raise_attribute_error)
    regex = property(lambda self: "a+")


class Slotted(StringField):
    __slots__ = ("max_length", "hidden", "description")


class ClassLevel(StringField):
    description = "class level"
    min_length = None
    choices = ("a", "b")


class Described:
    """A descriptor with __get__ only: an instance entry of the same name wins over it."""

    def __get__(self, obj: Any, owner: type) -> Any:
        return "described" if obj is not None else self


class NonData(StringField):
    description = Described()
    value_max = Described()


class Meta(type):
    description = property(lambda cls: "from the metaclass")

    def __getattr__(cls, name: str) -> Any:
        return f"metaclass {name}"


class WithMeta(StringField, metaclass=Meta):
    pass


class OtherDict(dict):
    def __getitem__(self, key: Any) -> Any:
        return "from __getitem__"

    def get(self, key: Any, default: Any = None) -> Any:
        return "from get"


class Disguised(StringField):
    # isinstance also consults __class__: the first field_dict row it matches is IntField's.
    __class__ = property(lambda self: kem_fields.IntField)  # type: ignore[assignment]


def field_from_getattr() -> Any:
    return FromGetattr(sample="s", min_length=2)


def field_intercepting() -> Any:
    return Intercepting(sample="s", description="own", max_length=3)


def field_with_properties() -> Any:
    field = WithProperties(sample="s")
    # Entries under the properties' names: the properties (data descriptors) win.
    vars(field).update(description="shadowed", max_length=9, regex="b+")
    return field


def field_slotted() -> Any:
    field = Slotted(sample="s", max_length=4)
    # An instance entry under an unset slot's name: the slot's descriptor decides (unset: absent).
    vars(field)["hidden"] = True
    vars(field)["choices"] = ["x"]
    return field


def field_class_level_shadowed() -> Any:
    return ClassLevel(sample="s", description="instance", choices=[])


def field_class_level() -> Any:
    return ClassLevel(sample="s")


def field_non_data_shadowed() -> Any:
    field = NonData(sample="s", description="instance")
    return field


def field_with_meta() -> Any:
    return WithMeta(sample="s", max_length=1)


def field_with_other_dict() -> Any:
    field = StringField(sample="s")
    field.__dict__ = OtherDict(required=False, sample="multi\nline", description="entry")
    return field


class KeyOfItsOwn(str):
    def __eq__(self, other: object) -> bool:
        return str.__eq__(self, other)

    __hash__ = str.__hash__


def field_with_keys_of_other_kinds() -> Any:
    field = StringField(sample="s")
    # Not exact strings: a lookup may run their comparisons, so they are read the host's way.
    vars(field)[KeyOfItsOwn("description")] = "from a str subclass key"
    vars(field)[7] = "a key that is no text"
    return field


def field_with_an_equal_key_of_another_object() -> Any:
    field = StringField(sample="s")
    name = "".join(["max_", "length"])
    vars(field)[name] = 12
    return field


FIELDS: dict[str, Callable[[], Any]] = {
    "keys that are not exact strings": field_with_keys_of_other_kinds,
    "an equal key that is another string object": field_with_an_equal_key_of_another_object,
    "__getattr__ fallback": field_from_getattr,
    "__getattribute__ override": field_intercepting,
    "properties over instance entries": field_with_properties,
    "__slots__ beside a __dict__": field_slotted,
    "instance entries over class attributes": field_class_level_shadowed,
    "class attributes": field_class_level,
    "instance entry over a non-data descriptor": field_non_data_shadowed,
    "a metaclass with attributes of its own": field_with_meta,
    "instance __dict__ of a dict subclass": field_with_other_dict,
    "__class__ naming another field class": lambda: Disguised(sample="s", max_length=2),
}


@pytest.mark.parametrize("make", list(FIELDS.values()), ids=list(FIELDS))
def test_simple_field_property_reads_what_getattr_gives(make: Callable[[], Any]) -> None:
    field = make()
    assert_exact(Compiler._get_properties_from_simple_field(field, {}), expected_simple(field, {}))


class Bare:
    """Slots only, no __dict__ at all."""

    __slots__ = ("description", "max_length", "sample", "required")

    def to_display(self, value: Any) -> Any:
        return value


def test_an_object_without_a_dict_reads_its_slots() -> None:
    class BareCompiler(KemCompilerJsoneditor):
        field_dict = {Bare: {"type": "string"}}

    bare = Bare()
    bare.description = "slot"
    bare.sample = "a\nb"
    assert_exact(
        BareCompiler._get_properties_from_simple_field(bare, {}),
        expected_simple(bare, {}, BareCompiler.field_dict),
    )


def test_a_missing_required_attribute_fails_as_getattr_does() -> None:
    field = StringField()
    del field.sample
    with pytest.raises(AttributeError) as raised:
        Compiler._get_properties_from_simple_field(field, {})
    with pytest.raises(AttributeError) as by_getattr:
        field.sample
    assert str(raised.value) == str(by_getattr.value)
    assert raised.value.name == "sample" and raised.value.obj is field


class FlagsByProperty(StringField):
    # The setter lets the framework's own __init__ assign required.
    required = property(lambda self: True, lambda self, value: None)
    hidden = property(lambda self: True)


class FlagsByGetattr(StringField):
    def __getattr__(self, name: str) -> Any:
        if name == "hidden":
            return True
        raise AttributeError(name)


def test_hidden_and_required_of_the_field_phase_are_read_as_getattr_gives() -> None:
    class Flags(Document):
        by_property = FlagsByProperty(sample="s")
        by_getattr = FlagsByGetattr(sample="s", required=True)

    library: dict[str, Any] = {}
    Compiler.generate_document_model(Flags, library, "", {}, "/")
    entry = library["Flags"]
    assert entry["schema_action"]["required"] == ["by_property", "by_getattr"]
    for variant, shown in (("schema_action", False), ("schema_list", True)):
        for name in ("by_property", "by_getattr"):
            assert entry[variant]["properties"][name]["options"] == {"hidden": not shown}


# Changes made by the first to_display call of a compile (on the default of the first field in
# the first variant, after that field's optional attributes were read). Every later read must
# see them; the first field's description in the first variant was read before.
class WithDescription(StringField):
    description = "new"


class OtherClass(StringField):
    description = property(lambda self: "new")


def change_class(cls: type, fields: list[Any]) -> None:
    cls.description = property(lambda self: "new")


def change_base(cls: type, fields: list[Any]) -> None:
    cls.__bases__[0].description = "new"


def change_bases(cls: type, fields: list[Any]) -> None:
    cls.__bases__ = (WithDescription,)


def change_instance_class(cls: type, fields: list[Any]) -> None:
    for field in fields:
        field.__class__ = OtherClass


def change_instance_entries(cls: type, fields: list[Any]) -> None:
    for field in fields:
        field.description = "new"


def change_instance_dict(cls: type, fields: list[Any]) -> None:
    for field in fields:
        field.__dict__ = {**vars(field), "description": "new"}


def add_getattr(cls: type, fields: list[Any]) -> None:
    def __getattr__(self: Any, name: str) -> Any:
        if name == "description":
            return "new"
        raise AttributeError(name)

    cls.__getattr__ = __getattr__


CHANGES: dict[str, Callable[[type, list[Any]], None]] = {
    "property added to the class": change_class,
    "class attribute added to a base": change_base,
    "__bases__ replaced": change_bases,
    "__class__ of the fields replaced": change_instance_class,
    "instance entries set": change_instance_entries,
    "instance __dict__ replaced": change_instance_dict,
    "__getattr__ added to the class": add_getattr,
}


@pytest.mark.parametrize("change", list(CHANGES.values()), ids=list(CHANGES))
def test_a_change_during_the_compile_is_seen_by_every_later_read(
    change: Callable[[type, list[Any]], None],
) -> None:
    fields: list[Any] = []

    class Middle(StringField):
        pass

    class Changing(Middle):
        def to_display(self, value: Any) -> Any:
            if not getattr(Changing, "changed", False):
                Changing.changed = True  # type: ignore[attr-defined]
                change(Changing, fields)
            return value

    fields.extend(Changing(sample="s", default="d") for _ in range(3))
    document = type("Changed", (Document,), {f"f{i}": field for i, field in enumerate(fields)})
    library: dict[str, Any] = {}
    Compiler.generate_document_model(document, library, "", {}, "/")

    seen = [
        (variant, name, library["Changed"][variant]["properties"][name].get("description"))
        for variant in Compiler.schema_types
        for name in ("f0", "f1", "f2")
    ]
    assert seen[0] == ("schema_action", "f0", None)
    assert all(description == "new" for _, _, description in seen[1:])


def test_every_field_class_of_the_framework_reads_as_getattr_gives() -> None:
    options = {
        "description": "d",
        "default": 1,
        "value_min": 0,
        "value_max": 0,
        "choices": [1, 1],
        "max_length": 0,
        "min_length": 3,
        "regex": "x",
        "hidden": True,
        "sample": "a\nb",
    }
    for name in kem_fields.__all__:
        field_class = getattr(kem_fields, name)
        if field_class is BaseField:
            continue
        for given in (options, {"sample": None}):
            field = field_class(**given)
            assert_exact(
                Compiler._get_properties_from_simple_field(field, {}), expected_simple(field, {})
            )


def test_a_class_that_starts_naming_another_class_mid_compile_is_typed_by_it() -> None:
    class Turning(StringField):
        def to_display(self, value: Any) -> Any:
            Turning.__bases__ = (Disguised,)
            return value

    document = type(
        "Turned",
        (Document,),
        {
            "plain": StringField(sample="s"),
            "turning": Turning(sample="s", default="d"),
            "after": Turning(sample="s"),
        },
    )
    library: dict[str, Any] = {}
    Compiler.generate_document_model(document, library, "", {}, "/")
    action = library["Turned"]["schema_action"]["properties"]
    assert [action[name]["type"] for name in ("plain", "turning", "after")] == [
        "string",
        "integer",
        "integer",
    ]


# The field_dict row of a field type is kept for a compile; a change to the table, to the type's
# bases or a row class of its own kind must reach every walk after it.
def replace_row(compiler: type, kind: type) -> None:
    compiler.field_dict[StringField] = {"type": "integer"}


def insert_row_first(compiler: type, kind: type) -> None:
    rows = list(compiler.field_dict.items())
    compiler.field_dict.clear()
    compiler.field_dict[kind] = {"type": "integer"}
    compiler.field_dict.update(rows)


def rebind_table(compiler: type, kind: type) -> None:
    compiler.field_dict = {kind: {"type": "integer"}, **compiler.field_dict}


def rebase_kind(compiler: type, kind: type) -> None:
    kind.__bases__ = (kem_fields.IntField,)


ROW_CHANGES: dict[str, Callable[[type, type], None]] = {
    "row value replaced": replace_row,
    "row inserted first": insert_row_first,
    "table rebound on the class": rebind_table,
    "field class rebased": rebase_kind,
}


@pytest.mark.parametrize("change", list(ROW_CHANGES.values()), ids=list(ROW_CHANGES))
def test_a_change_of_the_type_table_during_the_compile_reaches_every_later_field(
    change: Callable[[type, type], None],
) -> None:
    class Rows(KemCompilerJsoneditor):
        field_dict = dict(KemCompilerJsoneditor.field_dict)

    class Kind(StringField):
        def to_display(self, value: Any) -> Any:
            if not getattr(Kind, "changed", False):
                Kind.changed = True  # type: ignore[attr-defined]
                change(Rows, Kind)
            return value

    document = type(
        "Typed",
        (Document,),
        {
            "before": Kind(sample="s"),
            "changing": Kind(sample="s", default="d"),
            "after": Kind(sample="s"),
        },
    )
    library: dict[str, Any] = {}
    Rows.generate_document_model(document, library, "", {}, "/")
    types = [
        (variant, name, library["Typed"][variant]["properties"][name]["type"])
        for variant in Rows.schema_types
        for name in ("before", "changing", "after")
    ]
    assert types[0] == ("schema_action", "before", "string")
    assert all(json_type == "integer" for _, _, json_type in types[1:])


def test_a_row_class_with_its_own_instance_check_is_asked_every_time() -> None:
    asked: list[object] = []

    class Checking(type):
        def __instancecheck__(cls, obj: object) -> bool:
            asked.append(obj)
            return False

    class Never(metaclass=Checking):
        pass

    class Rows(KemCompilerJsoneditor):
        field_dict = {Never: {"type": "boolean"}, **KemCompilerJsoneditor.field_dict}

    fields = [StringField(sample="s") for _ in range(3)]
    document = type("Asked", (Document,), {f"f{i}": field for i, field in enumerate(fields)})
    Rows.generate_document_model(document, {}, "", {}, "/")
    assert asked == fields * len(Rows.schema_types)
