"""Finding the numbers that are not finite in written JSON files.

The writer puts NaN, Infinity and -Infinity into a file for a real number that is not finite,
as Python's own JSON does; browsers refuse such a file. These helpers find every such number
in a file's text and say which field of which document holds it.
"""

from __future__ import annotations

import json
from dataclasses import dataclass
from typing import Any

JsonPath = tuple[str | int, ...]


class _NonFiniteMarker:
    """Stands in the parsed value where the text held NaN, Infinity or -Infinity."""

    __slots__ = ("text",)

    def __init__(self, text: str) -> None:
        self.text = text


@dataclass(frozen=True)
class NonFiniteNumber:
    """One number that is not finite: where it is in the file and how it is written."""

    path: JsonPath
    text: str

    def describe(self) -> str:
        """For example `field price: maximum is Infinity`."""
        path = self.path
        if len(path) >= 2 and path[0] == "properties" and isinstance(path[1], str):
            rest = path_text(path[2:])
            where = f"field {path[1]}"
            return f"{where}: {rest} is {self.text}" if rest else f"{where} is {self.text}"
        return f"{path_text(path) or 'the value'} is {self.text}"


def path_text(path: JsonPath) -> str:
    """A JSON path as `items.enum[2]`."""
    text = ""
    for step in path:
        if isinstance(step, int):
            text += f"[{step}]"
        else:
            text += f".{step}" if text else step
    return text


def non_finite_numbers(text: str) -> list[NonFiniteNumber]:
    """Every NaN, Infinity and -Infinity in the JSON text, in document order."""
    # Only these three spellings reach parse_constant, so text without them cannot hold one.
    if "NaN" not in text and "Infinity" not in text:
        return []
    value = json.loads(text, parse_constant=_NonFiniteMarker)
    found: list[NonFiniteNumber] = []
    collect(value, (), found)
    return found


def collect(value: Any, path: JsonPath, found: list[NonFiniteNumber]) -> None:
    stack: list[tuple[Any, JsonPath]] = [(value, path)]
    while stack:
        current, where = stack.pop()
        if isinstance(current, _NonFiniteMarker):
            found.append(NonFiniteNumber(where, current.text))
        elif isinstance(current, dict):
            stack.extend((member, (*where, key)) for key, member in reversed(current.items()))
        elif isinstance(current, list):
            stack.extend(
                (member, (*where, index)) for index, member in reversed(list(enumerate(current)))
            )
