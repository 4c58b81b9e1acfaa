"""Document classes: fields declared as class attributes, values kept per instance."""

from collections.abc import Callable, Mapping
from typing import Any, ClassVar, Self, TypeVar

from kem_engine.actions import action_mark
from kem_fields import BaseField

Picked = TypeVar("Picked")


def class_attribute(cls: type, name: str) -> object | None:
    """The class attribute `name` as the class's MRO resolves it, unbound."""
    for klass in cls.__mro__:
        members: Mapping[str, object] = vars(klass)
        if name in members:
            return members[name]
    return None


def resolved_members(cls: type, pick: Callable[[object], Picked | None]) -> dict[str, Picked]:
    """What `pick` makes of the members of `cls`, bases' members first, in definition order.

    A name keeps the position where it first appears in a base, while its value comes
    from the member the class resolves it to; a name whose resolved member `pick`
    refuses (returns None for) is left out.
    """
    names: dict[str, None] = {}
    for klass in reversed(cls.__mro__):
        for name, member in vars(klass).items():
            if pick(member) is not None:
                names.setdefault(name)
    picked: dict[str, Picked] = {}
    for name in names:
        value = pick(class_attribute(cls, name))
        if value is not None:
            picked[name] = value
    return picked


def as_field(member: object) -> BaseField | None:
    return member if isinstance(member, BaseField) else None


class Base:
    """The root of document classes.

    Fields are class attributes. An instance keeps its values in `_values`, apart from
    the fields, and reading a field's name on an instance gives the value.
    """

    # The fields of each class, in order; set for every subclass when it is created.
    _fields: ClassVar[dict[str, BaseField]] = {}
    # Optional in subclasses: the names of the fields that identify a document; None
    # means none, like an absent or empty list.
    _key_fields: ClassVar[list[str] | None]

    _values: dict[str, Any]

    def __init_subclass__(cls, **kwargs: Any) -> None:
        super().__init_subclass__(**kwargs)
        cls._fields = resolved_members(cls, as_field)

    def __init__(self, **values: Any) -> None:
        fields = type(self)._fields
        for name in values:
            if name not in fields:
                raise TypeError(
                    f"{type(self).__name__}() got an unexpected keyword argument {name!r}"
                )
        object.__setattr__(self, "_values", {name: values.get(name) for name in fields})

    def __getattribute__(self, name: str) -> Any:
        if name in type(self)._fields:
            return object.__getattribute__(self, "_values")[name]
        return object.__getattribute__(self, name)

    def __setattr__(self, name: str, value: Any) -> None:
        if name in type(self)._fields:
            object.__getattribute__(self, "_values")[name] = value
        else:
            object.__setattr__(self, name, value)

    def __dir__(self) -> list[str]:
        fields = type(self)._fields
        return [*fields, *(name for name in object.__dir__(self) if name not in fields)]

    def __repr__(self) -> str:
        values = object.__getattribute__(self, "_values")
        shown = ", ".join(f"{name}={value!r}" for name, value in values.items())
        return f"{type(self).__name__}({shown})"

    @classmethod
    def get_sample(cls) -> Self:
        """A new instance holding every field's sample."""
        return cls(**{name: field.sample for name, field in cls._fields.items()})

    @classmethod
    def get_actions(cls) -> dict[str, dict[str, Any]]:
        """A new mapping from action name to action description, bases' actions first."""
        marks = resolved_members(cls, action_mark)
        return {name: mark.as_description() for name, mark in marks.items()}


class Document(Base):
    """A stored document, identified by its key fields."""

    def get_meta_data(self) -> dict[str, Any]:
        """The document's meta data: a new list of its class's key field names."""
        return {"key_fields": list(getattr(type(self), "_key_fields", None) or [])}
