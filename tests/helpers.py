"""Probes and tables that several test files share."""

from __future__ import annotations

import inspect
from collections.abc import Iterator
from typing import Any, ClassVar

from kem_compiler_jsoneditor.compiler import KemCompilerJsoneditor

# The default of a parameter without one, as inspect reports it.
EMPTY = inspect.Parameter.empty


class LeftOut:
    """Marks a case whose parameter is not in the result."""

    def __repr__(self) -> str:
        return "left-out"


LEFT_OUT = LeftOut()


# Each scalar field class of kem_fields, in the order of field_dict, with the type fragment its
# row gives a property.
FIELD_ROWS = [
    ("DoubleField", {"type": "number"}),
    ("FloatField", {"type": "number"}),
    ("Int64Field", {"type": "integer"}),
    ("DateField", {"type": "string", "format": "date"}),
    ("TimestampField", {"type": "number"}),
    ("UInt64Field", {"type": "integer"}),
    ("Int32Field", {"type": "integer"}),
    ("Fixed64Field", {"type": "integer"}),
    ("Fixed32Field", {"type": "integer"}),
    ("DateTimeField", {"type": "string"}),
    ("TimeField", {"type": "string", "format": "time"}),
    ("ByteField", {"type": "string"}),
    ("CompressedStringField", {"type": "string"}),
    ("UInt32Field", {"type": "integer"}),
    ("SFixed32Field", {"type": "integer"}),
    ("SFixed64Field", {"type": "integer"}),
    ("IntField", {"type": "integer"}),
    ("BooleanField", {"type": "boolean"}),
    ("StringField", {"type": "string"}),
    ("DecimalField", {"type": "string"}),
    ("JsonField", {"type": "string"}),
]


class GenerationLog(KemCompilerJsoneditor):
    """A derived compiler that records every class it generates, in order; a test empties
    `generated` first."""

    generated: ClassVar[list[Any]] = []

    @classmethod
    def generate_document_model(
        cls, document_class, document_library, location, resource_mapping, editor_root
    ):
        cls.generated.append(document_class)
        super().generate_document_model(
            document_class, document_library, location, resource_mapping, editor_root
        )


def references_in(value: Any) -> Iterator[Any]:
    """Every "$ref" value in a parsed JSON document, depth first."""
    if isinstance(value, dict):
        for key, member in value.items():
            if key == "$ref":
                yield member
            else:
                yield from references_in(member)
    elif isinstance(value, list):
        for member in value:
            yield from references_in(member)
