"""The field classes.

Each derives from BaseField directly and from no other field class, so an instance
test against one field class never matches a field of another.
"""

from kem_fields.base import BaseField


class BooleanField(BaseField):
    """A true or false value."""


class DoubleField(BaseField):
    """A double-precision floating-point number."""


class FloatField(BaseField):
    """A floating-point number."""


class StringField(BaseField):
    """A text."""


class ByteField(BaseField):
    """Binary content, shown as base64 text."""


class DecimalField(BaseField):
    """A decimal number, shown as its text."""


class JsonField(BaseField):
    """Any JSON value."""


class DateField(BaseField):
    """A calendar date."""


class DateTimeField(BaseField):
    """A date with a time of day."""


class TimestampField(BaseField):
    """A point in time."""


class TimeField(BaseField):
    """A time of day."""


class Int64Field(BaseField):
    """A signed 64-bit integer."""


class UInt64Field(BaseField):
    """An unsigned 64-bit integer."""


class Int32Field(BaseField):
    """A signed 32-bit integer."""


class UInt32Field(BaseField):
    """An unsigned 32-bit integer."""


class IntField(BaseField):
    """An integer."""


class CompressedStringField(BaseField):
    """A text stored compressed."""


class Fixed64Field(BaseField):
    """An unsigned 64-bit integer of fixed width."""


class Fixed32Field(BaseField):
    """An unsigned 32-bit integer of fixed width."""


class SFixed32Field(BaseField):
    """A signed 32-bit integer of fixed width."""


class SFixed64Field(BaseField):
    """A signed 64-bit integer of fixed width."""
