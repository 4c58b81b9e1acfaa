"""What a user expects of a form's data beyond what the compiled schemas check.

The compiled schemas leave these open, and json-editor's own habits make them matter:

- keys that no property names: the schemas set no `additionalProperties`, so any key passes;
- a read-only property (an edit form's key fields, a field displayed read-only) whose value
  differs from the stored document's;
- an action parameter without a default left out: action schemas carry no `required` list;
- the empty string json-editor fills in for a required text (or a needed action parameter);
- a date, time or decimal field's bounds, which the compiler writes as text (`"minimum":
  "09:00:00"`): Draft 4 compares numbers only, so such a bound never fails; and a date or time
  that is not one.

`strict_errors` walks the data beside its schema (following `$ref` through the same resolver
as the validation), one node at a time on a list rather than the call stack, and gives
(pointer parts, message) pairs. It looks into `properties`, `additionalProperties` given as a
schema, `items` and `allOf`; not into `anyOf`, `oneOf` or `not`, which the compiler never writes.
"""

from __future__ import annotations

import datetime
import decimal
from collections.abc import Callable, Collection, Iterator
from typing import Any

MISSING: Any = object()
# $ref hops from one schema to what it finally names; more is a cycle of references.
MAX_REF_HOPS = 64

Path = tuple[str | int, ...]


def strict_errors(
    schema: Any,
    resolver: Any,
    data: Any,
    *,
    stored: Any = MISSING,
    needed: Collection[str] | None = None,
) -> Iterator[tuple[Path, str]]:
    """The strict findings for `data` against `schema` (`needed`: an action's parameters that
    must be given; `stored`: the document as stored, for the read-only properties)."""
    pending: list[tuple[Any, Any, Any, Path, Any]] = [(schema, resolver, data, (), stored)]
    first = True
    while pending:
        schema, resolver, data, path, stored = pending.pop()
        schema, resolver = resolved(schema, resolver)
        if not isinstance(schema, dict):
            continue
        found: list[tuple[Path, str]] = []
        if first and needed is not None and isinstance(data, dict):
            found.extend(
                ((), f"{name!r} is a required property") for name in needed if name not in data
            )
        if isinstance(data, dict):
            required = set(needed or ()) if first else set()
            required.update(name for name in schema.get("required", ()) if isinstance(name, str))
            found.extend(object_findings(schema, resolver, data, path, stored, required))
            properties = schema.get("properties")
            if isinstance(properties, dict):
                extra = schema.get("additionalProperties")
                for name in reversed(list(data)):
                    below = properties.get(name, extra if name not in properties else None)
                    if isinstance(below, dict):
                        pending.append(
                            (below, resolver, data[name], (*path, name), member(stored, name))
                        )
        elif isinstance(data, list):
            items = schema.get("items")
            for index in reversed(range(len(data))):
                below = items[index] if isinstance(items, list) and index < len(items) else items
                if isinstance(below, dict):
                    pending.append(
                        (below, resolver, data[index], (*path, index), member(stored, index))
                    )
        elif isinstance(data, str):
            found.extend((path, message) for message in text_findings(schema, data))
        for branch in reversed(
            schema.get("allOf", ()) if isinstance(schema.get("allOf"), list) else ()
        ):
            pending.append((branch, resolver, data, path, stored))
        first = False
        yield from found


def resolved(schema: Any, resolver: Any) -> tuple[Any, Any]:
    """The schema a `$ref` names (and the resolver below it), as Draft 4 reads it: a `$ref`'s
    siblings count for nothing."""
    for _ in range(MAX_REF_HOPS):
        if not isinstance(schema, dict) or not isinstance(schema.get("$ref"), str):
            return schema, resolver
        found = resolver.lookup(schema["$ref"])
        schema, resolver = found.contents, found.resolver
    return None, resolver


def member(value: Any, key: str | int) -> Any:
    if isinstance(key, str):
        return value.get(key, MISSING) if isinstance(value, dict) else MISSING
    return value[key] if isinstance(value, list) and key < len(value) else MISSING


def object_findings(
    schema: dict[str, Any],
    resolver: Any,
    data: dict[str, Any],
    path: Path,
    stored: Any,
    required: set[str],
) -> Iterator[tuple[Path, str]]:
    properties = schema.get("properties")
    if not isinstance(properties, dict):
        return
    if not any(
        key in schema
        for key in ("additionalProperties", "patternProperties", "anyOf", "oneOf", "allOf")
    ):
        title = schema.get("title")
        where = repr(title) if isinstance(title, str) and title else "the schema"
        for key in data:
            if key not in properties:
                yield path, f"{key!r} is not a property of {where}"
    for name, value in data.items():
        own = properties.get(name)
        if not isinstance(own, dict):
            continue
        below, _ = resolved(own, resolver)
        below = below if isinstance(below, dict) else {}
        if value == "" and name in required and type_of(below) == "string":
            yield (*path, name), f"'' is no value: {name!r} is required"
        if own.get("readOnly", below.get("readOnly")) is True:
            before = member(stored, name)
            if before is not MISSING and not same_json(value, before):
                yield (
                    (*path, name),
                    f"{short(value)} is not the stored {short(before)}: {name!r} is read-only",
                )


def type_of(schema: dict[str, Any]) -> Any:
    return schema.get("type")


# Text forms of the values a bound written as text may stand for: the kind's name, its parser.
TEXT_FORMATS: dict[str, tuple[str, Callable[[str], Any]]] = {
    "date": ("date", datetime.date.fromisoformat),
    "time": ("time", datetime.time.fromisoformat),
    "date-time": ("date and time", datetime.datetime.fromisoformat),
}


def finite_decimal(text: str) -> decimal.Decimal:
    value = decimal.Decimal(text)
    if not value.is_finite():
        raise ValueError(text)
    return value


def bound_kind(schema: dict[str, Any], bound: str) -> tuple[str, Callable[[str], Any]] | None:
    """How to read the values of a property whose bound is the text `bound`, or None."""
    if schema.get("format") in TEXT_FORMATS:
        return TEXT_FORMATS[schema["format"]]
    for kind in (("decimal number", finite_decimal), TEXT_FORMATS["date-time"]):
        try:
            kind[1](bound)
        except (ValueError, ArithmeticError):
            continue
        return kind
    return None


def text_findings(schema: dict[str, Any], text: str) -> Iterator[str]:
    if text == "":
        return
    known = TEXT_FORMATS.get(schema.get("format"))  # type: ignore[arg-type]
    if known is not None:
        try:
            known[1](text)
        except ValueError:
            yield f"{short(text)} is not a {known[0]}"
            return
    for key, exclusive_key, fails, words in (
        ("minimum", "exclusiveMinimum", lambda a, b: a < b, "less than"),
        ("maximum", "exclusiveMaximum", lambda a, b: a > b, "greater than"),
    ):
        bound = schema.get(key)
        if not isinstance(bound, str):
            continue
        kind = bound_kind(schema, bound)
        if kind is None:
            continue
        name, parse = kind
        exclusive = schema.get(exclusive_key) is True
        try:
            value, limit = parse(text), parse(bound)
        except (ValueError, ArithmeticError):
            yield f"{short(text)} is not a {name}, to compare with the {key} of {bound!r}"
            continue
        try:
            failed = fails(value, limit) or (exclusive and value == limit)
        except TypeError:
            yield f"{short(text)} cannot be compared with the {key} of {bound!r}"
            continue
        if failed:
            equal = " or equal to" if exclusive else ""
            yield f"{short(text)} is {words}{equal} the {key} of {bound!r}"


def same_json(left: Any, right: Any) -> bool:
    """Equal as JSON values: true is not 1, 1 is 1.0, keys and items all alike."""
    pending = [(left, right)]
    while pending:
        a, b = pending.pop()
        if isinstance(a, bool) or isinstance(b, bool):
            if type(a) is not type(b) or a != b:
                return False
        elif isinstance(a, int | float) and isinstance(b, int | float):
            if a != b:
                return False
        elif isinstance(a, str) or isinstance(b, str) or a is None or b is None:
            if type(a) is not type(b) or a != b:
                return False
        elif isinstance(a, dict) and isinstance(b, dict):
            if a.keys() != b.keys():
                return False
            pending.extend((a[key], b[key]) for key in a)
        elif isinstance(a, list) and isinstance(b, list):
            if len(a) != len(b):
                return False
            pending.extend(zip(a, b, strict=True))
        else:
            return False
    return True


def short(value: Any, limit: int = 80) -> str:
    """The value as a message shows it: its repr, cut short."""
    text = repr(value)
    return text if len(text) <= limit else text[: limit - 3] + "..."
