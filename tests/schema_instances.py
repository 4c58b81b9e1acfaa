"""Instances of compiled schemas, made from the schemas alone: a valid one, and mutations of it.

`valid_instance(schema, load)` fills every property with a value its schema accepts (the first
of an `enum`, the smallest string a `pattern` takes, a number at its `minimum`); `load(url)`
gives the schema a `$ref` names. `mutations(instance)` changes one value at a time to another
JSON type, so that each property's type check is met once.
"""

from __future__ import annotations

import functools
from collections.abc import Callable, Iterator
from typing import Any

Load = Callable[[str], Any]
FORMAT_VALUES = {"date": "2024-05-17", "time": "09:00:00", "date-time": "2024-05-17T09:30:00"}


@functools.cache
def text_matching(pattern: str, least: int, most: int | None) -> str:
    from hypothesis import find, strategies

    return find(
        strategies.from_regex(pattern, fullmatch=True),
        lambda text: least <= len(text) and (most is None or len(text) <= most),
    )


def valid_instance(schema: Any, load: Load, depth: int = 0) -> Any:
    while isinstance(schema, dict) and "$ref" in schema:
        schema = load(schema["$ref"])
    assert depth < 20, "a cycle of references without an end"
    kind = schema.get("type")
    if "enum" in schema:
        return schema["enum"][0]
    if kind == "array":
        items = schema.get("items")
        return [valid_instance(items, load, depth + 1)] if isinstance(items, dict) else []
    if kind == "string":
        if "pattern" in schema:
            return text_matching(
                schema["pattern"], schema.get("minLength", 0), schema.get("maxLength")
            )
        if schema.get("format") in FORMAT_VALUES:
            return FORMAT_VALUES[schema["format"]]
        return "x" * max(1, schema.get("minLength", 1))
    if kind in ("integer", "number"):
        low = schema.get("minimum")
        high = schema.get("maximum")
        value = low if isinstance(low, int | float) else 1
        if isinstance(high, int | float) and value > high:
            value = high
        return int(value) if kind == "integer" else float(value) + (0.5 if high is None else 0)
    if kind == "boolean":
        return True
    properties = schema.get("properties")
    if isinstance(properties, dict):
        return {name: valid_instance(below, load, depth + 1) for name, below in properties.items()}
    return {}


def wrong_type(value: Any) -> Any:
    """A value of another JSON type than `value`'s."""
    if isinstance(value, str):
        return 12345
    if isinstance(value, dict | list):
        return "not a container"
    return "not a scalar"


def mutations(instance: Any) -> Iterator[tuple[str, Any]]:
    """(what changed, instance with one value changed) for each value of the instance."""
    if not isinstance(instance, dict):
        yield "whole", wrong_type(instance)
        return
    yield "whole", ["an array, not an object"]
    for name, value in instance.items():
        yield f"/{name}", {**instance, name: wrong_type(value)}
        if isinstance(value, list) and value and isinstance(value[0], dict):
            for inner, inner_value in value[0].items():
                item = {**value[0], inner: wrong_type(inner_value)}
                yield f"/{name}/0/{inner}", {**instance, name: [item]}
