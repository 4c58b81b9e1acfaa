"""_get_input_dict_from_action: an action's parameter listing -> parameter name to class."""

from datetime import date
from typing import Any, Optional

import pytest

from helpers import EMPTY, LEFT_OUT
from kem_compiler_jsoneditor.compiler import KemCompilerJsoneditor
from kem_engine import Base, Document, action


class Customer(Document):
    pass


def input_dict(document_class: type, method_name: str = "act") -> dict[str, Any]:
    return KemCompilerJsoneditor._get_input_dict_from_action(document_class, method_name)


def document_with(member: object, name: str = "act") -> type[Base]:
    return type("Holder", (Document,), {name: member})


def action_annotated(annotation: object) -> type[Base]:
    """A document whose action `act(self, value)` has `annotation` on `value`."""

    def act(self, value):  # type: ignore[no-untyped-def]
        pass

    act.__annotations__ = {"value": annotation}
    return document_with(action()(act))


class Order(Document):
    @action(description="Place the order")
    def act(
        self,
        name: str,
        count: int = 1,
        _internal: int = 0,
        tags: "list" = None,  # type: ignore[assignment]
        ids: list[int] = None,  # type: ignore[assignment]
        extra=None,
        owner: Customer = None,  # type: ignore[assignment]
    ) -> None:
        pass


def test_every_kind_of_annotation_in_one_signature() -> None:
    result = input_dict(Order)
    assert list(result.items()) == [
        ("name", str),
        ("count", int),
        ("tags", list),
        ("extra", EMPTY),
        ("owner", Customer),
    ]


@pytest.mark.parametrize(
    ("annotation", "expected"),
    [
        # Text naming a type of the table gives the host type itself.
        ("str", str),
        ("float", float),
        ("int", int),
        ("bool", bool),
        ("list", list),
        ("dict", dict),
        # Any other text is left out, whatever it names.
        ("Int", LEFT_OUT),
        (" int", LEFT_OUT),
        ("Customer", LEFT_OUT),
        ("list[int]", LEFT_OUT),
        ("", LEFT_OUT),
        # Classes are kept as they are.
        (str, str),
        (list, list),
        (Customer, Customer),
        (Base, Base),
        (date, date),
        (EMPTY, EMPTY),
        # Anything that is neither a table text nor a class is left out.
        (list[int], LEFT_OUT),
        (dict[str, int], LEFT_OUT),
        (Optional[int], LEFT_OUT),
        (int | None, LEFT_OUT),
        (None, LEFT_OUT),
        (3, LEFT_OUT),
        (Customer(), LEFT_OUT),
        # Unhashable: not a key of the table, no TypeError.
        ([int], LEFT_OUT),
        ({"a": int}, LEFT_OUT),
    ],
    ids=repr,
)
def test_annotation_kind_decides_the_entry(annotation: object, expected: object) -> None:
    result = input_dict(action_annotated(annotation))
    if expected is LEFT_OUT:
        assert result == {}
    else:
        assert result == {"value": expected}
        assert result["value"] is expected


POSTPONED_SOURCE = """
from __future__ import annotations

from kem_engine import Document, action


class Postponed(Document):
    @action()
    def act(self, count: int, label: str, owner: Customer, missing: NotDefinedAnywhere,
            ids: list[int], flag: bool = False):
        pass
"""


def test_postponed_annotations_stay_text_and_are_not_evaluated() -> None:
    namespace: dict[str, Any] = {}
    exec(compile(POSTPONED_SOURCE, "<postponed>", "exec"), namespace)
    # Evaluating the annotations would fail on NotDefinedAnywhere; as text they are looked up
    # in the table only, so Customer (not in scope there either) is left out like any text.
    assert list(input_dict(namespace["Postponed"]).items()) == [
        ("count", int),
        ("label", str),
        ("flag", bool),
    ]


def test_receiver_and_private_names_are_skipped_exactly() -> None:
    class Names(Document):
        def act(self, cls, selfish, Self, clsid, Cls, SELF, _, _x, __y, x_):  # type: ignore[no-untyped-def]
            pass

    assert list(input_dict(Names)) == ["selfish", "Self", "clsid", "Cls", "SELF", "x_"]


def test_receiver_of_a_classmethod_is_not_listed_and_of_a_function_is() -> None:
    class Receivers(Document):
        @action()
        @classmethod
        def bound(klass, value: int) -> None:
            pass

        @action()
        def plain(me, value: int) -> None:
            pass

        @action()
        @staticmethod
        def static(value: int) -> None:
            pass

    assert input_dict(Receivers, "bound") == {"value": int}
    assert list(input_dict(Receivers, "plain").items()) == [("me", EMPTY), ("value", int)]
    assert input_dict(Receivers, "static") == {"value": int}


def test_variadic_parameters_are_listed_under_their_names() -> None:
    class Variadic(Document):
        @action()
        def act(self, first, *args: int, only: float = 1.5, **kwargs) -> None:
            pass

    assert list(input_dict(Variadic).items()) == [
        ("first", EMPTY),
        ("args", int),
        ("only", float),
        ("kwargs", EMPTY),
    ]


@pytest.mark.parametrize("value", [None, 0, 0.0, False, "", [], {}, ()], ids=repr)
def test_false_member_gives_an_empty_mapping(value: object) -> None:
    assert input_dict(document_with(value)) == {}


def test_missing_member_gives_an_empty_mapping() -> None:
    assert input_dict(Order, "no_such_action") == {}


@pytest.mark.parametrize("value", [5, "text", [1], Customer()], ids=repr)
def test_true_member_that_is_not_callable_raises_the_inspection_error(value: object) -> None:
    with pytest.raises(TypeError, match="not a callable object"):
        input_dict(document_with(value))


def test_only_receivers_give_an_empty_mapping() -> None:
    class OnlyReceivers(Document):
        def act(self, cls) -> None:  # type: ignore[no-untyped-def]
            pass

    assert input_dict(OnlyReceivers) == {}


def test_every_call_returns_a_new_mapping() -> None:
    first = input_dict(Order)
    first["added"] = int
    assert "added" not in input_dict(Order)


def test_string_dict_is_read_from_the_class_it_is_called_on() -> None:
    class TextCompiler(KemCompilerJsoneditor):
        string_dict = {"text": str, "int": float}

    class Texts(Document):
        def act(self, a: "text", b: "int", c: "str", d: bool) -> None:  # type: ignore[name-defined]  # noqa: F821
            pass

    result = TextCompiler._get_input_dict_from_action(Texts, "act")
    assert list(result.items()) == [("a", str), ("b", float), ("d", bool)]


def test_error_reading_the_member_propagates() -> None:
    class Failing(type(Document)):  # type: ignore[misc]
        def __getattr__(cls, name: str) -> Any:
            raise KeyError(name)

    class Broken(Document, metaclass=Failing):
        pass

    # Only a missing-attribute error means "no member"; any other error reaches the caller.
    with pytest.raises(KeyError):
        input_dict(Broken, "act")
