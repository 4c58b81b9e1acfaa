"""Marking methods of a document class as actions, and reading the marks back."""

from __future__ import annotations

from collections.abc import Callable, Mapping
from dataclasses import dataclass
from typing import TYPE_CHECKING, Any, TypeVar

if TYPE_CHECKING:
    from kem_engine.document import Base

Member = TypeVar("Member")

# The mark lives on the underlying function, so it survives classmethod and staticmethod.
MARK_ATTRIBUTE = "__kem_action__"


@dataclass(frozen=True)
class ActionMark:
    """What `action` was given for one method."""

    description: str | None
    inputs: Mapping[str, type[Base]] | None

    def as_description(self) -> dict[str, Any]:
        """A new action description: "description" and "in" only when given."""
        result: dict[str, Any] = {}
        if self.description is not None:
            result["description"] = self.description
        if self.inputs is not None:
            result["in"] = dict(self.inputs)
        return result


def action(
    description: str | None = None,
    inputs: Mapping[str, type[Base]] | None = None,
) -> Callable[[Member], Member]:
    """Mark a method (plain, classmethod or staticmethod) as an action of its class."""
    mark = ActionMark(description, None if inputs is None else dict(inputs))

    def decorate(member: Member) -> Member:
        setattr(underlying_function(member), MARK_ATTRIBUTE, mark)
        return member

    return decorate


def underlying_function(member: object) -> object:
    """The function a class member wraps, or the member itself."""
    if isinstance(member, (classmethod, staticmethod)):
        return member.__func__
    return member


def action_mark(member: object) -> ActionMark | None:
    """The action mark of a class member, or None when it is no action."""
    mark = getattr(underlying_function(member), MARK_ATTRIBUTE, None)
    return mark if isinstance(mark, ActionMark) else None
