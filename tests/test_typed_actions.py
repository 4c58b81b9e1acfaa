"""TypedActionsCompiler: typed action parameters -> form fields; what the base class maps stays."""

from __future__ import annotations

import collections.abc
import dataclasses
import datetime
import enum
import json
import tempfile
import threading
import typing
from decimal import Decimal
from pathlib import Path
from typing import Annotated, Any, Literal, Optional

import greenlet
import pytest
from hypothesis import HealthCheck, given, settings

from helpers import EMPTY, LEFT_OUT
from kem_compiler_jsoneditor import typed_actions
from kem_compiler_jsoneditor.compiler import KemCompilerJsoneditor
from kem_compiler_jsoneditor.once import EachClassOnceCompiler
from kem_compiler_jsoneditor.typed_actions import (
    EachClassOnceTypedActionsCompiler,
    TypedActionsCompiler,
)
from kem_engine import Base, Document, action
from kem_fields import StringField
from output_tree import read_tree
from test_each_class_once import shape
from test_properties_models import Model, build, models

Typed = TypedActionsCompiler


class Person(Document):
    name = StringField(sample="Ann")


class Color(enum.Enum):
    RED = "red"
    BLUE = "blue"


class Level(enum.IntEnum):
    LOW = 1
    HIGH = 2


class Flagged(enum.Enum):
    YES = True
    NO = False


class Mixed(enum.Enum):
    ONE = 1
    TEXT = "text"


class Empty(enum.Enum):
    pass


class Stamp(datetime.datetime):
    pass


class Plain:
    def __repr__(self) -> str:  # a test id that is the same on every run
        return "Plain()"


def ref(name: str, variant: str = "schema_action") -> dict[str, str]:
    return {"$ref": f"/static/references/{name}/{variant}.json"}


def array(items: dict[str, Any], **extra: Any) -> dict[str, Any]:
    return {"type": "array", "items": items, **extra}


def nullable(found: dict[str, Any]) -> dict[str, Any]:
    return {"oneOf": [{"type": "null", "title": "None"}, found]}


STRING = {"type": "string"}
INTEGER = {"type": "integer"}
COLOR = {"type": "string", "enum": ["red", "blue"], "options": {"enum_titles": ["RED", "BLUE"]}}

# (annotation, property under TypedActionsCompiler). Texts resolve in this module.
TYPED_TABLE: list[tuple[Any, Any]] = [
    (list[str], array(STRING)),
    (typing.List[int], array(INTEGER)),
    (collections.abc.Sequence, {"type": "object"}),
    (set[str], array(STRING, uniqueItems=True)),
    (frozenset[int], array(INTEGER, uniqueItems=True)),
    (tuple[str, ...], array(STRING)),
    (list[Person], array(ref("Person"))),
    (list[list[bool]], array(array({"type": "boolean"}))),
    (list[Plain], array({"type": "object"})),
    (list[date_type := datetime.date], array({"type": "string", "format": "date"})),
    (dict[str, int], {"type": "object", "additionalProperties": INTEGER}),
    (dict[str, Person], {"type": "object", "additionalProperties": ref("Person")}),
    (dict[str, list[str]], {"type": "object", "additionalProperties": array(STRING)}),
    (Optional[int], nullable(INTEGER)),
    (int | None, nullable(INTEGER)),
    (None | str, nullable(STRING)),
    (Optional[Person], nullable(ref("Person"))),
    (Optional[list[str]], nullable(array(STRING))),
    (list[Optional[int]], array(nullable(INTEGER))),
    (Literal["low", "high"], {"type": "string", "enum": ["low", "high"]}),
    (Literal[1, 2], {"type": "integer", "enum": [1, 2]}),
    (Literal[True, False], {"type": "boolean", "enum": [True, False]}),
    (Literal[1, 2.5], {"type": "number", "enum": [1, 2.5]}),
    (Literal["a", None], nullable({"type": "string", "enum": ["a"]})),
    (Optional[Literal["a"]], nullable({"type": "string", "enum": ["a"]})),
    (Color, COLOR),
    (Level, {"type": "integer", "enum": [1, 2], "options": {"enum_titles": ["LOW", "HIGH"]}}),
    (
        Flagged,
        {"type": "boolean", "enum": [True, False], "options": {"enum_titles": ["YES", "NO"]}},
    ),
    (datetime.datetime, {"type": "string", "format": "date-time"}),
    (Stamp, {"type": "string", "format": "date-time"}),
    (datetime.date, {"type": "string", "format": "date"}),
    (datetime.time, {"type": "string", "format": "time"}),
    (Decimal, {"type": "number"}),
    (Annotated[int, "a note"], INTEGER),
    (Annotated[list[str], "tags"], array(STRING)),
    (Optional[Annotated[Color, 1]], nullable(COLOR)),
    ("list[str]", array(STRING)),
    ("Optional[datetime.date]", nullable({"type": "string", "format": "date"})),
    ("Person", ref("Person")),
    ("Color", COLOR),
    ("Plain", {"type": "object"}),
    (list["Person"], array(ref("Person"))),
    (Optional["Decimal"], nullable({"type": "number"})),
    # Still without a field of their own.
    (Any, {"type": "object"}),
    (int | str, LEFT_OUT),
    (Optional[int | str], LEFT_OUT),
    (type(None), {"type": "object"}),
    (None, LEFT_OUT),
    (Literal["a", 1], LEFT_OUT),
    (Literal[Color.RED], LEFT_OUT),
    (Mixed, {"type": "object"}),
    (Empty, {"type": "object"}),
    (tuple[int, str], LEFT_OUT),
    (tuple[int], LEFT_OUT),
    (dict[int, str], LEFT_OUT),
    (dict[str, Any], LEFT_OUT),
    (list[Any], LEFT_OUT),
    (list[int | str], LEFT_OUT),
    ("Undefined", LEFT_OUT),
    ("list[Undefined]", LEFT_OUT),
    ("not python (", LEFT_OUT),
    ("[][1]", LEFT_OUT),
    (Plain(), LEFT_OUT),
]

# Mapped by the base class: the same property under both compilers.
BASE_TABLE: list[tuple[Any, Any]] = [
    (str, STRING),
    (int, INTEGER),
    (float, {"type": "number"}),
    (bool, {"type": "boolean"}),
    (list, {"type": "array"}),
    (dict, {"type": "object"}),
    ("int", INTEGER),
    ("list", {"type": "array"}),
    (Person, ref("Person")),
    (EMPTY, {"type": "object"}),
    (Plain, {"type": "object"}),
]


def document_with_action(annotation: Any, inputs: dict[str, type] | None = None) -> type[Base]:
    """A document whose action `act(self, value)` has `annotation` on `value` (EMPTY: none)."""

    def act(self, value):  # type: ignore[no-untyped-def]
        pass

    if annotation is not EMPTY:
        act.__annotations__ = {"value": annotation}
    return type("Holder", (Document,), {"act": action(inputs=inputs)(act)})


def value_property(compiler: type, annotation: Any, inputs: dict[str, type] | None = None) -> Any:
    holder = document_with_action(annotation, inputs)
    return compiler._get_schema_from_signature(holder, "act", "/site").get("value", LEFT_OUT)


@pytest.mark.parametrize(("annotation", "expected"), TYPED_TABLE, ids=repr)
def test_typed_annotation_property(annotation: Any, expected: Any) -> None:
    assert value_property(Typed, annotation) == expected


class Shout(str):
    def __str__(self) -> str:
        return "LOUD"


class Count(int):
    def __str__(self) -> str:
        return "many"

    def __int__(self) -> int:
        return 99

    __index__ = __int__


class Ratio(float):
    def __str__(self) -> str:
        return "ratio"

    def __repr__(self) -> str:
        return "ratio"

    def __float__(self) -> float:
        return 0.0


def enum_of(kind: str, values: list[Any], names: list[str]) -> dict[str, Any]:
    """An Enum's property: its values, with the members' names as the select's titles."""
    return {"type": kind, "enum": values, "options": {"enum_titles": names}}


class Shouted(enum.Enum):
    A = Shout("a")
    B = Shout("b")


class Counted(enum.Enum):
    ONE = Count(1)
    TWO = Count(2)


class Measured(enum.Enum):
    HALF = Ratio(0.5)
    WHOLE = Count(1)


class Texts(enum.StrEnum):
    LOW = "low"
    HIGH = "high"


@pytest.mark.parametrize(
    ("annotation", "expected"),
    [
        (Shouted, enum_of("string", ["a", "b"], ["A", "B"])),
        (Counted, enum_of("integer", [1, 2], ["ONE", "TWO"])),
        (Measured, enum_of("number", [0.5, 1], ["HALF", "WHOLE"])),
        (Level, enum_of("integer", [1, 2], ["LOW", "HIGH"])),
        (Texts, enum_of("string", ["low", "high"], ["LOW", "HIGH"])),
        (Literal[Shout("x")], {"type": "string", "enum": ["x"]}),
        (Literal[Count(7), Ratio(1.5)], {"type": "number", "enum": [7, 1.5]}),
    ],
    ids=repr,
)
def test_enum_values_are_written_as_their_base_values(annotation: Any, expected: Any) -> None:
    # Equal is not enough: a str subclass equals its text, yet is written through its own methods.
    found = value_property(Typed, annotation)
    assert found == expected
    assert [type(value) for value in found["enum"]] == [type(value) for value in expected["enum"]]
    _, tree = compiled(Typed, {"holders": document_with_action(annotation)})
    written = json.loads(tree["schemas/holders/actions/act.json"])["properties"]["value"]
    assert written == expected
    assert [type(value) for value in written["enum"]] == [type(value) for value in expected["enum"]]


@pytest.mark.parametrize(("annotation", "expected"), BASE_TABLE, ids=repr)
def test_what_the_base_class_maps_stays(annotation: Any, expected: Any) -> None:
    assert value_property(KemCompilerJsoneditor, annotation) == expected
    assert value_property(Typed, annotation) == expected


@pytest.mark.parametrize(
    ("annotation", "expected"),
    [
        (list[Person], array(ref("Customer"))),
        (Optional[list[str]], array(ref("Customer"))),
        (set[Person], array(ref("Customer"))),
        (Optional[Person], ref("Customer")),
        (datetime.date, ref("Customer")),
        (int, ref("Customer")),
        (list, array(ref("Customer"))),
        ("Person", ref("Customer")),
    ],
    ids=repr,
)
def test_a_predefined_input_refers_to_its_class(annotation: Any, expected: Any) -> None:
    customer = type("Customer", (Document,), {})
    assert value_property(Typed, annotation, {"value": customer}) == expected


@pytest.mark.parametrize(
    ("predefined", "expected"),
    [(None, "Person"), ("Person", "Person"), ("Customer", "Customer")],
)
@pytest.mark.parametrize("compiler", [Typed, EachClassOnceTypedActionsCompiler])
def test_a_class_named_by_text_refers_to_the_predefined_class_or_its_own(
    compiler: type, predefined: str | None, expected: str
) -> None:
    # The base class's reference to the named class is kept only where reading the actions
    # could not give another one.
    classes = {"Person": Person, "Customer": type("Customer", (Document,), {})}
    inputs = None if predefined is None else {"value": classes[predefined]}
    assert value_property(compiler, "Person", inputs) == ref(expected)


def test_input_dict_holds_the_resolved_annotations_in_declaration_order() -> None:
    class Holder(Document):
        @action()
        def act(
            self,
            a: int,
            b: list[str],
            c: "Optional[Person]",
            d: "Undefined",  # noqa: F821
            e: "Plain",
            f: datetime.date,
            g,
        ) -> None: ...

    # This module's annotations are texts: the base class knows only "int".
    assert KemCompilerJsoneditor._get_input_dict_from_action(Holder, "act") == {
        "a": int,
        "g": EMPTY,
    }
    assert Typed._get_input_dict_from_action(Holder, "act") == {
        "a": int,
        "b": list[str],
        "c": Optional[Person],
        "e": Plain,
        "f": datetime.date,
        "g": EMPTY,
    }


class Task(Document):
    title = StringField(sample="Write")

    @action(description="Tag it")
    def set_tags(self, tags: list[str]) -> None: ...

    @action()
    def add_members(self, members: list[Person]) -> None: ...

    @action()
    def set_priority(
        self, priority: Literal["low", "high"], color: Color, until: Optional[datetime.datetime]
    ) -> None: ...

    @action()
    def bulk_create(
        self, titles: list[str], assignees: list[Person], labels: dict[str, int]
    ) -> None: ...

    @action()
    def log_time(self, day: datetime.date) -> None: ...


def compiled(compiler: type, mapping: dict[str, type]) -> tuple[dict[str, Any], dict[str, Any]]:
    library: dict[str, Any] = {}
    with tempfile.TemporaryDirectory() as folder:
        compiler.compile_schema(mapping, library, f"{folder}/out")
        return library, read_tree(Path(folder, "out"))


def test_classes_inside_annotations_are_generated_and_written() -> None:
    base_library, base_tree = compiled(KemCompilerJsoneditor, {"tasks": Task})
    library, tree = compiled(Typed, {"tasks": Task})
    assert "Person" not in base_library
    assert list(library) == [*base_library][:-1] + ["Person", "Task"]
    assert "references/Person/schema_action.json" in tree
    assert {path for path in base_tree} | {
        "references/Person/",
        *(f"references/Person/{v}.json" for v in Typed.schema_types),
    } == set(tree)
    # Only the action files differ.
    assert sorted(path for path in base_tree if base_tree[path] != tree[path]) == sorted(
        f"schemas/tasks/actions/{name}.json" for name in Task.get_actions()
    )


class Node(Document):
    label = StringField(sample="n")

    @action()
    def link(self, children: list[Node], parent: Optional[Node]) -> None: ...


def test_an_action_that_refers_to_its_own_class_ends() -> None:
    library, tree = compiled(Typed, {"nodes": Node})
    assert list(library)[-1] == "Node"
    action_file = tree["schemas/nodes/actions/link.json"]
    assert '"$ref": "/static/references/Node/schema_action.json"' in action_file
    assert '"children"' in action_file and '"parent"' in action_file


def test_a_name_only_the_function_sees_is_not_resolved() -> None:
    class Local(Document):
        @action()
        def act(self, value: Local, other: list[Local]) -> None: ...

    # As typing.get_type_hints: a text resolves in the module, not in an enclosing function.
    assert Typed._get_schema_from_signature(Local, "act", "/site") == {}


@pytest.mark.parametrize(
    "compiler",
    [
        EachClassOnceTypedActionsCompiler,
        type("OnceFirst", (EachClassOnceCompiler, TypedActionsCompiler), {}),
    ],
)
def test_each_class_once_as_a_second_base_writes_the_same(compiler: type) -> None:
    mapping = {"tasks": Task, "people": Person}
    typed_library, typed_tree = compiled(Typed, mapping)
    library, tree = compiled(compiler, mapping)
    assert shape(library) == shape(typed_library)
    assert tree == typed_tree


def test_a_derived_compilers_tables_are_the_ones_read() -> None:
    variants = {"schema_form": {"title": "{}"}, **KemCompilerJsoneditor.schema_types}
    numbers = {**KemCompilerJsoneditor.python_dict, int: "number"}
    Mine = type("Mine", (Typed,), {"schema_types": variants, "python_dict": numbers})

    assert value_property(Mine, list[Person]) == array(ref("Person", "schema_form"))
    assert value_property(Mine, dict[str, int]) == {
        "type": "object",
        "additionalProperties": {"type": "number"},
    }
    assert value_property(Mine, Optional[int]) == nullable({"type": "number"})
    library, tree = compiled(Mine, {"tasks": Task})
    assert "references/Person/schema_form.json" in tree


def test_a_derived_operation_sees_the_typed_inputs() -> None:
    seen: list[tuple[str, Any]] = []

    class Recording(Typed):
        @classmethod
        def _get_input_dict_from_action(cls, document_class: Any, method_name: str) -> Any:
            inputs = super()._get_input_dict_from_action(document_class, method_name)
            seen.append((method_name, inputs))
            return inputs

    compiled(Recording, {"tasks": Task})
    assert ("log_time", {"day": datetime.date}) in seen
    assert (
        "bulk_create",
        {"titles": list[str], "assignees": list[Person], "labels": dict[str, int]},
    ) in seen


def test_generation_arguments_do_not_outlive_the_call() -> None:
    compiled(Typed, {"tasks": Task})
    assert typed_actions._generation.get() is None
    # Called on its own, the operation generates nothing: it has no library to fill.
    assert Typed._get_schema_from_signature(Task, "add_members", "/site") == {
        "members": array(ref("Person"))
    }


def test_compiles_in_two_threads_at_once_are_each_complete() -> None:
    expected = compiled(Typed, {"tasks": Task})
    results: list[Any] = []
    barrier = threading.Barrier(4)

    def run() -> None:
        barrier.wait()
        results.append(compiled(Typed, {"tasks": Task}))

    threads = [threading.Thread(target=run) for _ in range(4)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    assert [result[1] for result in results] == [expected[1]] * 4
    assert [list(result[0]) for result in results] == [list(expected[0])] * 4


def untyped(annotation: Any) -> Any:
    """An annotation that makes the parameter an input exactly when `annotation` does, and that
    TypedActionsCompiler maps as the base class does."""
    if annotation is datetime.date or annotation is Decimal:
        return object
    if annotation == list[int]:
        return "Unknown"
    return annotation


def without_typed_annotations(model: Model) -> Model:
    classes = []
    for spec in model.classes:
        actions = [
            dataclasses.replace(
                action_spec,
                parameters=[
                    (name, untyped(annotation)) for name, annotation in action_spec.parameters
                ],
            )
            for action_spec in spec.actions
        ]
        classes.append(dataclasses.replace(spec, actions=actions))
    return dataclasses.replace(model, classes=classes)


@settings(
    max_examples=100,
    deadline=None,
    suppress_health_check=[HealthCheck.too_slow, HealthCheck.data_too_large],
)
@given(models().map(without_typed_annotations))
def test_models_without_typed_annotations_compile_as_the_base_class(model: Model) -> None:
    _, mapping, base = build(model)
    typed = (
        Typed
        if base is KemCompilerJsoneditor
        else type("TypedExtra", (Typed,), {"schema_types": base.schema_types})
    )
    base_library, base_tree = compiled(base, mapping)
    library, tree = compiled(typed, mapping)
    assert shape(library) == shape(base_library)
    assert tree == base_tree


class PausingPerson(Document):
    """Hands control back to the parent greenlet before every sample it gives."""

    name = StringField(sample="Ann")

    @classmethod
    def get_sample(cls) -> Any:
        parent = greenlet.getcurrent().parent
        if parent is not None and getattr(parent, "pausing", False):
            parent.switch()
        return super().get_sample()


class Team(Document):
    @action()
    def add(self, members: list[PausingPerson], lead: Optional[PausingPerson]) -> None: ...


def test_compiles_interleaved_on_greenlets_end_as_run_alone(tmp_path: Path) -> None:
    from test_interleaved_calls import run_interleaved

    mappings = [{"teams": Team}, {"people": PausingPerson, "teams": Team}, {"tasks": Task}]
    expected = [compiled(Typed, mapping) for mapping in mappings]
    results = run_interleaved(
        [lambda mapping=mapping: compiled(Typed, mapping) for mapping in mappings]
    )
    assert [(shape(library), tree) for library, tree in results] == [
        (shape(library), tree) for library, tree in expected
    ]
    assert "references/PausingPerson/schema_action.json" in results[0][1]
