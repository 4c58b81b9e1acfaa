"""What the typed compilers keep during one compile: used only there, empty once it returns."""

from __future__ import annotations

import asyncio
import contextvars
import inspect
import json
import sys
import tempfile
import types
from collections.abc import Callable
from pathlib import Path
from typing import Any, Optional

import pytest

from call_places import run_in_greenlet, run_in_thread
from kem_compiler_jsoneditor import typed_actions
from kem_compiler_jsoneditor.compiler import KemCompilerJsoneditor
from kem_compiler_jsoneditor.typed_actions import (
    EachClassOnceTypedActionsCompiler,
    TypedActionsCompiler,
)
from kem_engine import Document, action
from kem_fields import StringField

TYPED_COMPILERS = [TypedActionsCompiler, EachClassOnceTypedActionsCompiler]


class First(Document):
    name = StringField(sample="a")


class Second(Document):
    title = StringField(sample="b")


# The class that the text annotation "Target" names; tests rebind it.
Target: type = First


def holder() -> type:
    """A new document class whose action `act` takes `item: Target` (text, resolved here)."""

    def act(self, item: Target, count: int):  # type: ignore[no-untyped-def, valid-type]
        pass

    return type("Holder", (Document,), {"label": StringField(sample="h"), "act": action()(act)})


def ref(name: str) -> dict[str, str]:
    return {"$ref": f"/static/references/{name}/schema_action.json"}


# Optional[int]: a choice of null or the integer.
NULLABLE_INTEGER = {"oneOf": [{"type": "null", "title": "None"}, {"type": "integer"}]}
FIRST_ANSWER = {"item": ref("First"), "count": {"type": "integer"}}


def action_properties(compiler: type, document_class: type) -> dict[str, Any]:
    """The properties of the written form of `act` after one compile of `document_class`."""
    with tempfile.TemporaryDirectory() as folder:
        compiler.compile_schema({"holders": document_class}, {}, folder)
        text = Path(folder, "schemas/holders/actions/act.json").read_text(encoding="utf-8")
    return json.loads(text)["properties"]


def rebind_target(document_class: type) -> None:
    setattr(sys.modules[__name__], "Target", Second)


def replace_method(document_class: type) -> None:
    def act(self, item: list[str], count: int):  # type: ignore[no-untyped-def]
        pass

    document_class.act = action()(act)


def change_annotation_in_place(document_class: type) -> None:
    document_class.act.__annotations__["item"] = "list[int]"


def set_signature(document_class: type) -> None:
    parameters = [
        inspect.Parameter("self", inspect.Parameter.POSITIONAL_OR_KEYWORD),
        inspect.Parameter("other", inspect.Parameter.KEYWORD_ONLY, annotation=Optional[int]),  # noqa: UP045
    ]
    document_class.act.__signature__ = inspect.Signature(parameters)


def rename_parameter(document_class: type) -> None:
    code = document_class.act.__code__
    document_class.act.__code__ = code.replace(co_varnames=("self", "other", "count"))


# A change of the model -> the properties of `act` once the compiler sees it.
CHANGES: list[tuple[Callable[[type], None], dict[str, Any]]] = [
    (rebind_target, {"item": ref("Second"), "count": {"type": "integer"}}),
    (
        replace_method,
        {"item": {"type": "array", "items": {"type": "string"}}, "count": {"type": "integer"}},
    ),
    (
        change_annotation_in_place,
        {"item": {"type": "array", "items": {"type": "integer"}}, "count": {"type": "integer"}},
    ),
    (set_signature, {"other": NULLABLE_INTEGER}),
    # "other" has no annotation now: a free-form object, as in the base class.
    (rename_parameter, {"other": {"type": "object"}, "count": {"type": "integer"}}),
]
CHANGE_IDS = [change.__name__ for change, _ in CHANGES]
# Seen within one compile too: the listing is used again only while what it was made from is
# the very same objects. A rebound module name is not: a compile resolves a text once.
SEEN_WITHIN_A_COMPILE = [entry for entry in CHANGES if entry[0] is not rebind_target]


@pytest.fixture(autouse=True)
def target_restored(monkeypatch: pytest.MonkeyPatch) -> None:
    monkeypatch.setattr(sys.modules[__name__], "Target", First)


@pytest.mark.parametrize("compiler", TYPED_COMPILERS, ids=lambda c: c.__name__)
@pytest.mark.parametrize(("change", "expected"), CHANGES, ids=CHANGE_IDS)
def test_a_model_changed_between_two_compiles_gives_the_new_answer(
    compiler: type, change: Callable[[type], None], expected: dict[str, Any]
) -> None:
    document_class = holder()
    assert action_properties(compiler, document_class) == FIRST_ANSWER
    change(document_class)
    assert action_properties(compiler, document_class) == expected


@pytest.mark.parametrize("compiler", TYPED_COMPILERS, ids=lambda c: c.__name__)
@pytest.mark.parametrize(
    ("change", "expected"), SEEN_WITHIN_A_COMPILE, ids=lambda e: getattr(e, "__name__", "")
)
def test_a_listing_changed_during_a_compile_is_listed_again(
    compiler: type, change: Callable[[type], None], expected: dict[str, Any]
) -> None:
    seen: list[dict[str, Any]] = []

    class Changing(compiler):  # type: ignore[misc, valid-type]
        @classmethod
        def _get_schema_from_signature(
            cls, document_class: Any, method_name: Any, location: str
        ) -> Any:
            seen.append(super()._get_schema_from_signature(document_class, method_name, location))
            change(document_class)
            seen.append(super()._get_schema_from_signature(document_class, method_name, location))
            return seen[-1]

    document_class = holder()
    with tempfile.TemporaryDirectory() as folder:
        Changing.compile_schema({"holders": document_class}, {}, folder)
    assert seen == [FIRST_ANSWER, expected]


def in_task(work: Callable[[], Any]) -> Any:
    async def task() -> Any:
        return work()

    return asyncio.run(task())


# Where a derived operation may hand an operation's call: each is a call of its own there.
ELSEWHERE: dict[str, Callable[[Callable[[], Any]], Any]] = {
    "thread with a copied context": lambda work: run_in_thread(work, "copied"),
    "greenlet with the shared context": lambda work: run_in_greenlet(work, "shared"),
    "greenlet with a copied context": lambda work: run_in_greenlet(work, "copied"),
    "asyncio task": in_task,
}


@pytest.mark.usefixtures("no_running_loop")
@pytest.mark.parametrize("compiler", TYPED_COMPILERS, ids=lambda c: c.__name__)
def test_what_a_compile_keeps_is_used_only_where_it_runs_and_only_while_it_runs(
    compiler: type,
) -> None:
    answers: dict[str, Any] = {}
    contexts: list[contextvars.Context] = []

    class Handing(compiler):  # type: ignore[misc, valid-type]
        @classmethod
        def _get_schema_from_signature(
            cls, document_class: Any, method_name: Any, location: str
        ) -> Any:
            answer = super()._get_schema_from_signature(document_class, method_name, location)
            if answers:
                return answer
            answers["first"] = answer
            rebind_target(document_class)

            def again() -> Any:
                return cls._get_schema_from_signature(document_class, method_name, location)

            # On the compile's own stack the text stays resolved as the compile resolved it.
            answers["same stack"] = again()
            for place, run in ELSEWHERE.items():
                answers[place] = run(again)
            contexts.append(contextvars.copy_context())
            return answer

    with tempfile.TemporaryDirectory() as folder:
        Handing.compile_schema({"holders": holder()}, {}, folder)
    second = {"item": ref("Second"), "count": {"type": "integer"}}
    assert answers == {
        "first": FIRST_ANSWER,
        "same stack": FIRST_ANSWER,
        **dict.fromkeys(ELSEWHERE, second),
    }

    (context,) = contexts
    state = context[typed_actions._compile_state]
    assert state is not None and state.place is None
    kept = (state.listings, state.kept_listings, state.resolutions, state.typed, state.actions)
    assert kept + (state.classes,) == ({}, {}, {}, {}, {}, {})
    assert context.run(typed_actions._usable_state) is None
    assert typed_actions._compile_state.get() is None


def test_a_generation_called_on_its_own_keeps_nothing_after_it() -> None:
    document_class = holder()
    library: dict[str, Any] = {}
    TypedActionsCompiler.generate_document_model(document_class, library, "/site", {}, "/")
    assert library["Holder"]["_action"]["act"]["properties"] == FIRST_ANSWER
    assert typed_actions._compile_state.get() is None
    rebind_target(document_class)
    library = {}
    TypedActionsCompiler.generate_document_model(document_class, library, "/site", {}, "/")
    assert library["Holder"]["_action"]["act"]["properties"]["item"] == ref("Second")


TAGS = list[str]
LEVEL = Optional[dict[str, float]]  # noqa: UP045


def shared_function() -> tuple[Any, Any]:
    def tag(self, tags: TAGS, level: LEVEL):  # type: ignore[no-untyped-def, valid-type]
        pass

    shared = action()(tag)
    return shared, shared


def same_annotations() -> tuple[Any, Any]:
    """Two functions whose parameters carry the very same annotation objects."""

    def one(self, tags: TAGS, level: LEVEL):  # type: ignore[no-untyped-def, valid-type]
        pass

    def two(self, tags: TAGS, level: LEVEL):  # type: ignore[no-untyped-def, valid-type]
        pass

    return action()(one), action()(two)


@pytest.mark.parametrize("compiler", TYPED_COMPILERS, ids=lambda c: c.__name__)
@pytest.mark.parametrize("members", [shared_function, same_annotations])
def test_actions_sharing_a_function_share_no_property(
    compiler: type, members: Callable[[], tuple[Any, Any]]
) -> None:
    first, second = members()
    document_class = type(
        "Tagged", (Document,), {"label": StringField(sample="t"), "one": first, "two": second}
    )
    library: dict[str, Any] = {}
    compiler.generate_document_model(document_class, library, "/site", {}, "/")
    one, two = (library["Tagged"]["_action"][name]["properties"] for name in ("one", "two"))
    assert (
        one
        == two
        == {
            "tags": {"type": "array", "items": {"type": "string"}},
            "level": {
                "oneOf": [
                    {"type": "null", "title": "None"},
                    {"type": "object", "additionalProperties": {"type": "number"}},
                ]
            },
        }
    )
    assert one["tags"] is not two["tags"] and one["tags"]["items"] is not two["tags"]["items"]
    one_level, two_level = (side["level"]["oneOf"] for side in (one, two))
    assert one_level[0] is not two_level[0]
    assert one_level[1]["additionalProperties"] is not two_level[1]["additionalProperties"]


class Methods:
    def plain(self, a: int, b, /, c: str = "", *rest: float, d: list[int], e=1, **more: bool):  # type: ignore[no-untyped-def]
        pass

    @classmethod
    def on_class(cls, a: int, *, _hidden: str, shown: bytes):  # type: ignore[no-untyped-def]
        pass

    def no_parameters():  # type: ignore[no-untyped-def]  # noqa: N805
        pass

    def only_rest(*rest: int):  # type: ignore[no-untyped-def]  # noqa: N805
        pass

    def only_keywords(*, a: int):  # type: ignore[no-untyped-def]  # noqa: N805
        pass


# A member -> read from the code like inspect.signature reads it, or left to inspect.signature.
LISTINGS: list[tuple[Callable[[], Any], bool]] = [
    (lambda: Methods.plain, True),
    (lambda: Methods().plain, True),
    (lambda: Methods.on_class, True),
    (lambda: Methods.no_parameters, True),
    (lambda: Methods().only_rest, False),
    (lambda: Methods().only_keywords, False),
    (lambda: Methods.on_class.__func__, True),
    (lambda: types.MethodType(Methods.only_rest, Methods()), False),
]


@pytest.mark.parametrize(("member", "from_code"), LISTINGS, ids=range(len(LISTINGS)))
def test_a_listing_read_from_the_code_is_the_one_inspect_gives(
    member: Callable[[], Any], from_code: bool
) -> None:
    found = member()
    listing = typed_actions._code_listing(found)
    if not from_code:
        assert listing is None
        return
    expected = tuple(
        (name, parameter.annotation)
        for name, parameter in inspect.signature(found).parameters.items()
        if typed_actions.is_input_name(name)
    )
    assert listing == expected


class Between(KemCompilerJsoneditor):
    """A compiler that makes every input of every action a free-form object."""

    @classmethod
    def _get_schema_from_signature(
        cls, document_class: Any, method_name: Any, location: str
    ) -> Any:
        param = super()._get_schema_from_signature(document_class, method_name, location)
        return dict.fromkeys(param, {"type": "object"})


class TypedOverBetween(TypedActionsCompiler, Between):
    pass


def predefined_holder() -> type:
    # The predefined class wins over the annotation's.
    def act(self, people: list[Second], level: Optional[int]):  # type: ignore[no-untyped-def]  # noqa: UP045
        pass

    return type("Holder", (Document,), {"act": action(inputs={"people": First})(act)})


@pytest.mark.parametrize(
    ("compiler", "expected"),
    [
        (
            TypedActionsCompiler,
            {"people": {"type": "array", "items": ref("First")}, "level": NULLABLE_INTEGER},
        ),
        (
            EachClassOnceTypedActionsCompiler,
            {"people": {"type": "array", "items": ref("First")}, "level": NULLABLE_INTEGER},
        ),
        # What the class in between made of the inputs is no sign that none is predefined.
        (
            TypedOverBetween,
            {"people": {"type": "array", "items": ref("First")}, "level": NULLABLE_INTEGER},
        ),
    ],
    ids=["typed", "typed-once", "typed-over-another"],
)
def test_a_predefined_input_is_found_whatever_the_class_below_gives(
    compiler: type, expected: dict[str, Any]
) -> None:
    assert action_properties(compiler, predefined_holder()) == expected


NUMBER = Optional[int]  # noqa: UP045


@pytest.mark.parametrize("compiler", TYPED_COMPILERS, ids=lambda c: c.__name__)
def test_a_type_table_changed_during_a_compile_gives_the_new_property(compiler: type) -> None:
    order: list[str] = []

    class Changing(compiler):  # type: ignore[misc, valid-type]
        python_dict = dict(compiler.python_dict)

        @classmethod
        def _get_schema_from_signature(
            cls, document_class: Any, method_name: Any, location: str
        ) -> Any:
            found = super()._get_schema_from_signature(document_class, method_name, location)
            order.append(method_name)
            # Changed in place after the first action: the second one's same annotation object
            # gets the new entry.
            cls.python_dict[int] = "number"
            return found

    def one(self, value: NUMBER):  # type: ignore[no-untyped-def, valid-type]
        pass

    def two(self, value: NUMBER):  # type: ignore[no-untyped-def, valid-type]
        pass

    document_class = type(
        "Counted",
        (Document,),
        {"label": StringField(sample="c"), "one": action()(one), "two": action()(two)},
    )
    library: dict[str, Any] = {}
    Changing.generate_document_model(document_class, library, "/site", {}, "/")
    values = {
        name: library["Counted"]["_action"][name]["properties"]["value"] for name in ("one", "two")
    }
    first, second = order[0], next(name for name in order if name != order[0])
    assert values[first] == NULLABLE_INTEGER
    assert values[second] == {"oneOf": [{"type": "null", "title": "None"}, {"type": "number"}]}
