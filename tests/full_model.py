"""A model that uses every kind of field, every field option and every kind of action input, and a
derived compiler whose extra variants turn on every option the built-in ones leave off."""

import copy
import re
from datetime import date, datetime, time
from decimal import Decimal
from typing import Any

import kem_fields as f
from kem_compiler_jsoneditor.compiler import KemCompilerJsoneditor
from kem_engine import Base, Document, EmbeddedDocumentField, ExternalField, ListField, action


class Address(Document):
    _key_fields = ["street", "number"]
    street = f.StringField(required=True, sample="1 Main St", max_length=80)
    number = f.IntField(required=True, sample=1, value_min=1)
    note = f.StringField(sample="two\nlines", hidden=True)


class Tag(Base):
    label = f.StringField(sample="red", choices=["red", "green", "red"])


class Node(Document):
    """Refers to itself, directly and through Branch."""

    name = f.StringField(required=True, sample="root")


class Branch(Document):
    node = EmbeddedDocumentField(Node)
    nodes = ListField(EmbeddedDocumentField(Node))


Node.parent = EmbeddedDocumentField(Node)
Node.branch = EmbeddedDocumentField(Branch)
Node._fields = {**Node._fields, "parent": Node.parent, "branch": Node.branch}


class Everything(Document):
    _key_fields = ["name"]
    name = f.StringField(
        required=True,
        description="The name",
        default="ann",
        choices=["ann", "bob"],
        max_length=40,
        min_length=1,
        regex="^[a-z]+$",
        display={"read_only": True},
        sample="ann",
    )
    pattern = f.StringField(regex=re.compile(r"\d+"), sample="12")
    text = f.StringField(sample="first\nsecond", hidden=True, display={})
    compressed = f.CompressedStringField(sample="zip", max_length=0)
    json = f.JsonField(sample='{"a": 1}', default='{"a": 1}')
    flag = f.BooleanField(default=False, hidden=0, sample=True)
    double = f.DoubleField(value_min=0.0, value_max=1.5, default=-0.0, sample=0.5)
    real = f.FloatField(value_min=-1e300, value_max=1e-300, sample=1.0)
    big = f.Int64Field(value_min=-(2**63), value_max=2**63 - 1, sample=0)
    unsigned = f.UInt64Field(value_max=2**64 - 1, choices=[0, 1, 2**64 - 1], sample=1)
    small = f.Int32Field(default=0, sample=0)
    unsigned_small = f.UInt32Field(value_min=0, sample=0)
    fixed = f.Fixed64Field(sample=0, display={"read_only": False})
    fixed_small = f.Fixed32Field(sample=0, required=True)
    signed_fixed = f.SFixed32Field(sample=-1)
    signed_fixed_big = f.SFixed64Field(sample=-1, hidden=True, required=True)
    integer = f.IntField(default=7, value_min=0, value_max=10**30, sample=3)
    day = f.DateField(
        default=date(2024, 2, 29), value_min=date(2000, 1, 1), sample=date(2024, 1, 1)
    )
    # Naive: isoformat() of an aware datetime looks utcoffset up under a new name object each
    # time, and the interpreter's type cache keeps those, which reads as growth in leak tests.
    moment = f.DateTimeField(default=datetime(2024, 2, 29, 12, 30), sample=datetime(2024, 1, 1))
    stamp = f.TimestampField(value_min=0.0, sample=1.5)
    clock = f.TimeField(default=time(12, 30), choices=[time(1), time(2)], sample=time(9))
    blob = f.ByteField(default=b"\x00\xffbytes", sample=b"abc")
    amount = f.DecimalField(default=Decimal("1.50"), value_max=Decimal("1e3"), sample=Decimal("2"))
    address = EmbeddedDocumentField(Address, description="Where")
    tag = ExternalField(Tag, description="One tag")
    tags = ExternalField(Tag, list_length=3)
    addresses = ListField(EmbeddedDocumentField(Address), description="Places")
    labels = ListField(f.StringField(hidden=True, max_length=5), required=True)
    matrix = ListField(ListField(f.IntField(), description="A row"), sample=[[1]])
    node = EmbeddedDocumentField(Node)
    _private = f.StringField(sample="never a property")

    @action(description="Rename it", inputs={"owner": Tag, "places": Address})
    def rename(
        self,
        new_name: str,
        count: int = 1,
        ratio: float = 0.5,
        flag: bool = False,
        places: list = None,
        extra: dict = None,
        owner=None,
        _secret=None,
        raw=None,
        address: Address = None,
        labels: "list" = None,
        when: date = None,
        numbers: list[int] = None,
        *rest,
        **options,
    ) -> None: ...

    @action(inputs={"payload": Address})
    def send_it_now(self, payload) -> None: ...

    @action(description="Summarise")
    @classmethod
    def summarise(cls, node: Node, text: "str") -> None: ...

    @action()
    def nothing(self) -> None: ...


RESOURCES: dict[str, type] = {
    "everything": Everything,
    "places": Address,
    "also": Everything,
    "nodes": Node,
}


def every_option_variants() -> dict[str, dict[str, Any]]:
    variants = copy.deepcopy(KemCompilerJsoneditor.schema_types)
    variants["schema_full"] = {
        "title": "All {{}} of {}",
        "show_hidden": True,
        "external": True,
        "list_member": True,
        "key_read_only": True,
        "show_link": True,
        "no_default": True,
    }
    variants["schema_bare"] = {"no_required": True}
    return variants


class EveryOption(KemCompilerJsoneditor):
    """Renders external fields, links to documents, and drops defaults and required lists."""

    schema_types = every_option_variants()


def fields_of(*classes: type) -> list[object]:
    """Every field object of the classes, item fields of lists included."""
    found: list[object] = []
    for document_class in classes:
        for field in vars(document_class).values():
            while isinstance(field, f.BaseField):
                found.append(field)
                field = getattr(field, "field", None)
    return found
