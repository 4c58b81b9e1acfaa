"""The root of every field class: its options and the display form of values."""

import base64
import difflib
from datetime import date, time
from decimal import Decimal
from typing import Any

# Options that become attributes only when given, so that a field without one lacks it.
OPTIONAL_OPTIONS: tuple[str, ...] = (
    "description",
    "default",
    "value_min",
    "value_max",
    "choices",
    "max_length",
    "min_length",
    "regex",
    "hidden",
    "display",
)


# Names other libraries give the same options.
OPTION_ALIASES = {
    "min_value": "value_min",
    "minimum": "value_min",
    "min": "value_min",
    "max_value": "value_max",
    "maximum": "value_max",
    "max": "value_max",
    "pattern": "regex",
    "enum": "choices",
    "options": "choices",
    "maxlength": "max_length",
    "minlength": "min_length",
    "read_only": 'display={"read_only": True}',
    "readonly": 'display={"read_only": True}',
}


def option_hint(name: str) -> str:
    """ " (did you mean ...?)" for an unknown option, else the list of the options."""
    known = [*OPTIONAL_OPTIONS, "required", "sample"]
    alias = OPTION_ALIASES.get(name.lower())
    close = [alias] if alias else difflib.get_close_matches(name, known, n=1, cutoff=0.6)
    if close:
        return (
            f" (did you mean {close[0]}?)" if "=" in close[0] else f" (did you mean {close[0]!r}?)"
        )
    return f" (the options are {', '.join(known)})"


class BaseField:
    """A typed field of a document class, described by keyword options."""

    required: bool
    sample: Any

    def __init__(self, **options: Any) -> None:
        for name in options:
            if name not in OPTIONAL_OPTIONS and name not in ("required", "sample"):
                raise TypeError(
                    f"{type(self).__name__}() got an unexpected keyword argument {name!r}"
                    f"{option_hint(name)}"
                )
        self.required = options.pop("required", False)
        self.sample = options.pop("sample", None)
        for name, value in options.items():
            setattr(self, name, value)

    def to_display(self, value: Any) -> Any:
        """Return the form of `value` that the editor shows."""
        # datetime derives from date, so this covers all three.
        if isinstance(value, (date, time)):
            return value.isoformat()
        if isinstance(value, Decimal):
            return str(value)
        if isinstance(value, bytes):
            return base64.b64encode(value).decode("ascii")
        return value

    def __repr__(self) -> str:
        options = ", ".join(f"{name}={value!r}" for name, value in vars(self).items())
        return f"{type(self).__name__}({options})"
