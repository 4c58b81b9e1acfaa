"""A compiler that gives typed action parameters form fields.

`KemCompilerJsoneditor` maps an action parameter annotated with one of `str`, `int`, `float`,
`bool`, `list`, `dict`, a document class or the name of one of the six host types written as
text; any other class becomes a free-form object and any other annotation leaves the parameter
out of the form. `TypedActionsCompiler` also maps the annotations of current typed Python:

=====================================  ====================================================
annotation                             property
=====================================  ====================================================
``list[X]``, ``set[X]``,               ``{"type": "array", "items": X's}``, with
``frozenset[X]``, ``tuple[X, ...]``    ``"uniqueItems": true`` for the two sets
``dict[str, X]``                       ``{"type": "object", "additionalProperties": X's}``
``X | None``, ``Optional[X]``          ``{"oneOf": [{"type": "null", "title": "None"}, X's]}``:
                                       the form starts at null and can send a value or null
                                       (no action input is required)
``Literal[...]``                       ``{"type": T, "enum": [...]}``, T the values' type;
                                       with ``None`` among the values, as ``Optional``
an ``Enum`` subclass                   ``{"type": T, "enum": [its members' values],
                                       "options": {"enum_titles": [their names]}}``: the
                                       select shows the names and sends the values
``datetime``, ``date``, ``time``       ``{"type": "string", "format": "date-time"}``,
                                       ``"date"``, ``"time"``
``Decimal``                            ``{"type": "number"}``
``Annotated[X, ...]``                  X's property
=====================================  ====================================================

Inside these, X is any annotation the table maps, a host type, a document class (a reference,
which is generated like any other action input class) or another class (a free-form object).
Annotations kept as text (``from __future__ import annotations``, a quoted name, on 3.14 the
deferred ones) are resolved in the action's module as `typing.get_type_hints` resolves them;
one that cannot be resolved is treated as the base class treats it (a text that is no host
type name leaves its parameter out). `form_gaps.parameter_gaps` names every such parameter.

Every parameter that the base class maps, it maps in the same way: the same tables, the same
predefined inputs (`action(inputs=...)`), the same properties, byte for byte. A model whose
actions use no other annotation compiles to exactly what the base class writes.
"""

from __future__ import annotations

import contextvars
import datetime
import decimal
import enum
import inspect
import keyword
import os
import sys
import threading
import types
import typing
from collections.abc import Iterator, Mapping, Sequence
from dataclasses import dataclass
from typing import Any

from kem_compiler_jsoneditor.compiler import KemCompilerJsoneditor
from kem_compiler_jsoneditor.hints import one_line
from kem_compiler_jsoneditor.once import EachClassOnceCompiler
from kem_compiler_jsoneditor.url_text import url_path
from kem_engine import Base

__all__ = [
    "ActionParameter",
    "EachClassOnceTypedActionsCompiler",
    "TypedActionsCompiler",
    "action_parameters",
    "typed_property",
]

_NO_ANNOTATION = inspect.Parameter.empty
_UNION_TYPES: tuple[Any, ...] = (typing.Union, types.UnionType)
_SEQUENCE_TYPES = (list, tuple, set, frozenset)
_UNIQUE_SEQUENCE_TYPES = (set, frozenset)
# The deferred annotations of 3.14 are evaluated when a signature is taken; names that are not
# defined anywhere would raise there, so they are taken as forward references instead.
_DEFERRED_ANNOTATIONS = sys.version_info >= (3, 14)


@dataclass(frozen=True)
class ActionParameter:
    """One input parameter of an action, as the typed compiler reads it.

    `annotation` is the annotation as the action declares it, `resolved` the annotation with
    its texts resolved (the same object when there is nothing to resolve), or None when
    resolving failed; `error` then says why, in one line.
    """

    name: str
    annotation: Any
    resolved: Any
    error: str | None = None


class _Annotations:
    """Holds one annotation for `typing.get_type_hints`, which reads `__annotations__`."""

    def __init__(self, annotation: Any) -> None:
        self.__annotations__ = {"value": annotation}


def _needs_resolving(annotation: Any) -> bool:
    if isinstance(annotation, (str, typing.ForwardRef)):
        return True
    return any(_needs_resolving(argument) for argument in _arguments(annotation))


def _arguments(annotation: Any) -> tuple[Any, ...]:
    if isinstance(annotation, type) and not isinstance(annotation, types.GenericAlias):
        return ()
    arguments = getattr(annotation, "__args__", None)
    if not isinstance(arguments, tuple):
        return ()
    if typing.get_origin(annotation) is typing.Literal:
        return ()
    return arguments


def resolve_annotation(annotation: Any, function: Any) -> tuple[Any, str | None]:
    """`annotation` with its texts resolved in `function`'s module: (resolved, None), or
    (None, the reason in one line) when that fails."""
    if not _needs_resolving(annotation):
        return annotation, None
    target = inspect.unwrap(function) if callable(function) else function
    target = getattr(target, "__func__", target)
    global_names = getattr(target, "__globals__", None)
    if not isinstance(global_names, dict):
        module = sys.modules.get(getattr(target, "__module__", None) or "")
        global_names = dict(vars(module)) if module is not None else {}
    try:
        hints = typing.get_type_hints(
            _Annotations(annotation), globalns=global_names, include_extras=True
        )
    except Exception as error:
        return None, one_line(error)
    return hints["value"], None


def action_signature(member: Any) -> inspect.Signature:
    """The member's signature, on 3.14 with names that are defined nowhere as forward references."""
    if _DEFERRED_ANNOTATIONS:
        import annotationlib  # type: ignore[import-not-found]

        return inspect.signature(  # type: ignore[call-arg]
            member, annotation_format=annotationlib.Format.FORWARDREF
        )
    return inspect.signature(member)


def is_input_name(name: str) -> bool:
    """Whether a parameter is an input of its action: not the receiver, not private."""
    return name not in ("self", "cls") and not name.startswith("_")


class _CompileState:
    """What one typed compile has learnt about the model, for the length of that call only.

    `listings`: the input listing of an action's function, under the function's id, with
    everything the listing was made from (see `_listing_inputs`); used again only while all of
    that is the very same objects. `resolutions`: an annotation's resolution in a function's
    module, under the ids of the two. `typed`: the typed inputs worked out from a kept listing,
    used again while the base class's input dictionary, the class, its `python_dict` (an exact
    dict, its items) and its default variant are the same objects; their properties are copied
    wherever they go into a schema. `actions`: a class's `get_actions()`, read once per
    generation of the class (the base class reads it for every action). `classes`: the
    document classes an annotation names. `plain`: the annotations that need no resolving, in
    any module. `properties`: an annotation's property, used again while the class's
    `python_dict` (its items) and default variant are the same objects; never handed out, only
    copied. `owners`: whether a compiler class's next `_get_schema_from_signature` is the base
    class's own. Every entry holds the objects its key names, so no id is reused while it
    lives. The state is published by `_compile_state` and usable only where
    the call that made it runs (its thread, greenlet and asyncio task) until that call returns;
    then it is emptied, so a context copied while it ran (a thread, a task or a greenlet that
    the call started) holds nothing.
    """

    __slots__ = (
        "actions",
        "classes",
        "kept_listings",
        "listings",
        "owners",
        "place",
        "plain",
        "properties",
        "request",
        "resolutions",
        "typed",
    )

    def __init__(self) -> None:
        self.place: tuple[Any, ...] | None = _place()
        # id(document class) -> (the class, the generation it was read in, its get_actions()).
        self.actions: dict[int, tuple[Any, Any, Any]] = {}
        # id(listing kept in `listings`) -> (what the typed inputs were worked out from, their
        # ids, the typed inputs).
        self.typed: dict[int, tuple[tuple[Any, ...], tuple[Any, ...], dict[str, Any]]] = {}
        # id(annotation) -> (the annotation, the document classes it names).
        self.classes: dict[int, tuple[Any, tuple[type, ...]]] = {}
        # Every listing `listings` has held, under its id.
        self.kept_listings: dict[int, tuple[tuple[str, Any], ...]] = {}
        # [cls, document_class, method_name, (base inputs, typed inputs) or None] of the
        # innermost running _get_schema_from_signature.
        self.request: list[Any] | None = None
        self.listings: dict[
            int, tuple[tuple[Any, ...], tuple[Any, ...], tuple[tuple[str, Any], ...]]
        ] = {}
        self.resolutions: dict[tuple[int, int], tuple[Any, Any, Any, str | None]] = {}
        self.plain: dict[int, Any] = {}
        # id(annotation) -> (the annotation, what the property was made from, their ids, the
        # property or None).
        self.properties: dict[int, tuple[Any, tuple[Any, ...], tuple[Any, ...], Any]] = {}
        self.owners: dict[int, tuple[Any, bool]] = {}

    def close(self) -> None:
        self.place = None
        self.request = None
        self.actions.clear()
        self.classes.clear()
        self.typed.clear()
        self.kept_listings.clear()
        self.listings.clear()
        self.resolutions.clear()
        self.plain.clear()
        self.properties.clear()
        self.owners.clear()


_compile_state: contextvars.ContextVar[_CompileState | None] = contextvars.ContextVar(
    "kem_typed_actions_compile_state", default=None
)


def _place() -> tuple[Any, ...]:
    """Where the code runs: its thread, its greenlet and its asyncio task (None for a module
    that is not imported, or no running loop)."""
    greenlet_module = sys.modules.get("greenlet")
    current = greenlet_module.getcurrent() if greenlet_module is not None else None
    task = None
    asyncio_module = sys.modules.get("asyncio")
    if asyncio_module is not None:
        loop = asyncio_module.events._get_running_loop()
        if loop is not None:
            task = asyncio_module.current_task(loop)
    return threading.get_ident(), current, task


def _usable_state() -> _CompileState | None:
    """The state of the typed compile this code runs inside, on its own stack, or None."""
    state = _compile_state.get()
    if state is None or state.place is None:
        return None
    thread, current, task = state.place
    here_thread, here_greenlet, here_task = _place()
    # A thread's number can only be reused once the thread has ended, and the state is closed
    # before the thread that made it ends.
    if thread != here_thread or current is not here_greenlet or task is not here_task:
        return None
    return state


# What redirects inspect.signature away from a function's own code and annotations.
_LISTING_REDIRECTS = frozenset(
    ("__signature__", "__wrapped__", "_partialmethod", "__partialmethod__", "__text_signature__")
)
_KEY_TYPES = frozenset((str,))
_NO_KEYWORD_DEFAULTS: dict[str, Any] = {}


def _listing_inputs(member: Any) -> tuple[tuple[Any, ...], tuple[Any, ...]] | None:
    """Everything the input listing of `member` is made from, and the ids of those objects
    (with whether it is bound and how many keyword defaults it has), or None for a member whose
    listing is made afresh every time. Two listings whose inputs have the same ids while the
    first one's are alive have the very same inputs.

    Kept only for a plain function or a method bound to one: inspect.signature reads the
    function's code, defaults, keyword defaults, annotations and, from its __dict__, the names
    of _LISTING_REDIRECTS, and of a method only whether it is bound. The two dicts' items are
    compared by identity, so a change made in place is seen too. On 3.14 annotations that are
    still deferred are not read here (reading them may fail): such a listing is made afresh.
    """
    bound = type(member) is types.MethodType
    function = member.__func__ if bound else member
    if type(function) is not types.FunctionType:
        return None
    namespace = function.__dict__
    if type(namespace) is not dict or (
        namespace
        and (
            not _KEY_TYPES.issuperset(map(type, namespace))
            or not _LISTING_REDIRECTS.isdisjoint(namespace)
        )
    ):
        return None
    if _DEFERRED_ANNOTATIONS and function.__annotate__ is not None:
        return None
    annotations = function.__annotations__
    given_keyword_defaults = function.__kwdefaults__
    if type(annotations) is not dict:
        return None
    if given_keyword_defaults is None:
        keyword_defaults: dict[str, Any] = _NO_KEYWORD_DEFAULTS
    elif type(given_keyword_defaults) is dict:
        keyword_defaults = given_keyword_defaults
    else:
        return None
    inputs = (
        function,
        function.__code__,
        function.__defaults__,
        given_keyword_defaults,
        annotations,
        *annotations.keys(),
        *annotations.values(),
        *keyword_defaults.keys(),
        *keyword_defaults.values(),
    )
    return inputs, (bound, len(annotations), len(keyword_defaults), *map(id, inputs))


def _code_listing(member: Any) -> tuple[tuple[str, Any], ...] | None:
    """The input listing of a member that _listing_inputs keeps, read from its function's code
    and annotations as inspect.signature reads them; None where inspect.signature would have
    more to say (names that are no identifiers, repeated names, a method without a positional
    parameter to bind), so that it is asked instead.
    """
    bound = type(member) is types.MethodType
    function = member.__func__ if bound else member
    code = function.__code__
    names = code.co_varnames
    positional = code.co_argcount
    keyword_only = code.co_kwonlyargcount
    listed = list(names[:positional])
    rest = positional + keyword_only
    if code.co_flags & inspect.CO_VARARGS:
        listed.append(names[rest])
        rest += 1
    listed.extend(names[positional : positional + keyword_only])
    if code.co_flags & inspect.CO_VARKEYWORDS:
        listed.append(names[rest])
    if bound:
        if positional == 0:
            return None
        del listed[0]
    if len(set(listed)) != len(listed) or not all(
        type(name) is str and name.isidentifier() and not keyword.iskeyword(name) for name in listed
    ):
        return None
    annotations = function.__annotations__
    return tuple(
        (name, annotations.get(name, _NO_ANNOTATION)) for name in listed if is_input_name(name)
    )


def _is_kept(state: _CompileState, listing: Any) -> bool:
    """Whether `state` keeps `listing` (so that its id names it for the length of the call)."""
    return bool(listing) and state.kept_listings.get(id(listing)) is listing


def _actions_of(state: _CompileState | None, document_class: Any, generation: Any) -> Any:
    """document_class.get_actions(), read once per generation of the class in `state`."""
    if state is None or generation is None:
        return document_class.get_actions()
    found = state.actions.get(id(document_class))
    if found is not None and found[0] is document_class and found[1] is generation:
        return found[2]
    actions = document_class.get_actions()
    state.actions[id(document_class)] = (document_class, generation, actions)
    return actions


def _classes_in(state: _CompileState | None, annotation: Any) -> Any:
    """document_classes_in(annotation), kept in `state` for the length of the call."""
    if state is None:
        return document_classes_in(annotation)
    found = state.classes.get(id(annotation))
    if found is not None and found[0] is annotation:
        return found[1]
    classes = tuple(document_classes_in(annotation))
    state.classes[id(annotation)] = (annotation, classes)
    return classes


def _base_schema_follows(cls: Any, state: _CompileState | None) -> bool:
    """Whether the `_get_schema_from_signature` after TypedActionsCompiler's in `cls`'s method
    order is the base class's own; kept in `state` for the length of the call."""
    found = state.owners.get(id(cls)) if state is not None else None
    if found is not None and found[0] is cls:
        return found[1]
    after = cls.__mro__[cls.__mro__.index(TypedActionsCompiler) + 1 :]
    owner = next((k for k in after if "_get_schema_from_signature" in vars(k)), None)
    follows = (
        owner is not None and vars(owner)["_get_schema_from_signature"] is _BASE_SIGNATURE_SCHEMA
    )
    if state is not None:
        state.owners[id(cls)] = (cls, follows)
    return follows


def _property(
    state: _CompileState | None,
    annotation: Any,
    python_dict: Mapping[Any, Any],
    default_type: Any,
    table: tuple[Any, ...] | None,
    table_ids: tuple[Any, ...],
) -> dict[str, Any] | None:
    """typed_property(annotation, python_dict, default_type), kept in `state` while `table`
    (the default variant, the items of an exact-dict `python_dict`) has the same ids; the
    property is shared, so whoever puts it into a schema copies it."""
    if state is None or table is None:
        return typed_property(annotation, python_dict, default_type)
    found = state.properties.get(id(annotation))
    if found is not None and found[0] is annotation and found[2] == table_ids:
        return found[3]  # type: ignore[no-any-return]
    property_ = typed_property(annotation, python_dict, default_type)
    state.properties[id(annotation)] = (annotation, table, table_ids, property_)
    return property_


def _none_predefined(
    cls: Any,
    param: Mapping[str, Any],
    typed: Mapping[str, Any],
    state: _CompileState | None = None,
) -> bool:
    """Whether the base class's schema `param` shows that none of the `typed` inputs in it is
    predefined, so that the class's actions need not be read.

    KemCompilerJsoneditor gives a predefined input a reference or an array of references, and
    any other input that is no document class a dict holding "type" alone; what a class between
    this one and it in the method resolution order makes of them is not known. An input typed
    as one document class (a class named by text) whose schema is the reference to that class
    needs no reading either: predefined with that class or not, it gets that reference.
    """
    if not _base_schema_follows(cls, state):
        return False
    for name, (annotation, typed_property_) in typed.items():
        if name in param:
            property_ = param[name]
            if type(property_) is not dict or len(property_) != 1:
                return False
            if "type" in property_:
                continue
            if not (
                "$ref" in property_
                and _is_document_class(annotation)
                and property_ == typed_property_
            ):
                return False
    return True


_CONTAINERS = frozenset((dict, list))


def _fresh(value: Any) -> Any:
    """A copy of a property's dicts and lists, so that no two schemas share one."""
    if type(value) is dict:
        return {
            key: _fresh(item) if type(item) in _CONTAINERS else item for key, item in value.items()
        }
    if type(value) is list:
        return [_fresh(item) if type(item) in _CONTAINERS else item for item in value]
    return value


def _resolved(state: _CompileState | None, annotation: Any, member: Any) -> tuple[Any, str | None]:
    """resolve_annotation(annotation, member), kept in `state` for the length of the call."""
    if state is None:
        return resolve_annotation(annotation, member)
    if state.plain.get(id(annotation)) is annotation:
        return annotation, None
    if not _needs_resolving(annotation):
        state.plain[id(annotation)] = annotation
        return annotation, None
    function = getattr(member, "__func__", member) if type(member) is types.MethodType else member
    key = (id(annotation), id(function))
    found = state.resolutions.get(key)
    if found is not None and found[0] is annotation and found[1] is function:
        return found[2], found[3]
    resolved, error = resolve_annotation(annotation, member)
    state.resolutions[key] = (annotation, function, resolved, error)
    return resolved, error


def action_parameters(document_class: type, method_name: str) -> list[ActionParameter]:
    """The input parameters of an action in declaration order, with their resolved annotations.

    The same parameters the compilers consider: the member reached through the class, without
    `self`, `cls` and names beginning with "_"; an empty list for a missing or false member.
    """
    member, listing = _input_listing(document_class, method_name)
    parameters = []
    for name, annotation in listing:
        resolved, error = resolve_annotation(annotation, member)
        parameters.append(
            ActionParameter(name=name, annotation=annotation, resolved=resolved, error=error)
        )
    return parameters


def _input_listing(
    document_class: Any, method_name: Any, state: _CompileState | None = None
) -> tuple[Any, tuple[tuple[str, Any], ...]]:
    """The action's member and its input parameters' (name, annotation), unresolved; kept in
    `state` for the length of the call."""
    member = getattr(document_class, method_name, None)
    if not member:
        return member, ()
    inputs = _listing_inputs(member) if state is not None else None
    if inputs is not None:
        objects, ids = inputs
        found = state.listings.get(id(objects[0]))  # type: ignore[union-attr]
        if found is not None and found[1] == ids:
            return member, found[2]
    listing = _code_listing(member) if inputs is not None else None
    if listing is None:
        listing = tuple(
            (name, parameter.annotation)
            for name, parameter in action_signature(member).parameters.items()
            if is_input_name(name)
        )
    if inputs is not None:
        state.listings[id(objects[0])] = (objects, ids, listing)  # type: ignore[union-attr]
        state.kept_listings[id(listing)] = listing  # type: ignore[union-attr]
    return member, listing


def _host_type(annotation: Any, python_dict: Mapping[Any, Any]) -> Any:
    # python_dict is keyed by the host types themselves; compared by identity, as the base class
    # does, so that no annotation's own equality runs.
    for host_type, json_type in python_dict.items():
        if host_type is annotation:
            return json_type
    return None


def _reference(document_class: type, default_type: str) -> dict[str, Any]:
    name = document_class.__name__
    if isinstance(name, str):
        name = url_path(name)
    if isinstance(default_type, str):
        default_type = url_path(default_type)
    return {"$ref": f"/static/references/{name}/{default_type}.json"}


def _is_document_class(annotation: Any) -> bool:
    return (
        isinstance(annotation, type)
        and not isinstance(annotation, types.GenericAlias)
        and issubclass(annotation, Base)
    )


def _json_type(values: list[Any]) -> str | None:
    """The one JSON type of all `values`, or None when they have none in common."""
    if not values:
        return None
    if all(type(value) is bool for value in values):
        return "boolean"
    if all(isinstance(value, str) for value in values):
        return "string"
    if all(isinstance(value, int) and not isinstance(value, bool) for value in values):
        return "integer"
    if all(isinstance(value, (int, float)) and not isinstance(value, bool) for value in values):
        return "number"
    return None


def _base_value(value: Any) -> Any:
    """`value` as an object of exactly its JSON base type, with the same JSON text.

    The base type's own conversions, never the value's: a subclass's `__str__`, `__int__` or
    `__float__` (an IntEnum member's value is the member itself) says nothing about the value.
    """
    if type(value) is bool:
        return value
    if isinstance(value, str):
        return str.__str__(value)
    if isinstance(value, int):
        return int.__int__(value)
    return float.__float__(value)


def _enum_property(values: list[Any]) -> dict[str, Any] | None:
    json_type = _json_type(values)
    if json_type is None:
        return None
    return {"type": json_type, "enum": [_base_value(value) for value in values]}


def _nullable(found: dict[str, Any] | None) -> dict[str, Any] | None:
    """A property that also takes null, null first, so that an untouched form sends "no
    value" rather than a made-up one (0, an empty text, the first option)."""
    if found is None:
        return None
    return {"oneOf": [{"type": "null", "title": "None"}, found]}


def _strip_annotated(annotation: Any) -> Any:
    while typing.get_origin(annotation) is typing.Annotated:
        annotation = annotation.__origin__
    return annotation


def _without_none(annotation: Any) -> Any:
    """X for `X | None`, `Optional[X]` and `Annotated[...]` of them; else the annotation."""
    annotation = _strip_annotated(annotation)
    if typing.get_origin(annotation) in _UNION_TYPES:
        members = [a for a in typing.get_args(annotation) if a is not type(None)]
        if len(members) == 1:
            return _without_none(members[0])
    return annotation


def typed_property(
    annotation: Any, python_dict: Mapping[Any, Any], default_type: str
) -> dict[str, Any] | None:
    """The property of a resolved annotation, or None when the table above does not map it.

    A host type gives the `python_dict` property and a document class a reference to its
    `default_type` reference file, as in the base class; any other class gives None.
    """
    annotation = _strip_annotated(annotation)
    json_type = _host_type(annotation, python_dict)
    if json_type is not None:
        return {"type": json_type}
    origin = typing.get_origin(annotation)
    arguments = typing.get_args(annotation)

    if origin in _UNION_TYPES:
        members = [member for member in arguments if member is not type(None)]
        if len(members) == len(arguments) or len(members) != 1:
            return None
        return _nullable(typed_property(members[0], python_dict, default_type))
    if origin is typing.Literal:
        values = [value for value in arguments if value is not None]
        if any(isinstance(value, enum.Enum) for value in values):
            return None
        found = _enum_property(values)
        return _nullable(found) if len(values) < len(arguments) else found
    if origin in _SEQUENCE_TYPES:
        if origin is tuple:
            if len(arguments) != 2 or arguments[1] is not Ellipsis:
                return None
        elif len(arguments) != 1:
            return None
        items = _member_property(arguments[0], python_dict, default_type)
        if items is None:
            return None
        array: dict[str, Any] = {"type": "array", "items": items}
        if origin in _UNIQUE_SEQUENCE_TYPES:
            array["uniqueItems"] = True
        return array
    if origin is dict:
        if len(arguments) != 2 or _strip_annotated(arguments[0]) is not str:
            return None
        values_property = _member_property(arguments[1], python_dict, default_type)
        if values_property is None:
            return None
        return {"type": "object", "additionalProperties": values_property}
    if origin is not None or not isinstance(annotation, type):
        return None

    if _is_document_class(annotation):
        return _reference(annotation, default_type)
    if issubclass(annotation, enum.Enum):
        members = list(annotation)
        found = _enum_property([member.value for member in members])
        if found is not None:
            # The select shows what a person reads, the member's name; it sends the value.
            found["options"] = {"enum_titles": [member.name for member in members]}
        return found
    if issubclass(annotation, datetime.datetime):
        return {"type": "string", "format": "date-time"}
    if issubclass(annotation, datetime.date):
        return {"type": "string", "format": "date"}
    if issubclass(annotation, datetime.time):
        return {"type": "string", "format": "time"}
    if issubclass(annotation, decimal.Decimal):
        return {"type": "number"}
    return None


def _member_property(
    annotation: Any, python_dict: Mapping[Any, Any], default_type: str
) -> dict[str, Any] | None:
    """The property of an item or value type: as `typed_property`, another class an object."""
    found = typed_property(annotation, python_dict, default_type)
    stripped = _strip_annotated(annotation)
    # Any is a class, but an object is not all it allows.
    if found is None and isinstance(stripped, type) and stripped is not typing.Any:
        if not isinstance(stripped, types.GenericAlias) and stripped is not type(None):
            return {"type": "object"}
    return found


def document_classes_in(annotation: Any) -> Iterator[type]:
    """The document classes an annotation names, in order, each once."""
    seen: list[type] = []
    stack = [annotation]
    while stack:
        current = _strip_annotated(stack.pop())
        if _is_document_class(current):
            if not any(current is known for known in seen):
                seen.append(current)
                yield current
            continue
        stack.extend(reversed(_arguments(current)))


def _is_sequence(annotation: Any) -> bool:
    return typing.get_origin(_without_none(annotation)) in _SEQUENCE_TYPES


# The pass-through arguments of the generation running in this context: (document_library,
# location, resource_mapping, editor_root). Set by generate_document_model for its own run and
# reset when it returns, so another thread, another greenlet or a later call never sees it.
_generation: contextvars.ContextVar[tuple[Any, Any, Any, Any] | None] = contextvars.ContextVar(
    "kem_typed_actions_generation", default=None
)


def _default_type(cls: type) -> Any:
    return next(iter(cls.schema_types))  # type: ignore[attr-defined]


# The base class's own operation, as the module made it.
_BASE_SIGNATURE_SCHEMA = vars(KemCompilerJsoneditor)["_get_schema_from_signature"]


class TypedActionsCompiler(KemCompilerJsoneditor):
    """Generate Json Editor Schema from data model, with form fields for typed action inputs.

    Everything but four operations is the base class's. `_get_input_dict_from_action` adds
    each parameter that the base class leaves out but the table of this module maps, under its
    resolved annotation (`list[Person]`, `Optional[date]`; a document class named by text maps
    to the class), in declaration order among the base class's own. `_get_schema_from_signature`
    gives those parameters their properties, and generates the document classes their
    annotations name (before it returns, as the action input classes are generated) when it
    runs inside a generation. `generate_document_model` only makes that generation's arguments
    known to it, and `compile_schema` (or a `generate_document_model` called on its own) opens
    what the call keeps about the model for its own length (`_CompileState`). It composes: `class Mine(TypedActionsCompiler, EachClassOnceCompiler)` adds the
    each-class-once rule, and a derived class's own tables are the ones read.
    """

    @classmethod
    def compile_schema(
        cls,
        resource_mapping: Mapping[str, type[Base]],
        document_library: dict[str, Any],
        location: str | os.PathLike[str],
        editor_root: str = "/",
    ) -> None:
        """Compile Open API Document"""
        state = _CompileState()
        scope = _compile_state.set(state)
        try:
            super().compile_schema(resource_mapping, document_library, location, editor_root)
        finally:
            _compile_state.reset(scope)
            state.close()

    @classmethod
    def generate_document_model(
        cls,
        document_class: Any,
        document_library: dict[str, Any],
        location: str,
        resource_mapping: Mapping[str, type[Base]],
        editor_root: str,
    ) -> None:
        """Generate Open API specs"""
        # A generation inside a typed compile (or generation) on the same stack uses its state;
        # any other is a call of its own.
        state = None if _usable_state() is not None else _CompileState()
        scope = None if state is None else _compile_state.set(state)
        token = _generation.set((document_library, location, resource_mapping, editor_root))
        try:
            # Positional, as the compiler itself calls it: a class further along the method
            # resolution order may name these parameters otherwise.
            super().generate_document_model(
                document_class, document_library, location, resource_mapping, editor_root
            )
        finally:
            _generation.reset(token)
            if scope is not None:
                _compile_state.reset(scope)
                state.close()  # type: ignore[union-attr]

    @classmethod
    def _get_input_dict_from_action(cls, document_class: Any, method_name: str) -> dict[str, Any]:
        state = _usable_state()
        input_dict = cls._base_inputs(document_class, method_name)
        member, listing = _input_listing(document_class, method_name, state)
        typed = cls._typed_inputs(input_dict, member, listing, state)
        request = state.request if state is not None else None
        if (
            request is not None
            and request[0] is cls
            and request[1] is document_class
            and request[2] is method_name
        ):
            request[3] = (input_dict, typed) if typed else (None, typed)
        if not typed:
            return input_dict
        ordered: dict[str, Any] = {}
        for name, _ in listing:
            if name in typed:
                ordered[name] = typed[name][0]
            elif name in input_dict:
                ordered[name] = input_dict[name]
        return ordered

    @classmethod
    def _get_schema_from_signature(
        cls, document_class: Any, method_name: Any, location: str
    ) -> dict[str, Any]:
        """Get json schema from input signature"""
        state = _usable_state()
        request: list[Any] | None = None
        if state is not None:
            # The base class asks this class for the input dictionary of this very action;
            # what that call worked out is taken from it rather than worked out again.
            outer, request = state.request, [cls, document_class, method_name, None]
            state.request = request
        try:
            param = super()._get_schema_from_signature(document_class, method_name, location)
        finally:
            if state is not None:
                state.request = outer
        if request is not None and request[3] is not None:
            base_inputs, typed = request[3]
        else:
            base_inputs = cls._base_inputs(document_class, method_name)
            member, listing = _input_listing(document_class, method_name, state)
            typed = cls._typed_inputs(base_inputs, member, listing, state)
        if not typed:
            return param
        default_type = _default_type(cls)
        generation = _generation.get()
        predefined: Any = {}
        if not _none_predefined(cls, param, typed, state):
            actions = _actions_of(state, document_class, generation)
            predefined = actions.get(method_name, {}).get("in", {})
        for name, (annotation, property_) in typed.items():
            if name not in param:
                continue
            if name in predefined:
                # The predefined class wins, as in the base class; the annotation only says
                # whether the input is one document or several.
                if name not in base_inputs:
                    reference = _reference(predefined[name], default_type)
                    param[name] = (
                        {"type": "array", "items": reference}
                        if _is_sequence(annotation)
                        else reference
                    )
                continue
            if property_ is None:
                continue
            if generation is not None and not _is_document_class(annotation):
                for input_class in _classes_in(state, annotation):
                    cls.generate_document_model(input_class, *generation)
            param[name] = _fresh(property_)
        return param

    @classmethod
    def _base_inputs(cls, document_class: Any, method_name: Any) -> dict[str, Any]:
        """The input dictionary of the base class (the next class in the method order)."""
        try:
            return super()._get_input_dict_from_action(document_class, method_name)
        except NameError:
            if not _DEFERRED_ANNOTATIONS:
                raise
        # 3.14: a deferred annotation that names nothing fails the base class's listing; the
        # same rules on the listing with forward references leave that parameter out.
        string_dict = cls.string_dict  # type: ignore[attr-defined]
        inputs: dict[str, Any] = {}
        for parameter in action_parameters(document_class, method_name):
            annotation = parameter.annotation
            if isinstance(annotation, str) and annotation in string_dict:
                inputs[parameter.name] = string_dict[annotation]
            elif isinstance(annotation, type) and not isinstance(annotation, types.GenericAlias):
                inputs[parameter.name] = annotation
        return inputs

    @classmethod
    def _typed_inputs(
        cls,
        base_inputs: Mapping[str, Any],
        member: Any,
        listing: Sequence[tuple[str, Any]],
        state: _CompileState | None = None,
    ) -> dict[str, tuple[Any, dict[str, Any] | None]]:
        """The parameters this class treats otherwise than the base class: name -> (its input
        dictionary value, its property, or None where the base class's rules give it)."""
        python_dict = cls.python_dict  # type: ignore[attr-defined]
        default_type = _default_type(cls)
        table: tuple[Any, ...] | None = None
        table_ids: tuple[Any, ...] = ()
        if state is not None and type(python_dict) is dict:
            table = (default_type, *python_dict.keys(), *python_dict.values())
            table_ids = (len(python_dict), *map(id, table))
        kept = table is not None and _is_kept(state, listing)  # type: ignore[arg-type]
        if kept:
            inputs = (cls, table, *base_inputs.keys(), *base_inputs.values())
            ids = (len(base_inputs), id(cls), *map(id, inputs[2:]), *table_ids)
            found = state.typed.get(id(listing))  # type: ignore[union-attr]
            if found is not None and found[1] == ids:
                return found[2]
        typed: dict[str, tuple[Any, dict[str, Any] | None]] = {}
        for name, annotation in listing:
            if name in base_inputs:
                value = base_inputs[name]
                # What the base class maps stays the base class's; the other classes it makes
                # free-form objects.
                if _host_type(value, python_dict) is not None or _is_document_class(value):
                    continue
                property_ = _property(state, value, python_dict, default_type, table, table_ids)
                if property_ is not None:
                    typed[name] = (value, property_)
                continue
            resolved, _ = _resolved(state, annotation, member)
            if resolved is None:
                continue
            property_ = _property(state, resolved, python_dict, default_type, table, table_ids)
            if property_ is not None:
                typed[name] = (resolved, property_)
            elif isinstance(resolved, type) and not isinstance(resolved, types.GenericAlias):
                # A class named by text: what the class itself would give.
                typed[name] = (resolved, None)
        if kept:
            state.typed[id(listing)] = (inputs, ids, typed)  # type: ignore[union-attr]
        return typed


class EachClassOnceTypedActionsCompiler(TypedActionsCompiler, EachClassOnceCompiler):
    """`TypedActionsCompiler` that generates each document class once, as
    `EachClassOnceCompiler` does (`compile --typed-actions`)."""
