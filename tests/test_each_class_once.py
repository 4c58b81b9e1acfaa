"""EachClassOnceCompiler: each document class generated at most once per top-level call, with the
library and the tree of KemCompilerJsoneditor.

Libraries are compared by `shape`, which also tells apart two libraries that are equal but share
their objects differently (a `required` list serving every variant, a variant holding its own
`properties`)."""

from __future__ import annotations

import dataclasses
import tempfile
from collections import Counter
from collections.abc import Iterator
from contextlib import contextmanager
from pathlib import Path
from typing import Any

import pytest
from hypothesis import HealthCheck, example, given, settings
from hypothesis import strategies as st

from kem_compiler_jsoneditor.compiler import KemCompilerJsoneditor
from kem_compiler_jsoneditor.once import EachClassOnceCompiler
from kem_engine import Base, Document, EmbeddedDocumentField, ListField, action
from kem_fields import IntField, StringField
from output_tree import read_tree
from test_properties_models import ActionSpec, ClassSpec, Model, build, models

Library = dict[str, Any]


def shape(value: Any, numbering: dict[int, int] | None = None) -> Any:
    """value as plain data in which each dict and list carries the number of its first
    appearance and stands as that number where it appears again: two values have the same shape
    only when they are equal and share their objects in the same way."""
    numbering = {} if numbering is None else numbering
    if isinstance(value, (dict, list)):
        if id(value) in numbering:
            return ("again", numbering[id(value)])
        number = numbering[id(value)] = len(numbering)
        if isinstance(value, dict):
            return (
                "dict",
                number,
                [(shape(key, numbering), shape(item, numbering)) for key, item in value.items()],
            )
        return ("list", number, [shape(item, numbering) for item in value])
    return (type(value), value)


@contextmanager
def counted_samples() -> Iterator[Counter[type]]:
    """Counts get_sample calls per document class (every class of the stand-in inherits it)."""
    counts: Counter[type] = Counter()
    original = Base.__dict__["get_sample"]

    def get_sample(cls: type) -> Any:
        counts[cls] += 1
        return original.__func__(cls)

    Base.get_sample = classmethod(get_sample)  # type: ignore[method-assign]
    try:
        yield counts
    finally:
        Base.get_sample = original  # type: ignore[method-assign]


def once_variant(compiler: type[KemCompilerJsoneditor]) -> type[KemCompilerJsoneditor]:
    """The compiler with the same tables and operations that generates each class once."""
    if compiler is KemCompilerJsoneditor:
        return EachClassOnceCompiler
    return type(compiler.__name__, (compiler, EachClassOnceCompiler), {})


def compiled(
    compiler: type[KemCompilerJsoneditor], mapping: dict[str, type], library: Library | None = None
) -> tuple[Library, dict[str, str | None]]:
    library = {} if library is None else library
    with tempfile.TemporaryDirectory() as folder:
        compiler.compile_schema(mapping, library, f"{folder}/out")
        return library, read_tree(Path(folder, "out"))


@dataclasses.dataclass
class Case:
    model: Model
    # Classes generated into the library by earlier top-level calls, with or without the mapping.
    earlier: list[int]
    earlier_with_mapping: bool
    # The class of one more top-level generation, whose library keeps `_action`.
    root: int


@st.composite
def cases(draw: st.DrawFn) -> Case:
    model = draw(models())
    count = len(model.classes)
    index = st.integers(0, count - 1)
    classes = list(model.classes)
    for renamed, named_after in draw(st.lists(st.tuples(index, index), max_size=2)):
        classes[renamed] = dataclasses.replace(classes[renamed], name=classes[named_after].name)
    # More resources on the classes that have one already: several resources per class.
    resources = list(model.resources)
    for resource_name, target in resources[: draw(st.integers(0, len(resources)))]:
        resources.append((resource_name + "-2", target))
    return Case(
        Model(classes, resources, model.variant),
        draw(st.lists(index, max_size=2)),
        draw(st.booleans()),
        draw(index),
    )


def simple(field_class: type = StringField, **options: Any) -> tuple[Any, ...]:
    return ("simple", field_class, options)


def embedded(target: int, **options: Any) -> tuple[Any, ...]:
    return ("embedded", target, options)


# A reaches itself through its fields (directly and through B, also in a list); C shares A's name,
# refers to itself and to B externally (rendered in the extra variant); several resources name A.
FIELD_CYCLES = Case(
    Model(
        classes=[
            ClassSpec(
                "A",
                True,
                {"fb": embedded(1), "fl": ("list", embedded(0), {}), "fs": simple(required=True)},
                ["fs"],
            ),
            ClassSpec("B", False, {"fa": embedded(0), "fc": embedded(2, required=True)}, None),
            ClassSpec("A", True, {"fself": embedded(2), "fb": ("external", 1, 0, {})}, []),
        ],
        resources=[("a", 0), ("a2", 0), ("c", 2), ("b", 1)],
        variant={"external": True, "show_link": True},
    ),
    earlier=[1],
    earlier_with_mapping=False,
    root=2,
)

# A and B reach each other through action inputs, declared and predefined, and a payload action.
ACTION_CYCLES = Case(
    Model(
        classes=[
            ClassSpec(
                "A",
                True,
                {"fb": embedded(1)},
                None,
                [
                    ActionSpec(
                        "amove", "self", [("owner", 1), ("note", str)], {"owner": 1}, "move it"
                    )
                ],
            ),
            ClassSpec(
                "B",
                False,
                {"fz": simple(IntField)},
                None,
                [
                    ActionSpec("aback", "cls", [("payload", 0)], {"payload": 0}, None),
                    ActionSpec("aself", "self", [("other", 1)], None, None),
                ],
            ),
        ],
        resources=[("b", 1), ("bb", 1)],
        variant=None,
    ),
    earlier=[0],
    earlier_with_mapping=True,
    root=1,
)


@settings(
    max_examples=200,
    deadline=None,
    suppress_health_check=[HealthCheck.too_slow, HealthCheck.data_too_large],
)
@given(cases())
@example(FIELD_CYCLES)
@example(ACTION_CYCLES)
def test_library_and_tree_are_the_base_compilers(case: Case) -> None:
    classes, mapping, base = build(case.model)
    results = []
    for compiler in (base, once_variant(base)):
        library: Library = {}
        earlier_mapping = mapping if case.earlier_with_mapping else {}
        for index in case.earlier:
            compiler.generate_document_model(classes[index], library, "out", earlier_mapping, "/")
        with counted_samples() as compile_samples:
            library, tree = compiled(compiler, mapping, library)
        generated: Library = {}
        with counted_samples() as generate_samples:
            compiler.generate_document_model(classes[case.root], generated, "out", mapping, "/")
        results.append((shape(library), tree, shape(generated), compile_samples, generate_samples))

    (base_library, base_tree, base_generated, base_compile, base_generate), once = results
    assert once[:3] == (base_library, base_tree, base_generated)
    # The classes the base compiler generated, each once.
    assert once[3] == {document_class: 1 for document_class in base_compile}
    assert once[4] == {document_class: 1 for document_class in base_generate}


# Order embeds Customer and Address; Customer embeds Address twice and takes a Street in an
# action; Address embeds Street and lists Streets. No cycle.
class Street(Document):
    name = StringField(required=True, sample="Main St")


class Address(Document):
    _key_fields = ["street"]
    street = EmbeddedDocumentField(Street)
    others = ListField(EmbeddedDocumentField(Street))


class Customer(Document):
    name = StringField(required=True, sample="Ann")
    home = EmbeddedDocumentField(Address)
    work = EmbeddedDocumentField(Address)

    @action(description="Move", inputs={"to": Street})
    def move(self, to: Street, note: str) -> None: ...


class Order(Document):
    customer = EmbeddedDocumentField(Customer)
    billing = EmbeddedDocumentField(Address)


NESTED = {"orders": Order, "customers": Customer}
NESTED_CLASSES = {*KemCompilerJsoneditor.known_messages, Street, Address, Customer, Order}


def test_base_compiler_generates_again_where_once_compiler_does_not() -> None:
    with counted_samples() as base_samples:
        base = compiled(KemCompilerJsoneditor, NESTED)
    with counted_samples() as once_samples:
        once = compiled(EachClassOnceCompiler, NESTED)

    assert shape(once) == shape(base)
    assert once_samples == {document_class: 1 for document_class in NESTED_CLASSES}
    # Street: from Address (twice per variant) in each of Address's generations, and from the
    # action of each of Customer's.
    assert base_samples[Street] > base_samples[Address] > base_samples[Customer] > 1


def test_rule_holds_per_top_level_call() -> None:
    library: Library = {}
    with counted_samples() as samples:
        EachClassOnceCompiler.generate_document_model(Order, library, "out", NESTED, "/")
        EachClassOnceCompiler.generate_document_model(Customer, library, "out", NESTED, "/")
    # The second call generates its classes again, once each.
    assert samples == {Order: 1, Customer: 2, Address: 2, Street: 2}


def counting_generate(
    base: type[KemCompilerJsoneditor], calls: list[type], repeat: int = 1
) -> type[KemCompilerJsoneditor]:
    """base with a generate_document_model that records its class and calls super() repeat
    times."""

    class Counting(base):  # type: ignore[valid-type, misc]
        @classmethod
        def generate_document_model(cls, document_class: Any, *args: Any) -> None:
            calls.append(document_class)
            for _ in range(repeat):
                super().generate_document_model(document_class, *args)

    return Counting


@pytest.mark.parametrize("repeat", [1, 2])
def test_derived_generate_document_model_is_called_once_per_class(repeat: int) -> None:
    base_calls: list[type] = []
    once_calls: list[type] = []
    base = compiled(counting_generate(KemCompilerJsoneditor, base_calls, repeat), NESTED)
    with counted_samples() as samples:
        once = compiled(counting_generate(EachClassOnceCompiler, once_calls, repeat), NESTED)

    assert shape(once) == shape(base)
    assert Counter(once_calls) == {document_class: 1 for document_class in NESTED_CLASSES}
    # super() called twice for a class joins the call: the second returns at once.
    assert samples == {document_class: 1 for document_class in NESTED_CLASSES}
    assert len(base_calls) > len(once_calls)


def described(base: type[KemCompilerJsoneditor]) -> type[KemCompilerJsoneditor]:
    """A user's compiler on base: a table and two operations replaced."""

    class Described(base):  # type: ignore[valid-type, misc]
        field_dict = {**base.field_dict, StringField: {"type": "string", "format": "textarea"}}

        @classmethod
        def _get_properties_from_field(cls, field: Any, *args: Any) -> Any:
            result = super()._get_properties_from_field(field, *args)
            if result is not None:
                result["x-field"] = type(field).__name__
            return result

        @classmethod
        def _get_schema_from_signature(
            cls, document_class: Any, method_name: str, location: str
        ) -> Any:
            schema = super()._get_schema_from_signature(document_class, method_name, location)
            return {**schema, "x-action": {"type": "string"}}

    return Described


def variants(base: type[KemCompilerJsoneditor]) -> type[KemCompilerJsoneditor]:
    """A user's compiler on base with its own variant table."""
    return type(
        "Variants",
        (base,),
        {
            "schema_types": {
                "schema_create": {"title": "New {}", "show_link": True},
                "schema_view": {"title": "{}", "key_read_only": True},
            }
        },
    )


Described = described(KemCompilerJsoneditor)


class DescribedOnce(Described, EachClassOnceCompiler):  # type: ignore[valid-type, misc]
    """The user's compiler made to generate each class once by adding the class as a base."""


@pytest.mark.parametrize(
    ("base", "once"),
    [
        (Described, described(EachClassOnceCompiler)),
        (variants(KemCompilerJsoneditor), variants(EachClassOnceCompiler)),
        (Described, DescribedOnce),
    ],
    ids=["operations", "tables", "once added as a base"],
)
def test_derived_compiler_gets_its_replacements_and_the_rule(
    base: type[KemCompilerJsoneditor], once: type[KemCompilerJsoneditor]
) -> None:
    expected = compiled(base, NESTED)
    with counted_samples() as samples:
        actual = compiled(once, NESTED)

    assert shape(actual) == shape(expected)
    assert samples == {document_class: 1 for document_class in NESTED_CLASSES}


def test_rule_can_be_turned_off_by_a_derived_class() -> None:
    class Again(EachClassOnceCompiler):
        _generate_each_class_once = False

    with counted_samples() as base_samples:
        compiled(KemCompilerJsoneditor, NESTED)
    with counted_samples() as samples:
        compiled(Again, NESTED)
    assert samples == base_samples


def test_rule_is_not_turned_on_by_a_metaclass_that_makes_attributes_up() -> None:
    class Inventing(type):
        def __getattr__(cls, name: str) -> Any:
            return True

    Inventive = Inventing("Inventive", (KemCompilerJsoneditor,), {})
    assert Inventive._generate_each_class_once is True

    with counted_samples() as base_samples:
        compiled(KemCompilerJsoneditor, NESTED)
    with counted_samples() as samples:
        compiled(Inventive, NESTED)
    assert samples == base_samples


def test_failure_caught_by_a_derived_compiler_ends_the_rule() -> None:
    """Top -> Y -> X -> (Y, still being generated) finishes X; then Y fails and the failure is
    caught. Later W needs X: the base compiler generates X again, which reaches Y again, fails
    inside W's field, and the caught failure leaves that field out of W."""

    class Failure(Exception):
        pass

    class Y(Document):
        pass

    class X(Document):
        y = EmbeddedDocumentField(Y)

    Y.x = EmbeddedDocumentField(X)
    Y._fields = {"x": Y.x}

    def failing_actions(cls: type) -> dict[str, Any]:
        raise Failure

    Y.get_actions = classmethod(failing_actions)

    class W(Document):
        x = EmbeddedDocumentField(X)

    class Top(Document):
        y = EmbeddedDocumentField(Y)
        w = EmbeddedDocumentField(W)

    caught = {Top.y, W.x}

    def catching(base: type[KemCompilerJsoneditor]) -> type[KemCompilerJsoneditor]:
        class Catching(base):  # type: ignore[valid-type, misc]
            @classmethod
            def _get_properties_from_field(cls, field: Any, *args: Any) -> Any:
                try:
                    return super()._get_properties_from_field(field, *args)
                except Failure:
                    if field in caught:
                        return None
                    raise

        return Catching

    expected = compiled(catching(KemCompilerJsoneditor), {"top": Top})
    actual = compiled(catching(EachClassOnceCompiler), {"top": Top})

    assert shape(actual) == shape(expected)
    library, _ = actual
    assert list(library)[-3:] == ["X", "W", "Top"]
    assert all(entry["properties"] == {} for entry in library["W"].values())


def test_generation_into_another_library_is_not_skipped() -> None:
    def side_libraries(base: type[KemCompilerJsoneditor]) -> tuple[Library, Library]:
        side: Library = {}

        class Mirrored(base):  # type: ignore[valid-type, misc]
            @classmethod
            def generate_document_model(
                cls, document_class: Any, library: Library, *args: Any
            ) -> None:
                super().generate_document_model(document_class, library, *args)
                if library is not side:
                    super().generate_document_model(document_class, side, *args)

        library, _ = compiled(Mirrored, NESTED)
        return library, side

    assert shape(side_libraries(EachClassOnceCompiler)) == shape(
        side_libraries(KemCompilerJsoneditor)
    )
