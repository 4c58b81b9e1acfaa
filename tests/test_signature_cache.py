"""The parameter listing of an action's function is taken once per top-level call and function,
and taken afresh whenever anything it depends on may have changed in between: every input dict
within one compile equals what inspect.signature gives at that moment."""

import functools
import inspect
import sys
from collections.abc import Callable
from typing import Any

import pytest

import kem_fields as f
from kem_compiler_jsoneditor.compiler import KemCompilerJsoneditor
from kem_engine import Document, EmbeddedDocumentField, action

Compiler = KemCompilerJsoneditor
PARTIALMETHOD = "__partialmethod__" if sys.version_info >= (3, 13) else "_partialmethod"


def fresh_input_dict(document_class: type, method_name: str) -> dict[str, Any]:
    """What the input dict is by its definition, from a listing taken now."""
    member = getattr(document_class, method_name, None)
    result: dict[str, Any] = {}
    if not member:
        return result
    for name, parameter in inspect.signature(member).parameters.items():
        if name in ("self", "cls") or name.startswith("_"):
            continue
        annotation = parameter.annotation
        if isinstance(annotation, str) and annotation in Compiler.string_dict:
            result[name] = Compiler.string_dict[annotation]
        elif isinstance(annotation, type):
            result[name] = annotation
    return result


@pytest.fixture
def listings(monkeypatch: pytest.MonkeyPatch) -> list[object]:
    """Every callable inspect.signature is asked to list, in order."""
    listed: list[object] = []
    original = inspect.Signature.from_callable.__func__  # type: ignore[attr-defined]

    def from_callable(cls: type, obj: object, **options: Any) -> inspect.Signature:
        listed.append(obj)
        return original(cls, obj, **options)

    monkeypatch.setattr(inspect.Signature, "from_callable", classmethod(from_callable))
    return listed


def make_target() -> type[Document]:
    """A fresh document class with a plain, a class and a static action."""

    class Target(Document):
        name = f.StringField(sample="t")

        @action()
        def plain(self, value: int, extra: float = 1.0, *, flag: bool = True) -> None:
            pass

        @action()
        @classmethod
        def bound(cls, value: int, extra: float = 1.0, *, flag: bool = True) -> None:
            pass

        @action()
        @staticmethod
        def static(value: int, extra: float = 1.0, *, flag: bool = True) -> None:
            pass

    return Target


def holder_of(target: type[Document]) -> type[Document]:
    """Embeds target twice, so one generation of it generates target eight times."""
    return type(
        "Holder",
        (Document,),
        {"first": EmbeddedDocumentField(target), "second": EmbeddedDocumentField(target)},
    )


def function_of(target: type[Document], name: str) -> Any:
    member = vars(target)[name]
    return getattr(member, "__func__", member)


def replacement(value: str) -> Any:
    def act(self, value: str, extra: float = 1.0, *, flag: bool = True) -> None:  # type: ignore[no-untyped-def]
        pass

    return act


def renamed_code(self, renamed: int, extra: float = 1.0, *, flag: bool = True) -> None:  # type: ignore[no-untyped-def]
    pass


# Each way the listing's inputs can change. `changes_answer`: the input dict differs afterwards
# (for the defaults it does not: a fresh listing is then shown by inspect being asked again).
MUTATIONS: dict[str, tuple[Callable[[Any], None], bool]] = {
    "annotations rebound": (lambda fn: setattr(fn, "__annotations__", {"value": str}), True),
    "annotation changed in place": (lambda fn: fn.__annotations__.__setitem__("value", str), True),
    "annotation added in place": (lambda fn: fn.__annotations__.__setitem__("extra", "list"), True),
    "annotation removed in place": (lambda fn: fn.__annotations__.pop("value"), True),
    "__signature__ set": (
        lambda fn: setattr(
            fn,
            "__signature__",
            inspect.Signature(
                [
                    inspect.Parameter("self", inspect.Parameter.POSITIONAL_OR_KEYWORD),
                    inspect.Parameter(
                        "given", inspect.Parameter.POSITIONAL_OR_KEYWORD, annotation=dict
                    ),
                ]
            ),
        ),
        True,
    ),
    "__wrapped__ set": (lambda fn: setattr(fn, "__wrapped__", replacement("str")), True),
    "__text_signature__ set": (
        lambda fn: setattr(fn, "__text_signature__", "($self, texted)"),
        True,
    ),
    "partialmethod marker set": (
        lambda fn: setattr(fn, PARTIALMETHOD, functools.partialmethod(renamed_code, 5)),
        True,
    ),
    "__code__ replaced": (lambda fn: setattr(fn, "__code__", renamed_code.__code__), True),
    "__defaults__ rebound": (lambda fn: setattr(fn, "__defaults__", (2.0,)), False),
    "__kwdefaults__ changed in place": (
        lambda fn: fn.__kwdefaults__.__setitem__("flag", False),
        False,
    ),
    "__kwdefaults__ rebound": (lambda fn: setattr(fn, "__kwdefaults__", {"flag": False}), False),
    "__dict__ replaced": (
        lambda fn: setattr(fn, "__dict__", {**vars(fn), "__wrapped__": replacement("str")}),
        True,
    ),
}


def fresh_properties(document_class: type, method_name: str) -> dict[str, Any]:
    """The input schema of an action of only host-type inputs, from a listing taken now."""
    return {
        name: {"type": Compiler.python_dict.get(annotation, "object")}
        for name, annotation in fresh_input_dict(document_class, method_name).items()
    }


class Recorder:
    """Records, for every input dict (or input schema) of target's action within one compile,
    what the compiler gave and what a fresh listing gives at the same moment; changes the
    action's function at the third generation of target."""

    def __init__(
        self, target: type[Document], action_name: str, mutate: Callable[[Any], None]
    ) -> None:
        self.target, self.action_name, self.mutate = target, action_name, mutate
        self.generations = 0
        self.records: list[tuple[dict[str, Any], dict[str, Any]]] = []

    def note_generation(self) -> None:
        self.generations += 1
        if self.generations == 3:
            self.mutate(function_of(self.target, self.action_name))

    def is_target(self, document_class: type, method_name: str) -> bool:
        return document_class is self.target and method_name == self.action_name


def recording_compiler(
    recorder: Recorder, mutate_in: str, record_in: str
) -> type[KemCompilerJsoneditor]:
    """mutate_in: "operation" changes the function in a derived generate_document_model,
    "framework" in the target's get_sample. record_in: "input dict" records a derived
    _get_input_dict_from_action's super() call; "input schema" records a derived
    _get_schema_from_signature, whose input dicts are then the compiler's own direct calls."""
    namespace: dict[str, Any] = {}

    if mutate_in == "operation":

        def generate_document_model(cls, document_class, *args):  # type: ignore[no-untyped-def]
            if document_class is recorder.target:
                recorder.note_generation()
            return super(Recording, cls).generate_document_model(document_class, *args)

        namespace["generate_document_model"] = classmethod(generate_document_model)
    else:
        original = recorder.target.get_sample.__func__  # type: ignore[attr-defined]

        def get_sample(klass):  # type: ignore[no-untyped-def]
            recorder.note_generation()
            return original(klass)

        recorder.target.get_sample = classmethod(get_sample)  # type: ignore[method-assign,assignment]

    if record_in == "input dict":

        def input_dict(cls, document_class, method_name):  # type: ignore[no-untyped-def]
            result = super(Recording, cls)._get_input_dict_from_action(document_class, method_name)
            if recorder.is_target(document_class, method_name):
                recorder.records.append(
                    (dict(result), fresh_input_dict(document_class, method_name))
                )
            return result

        namespace["_get_input_dict_from_action"] = classmethod(input_dict)
    else:

        def input_schema(cls, document_class, method_name, location):  # type: ignore[no-untyped-def]
            result = super(Recording, cls)._get_schema_from_signature(
                document_class, method_name, location
            )
            if recorder.is_target(document_class, method_name):
                recorder.records.append((result, fresh_properties(document_class, method_name)))
            return result

        namespace["_get_schema_from_signature"] = classmethod(input_schema)

    Recording = type("Recording", (KemCompilerJsoneditor,), namespace)
    return Recording


@pytest.mark.parametrize("record_in", ["input dict", "input schema"])
@pytest.mark.parametrize("mutate_in", ["operation", "framework"])
@pytest.mark.parametrize("action_name", ["plain", "bound", "static"])
@pytest.mark.parametrize("mutation", list(MUTATIONS))
def test_a_function_changed_between_generations_is_listed_afresh(
    mutation: str, action_name: str, mutate_in: str, record_in: str, listings: list[object]
) -> None:
    mutate, changes_answer = MUTATIONS[mutation]
    target = make_target()
    function = function_of(target, action_name)
    recorder = Recorder(target, action_name, mutate)
    compiler = recording_compiler(recorder, mutate_in, record_in)
    compiler.generate_document_model(holder_of(target), {}, "", {}, "/")

    assert recorder.generations == 8
    assert recorder.records
    assert all(given == fresh for given, fresh in recorder.records)
    answers = [given for given, _ in recorder.records]
    assert (answers[0] != answers[-1]) == changes_answer
    # The compiler asked for the listing once before the change and at least once after it
    # (the other listings are fresh_input_dict's own, one per record).
    listed = sum(getattr(obj, "__func__", obj) is function for obj in listings)
    assert listed - len(recorder.records) >= 2


def test_a_function_never_listed_before_is_listed_once(listings: list[object]) -> None:
    class Fresh(Document):
        @action()
        def annotated(self, value: int, other: "str") -> None:
            pass

        @action()
        def unannotated(self, value, other):  # type: ignore[no-untyped-def]
            pass

    Compiler.generate_document_model(holder_of(Fresh), {}, "", {}, "/")
    for name in ("annotated", "unannotated"):
        assert sum(obj is vars(Fresh)[name] for obj in listings) == 1


@pytest.mark.skipif(
    sys.version_info < (3, 14), reason="annotations are made on first use from 3.14 on"
)
def test_annotations_that_fail_to_evaluate_fail_as_inspect_does_until_they_can(
    listings: list[object],
) -> None:
    namespace: dict[str, Any] = {"Document": Document, "action": action, "f": f}
    exec(
        "class Fresh(Document):\n"
        "    name = f.StringField(sample='x')\n"
        "    @action()\n"
        "    def later(self, value: Later) -> None: ...\n",
        namespace,
    )
    fresh = namespace["Fresh"]
    with pytest.raises(NameError, match="Later"):
        inspect.signature(fresh.later)
    with pytest.raises(NameError, match="Later"):
        Compiler.generate_document_model(fresh, {}, "", {}, "/")
    namespace["Later"] = int
    listings.clear()
    Compiler.generate_document_model(holder_of(fresh), {}, "", {}, "/")
    assert sum(obj is vars(fresh)["later"] for obj in listings) == 1
    assert fresh_input_dict(fresh, "later") == {"value": int}


def test_a_function_is_listed_once_per_top_level_call(listings: list[object]) -> None:
    target = make_target()
    holder = holder_of(target)
    plain = function_of(target, "plain")
    bound = function_of(target, "bound")

    def listed_for(function: object) -> int:
        return sum(getattr(obj, "__func__", obj) is function for obj in listings)

    Compiler.generate_document_model(holder, {}, "", {}, "/")
    # Eight generations of target, each asking for every action's input dict twice.
    assert listed_for(plain) == 1
    assert listed_for(bound) == 1
    Compiler.generate_document_model(holder, {}, "", {}, "/")
    assert listed_for(plain) == 2
    assert listed_for(bound) == 2


class WithSignature:
    __signature__ = inspect.Signature(
        [inspect.Parameter("given", inspect.Parameter.POSITIONAL_OR_KEYWORD, annotation=int)]
    )

    def __call__(self, *args: Any) -> None:
        pass


class Constructed:
    def __init__(self, value: int, other: "str") -> None:
        pass


class CallableObject:
    def __call__(self, value: int) -> None:
        pass


def _partial_member() -> Any:
    def act(self, value: int, other: str) -> None:  # type: ignore[no-untyped-def]
        pass

    return staticmethod(functools.partial(act, None))


def _wrapped_member() -> Any:
    @functools.wraps(replacement("str"))
    def act(*args: Any) -> None:
        pass

    return act


UNKEPT: dict[str, Callable[[], Any]] = {
    "builtin": lambda: staticmethod(len),
    "object with __signature__": lambda: staticmethod(WithSignature()),
    "callable object": lambda: staticmethod(CallableObject()),
    "functools.partial": _partial_member,
    "function with __wrapped__": _wrapped_member,
    "class": lambda: staticmethod(Constructed),
}


@pytest.mark.parametrize("kind", list(UNKEPT))
def test_other_callables_are_listed_on_every_call(kind: str, listings: list[object]) -> None:
    holder = type("Holder", (Document,), {"act": UNKEPT[kind]()})
    results: list[dict[str, Any]] = []

    class Asking(KemCompilerJsoneditor):
        @classmethod
        def generate_document_model(cls, document_class, *args):  # type: ignore[no-untyped-def]
            # Three input dicts within one top-level call: this operation joins it.
            for _ in range(3):
                results.append(super()._get_input_dict_from_action(document_class, "act"))
            return None

    Asking.generate_document_model(holder, {}, "", {}, "/")
    assert results == [fresh_input_dict(holder, "act")] * 3
    assert results[0]
    # Three listings by the compiler, one by fresh_input_dict.
    assert len(listings) == 3 + 1
