"""The JSON text writer, against json.dumps(value, indent=2, ensure_ascii=False) in UTF-8.

Values reach the writer the way they do in a compilation: as the one schema of a library entry,
written to its reference file.
"""

from __future__ import annotations

import collections
import datetime
import enum
import json
import sys
import tempfile
from decimal import Decimal
from pathlib import Path
from typing import Any, Iterator
from unittest import mock

import pytest
from hypothesis import given, settings
from hypothesis import strategies as st

from helpers import Writer
from kem_compiler_jsoneditor.compiler import KemCompilerJsoneditor


def written(value: Any) -> bytes:
    with tempfile.TemporaryDirectory() as folder:
        Writer.compile_schema({}, {"Doc": {"value": value}}, folder + "/out")
        return Path(folder, "out/references/Doc/value.json").read_bytes()


def dumped(value: Any) -> bytes:
    """json.dumps(value, indent=2, ensure_ascii=False) as the pure-Python encoder gives it.

    That is what json.dumps itself runs for an indented dump up to 3.12; 3.13 has a C encoder
    for it that decides emptiness of a list subclass by its length instead of its truth. The
    writer keeps one rule on every version, so the reference is the same on every version too.
    """
    chunks = json.JSONEncoder(indent=2, ensure_ascii=False).iterencode(value)
    return "".join(chunks).encode("utf-8")


def outcome(produce: Any, value: Any) -> bytes | type[BaseException]:
    try:
        return produce(value)
    except Exception as error:
        return type(error)


@pytest.fixture
def digit_limit() -> Iterator[None]:
    """Runs the test under the host's default limit on digits of integer text."""
    previous = sys.get_int_max_str_digits()
    sys.set_int_max_str_digits(4300)
    try:
        yield
    finally:
        sys.set_int_max_str_digits(previous)


def full_text(value: int) -> str:
    """The decimal text of an integer of any size."""
    previous = sys.get_int_max_str_digits()
    sys.set_int_max_str_digits(0)
    try:
        return int.__repr__(value)
    finally:
        sys.set_int_max_str_digits(previous)


# Values the writer accepts


class Text(str):
    def __str__(self) -> str:
        return "not this"

    def __repr__(self) -> str:
        return "nor this"


class Number(int):
    def __repr__(self) -> str:
        return "not this"

    __str__ = __repr__


class Real(float):
    def __repr__(self) -> str:
        return "not this"

    __str__ = __repr__


class Colour(enum.IntEnum):
    RED = 1


class Shade(enum.StrEnum):
    DARK = "dark"


class Reordered(dict):
    """A dict whose items() the encoder must follow."""

    def items(self) -> Any:
        return reversed(list(super().items()))


class Backwards(list):
    def __iter__(self) -> Any:
        return reversed(list(super().__iter__()))


class LooksEmpty(list):
    def __len__(self) -> int:
        return 0


Point = collections.namedtuple("Point", "x y")


def ordered() -> collections.OrderedDict[str, int]:
    value = collections.OrderedDict(a=1, b=2, c=3)
    value.move_to_end("a")
    return value


def tree() -> dict[str, Any]:
    return {
        "title": "Person",
        "type": "object",
        "format": "grid",
        "properties": {
            "name": {"type": "string", "options": {}, "maxLength": 40},
            "tags": {"type": "array", "items": {"type": "string"}, "default": []},
            "score": {"type": "number", "minimum": -0.5, "maximum": 1e20},
        },
        "required": ["name"],
        "nested": [[[]], [{}], [[1, [2, [3, {"deep": [None, True, False]}]]]]],
    }


ACCEPTED = [
    # text
    pytest.param("", id="empty text"),
    pytest.param('"\\/\n\r\t\b\f', id="every short escape"),
    pytest.param("".join(map(chr, range(128))), id="all of ASCII"),
    pytest.param("\x00", id="U+0000"),
    pytest.param("\x1f", id="U+001F"),
    pytest.param("\x7f", id="U+007F"),
    pytest.param("a\x0bb\x1bc", id="other controls"),
    pytest.param("".join(map(chr, range(0x80, 0x100))), id="Latin-1"),
    pytest.param("Grüße, 漢字, Ελληνικά", id="non-ASCII"),
    pytest.param("\u2028\u2029\ufeff", id="line separators and BOM"),
    pytest.param("😀👍🏽\U0010ffff", id="emoji and beyond the BMP"),
    pytest.param("e\u0301", id="combining mark"),
    # real numbers
    pytest.param(0.0, id="0.0"),
    pytest.param(-0.0, id="-0.0"),
    pytest.param(1e16, id="1e16"),
    pytest.param(9999999999999998.0, id="just below 1e16"),
    pytest.param(1e-05, id="1e-05"),
    pytest.param(0.0001, id="0.0001"),
    pytest.param(0.00009999999999999999, id="just below 0.0001"),
    pytest.param(1.5, id="1.5"),
    pytest.param(-12.5, id="-12.5"),
    pytest.param(0.1, id="0.1"),
    pytest.param(1 / 3, id="one third"),
    pytest.param(1e22, id="1e22"),
    pytest.param(1.5e-05, id="1.5e-05"),
    pytest.param(5e-324, id="smallest subnormal"),
    pytest.param(sys.float_info.max, id="largest"),
    pytest.param(sys.float_info.min, id="smallest normal"),
    pytest.param(float("nan"), id="NaN"),
    pytest.param(float("inf"), id="Infinity"),
    pytest.param(float("-inf"), id="-Infinity"),
    # integers
    pytest.param(0, id="0"),
    pytest.param(-1, id="-1"),
    pytest.param(2**63 - 1, id="2**63-1"),
    pytest.param(2**63, id="2**63"),
    pytest.param(-(2**63), id="-2**63"),
    pytest.param(-(2**63) - 1, id="-2**63-1"),
    pytest.param(2**64, id="2**64"),
    pytest.param(-(10**100), id="-10**100"),
    pytest.param(2**2000, id="2**2000"),
    pytest.param(2**2001 + 1, id="2**2001+1"),
    pytest.param(10**603 + 1, id="10**603+1"),
    pytest.param(-(10**4299), id="-10**4299"),
    pytest.param(10**4300 - 1, id="4300 nines"),
    # constants
    pytest.param(True, id="true"),
    pytest.param(False, id="false"),
    pytest.param(None, id="null"),
    # containers
    pytest.param([], id="empty list"),
    pytest.param({}, id="empty dict"),
    pytest.param((), id="empty tuple"),
    pytest.param([[], {}, ()], id="empty containers inside"),
    pytest.param({"a": {}, "b": [], "c": ()}, id="empty containers as members"),
    pytest.param((1, ("a", (None, ()))), id="nested tuples"),
    pytest.param([(1, 2), [3, (4,)]], id="tuples in lists"),
    pytest.param(tree(), id="schema-like nesting"),
    pytest.param([[[[[[[[[[["deep"]]]]]]]]]]], id="ten levels"),
    pytest.param([1, [1], 1, [1]], id="one value twice"),
    # keys
    pytest.param({1: "a", -3: "b", 2**70: "c"}, id="int keys"),
    pytest.param({1.5: 1, -0.0: 2, 1e16: 3, 1e-05: 4}, id="float keys"),
    pytest.param({float("nan"): 1, float("inf"): 2, float("-inf"): 3}, id="non-finite keys"),
    pytest.param({True: 1, False: 2, None: 3}, id="constant keys"),
    pytest.param({"": 1, "a\nb": 2, "\x1f": 3, "ü": 4}, id="text keys"),
    pytest.param({"z": 1, 2: 2, None: 3, 1.5: 4, "a": 5}, id="mixed keys keep their order"),
    pytest.param({Colour.RED: 1, Number(7): 2, Real(2.5): 3, Text("k"): 4}, id="subclass keys"),
    # subclasses
    pytest.param(Text("plain \n"), id="str subclass"),
    pytest.param(Number(42), id="int subclass"),
    pytest.param(Number(2**80), id="big int subclass"),
    pytest.param(Real(2.5), id="float subclass"),
    pytest.param(Colour.RED, id="IntEnum"),
    pytest.param(Shade.DARK, id="StrEnum"),
    pytest.param(Reordered(a=1, b={"c": 2}), id="dict subclass with its own items"),
    pytest.param(Reordered(), id="empty dict subclass"),
    pytest.param(ordered(), id="OrderedDict"),
    pytest.param(collections.defaultdict(list, a=[1]), id="defaultdict"),
    pytest.param(Backwards([1, 2, [3]]), id="list subclass with its own iteration"),
    pytest.param(LooksEmpty([1, 2]), id="list subclass that says it is empty"),
    pytest.param(Point(1, [2]), id="namedtuple"),
]


@pytest.mark.parametrize("value", ACCEPTED)
def test_written_text_equals_json_dumps(value: Any) -> None:
    assert written(value) == dumped(value)


def test_real_number_forms() -> None:
    # The forms themselves, so that a change in both writers cannot hide.
    assert written([0.0, -0.0, 1e16, 1e-05, 0.0001, 2.0, 1.5e-05, 123.456]) == (
        b"[\n  0.0,\n  -0.0,\n  1e+16,\n  1e-05,\n  0.0001,\n  2.0,\n  1.5e-05,\n  123.456\n]"
    )
    assert written({"a": [float("nan"), float("inf"), float("-inf")]}) == (
        b'{\n  "a": [\n    NaN,\n    Infinity,\n    -Infinity\n  ]\n}'
    )


def test_text_forms() -> None:
    assert written('"\\\n\r\t\b\f\x1f\x00\x7fé😀') == (
        '"\\"\\\\\\n\\r\\t\\b\\f\\u001f\\u0000\x7fé😀"'.encode()
    )


def test_id_field_template() -> None:
    assert written(KemCompilerJsoneditor.id_field).decode() == "\n".join(
        [
            "{",
            '  "title": "Document ID",',
            '  "type": "string",',
            '  "links": [',
            "    {",
            '      "rel": "Go to document",',
            '      "href": "./_id/{{self}}"',
            "    }",
            "  ]",
            "}",
        ]
    )


# Integers past the host's limit on digits


@pytest.mark.parametrize(
    "value",
    [
        pytest.param(10**4300, id="10**4300"),
        pytest.param(-(10**5000) + 7, id="-10**5000+7"),
        pytest.param(10**20000 + 1, id="zeros in the middle"),
        pytest.param(10**3000 * (10**3000 + 1) + 12345, id="zeros between pieces"),
        pytest.param(2**100000 - 1, id="2**100000-1"),
        pytest.param(Number(10**5000), id="int subclass"),
    ],
)
def test_integers_past_the_digit_limit_are_written_in_full(value: int, digit_limit: None) -> None:
    with pytest.raises(ValueError):
        json.dumps(value)
    assert written([value]) == f"[\n  {full_text(value)}\n]".encode()


def test_integer_key_past_the_digit_limit(digit_limit: None) -> None:
    key = -(10**4400) - 1
    assert written({key: 1}) == f'{{\n  "{full_text(key)}": 1\n}}'.encode()


def test_lowest_digit_limit_does_not_change_what_is_written(digit_limit: None) -> None:
    value = [10**700 + 3, -(2**3000), {10**650: 1}]
    expected = f'[\n  {full_text(value[0])},\n  {full_text(value[1])},\n  {{\n    "{full_text(10**650)}": 1\n  }}\n]'
    sys.set_int_max_str_digits(640)
    assert written(value).decode() == expected


# Values the writer refuses, with the exception json.dumps(...).encode() raises


def circular_list() -> list[Any]:
    value: list[Any] = [1]
    value.append([value])
    return value


def circular_dict() -> dict[str, Any]:
    value: dict[str, Any] = {}
    value["self"] = {"again": value}
    return value


def circular_through_tuple() -> tuple[Any, ...]:
    inner: list[Any] = []
    value = (inner,)
    inner.append(value)
    return value


def nested_lists(depth: int) -> list[Any]:
    value: list[Any] = []
    for _ in range(depth):
        value = [value]
    return value


def nested_dicts(depth: int) -> dict[str, Any]:
    value: dict[str, Any] = {}
    for _ in range(depth):
        value = {"a": value}
    return value


REFUSED = [
    pytest.param("\ud800", UnicodeEncodeError, id="lone surrogate"),
    pytest.param(["ok", "x\udfffy"], UnicodeEncodeError, id="lone surrogate inside"),
    pytest.param({"\ud83d": 1}, UnicodeEncodeError, id="lone surrogate key"),
    pytest.param(object(), TypeError, id="object"),
    pytest.param({1, 2}, TypeError, id="set"),
    pytest.param(b"bytes", TypeError, id="bytes"),
    pytest.param(Decimal("1.5"), TypeError, id="Decimal"),
    pytest.param(1j, TypeError, id="complex"),
    pytest.param([1, {"a": object()}], TypeError, id="object inside"),
    pytest.param({(1, 2): 1}, TypeError, id="tuple key"),
    pytest.param({frozenset(): 1}, TypeError, id="frozenset key"),
    pytest.param({b"k": 1}, TypeError, id="bytes key"),
    pytest.param(collections.UserDict(a=1), TypeError, id="mapping that is no dict"),
    # Text is encoded only once the whole value is serialised.
    pytest.param(["\ud800", object()], TypeError, id="surrogate then object"),
    pytest.param([object(), "\ud800"], TypeError, id="object then surrogate"),
    pytest.param(["\ud800", circular_list()], ValueError, id="surrogate then cycle"),
    pytest.param(circular_list(), ValueError, id="circular list"),
    pytest.param(circular_dict(), ValueError, id="circular dict"),
    pytest.param(circular_through_tuple(), ValueError, id="circular through a tuple"),
    pytest.param(nested_lists(100_000), RecursionError, id="deep lists"),
    pytest.param(nested_dicts(100_000), RecursionError, id="deep dicts"),
    pytest.param([nested_lists(100_000), object()], RecursionError, id="deep before object"),
]


@pytest.mark.parametrize(("value", "error"), REFUSED)
def test_refused_with_the_exception_of_json_dumps(value: Any, error: type[Exception]) -> None:
    assert outcome(dumped, value) is error
    with pytest.raises(error) as raised:
        written(value)
    assert type(raised.value) is error


class Local:
    """A class of the test module: json.dumps names it without its module."""


# A value standing in for a date: its `__class__` says date, its type is Mock.
DATE_STAND_IN = mock.Mock(spec=datetime.date)

BAD_VALUES = [
    pytest.param(datetime.date(2024, 5, 1), id="date"),
    pytest.param(datetime.datetime(2024, 5, 1, 12, 30), id="datetime"),
    pytest.param(Decimal("1.5"), id="Decimal"),
    pytest.param({1, 2}, id="set"),
    pytest.param(b"bytes", id="bytes"),
    pytest.param(1j, id="complex"),
    pytest.param(Local(), id="local class"),
    pytest.param(Local, id="a class itself"),
    pytest.param(collections.OrderedDict, id="class of another module"),
    pytest.param(DATE_STAND_IN, id="__class__ differs from the type"),
    pytest.param(collections.UserDict(a=1), id="mapping that is no dict"),
    pytest.param([1, {"when": datetime.time(8, 0)}], id="time inside"),
]
BAD_KEYS = [
    pytest.param(datetime.date(2024, 5, 1), id="date key"),
    pytest.param(Decimal("1.5"), id="Decimal key"),
    pytest.param((1, 2), id="tuple key"),
    pytest.param(frozenset(), id="frozenset key"),
    pytest.param(b"k", id="bytes key"),
    pytest.param(Local, id="class key"),
]


def message_of(produce: Any, value: Any) -> str:
    with pytest.raises(TypeError) as raised:
        produce(value)
    return str(raised.value)


@pytest.mark.parametrize("value", BAD_VALUES)
def test_a_value_json_cannot_hold_is_named_as_json_dumps_names_it(value: Any) -> None:
    expected = message_of(dumped, value)
    assert "datetime." not in expected and "<" not in expected
    assert message_of(written, value) == expected


@pytest.mark.parametrize("key", BAD_KEYS)
def test_a_key_json_cannot_hold_is_named_as_json_dumps_names_it(key: Any) -> None:
    value = {"ok": 1, "inner": {key: 1}}
    assert message_of(written, value) == message_of(dumped, value)


def test_writer_works_again_after_running_out_of_depth() -> None:
    with pytest.raises(RecursionError):
        written(nested_lists(100_000))
    assert written(nested_lists(50)) == dumped(nested_lists(50))


# Random values


def keys() -> st.SearchStrategy[Any]:
    return st.one_of(
        st.text(max_size=8),
        st.integers(),
        st.floats(),
        st.booleans(),
        st.none(),
    )


def json_values(text: st.SearchStrategy[str], *extra: st.SearchStrategy[Any]) -> Any:
    scalars = st.one_of(
        st.none(),
        st.booleans(),
        st.integers(min_value=-(10**600), max_value=10**600),
        st.integers(),
        st.floats(),
        text,
        *extra,
    )
    return st.recursive(
        scalars,
        lambda children: st.one_of(
            st.lists(children, max_size=5),
            st.lists(children, max_size=5).map(tuple),
            st.dictionaries(keys(), children, max_size=5),
        ),
        max_leaves=30,
    )


@settings(max_examples=300, deadline=None)
@given(json_values(st.text(max_size=12)))
def test_random_values_are_written_as_json_dumps_writes_them(value: Any) -> None:
    assert written(value) == dumped(value)


@settings(max_examples=300, deadline=None)
@given(
    json_values(
        st.text(st.characters(exclude_categories=()), max_size=6),
        st.sampled_from([object(), {1, 2}, b"x", Decimal(1)]),
    )
)
def test_random_values_fail_as_json_dumps_fails(value: Any) -> None:
    assert outcome(written, value) == outcome(dumped, value)
