"""A larger model for the browser tests: every field class and kind the compiler maps.

A warehouse catalogue: articles with every scalar field class, nested embedded documents
three levels deep, lists of scalars, of lists and of embedded documents (with and without key
fields), external references, hidden and read-only fields of each kind, two resources for one
class, and actions of every input shape.
"""

import re
from datetime import date, datetime, time
from decimal import Decimal

from kem_engine import Base, Document, EmbeddedDocumentField, ExternalField, ListField, action
from kem_fields import (
    BooleanField,
    ByteField,
    CompressedStringField,
    DateField,
    DateTimeField,
    DecimalField,
    DoubleField,
    Fixed32Field,
    Fixed64Field,
    FloatField,
    Int32Field,
    Int64Field,
    IntField,
    JsonField,
    SFixed32Field,
    SFixed64Field,
    StringField,
    TimeField,
    TimestampField,
    UInt32Field,
    UInt64Field,
)


class GeoPoint(Document):
    latitude = DoubleField(required=True, value_min=-90.0, value_max=90.0, sample=52.52)
    longitude = DoubleField(required=True, value_min=-180.0, value_max=180.0, sample=13.4)


class Site(Document):
    name = StringField(required=True, sample="Berlin North")
    location = EmbeddedDocumentField(GeoPoint, description="Where the site is")


class Bin(Document):
    _key_fields = ["aisle", "shelf"]

    aisle = StringField(required=True, regex=re.compile(r"^[A-Z]$"), sample="C")
    shelf = Int32Field(required=True, value_min=1, sample=4)
    site = EmbeddedDocumentField(Site)
    capacity = UInt32Field(value_min=0, default=100)


class Measurement(Document):
    label = StringField(sample="width")
    value = FloatField(sample=12.5)
    unit = StringField(choices=["mm", "cm", "m"], default="mm")


class Supplier(Document):
    _key_fields = ["code"]

    code = StringField(required=True, min_length=3, max_length=8, sample="ACME")
    name = StringField(required=True, sample="Acme Supplies")
    contact = StringField(description="Who to call", sample="Jo Miller")


class Article(Document):
    _key_fields = ["article_number"]

    article_number = Int64Field(
        required=True, value_min=1, description="Unique number", sample=1001
    )
    title = StringField(required=True, max_length=200, min_length=1, sample="Steel bolt M8")
    summary = CompressedStringField(sample="Zinc plated.\nDIN 933.")
    active = BooleanField(default=True)
    weight = DoubleField(value_min=0.0, sample=0.012)
    volume = FloatField(value_max=1000.0, sample=0.5)
    net_price = DecimalField(default=Decimal("0.25"), sample=Decimal("0.25"))
    barcode = ByteField(sample=b"\x00\x01\x02")
    attributes = JsonField(sample='{"thread": "M8"}')
    released_on = DateField(default=date(2020, 1, 1), sample=date(2020, 1, 1))
    updated_at = DateTimeField(display={"read_only": True}, sample=datetime(2024, 2, 3, 4, 5, 6))
    stocked_at = TimestampField(sample=1700000000.0)
    pickup_time = TimeField(sample=time(14, 30))
    units_sold = UInt64Field(value_min=0, sample=0)
    reorder_level = IntField(value_min=0, value_max=10_000, default=50)
    batch_size = Fixed32Field(choices=[1, 10, 100], default=10)
    serial_base = Fixed64Field(sample=0)
    temperature_min = SFixed32Field(value_min=-40, sample=-20)
    temperature_max = SFixed64Field(value_max=120, sample=60)
    grade = StringField(choices=["A", "B", "C"], required=True, sample="A")
    storage = EmbeddedDocumentField(Bin, description="Where it is kept")
    dimensions = ListField(EmbeddedDocumentField(Measurement), description="Measured sizes")
    alternative_bins = ListField(EmbeddedDocumentField(Bin))
    keywords = ListField(StringField(max_length=30), description="Search words")
    price_steps = ListField(ListField(DoubleField()), description="Quantity and price pairs")
    supplier = ExternalField(Supplier, description="Main supplier")
    other_suppliers = ExternalField(Supplier, list_length=3)
    cost_price = DecimalField(hidden=True, description="Never shown to customers")
    audit_note = StringField(hidden=True, sample="Checked.\nNo issues.")
    locked = BooleanField(display={"read_only": True}, default=False)
    origin = EmbeddedDocumentField(Site, display={"read_only": False})

    @action(description="Set a new net price")
    def change_price(self, net_price: float, valid_from: str, _audit: str = "") -> None: ...

    @action(description="Move the article to another bin", inputs={"payload": Bin})
    def move(self, payload) -> None: ...

    @action(description="Attach suppliers", inputs={"suppliers": Supplier})
    def attach_suppliers(self, suppliers: list, primary: Supplier, note: "str") -> None: ...

    @action(description="Count the stock again")
    def recount_stock_now(self, counted: int, by: "int", recount: bool, extra) -> None: ...

    @action(description="Copy the article")
    def duplicate(self, title: str, tags: list, options: dict, when: date) -> None: ...

    @action(description="Archive the article")
    def archive(self) -> None: ...


class Stocktake(Base):
    """Not a Document: no meta data, so no read-only key fields."""

    _key_fields = ["counted_on"]

    counted_on = DateField(required=True, sample=date(2024, 6, 30))
    counter = StringField(sample="Sam")
    bins = ListField(EmbeddedDocumentField(Bin), description="Bins counted")


resources = {
    "articles": Article,
    "article_archive": Article,
    "supplierDirectory": Supplier,
    "stocktakes": Stocktake,
    "bins": Bin,
}
