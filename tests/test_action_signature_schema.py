"""_get_schema_from_signature: an action's inputs -> parameter name to JSON Schema property."""

import enum
from datetime import date
from typing import Any

import pytest

from helpers import EMPTY, LEFT_OUT
from kem_api import KemErrorMessage
from kem_compiler_jsoneditor.compiler import KemCompilerJsoneditor
from kem_engine import Base, Document, action


class Customer(Document):
    pass


class Product(Document):
    pass


class Level(enum.IntEnum):
    LOW = 1


class CountedDocument(int, Base):
    """A document class that is also derived from a host type."""


class Log(list[str]):
    pass


def ref(name: str, variant: str = "schema_action") -> dict[str, str]:
    return {"$ref": f"/static/references/{name}/{variant}.json"}


def schema(
    document_class: type,
    method_name: str = "act",
    location: str = "/site",
    compiler: type = KemCompilerJsoneditor,
) -> dict[str, Any]:
    return compiler._get_schema_from_signature(document_class, method_name, location)


def document_with_action(annotation: object, inputs: dict[str, type] | None = None) -> type[Base]:
    """A document whose action `act(self, value)` has `annotation` on `value` (none: EMPTY)."""

    def act(self, value):  # type: ignore[no-untyped-def]
        pass

    if annotation is not EMPTY:
        act.__annotations__ = {"value": annotation}
    return type("Holder", (Document,), {"act": action(inputs=inputs)(act)})


@pytest.mark.parametrize(
    ("annotation", "expected"),
    [
        (int, {"type": "integer"}),
        (float, {"type": "number"}),
        (str, {"type": "string"}),
        (bool, {"type": "boolean"}),
        (list, {"type": "array"}),
        (dict, {"type": "object"}),
        ("int", {"type": "integer"}),
        ("list", {"type": "array"}),
        (Customer, ref("Customer")),
        (Base, ref("Base")),
        (KemErrorMessage, ref("KemErrorMessage")),
        # Derived from a host type: no scalar, the class is looked up by itself.
        (Level, {"type": "object"}),
        (CountedDocument, ref("CountedDocument")),
        (Log, {"type": "object"}),
        (date, {"type": "object"}),
        (object, {"type": "object"}),
        (EMPTY, {"type": "object"}),
        # Left out of the input dictionary, so left out of the schema.
        (list[int], LEFT_OUT),
        ("Customer", LEFT_OUT),
    ],
    ids=repr,
)
def test_parameter_that_is_not_predefined(annotation: object, expected: object) -> None:
    result = schema(document_with_action(annotation))
    assert result == ({} if expected is LEFT_OUT else {"value": expected})


@pytest.mark.parametrize(
    ("annotation", "expected"),
    [
        (list, {"type": "array", "items": ref("Product")}),
        ("list", {"type": "array", "items": ref("Product")}),
        # Any other class is overridden by the predefined one; a class derived from list too.
        (Log, ref("Product")),
        (int, ref("Product")),
        (dict, ref("Product")),
        ("str", ref("Product")),
        (Customer, ref("Product")),
        (date, ref("Product")),
        (EMPTY, ref("Product")),
        # The input dictionary left the parameter out: the predefined entry adds nothing.
        (list[int], LEFT_OUT),
    ],
    ids=repr,
)
def test_predefined_parameter(annotation: object, expected: object) -> None:
    result = schema(document_with_action(annotation, inputs={"value": Product}))
    assert result == ({} if expected is LEFT_OUT else {"value": expected})


class Shop(Document):
    @action(inputs={"buyer": Customer, "items": Product, "gift": Product, "absent": Customer})
    def act(
        self,
        items: list,
        note: str,
        buyer,
        count: int = 1,
        _secret: str = "",
        gift: "list" = None,  # type: ignore[assignment]
        friend: Customer = None,  # type: ignore[assignment]
        when: date = None,  # type: ignore[assignment]
        **options,
    ) -> None:
        pass

    @action(description="Listed without inputs")
    def described(self, buyer: Customer, count: int) -> None:
        pass

    def unlisted(self, buyer: Customer, count: int) -> None:
        pass


def test_whole_action_in_declaration_order() -> None:
    result = schema(Shop)
    assert list(result.items()) == [
        ("items", {"type": "array", "items": ref("Product")}),
        ("note", {"type": "string"}),
        ("buyer", ref("Customer")),
        ("count", {"type": "integer"}),
        ("gift", {"type": "array", "items": ref("Product")}),
        ("friend", ref("Customer")),
        ("when", {"type": "object"}),
        ("options", {"type": "object"}),
    ]


@pytest.mark.parametrize("method_name", ["described", "unlisted"])
def test_action_without_predefined_inputs(method_name: str) -> None:
    assert schema(Shop, method_name) == {"buyer": ref("Customer"), "count": {"type": "integer"}}


def test_no_two_properties_share_an_object() -> None:
    class Twins(Document):
        @action(inputs={"a": Product, "b": Product, "c": Product, "d": Product})
        def act(self, a: list, b: list, c, d, e: int, f: int, g, h, i: Customer, j: Customer):
            pass

    result = schema(Twins)
    properties = list(result.values())
    inner = [p["items"] for p in properties if "items" in p]
    assert len(inner) == 2
    assert len({id(p) for p in properties + inner}) == len(properties) + len(inner)
    assert schema(Twins) is not result
    assert all(p is not q for p, q in zip(properties, schema(Twins).values()))


def test_location_has_no_influence() -> None:
    assert schema(Shop, location="") == schema(Shop, location="/somewhere/else") == schema(Shop)


class Recording(Document):
    calls: list[str] = []

    @classmethod
    def get_actions(cls) -> dict[str, dict[str, Any]]:
        cls.calls.append("get_actions")
        return super().get_actions()

    @action(inputs={"buyer": Customer})
    def act(self, buyer, count: int) -> None:
        pass


@pytest.fixture
def recording() -> type[Recording]:
    Recording.calls = []
    return Recording


def test_missing_action_gives_an_empty_schema_after_asking_for_actions(
    recording: type[Recording],
) -> None:
    assert schema(recording, "no_such_action") == {}
    assert recording.calls == ["get_actions"]


def test_empty_schema_types_fails_before_any_other_call(recording: type[Recording]) -> None:
    class NoVariants(KemCompilerJsoneditor):
        schema_types: dict[str, dict[str, Any]] = {}
        input_dict_calls: list[object] = []

        @classmethod
        def _get_input_dict_from_action(cls, document_class, method_name):  # type: ignore[no-untyped-def]
            cls.input_dict_calls.append(method_name)
            return super()._get_input_dict_from_action(document_class, method_name)

    with pytest.raises(IndexError):
        schema(recording, compiler=NoVariants)
    assert NoVariants.input_dict_calls == []
    assert recording.calls == []


def test_first_variant_of_schema_types_names_every_reference() -> None:
    class FirstVariant(KemCompilerJsoneditor):
        schema_types = {"schema_custom": {}, **KemCompilerJsoneditor.schema_types}

    assert list(schema(Shop, compiler=FirstVariant).values())[:3] == [
        {"type": "array", "items": ref("Product", "schema_custom")},
        {"type": "string"},
        ref("Customer", "schema_custom"),
    ]


def test_input_dictionary_comes_from_the_class_it_is_called_on(
    recording: type[Recording],
) -> None:
    class OwnInputs(KemCompilerJsoneditor):
        asked: list[tuple[object, object]] = []

        @classmethod
        def _get_input_dict_from_action(cls, document_class, method_name):  # type: ignore[no-untyped-def]
            cls.asked.append((document_class, method_name))
            return {"buyer": list, "other": Customer, "count": int, "odd": [int]}

    result = schema(recording, compiler=OwnInputs)
    assert OwnInputs.asked == [(recording, "act")]
    assert list(result.items()) == [
        ("buyer", {"type": "array", "items": ref("Customer")}),
        ("other", ref("Customer")),
        ("count", {"type": "integer"}),
        # An unhashable value is no key of python_dict and no class: an object.
        ("odd", {"type": "object"}),
    ]


def test_python_dict_is_read_from_the_class_it_is_called_on() -> None:
    class OwnTypes(KemCompilerJsoneditor):
        python_dict = {int: "number", date: "string"}

    result = schema(Shop, compiler=OwnTypes)
    assert result["count"] == {"type": "number"}
    assert result["when"] == {"type": "string"}
    assert result["note"] == {"type": "object"}


class RecordingMapping(dict[Any, Any]):
    def __init__(self, log: Log, label: str, *args: Any) -> None:
        super().__init__(*args)
        self.log = log
        self.label = label

    def __iter__(self):  # type: ignore[no-untyped-def]
        self.log.append(f"iter {self.label}")
        return super().__iter__()

    def get(self, key: Any, default: Any = None) -> Any:
        self.log.append(f"get {self.label} {key}")
        return super().get(key, default)

    def __contains__(self, key: object) -> bool:
        self.log.append(f"in {self.label} {key}")
        return super().__contains__(key)

    def __getitem__(self, key: Any) -> Any:
        self.log.append(f"item {self.label} {key}")
        return super().__getitem__(key)


def test_reads_happen_in_order() -> None:
    log = Log()

    class Ordered(Document):
        @classmethod
        def get_actions(cls) -> Any:
            log.append("get_actions")
            inputs = RecordingMapping(log, "inputs", {"buyer": Customer})
            info = RecordingMapping(log, "info", {"in": inputs})
            return RecordingMapping(log, "actions", {"act": info})

        def act(self, count: int, buyer, when: date) -> None:
            pass

    class OrderedCompiler(KemCompilerJsoneditor):
        schema_types = RecordingMapping(log, "variants", {"schema_first": {}})

        @classmethod
        def _get_input_dict_from_action(cls, document_class, method_name):  # type: ignore[no-untyped-def]
            log.append("input_dict")
            return super()._get_input_dict_from_action(document_class, method_name)

    result = schema(Ordered, compiler=OrderedCompiler)
    assert log == [
        "iter variants",
        "input_dict",
        "get_actions",
        "get actions act",
        "get info in",
        "in inputs count",
        "in inputs buyer",
        "item inputs buyer",
        "in inputs when",
    ]
    assert result == {
        "count": {"type": "integer"},
        "buyer": ref("Customer", "schema_first"),
        "when": {"type": "object"},
    }


class NoName:
    """A predefined input that is not a class and has no __name__."""


@pytest.mark.parametrize(
    ("document_class", "error"),
    [
        # No get_actions at all.
        (type("Plain", (), {"act": lambda self, a: None}), AttributeError),
        # A description that cannot be looked up by key.
        (
            type(
                "BadInfo",
                (Document,),
                {"get_actions": classmethod(lambda cls: {"act": 3}), "act": lambda self, a: None},
            ),
            AttributeError,
        ),
        # A predefined value without a name.
        (document_with_action(int, inputs={"value": NoName()}), AttributeError),  # type: ignore[dict-item]
        # The member is there but cannot be listed.
        (type("NotCallable", (Document,), {"act": 5}), TypeError),
    ],
    ids=["no get_actions", "description not a mapping", "predefined without name", "not callable"],
)
def test_errors_propagate(document_class: type, error: type[Exception]) -> None:
    with pytest.raises(error):
        schema(document_class)
