"""Reference and memory leaks: compiling many times, also when a compile fails part way, changes
neither the reference counts of the objects involved nor the memory the process holds."""

from __future__ import annotations

import gc
import os
import sys
import tracemalloc
from collections.abc import Callable
from pathlib import Path
from typing import Any

import pytest

import kem_fields
from full_model import RESOURCES, Address, Branch, EveryOption, Everything, Node, Tag, fields_of
from helpers import Writer
from kem_compiler_jsoneditor.compiler import KemCompilerJsoneditor
from kem_compiler_jsoneditor.once import EachClassOnceCompiler
from kem_engine import Document, EmbeddedDocumentField

# Calls per measurement: the output layer alone is quick, a whole model's compile is not.
CALLS = 300
MODEL_CALLS = 20
# The smallest object a leak can lose per call (a float); the bound on traced memory is half of
# what losing one of them on every call adds up to.
SMALLEST_OBJECT = sys.getsizeof(1.0)


def tables(compiler: type) -> list[object]:
    """The class's tables with every container and framework class inside them. Texts, numbers
    and the host's own types are left out: the interpreter shares them and their counts move
    with whatever else runs."""
    found: list[object] = []

    def visit(value: object) -> None:
        if isinstance(value, dict):
            found.append(value)
            for key, item in value.items():
                visit(key)
                visit(item)
        elif isinstance(value, list):
            found.append(value)
            for item in value:
                visit(item)
        elif isinstance(value, type) and value.__module__ != "builtins":
            found.append(value)

    for name in (
        "string_dict",
        "python_dict",
        "field_dict",
        "known_messages",
        "schema_types",
        "id_field",
    ):
        visit(getattr(compiler, name))
    return found


def assert_no_leak(
    call: Callable[[], object],
    watched: list[object],
    expected: type[BaseException] | None = None,
    calls: int = CALLS,
) -> None:
    """Calls `call` many times (each raising `expected`, when given) and checks that the reference
    counts of `watched` and the traced memory end where they started."""

    # No pytest.raises: the exception info it keeps forms a cycle with the frame, and freeing
    # hundreds of those at once fills the interpreter's free lists, which looks like growth.
    def once() -> None:
        if expected is None:
            call()
            return
        try:
            call()
        except expected:
            return
        raise AssertionError(f"{expected.__name__} not raised")

    def traced_growth() -> int:
        gc.collect()
        start = tracemalloc.get_traced_memory()[0]
        for _ in range(calls):
            once()
        gc.collect()
        return tracemalloc.get_traced_memory()[0] - start

    for _ in range(max(5, calls // 10)):
        once()
    gc.collect()
    counts_before = [sys.getrefcount(obj) for obj in watched]
    tracemalloc.start()
    try:
        # A cache that fills once grows one window, and so does a stray allocation of another
        # thread (a server an earlier test left idle); a leak grows every one.
        growth = min(traced_growth(), traced_growth(), traced_growth())
    finally:
        tracemalloc.stop()
    counts_after = [sys.getrefcount(obj) for obj in watched]
    # Named by position and type: the repr of some watched values (a 5000-digit integer) fails.
    changed = [
        (index, type(obj).__name__, before, after)
        for index, (obj, before, after) in enumerate(zip(watched, counts_before, counts_after))
        if before != after
    ]
    assert changed == []
    assert growth < calls * SMALLEST_OBJECT // 2


class Unserialisable:
    """A value without JSON form."""


# Values that travel every branch of the JSON writer: every kind of value and key, text that needs
# escapes and text beyond ASCII, an integer past the host's limit on digits, nesting.
WRITTEN_VALUES: dict[str, Any] = {
    "text": 'plain "quoted" \\ \n\r\t\b\f \x00\x1f caf\u00e9 \u20ac \U0001f600',
    "numbers": [
        0,
        -1,
        2**63,
        -(2**70),
        10**5000,
        0.0,
        -0.0,
        1e16,
        1e-05,
        1.5,
        float("nan"),
        float("inf"),
        float("-inf"),
    ],
    "flags": [True, False, None],
    "keys": {1: "int", 2.5: "float", True: "bool", None: "none", "text": "str"},  # noqa: F601
    "tuple": (1, (2, [3, {"four": 4}])),
    "empty": [{}, [], ()],
    "nested": {"a": {"b": {"c": [[[]]]}}},
}


def prefilled_library(schema: object, actions: object | None = None) -> dict[str, Any]:
    entry: dict[str, Any] = {"schema_action": schema, "schema_list": schema}
    if actions is not None:
        entry["_action"] = actions
    return {"Person": entry, "Empty": {}}


class Person:
    """A resource's document class; the output layer only reads its name."""


def compile_prefilled(
    compiler: type, location: str, schema: object, actions: object | None = None
) -> None:
    compiler.compile_schema(
        {"people": Person, "persons": Person}, prefilled_library(schema, actions), location
    )


def test_output_of_every_kind_of_value(tmp_path: Path) -> None:
    location = str(tmp_path / "out")
    action = {"type": "object", "properties": WRITTEN_VALUES}
    actions = {"rename": action, "archive": {"type": "object"}}
    assert_no_leak(
        lambda: compile_prefilled(Writer, location, schema=WRITTEN_VALUES, actions=actions),
        [
            Writer,
            location,
            Person,
            WRITTEN_VALUES,
            action,
            actions,
            *WRITTEN_VALUES.values(),
            *tables(Writer),
        ],
    )
    assert (tmp_path / "out/schemas/persons/actions/rename.json").is_file()


def deep_value(depth: int) -> list[Any]:
    value: list[Any] = []
    for _ in range(depth):
        value = [value]
    return value


def cyclic_value() -> dict[str, Any]:
    value: dict[str, Any] = {"a": [1, 2]}
    value["a"].append(value)
    return value


# Each value fails the writer part way through an entry, after other files were written.
FAILING_VALUES = [
    pytest.param({"ok": [1, 2], "bad": [Unserialisable()]}, TypeError, id="no-json-form"),
    pytest.param({"ok": 1, (1, 2): "tuple key"}, TypeError, id="key-without-json-form"),
    pytest.param(
        {"ok": ["text", "lone \udc80 surrogate"]}, UnicodeEncodeError, id="lone-surrogate"
    ),
    pytest.param(cyclic_value(), ValueError, id="cycle"),
    pytest.param(deep_value(100_000), RecursionError, id="too-deep"),
]


@pytest.mark.parametrize(("bad_value", "error"), FAILING_VALUES)
def test_value_that_fails_the_writer(
    tmp_path: Path, bad_value: object, error: type[BaseException]
) -> None:
    location = str(tmp_path / "out")
    actions = {"rename": {"type": "object", "properties": bad_value}}
    assert_no_leak(
        lambda: compile_prefilled(Writer, location, schema=WRITTEN_VALUES, actions=actions),
        [Writer, location, bad_value, actions, WRITTEN_VALUES, *tables(Writer)],
        error,
    )


def test_unwritable_paths(tmp_path: Path) -> None:
    # A regular file where the references directory of a class must go, then a file that cannot
    # be written because a directory stands at its path.
    blocked = tmp_path / "blocked"
    (blocked / "references").mkdir(parents=True)
    (blocked / "references" / "Person").write_text("")
    location = str(blocked)
    assert_no_leak(
        lambda: compile_prefilled(Writer, location, WRITTEN_VALUES),
        [location, WRITTEN_VALUES, *tables(Writer)],
        NotADirectoryError,
    )

    shadowed = tmp_path / "shadowed"
    (shadowed / "references" / "Person" / "schema_action.json").mkdir(parents=True)
    location = str(shadowed)
    assert_no_leak(
        lambda: compile_prefilled(Writer, location, WRITTEN_VALUES),
        [location, WRITTEN_VALUES, *tables(Writer)],
        IsADirectoryError,
    )


@pytest.mark.skipif(not os.path.exists("/dev/full"), reason="no /dev/full on this system")
def test_full_disk(tmp_path: Path) -> None:
    (tmp_path / "references" / "Person").mkdir(parents=True)
    os.symlink("/dev/full", tmp_path / "references" / "Person" / "schema_action.json")
    location = str(tmp_path)

    def compile_onto_full_disk() -> None:
        try:
            compile_prefilled(Writer, location, WRITTEN_VALUES)
        finally:
            # A file that failed to be written is removed; put the link back for the next call.
            target = tmp_path / "references" / "Person" / "schema_action.json"
            if not target.is_symlink():
                os.symlink("/dev/full", target)

    assert_no_leak(compile_onto_full_disk, [location, WRITTEN_VALUES], OSError)


@pytest.mark.parametrize("name", ["../escape", "/absolute", "nul\x00inside"])
def test_unsafe_names(tmp_path: Path, name: str) -> None:
    location = str(tmp_path)
    library_entry = {"schema_action": WRITTEN_VALUES, "_action": {name: {"type": "object"}}}
    assert_no_leak(
        lambda: Writer.compile_schema(
            {name: Person, "people": Person}, {"Person": dict(library_entry)}, location
        ),
        [name, location, WRITTEN_VALUES, *tables(Writer)],
        ValueError,
    )


class FailingGeneration(KemCompilerJsoneditor):
    """Stores an entry for the first message class, then fails on the second."""

    known_messages: list[type] = [Person, Unserialisable]

    @classmethod
    def generate_document_model(
        cls,
        document_class: type,
        document_library: dict[str, Any],
        location: str,
        resource_mapping: dict[str, type],
        editor_root: str,
    ) -> None:
        if document_class is Unserialisable:
            raise LookupError("generation failed")
        document_library[document_class.__name__] = {"schema_action": WRITTEN_VALUES}


def test_generation_that_fails(tmp_path: Path) -> None:
    location = str(tmp_path)
    mapping = {"people": Person}
    assert_no_leak(
        lambda: FailingGeneration.compile_schema(mapping, {}, location),
        [FailingGeneration, mapping, location, WRITTEN_VALUES, Person, *tables(FailingGeneration)],
        LookupError,
    )


MODEL_CLASSES = [Everything, Address, Tag, Node, Branch]


def shared_by_the_interpreter(value: object) -> bool:
    return value is None or isinstance(value, bool) or isinstance(value, int) and -5 <= value <= 256


def option_values(fields: list[object]) -> list[object]:
    """What the fields' options hold, but for the values the interpreter shares everywhere."""
    return [
        value
        for field in fields
        for value in vars(field).values()
        if not shared_by_the_interpreter(value)
    ]


def model_objects(compiler: type, mapping: dict[str, type]) -> list[object]:
    """The compiler with its tables, the mapping, and the model's classes, fields with their
    option values, and actions."""
    actions = [vars(Everything)[name] for name in Everything.get_actions()]
    fields = fields_of(*MODEL_CLASSES)
    return [
        compiler,
        mapping,
        *tables(compiler),
        *MODEL_CLASSES,
        *fields,
        *option_values(fields),
        *actions,
    ]


# Holds every class it finished, with the call's arguments, until the call ends.
class EveryOptionOnce(EveryOption, EachClassOnceCompiler):
    pass


@pytest.mark.parametrize(
    "compiler", [KemCompilerJsoneditor, EveryOption, EachClassOnceCompiler, EveryOptionOnce]
)
def test_model_with_every_kind_of_field_and_action(tmp_path: Path, compiler: type) -> None:
    location = str(tmp_path)
    assert_no_leak(
        lambda: compiler.compile_schema(RESOURCES, {}, location),
        [location, *model_objects(compiler, RESOURCES)],
        calls=MODEL_CALLS,
    )
    assert (tmp_path / "schemas/everything/actions/send_it_now.json").is_file()


class Refused(LookupError):
    pass


class RefusingField(kem_fields.StringField):
    def to_display(self, value: Any) -> Any:
        raise Refused(value)


class OpaqueField(kem_fields.StringField):
    def to_display(self, value: Any) -> Any:
        return Unserialisable()


class Refusing(Document):
    name = kem_fields.StringField(sample="x")
    refused = RefusingField(default="x")


class Opaque(Document):
    name = kem_fields.StringField(sample="x")
    opaque = OpaqueField(default="x")


# Each fails after the whole model before it was generated: in generation, in the writer, and on
# the file system.
@pytest.mark.parametrize(
    ("last", "error"),
    [
        pytest.param(Refusing, Refused, id="to_display-raises"),
        pytest.param(Opaque, TypeError, id="display-form-without-json-form"),
    ],
)
@pytest.mark.parametrize("compiler", [EveryOption, EveryOptionOnce])
def test_model_that_fails_mid_compile(
    tmp_path: Path, last: type, error: type, compiler: type
) -> None:
    location = str(tmp_path)
    mapping = {**RESOURCES, "last": last}
    assert_no_leak(
        lambda: compiler.compile_schema(mapping, {}, location),
        [location, last, *fields_of(last), *model_objects(compiler, mapping)],
        expected=error,
        calls=MODEL_CALLS,
    )


def test_model_onto_an_unwritable_path(tmp_path: Path) -> None:
    (tmp_path / "references").mkdir()
    (tmp_path / "references" / "Node").write_text("")
    location = str(tmp_path)
    assert_no_leak(
        lambda: EveryOption.compile_schema(RESOURCES, {}, location),
        [location, *model_objects(EveryOption, RESOURCES)],
        expected=NotADirectoryError,
        calls=MODEL_CALLS,
    )


def test_generation_deeper_than_the_recursion_limit(tmp_path: Path) -> None:
    chain: list[type] = [type("Last", (Document,), {})]
    for index in range(sys.getrecursionlimit()):
        chain.append(type(f"Link{index}", (Document,), {"next": EmbeddedDocumentField(chain[-1])}))
    mapping = {"chain": chain[-1]}
    location = str(tmp_path)
    assert_no_leak(
        lambda: KemCompilerJsoneditor.compile_schema(mapping, {}, location),
        [location, mapping, *chain[-50:], *tables(KemCompilerJsoneditor)],
        expected=RecursionError,
        calls=MODEL_CALLS,
    )
