"""Finding the action parameters that a compiled form leaves out or makes free-form objects.

A compiler maps an action parameter by its annotation; one it cannot map is left out of the
action's form without a word, and a class it does not know becomes `{"type": "object"}`, an
editor for an object of any shape. `parameter_gaps` compares each resource's written action
files with the actions' parameters and says, for every such parameter, what the form does with
it and how to get a field instead. It runs after a compile and reads only the written files,
the document classes' actions and their signatures, so the compile itself is unchanged and a
derived compiler's operations are not called again.
"""

from __future__ import annotations

import inspect
import json
import os
import stat
import types
from collections.abc import Mapping
from dataclasses import dataclass
from typing import TYPE_CHECKING, Any

from kem_compiler_jsoneditor.typed_actions import (
    ActionParameter,
    TypedActionsCompiler,
    action_signature,
    is_input_name,
    resolve_annotation,
    typed_property,
)
from kem_engine import Base

if TYPE_CHECKING:
    from kem_compiler_jsoneditor.compiler import KemCompilerJsoneditor

__all__ = ["FREE_FORM", "LEFT_OUT", "ParameterGap", "parameter_gaps"]

LEFT_OUT = "left out"
FREE_FORM = "free-form object"

# An action file is a few kilobytes; anything far larger is not one this compile wrote.
MAX_ACTION_FILE_BYTES = 16 * 1024 * 1024

BASE_ANNOTATIONS = "str, int, float, bool, list, dict or a document class"
TYPED_ANNOTATIONS = (
    "list[X], set[X], tuple[X, ...], dict[str, X], Optional[X], Literal[...], an Enum, "
    "date, datetime, time or Decimal"
)
# Every annotation the typed compilers map, in one list.
ALL_ANNOTATIONS = (
    "str, int, float, bool, list, dict, a document class, list[X], set[X], tuple[X, ...], "
    "dict[str, X], Optional[X], Literal[...], an Enum, date, datetime, time or Decimal"
)
_FREE_FORM_PROPERTY = {"type": "object"}
_TYPED_OPTION = "--typed-actions (TypedActionsCompiler)"


@dataclass(frozen=True)
class ParameterGap:
    """One action parameter without a field of its own in its form."""

    document: str
    resources: tuple[str, ...]
    action: str
    parameter: str
    annotation: str
    outcome: str
    remedy: str

    def describe(self) -> str:
        """For example `resource tasks (document Task), action set_tags: parameter tags
        (list[str]) is left out of the form; ...`."""
        names = ", ".join(self.resources)
        plural = "s" if len(self.resources) > 1 else ""
        where = f"resource{plural} {names} (document {self.document})"
        if self.outcome == LEFT_OUT:
            what = "is left out of the form"
        else:
            what = "becomes a free-form object (an editor for JSON objects of any shape)"
        return (
            f"{where}, action {self.action}: parameter {self.parameter} ({self.annotation}) "
            f"{what}; {self.remedy}"
        )


def annotation_text(annotation: Any) -> str:
    if annotation is inspect.Parameter.empty:
        return "no annotation"
    if isinstance(annotation, str):
        return repr(annotation)
    try:
        return " ".join(inspect.formatannotation(annotation).split())
    except Exception:
        return f"a {type(annotation).__name__}"


def _field_kind(property_: Mapping[str, Any]) -> str:
    # Optional[X]: X's field, which may also be left at null.
    choices = property_.get("oneOf")
    if isinstance(choices, list) and len(choices) == 2 and choices[0].get("type") == "null":
        return _field_kind(choices[1])
    if "$ref" in property_:
        return "a document form"
    if "enum" in property_:
        return "a select"
    if property_.get("type") == "array":
        return "a list editor"
    if property_.get("type") == "object":
        return "an editor of named values"
    format_ = property_.get("format")
    if format_ == "date-time":
        return "a date and time picker"
    if format_ == "date":
        return "a date picker"
    if format_ == "time":
        return "a time picker"
    kind = str(property_.get("type", "typed"))
    article = "an" if kind[:1] in "aeiou" else "a"
    return f"{article} {kind} field"


def _module_of(document_class: type, method_name: str) -> str:
    member = getattr(document_class, method_name, None)
    return getattr(member, "__module__", None) or getattr(document_class, "__module__", "?")


_NOT_PREDEFINED: Any = object()


def remedy(
    document_class: type,
    method_name: str,
    parameter: ActionParameter,
    typed: bool,
    default_type: str,
    predefined: Any = _NOT_PREDEFINED,
) -> str:
    """How to get a field for the parameter instead; `predefined` is the class that the
    action's `inputs=` gives the parameter, when it names it."""
    if parameter.error is not None:
        module = _module_of(document_class, method_name)
        return (
            f"its annotation cannot be resolved in module {module} ({parameter.error}): define "
            "or import the names it uses there"
        )
    if predefined is not _NOT_PREDEFINED and not typed:
        name = getattr(predefined, "__name__", None) or repr(predefined)
        return (
            f"inputs= names it ({name}), but inputs= takes effect only on a plain class "
            'annotation, one of the type names as text ("list") or none: annotate it with '
            f"{name} (a reference) or list (an array of references), or compile with "
            f"{_TYPED_OPTION}"
        )
    if parameter.annotation is inspect.Parameter.empty:
        mapped = ALL_ANNOTATIONS if typed else BASE_ANNOTATIONS
        return f"annotate it with {mapped}"
    if not typed:
        from kem_compiler_jsoneditor.compiler import KemCompilerJsoneditor

        found = typed_property(parameter.resolved, KemCompilerJsoneditor.python_dict, default_type)
        if found is not None:
            return (
                f"compile with {_TYPED_OPTION} to get {_field_kind(found)}, or annotate it "
                f"with {BASE_ANNOTATIONS}"
            )
        return (
            f"annotate it with {BASE_ANNOTATIONS}, or with {TYPED_ANNOTATIONS} and compile with "
            f"{_TYPED_OPTION}"
        )
    return f"annotate it with {ALL_ANNOTATIONS}"


def read_action_file(path: str) -> Any:
    """The parsed action file, or None when there is no regular, readable JSON file at `path`."""
    try:
        descriptor = os.open(path, os.O_RDONLY | os.O_NONBLOCK | getattr(os, "O_CLOEXEC", 0))
    except OSError:
        return None
    try:
        info = os.fstat(descriptor)
        if not stat.S_ISREG(info.st_mode) or info.st_size > MAX_ACTION_FILE_BYTES:
            return None
        # One byte more than the file holds tells a file that grew while being read.
        data = os.read(descriptor, info.st_size + 1)
        if len(data) > info.st_size:
            return None
    except OSError:
        return None
    finally:
        os.close(descriptor)
    try:
        return json.loads(data.decode("utf-8"))
    except ValueError:
        return None


def parsed_action_file(data: bytes | None) -> Any:
    """The parsed text of an action file, or None when there is none or it is no JSON."""
    if data is None:
        return None
    try:
        return json.loads(data.decode("utf-8"))
    except (ValueError, RecursionError):
        return None


def _is_free_form(parameter: ActionParameter, property_: Any) -> bool:
    if property_ != _FREE_FORM_PROPERTY:
        return False
    # dict (or "dict") asks for just that.
    return parameter.resolved is not dict and parameter.annotation != "dict"


def _built_in_compilers() -> tuple[type, ...]:
    from kem_compiler_jsoneditor.compiler import KemCompilerJsoneditor
    from kem_compiler_jsoneditor.once import EachClassOnceCompiler
    from kem_compiler_jsoneditor.typed_actions import EachClassOnceTypedActionsCompiler

    return (
        KemCompilerJsoneditor,
        EachClassOnceCompiler,
        TypedActionsCompiler,
        EachClassOnceTypedActionsCompiler,
    )


_BUILT_IN_COMPILERS = _built_in_compilers()


def _has_a_field(name: str, annotation: Any, method_info: Any) -> bool:
    """Whether every built-in compiler certainly gives the parameter a field that is no
    free-form object (or the object that `dict` asks for), judged from its annotation alone."""
    from kem_compiler_jsoneditor.compiler import KemCompilerJsoneditor

    if isinstance(annotation, str):
        return annotation in KemCompilerJsoneditor.string_dict
    if not isinstance(annotation, type) or isinstance(annotation, types.GenericAlias):
        return False
    predefined = method_info.get("in") if isinstance(method_info, Mapping) else None
    # A predefined input with a class annotation is a reference (any other is left out).
    return (
        (isinstance(predefined, Mapping) and name in predefined)
        or any(annotation is host_type for host_type in KemCompilerJsoneditor.python_dict)
        or issubclass(annotation, Base)
    )


def _predefined_class(method_info: Any, name: str) -> Any:
    """The class the action's inputs= gives the parameter, or _NOT_PREDEFINED."""
    predefined = method_info.get("in") if isinstance(method_info, Mapping) else None
    if isinstance(predefined, Mapping) and name in predefined:
        return predefined[name]
    return _NOT_PREDEFINED


def parameter_gaps(
    resource_mapping: Mapping[str, type[Base] | None],
    location: str,
    compiler: type[KemCompilerJsoneditor] | None = None,
    *,
    action_files: Mapping[str, bytes] | None = None,
) -> list[ParameterGap]:
    """Every action parameter of the resources' documents that the action files written under
    `location` leave out or make free-form objects, in resource and declaration order.

    With `action_files` (the compiled texts by path relative to `location`, as
    publish.compile_site hands them over) the files are taken from there and `location` is
    not read.

    Call it after `compiler.compile_schema(resource_mapping, library, location)` (the compiler
    only decides the advice: `TypedActionsCompiler` and the classes derived from it already map
    typed annotations). A document that several resources map to is reported once, naming
    them all; an action without a written file (its member is false) is passed over.
    """
    typed = isinstance(compiler, type) and issubclass(compiler, TypedActionsCompiler)
    schema_types = getattr(compiler, "schema_types", None) or {"schema_action": None}
    default_type = next(iter(schema_types))
    documents: dict[int, tuple[type, list[str]]] = {}
    for resource_name, document_class in resource_mapping.items():
        if document_class is None:
            continue
        documents.setdefault(id(document_class), (document_class, []))[1].append(resource_name)

    built_in = compiler is None or compiler in _BUILT_IN_COMPILERS
    gaps: list[ParameterGap] = []
    for document_class, resources in documents.values():
        actions_folder = os.path.join(location, "schemas", resources[0], "actions")
        for method_name, method_info in document_class.get_actions().items():
            if not isinstance(method_name, str):
                continue
            member = getattr(document_class, method_name, None)
            if not member:
                continue
            parameters = action_signature(member).parameters
            listing = [(name, listed) for name, listed in parameters.items() if is_input_name(name)]
            # The built-in compilers give these parameters fields: no file to read.
            if built_in and all(
                _has_a_field(name, listed.annotation, method_info) for name, listed in listing
            ):
                continue
            if action_files is None:
                schema = read_action_file(os.path.join(actions_folder, method_name + ".json"))
            else:
                schema = parsed_action_file(
                    action_files.get(f"schemas/{resources[0]}/actions/{method_name}.json")
                )
            if not isinstance(schema, dict):
                continue
            properties = schema.get("properties")
            if not isinstance(properties, dict):
                # The payload form: its one input is a reference.
                continue
            for name, listed in listing:
                # Only a parameter without a field of its own is worth resolving.
                if name in properties and properties[name] != _FREE_FORM_PROPERTY:
                    continue
                resolved, error = resolve_annotation(listed.annotation, member)
                parameter = ActionParameter(
                    name=name, annotation=listed.annotation, resolved=resolved, error=error
                )
                if name not in properties:
                    outcome = LEFT_OUT
                elif _is_free_form(parameter, properties[name]):
                    outcome = FREE_FORM
                else:
                    continue
                gaps.append(
                    ParameterGap(
                        document=document_class.__name__,
                        resources=tuple(resources),
                        action=method_name,
                        parameter=parameter.name,
                        annotation=annotation_text(parameter.annotation),
                        outcome=outcome,
                        remedy=remedy(
                            document_class=document_class,
                            method_name=method_name,
                            parameter=parameter,
                            typed=typed,
                            default_type=default_type,
                            predefined=_predefined_class(method_info, name),
                        ),
                    )
                )
    return gaps
