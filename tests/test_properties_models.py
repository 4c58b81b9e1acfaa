"""Random models built with the stand-in framework: random field kinds and options, nesting,
cycles, actions, resources and variant tables. The compile ends; every file holds the JSON text
of the library's value at its path; the tree is exactly the one the output rules give for the
library and the mapping; the library holds every class the model reaches and nothing else; and
every reference in a file names a file of the tree, percent-encoded where a name needs it. A
model whose outputs would share a path is refused before the second is written."""

import copy
import inspect
import json
import re
import tempfile
from dataclasses import dataclass, field
from datetime import date
from decimal import Decimal
from pathlib import Path
from typing import Any
from urllib.parse import unquote

import pytest
from hypothesis import HealthCheck, example, given, settings
from hypothesis import strategies as st

import kem_fields
from expected_output import Library, expected_tree, generated_library
from helpers import references_in
from kem_compiler_jsoneditor.compiler import KemCompilerJsoneditor
from kem_engine import Base, Document, EmbeddedDocumentField, ExternalField, ListField, action
from output_tree import read_tree

Compiler = KemCompilerJsoneditor
SIMPLE_FIELD_CLASSES = [
    getattr(kem_fields, name) for name in kem_fields.__all__ if name != "BaseField"
]
MESSAGE_NAMES = {message.__name__ for message in Compiler.known_messages}


def folder_name(name: str) -> bool:
    """True for a name that stays inside its folder and names a path as it is written: no empty,
    "." or ".." part (such paths reach the same files under another spelling)."""
    return name not in MESSAGE_NAMES and all(
        part not in ("", ".", "..") for part in name.split("/")
    )


# Names for classes, resources and actions: beyond ASCII, with spaces, dots, dashes and inner
# slashes (nested folders).
name_text = st.text(alphabet="abzAZ09_-./ \u00e4\u00df\u0436\u4e2d", min_size=1, max_size=8).filter(
    folder_name
)
text = st.text(alphabet=st.characters(blacklist_categories=("Cs",)), max_size=12)
scalar = st.one_of(
    st.none(), st.booleans(), st.integers(-(2**70), 2**70), st.floats(allow_nan=False), text
)
display_value = st.one_of(
    scalar,
    st.dates(),
    st.times(),
    st.decimals(allow_nan=False),
    st.binary(max_size=6),
    st.lists(scalar, max_size=3),
)


@st.composite
def field_options(draw: st.DrawFn) -> dict[str, Any]:
    options = draw(
        st.fixed_dictionaries(
            {},
            optional={
                "description": text,
                "default": display_value,
                "value_min": display_value,
                "value_max": display_value,
                "choices": st.lists(display_value, max_size=3),
                "max_length": st.integers(0, 100),
                "min_length": st.integers(0, 100),
                "regex": st.one_of(text, st.sampled_from([re.compile(r"\d+"), re.compile("a|b")])),
                "hidden": st.sampled_from([True, False, 0, 1, ""]),
                "display": st.one_of(
                    st.just({}), st.fixed_dictionaries({"read_only": st.booleans()})
                ),
                "required": st.booleans(),
                "sample": st.one_of(text, st.just("two\nlines"), st.none(), st.integers()),
            },
        )
    )
    return options


# A field as data: ("simple", class, options), ("embedded", target, options),
# ("external", target, list_length, options) or ("list", item, options); targets are indices of
# the model's classes, so that any class may refer to any other or to itself.
def field_specs(classes: int) -> st.SearchStrategy[tuple[Any, ...]]:
    target = st.integers(0, classes - 1)
    simple = st.tuples(st.just("simple"), st.sampled_from(SIMPLE_FIELD_CLASSES), field_options())
    embedded = st.tuples(st.just("embedded"), target, field_options())
    external = st.tuples(
        st.just("external"), target, st.sampled_from([0, 0.0, 3, None]), field_options()
    )
    item = st.one_of(simple, embedded, st.tuples(st.just("list"), simple, field_options()))
    listed = st.tuples(st.just("list"), item, field_options())
    return st.one_of(simple, embedded, external, listed)


ANNOTATIONS = [
    str,
    int,
    float,
    bool,
    list,
    dict,
    "int",
    "list",
    "str",
    "Unknown",
    inspect.Parameter.empty,
    date,
    list[int],
    Decimal,
]


@dataclass
class ActionSpec:
    name: str
    receiver: str  # "self" for a plain function, "cls" for a classmethod
    parameters: list[tuple[str, Any]]  # name, annotation (an int: a class of the model)
    inputs: dict[str, int] | None
    description: str | None


@dataclass
class ClassSpec:
    name: str
    document: bool
    fields: dict[str, tuple[Any, ...]]
    key_fields: list[str] | None
    actions: list[ActionSpec] = field(default_factory=list)


def is_input(name: str, annotation: Any) -> bool:
    """Whether the parameter is an input of its action: not the receiver nor private, and
    annotated with a class (a class of the model included) or a type name the compiler knows."""
    return (
        name not in ("self", "cls")
        and not name.startswith("_")
        and (isinstance(annotation, (type, int)) or annotation in Compiler.string_dict)
    )


@st.composite
def action_specs(draw: st.DrawFn, classes: int) -> ActionSpec:
    target = st.integers(0, classes - 1)
    annotation = st.one_of(st.sampled_from(ANNOTATIONS), target)
    names = draw(
        st.lists(
            st.sampled_from(
                ["payload", "note", "count", "_secret", "owner", "tags", "cls", "Self", "when"]
            ),
            unique=True,
            max_size=4,
        )
    )
    parameters = [(name, draw(annotation)) for name in names]
    inputs = draw(
        st.one_of(
            st.none(), st.dictionaries(st.sampled_from([*names, "missing"]), target, max_size=3)
        )
    )
    if [name for name, annotation in parameters if is_input(name, annotation)] == ["payload"]:
        # An action whose only input is "payload" refers to the payload's schema, which needs a
        # reference then: a class of the model, also predefined.
        parameters = [
            (name, draw(target) if name == "payload" else annotation)
            for name, annotation in parameters
        ]
        inputs = {**(inputs or {}), "payload": draw(target)}
    return ActionSpec(
        # No folder is made for an action's file, so its name holds no "/".
        name=draw(name_text.filter(lambda name: "/" not in name).map(lambda name: "a" + name)),
        receiver=draw(st.sampled_from(["self", "cls"])),
        parameters=parameters,
        inputs=inputs,
        description=draw(st.one_of(st.none(), text)),
    )


@st.composite
def class_specs(draw: st.DrawFn, name: str, classes: int) -> ClassSpec:
    field_names = draw(
        st.lists(st.from_regex(r"_?f[a-z0-9]{1,4}", fullmatch=True), unique=True, max_size=5)
    )
    fields = {field_name: draw(field_specs(classes)) for field_name in field_names}
    # Key fields are public fields that have a property in every variant (external ones have
    # none in variants that leave them out).
    keyable = [
        field_name
        for field_name, spec in fields.items()
        if not field_name.startswith("_") and spec[0] != "external"
    ]
    key_fields = draw(
        st.one_of(
            st.none(), st.lists(st.sampled_from(keyable), unique=True) if keyable else st.just([])
        )
    )
    actions = draw(st.lists(action_specs(classes), max_size=3, unique_by=lambda spec: spec.name))
    return ClassSpec(name, draw(st.booleans()), fields, key_fields, actions)


@dataclass
class Model:
    classes: list[ClassSpec]
    resources: list[tuple[str, int]]
    variant: dict[str, Any] | None


@st.composite
def models(draw: st.DrawFn) -> Model:
    names = draw(st.lists(name_text, min_size=1, max_size=5, unique=True))
    classes = [draw(class_specs(name, len(names))) for name in names]
    resources = draw(
        st.lists(
            st.tuples(name_text, st.integers(0, len(names) - 1)),
            max_size=4,
            unique_by=lambda resource: resource[0],
        )
    )
    variant = draw(
        st.one_of(
            st.none(),
            st.fixed_dictionaries(
                {},
                optional={
                    "title": st.sampled_from(["{}", "Extra {}", "{} {{braces}}"]),
                    "show_hidden": st.booleans(),
                    "external": st.booleans(),
                    "list_member": st.booleans(),
                    "key_read_only": st.booleans(),
                    "show_link": st.booleans(),
                    "no_required": st.booleans(),
                    "no_default": st.booleans(),
                },
            ),
        )
    )
    if variant is not None and variant.get("external", True) and variant.get("key_read_only"):
        # Rendered external fields are then key fields' only trouble; keep them out of it.
        variant["key_read_only"] = False
    return Model(classes, resources, variant)


def make_field(spec: tuple[Any, ...], classes: list[type]) -> kem_fields.BaseField:
    kind = spec[0]
    if kind == "simple":
        return spec[1](**spec[2])
    if kind == "embedded":
        return EmbeddedDocumentField(classes[spec[1]], **spec[2])
    if kind == "external":
        return ExternalField(classes[spec[1]], list_length=spec[2], **spec[3])
    return ListField(make_field(spec[1], classes), **spec[2])


def make_action(spec: ActionSpec, classes: list[type]) -> Any:
    def method(*args: Any, **kwargs: Any) -> None:
        pass

    parameters = [inspect.Parameter(spec.receiver, inspect.Parameter.POSITIONAL_OR_KEYWORD)]
    for name, annotation in spec.parameters:
        if name == spec.receiver:
            continue
        if isinstance(annotation, int):
            annotation = classes[annotation]
        parameters.append(
            inspect.Parameter(
                name, inspect.Parameter.KEYWORD_ONLY, annotation=annotation, default=None
            )
        )
    method.__signature__ = inspect.Signature(parameters)
    inputs = (
        None
        if spec.inputs is None
        else {name: classes[index] for name, index in spec.inputs.items()}
    )
    marked = action(description=spec.description, inputs=inputs)(method)
    return classmethod(marked) if spec.receiver == "cls" else marked


def build(model: Model) -> tuple[list[type], dict[str, type], type[Compiler]]:
    classes = [
        type(spec.name, (Document if spec.document else Base,), {}) for spec in model.classes
    ]
    for document_class, spec in zip(classes, model.classes):
        for field_name, field_spec in spec.fields.items():
            setattr(document_class, field_name, make_field(field_spec, classes))
        for action_spec in spec.actions:
            setattr(document_class, action_spec.name, make_action(action_spec, classes))
        if spec.key_fields is not None:
            document_class._key_fields = spec.key_fields
        # Fields set after the class was made: register them as the class statement would.
        document_class._fields = {name: vars(document_class)[name] for name in spec.fields}
    mapping = {name: classes[index] for name, index in model.resources}
    compiler = Compiler
    if model.variant is not None:
        variants = copy.deepcopy(Compiler.schema_types)
        variants["schema_extra"] = model.variant
        compiler = type("Extra", (Compiler,), {"schema_types": variants})
    return classes, mapping, compiler


def reached_classes(compiler: type[Compiler], mapping: dict[str, type]) -> set[str]:
    """The names of the classes generation reaches, worked out from the model directly."""
    renders_external = any(
        options.get("external", True) for options in compiler.schema_types.values()
    )
    seen: set[type] = set()
    pending = [*compiler.known_messages, *mapping.values()]
    while pending:
        document_class = pending.pop()
        if document_class in seen:
            continue
        seen.add(document_class)
        for name, member in document_class._fields.items():
            if name.startswith("_"):
                continue
            if isinstance(member, ExternalField):
                if renders_external:
                    pending.append(member.document_type_class)
            elif isinstance(member, EmbeddedDocumentField):
                pending.append(member.document_type_class)
            elif isinstance(member, ListField) and isinstance(member.field, EmbeddedDocumentField):
                pending.append(member.field.document_type_class)
        for method_name, description in document_class.get_actions().items():
            pending += [value for value in description.get("in", {}).values() if value is not None]
            signature = inspect.signature(getattr(document_class, method_name))
            for parameter in signature.parameters.values():
                annotation = parameter.annotation
                if (
                    parameter.name not in ("self", "cls")
                    and not parameter.name.startswith("_")
                    and isinstance(annotation, type)
                    and issubclass(annotation, Base)
                ):
                    pending.append(annotation)
    return {document_class.__name__ for document_class in seen}


def without_actions(library: Library) -> Library:
    return {
        name: {key: value for key, value in entry.items() if key != "_action"}
        for name, entry in library.items()
    }


# A resource folder that is another resource's actions folder, with an action named like a
# variant: two outputs on one path.
SHARED_ACTIONS_FOLDER = Model(
    classes=[
        ClassSpec(
            "A",
            True,
            {"fname": ("simple", kem_fields.StringField, {})},
            None,
            [ActionSpec("schema_modify", "self", [], None, "an action")],
        )
    ],
    resources=[("a/actions", 0), ("a", 0)],
    variant=None,
)


# What a URL path holds: a path segment's own characters, "/" and %XX for every other byte.
URL_PATH = re.compile(r"(?:[A-Za-z0-9\-._~!$&'()*+,;=:@/]|%[0-9A-F]{2})*")


def outputs_on_one_path(library: Library, mapping: dict[str, type]) -> bool:
    """Whether two different files of the output rules have the same path."""
    owners: dict[str, set[tuple[str, str, str]]] = {}
    for doc_name, entry in library.items():
        for schema_type in entry:
            if schema_type == "_action":
                continue
            owners.setdefault(f"references/{doc_name}/{schema_type}.json", set()).add(
                ("reference", doc_name, schema_type)
            )
            for resource_name, document_class in mapping.items():
                if document_class.__name__ != doc_name:
                    continue
                owners.setdefault(f"schemas/{resource_name}/{schema_type}.json", set()).add(
                    ("schema", resource_name, schema_type)
                )
                for action_name in entry.get("_action", {}):
                    owners.setdefault(
                        f"schemas/{resource_name}/actions/{action_name}.json", set()
                    ).add(("action", resource_name, action_name))
    return any(len(found) > 1 for found in owners.values())


@settings(
    max_examples=300,
    deadline=None,
    suppress_health_check=[HealthCheck.too_slow, HealthCheck.data_too_large],
)
@given(models(), st.sampled_from(["out", "./out", "out/"]))
@example(SHARED_ACTIONS_FOLDER, "out")
def test_random_model(model: Model, location: str) -> None:
    classes, mapping, compiler = build(model)
    expected_library = generated_library(compiler, mapping, location)
    with tempfile.TemporaryDirectory() as folder:
        root = Path(folder)
        library: Library = {}
        if outputs_on_one_path(expected_library, mapping):
            with pytest.raises(ValueError, match="two outputs on one path"):
                compiler.compile_schema(mapping, library, str(root / location))
            return
        compiler.compile_schema(mapping, library, str(root / location))
        tree = read_tree(root / "out")

    assert library == without_actions(expected_library)
    assert set(library) == reached_classes(compiler, mapping)
    assert tree == expected_tree(expected_library, mapping)
    for path, content in tree.items():
        if content is None:
            continue
        parsed = json.loads(content)
        doc_name, schema_file = path.removeprefix("references/").rsplit("/", 1)
        if path.startswith("references/"):
            assert parsed == json.loads(json.dumps(library[doc_name][schema_file[:-5]]))
        for url in references_in(parsed):
            assert URL_PATH.fullmatch(url), (path, url)
            assert unquote(url.removeprefix("/static/")) in tree, (path, url)
