"""What the command line says about the fields of a model: choices given as one text, and a
field class that the compiler's field table does not know.

Both walk the document classes a compile reaches through their fields (embedded documents,
external references, the items of lists), from the resources and the compiler's message
classes. They read the classes only, never a sample, so they call no model code besides the
framework's attribute reads.
"""

from __future__ import annotations

import re
from collections.abc import Iterator, Mapping
from typing import Any

from kem_compiler_jsoneditor.hints import exception_notes

__all__ = ["choices_warnings", "field_table_hint"]

# The note the compiler adds for the field it was generating (see failure_place.hpp).
FIELD_NOTE = re.compile(r"while generating field '([^']*)' \(([^)]*)\) of class (\S+)")
# How many classes a walk looks at before it gives up (a model is far smaller).
WALK_LIMIT = 100_000


def class_fields(document_class: type) -> Iterator[tuple[str, Any]]:
    """(name, field) of the class's fields, a base's first, each name once."""
    from kem_fields import BaseField

    seen: dict[str, Any] = {}
    for klass in reversed(document_class.__mro__):
        for name, value in list(vars(klass).items()):
            if isinstance(value, BaseField) and not name.startswith("_"):
                seen[name] = value
    yield from seen.items()


def referenced_class(field: Any) -> type | None:
    """The document class an embedded, external or list field refers to, or None."""
    from kem_engine import EmbeddedDocumentField, ExternalField, ListField

    while isinstance(field, ListField):
        field = getattr(field, "field", None)
    if isinstance(field, (EmbeddedDocumentField, ExternalField)):
        target = getattr(field, "document_type_class", None)
        return target if isinstance(target, type) else None
    return None


def reached_classes(mapping: Mapping[str, Any], compiler: Any) -> Iterator[type]:
    """The message classes and the resources' classes, then what their fields refer to."""
    pending = [*getattr(compiler, "known_messages", ()), *mapping.values()]
    seen: set[int] = set()
    while pending and len(seen) < WALK_LIMIT:
        document_class = pending.pop(0)
        if not isinstance(document_class, type) or id(document_class) in seen:
            continue
        seen.add(id(document_class))
        yield document_class
        for _, field in class_fields(document_class):
            target = referenced_class(field)
            if target is not None:
                pending.append(target)


def choices_warnings(mapping: Mapping[str, Any], compiler: Any) -> list[str]:
    """A warning for every field whose `choices` is one text, which the form offers letter by
    letter (the compiler iterates choices, as the model asked)."""
    from kem_engine import ListField

    found = []
    for document_class in reached_classes(mapping, compiler):
        for name, field in class_fields(document_class):
            item = field
            while isinstance(item, ListField):
                item = getattr(item, "field", None)
            for place, holder in ((name, field), (f"{name} (its items)", item)):
                choices = getattr(holder, "choices", None)
                if isinstance(choices, (str, bytes, bytearray)) and choices:
                    kind = type(choices).__name__
                    found.append(
                        f"document {document_class.__name__}: field {place}: choices is a "
                        f"{kind} ({short(choices)}), so the form offers each of its "
                        f"{'letters' if kind == 'str' else 'bytes'} as a choice: give a list "
                        f"(choices=[{short(choices)}])"
                    )
                if holder is item:
                    break
    return found


def short(value: Any, limit: int = 40) -> str:
    text = repr(value)
    return text if len(text) <= limit else text[: limit - 4] + "...'"


def field_table_hint(error: BaseException, mapping: Mapping[str, Any], compiler: Any) -> str:
    """For the KeyError 'type' of a field whose class has no row in the compiler's field table,
    which class that is and how to give it one; else ""."""
    if not isinstance(error, KeyError) or error.args != ("type",):
        return ""
    place = next(filter(None, map(FIELD_NOTE.search, exception_notes(error))), None)
    if place is None:
        return ""
    field_name, _, class_name = place.groups()
    from kem_engine import ListField

    for document_class in reached_classes(mapping, compiler):
        if document_class.__name__ != class_name:
            continue
        field = dict(class_fields(document_class)).get(field_name)
        while isinstance(field, ListField):
            field = getattr(field, "field", None)
        if field is None:
            return ""
        table = getattr(compiler, "field_dict", {})
        if any(isinstance(row, type) and isinstance(field, row) for row in table):
            return ""
        missing = type(field).__name__
        return (
            f"; the field class {missing} has no row in the compiler's field table "
            f"(field_dict): give it one in a compiler derived from KemCompilerJsoneditor, "
            f'field_dict = {{**KemCompilerJsoneditor.field_dict, {missing}: {{"type": '
            f'"string"}}}}, and compile with --compiler MODULE:CLASS'
        )
    return ""
