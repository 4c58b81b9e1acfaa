"""A model with what the two lines of json-editor treat differently: optional and required date
and time fields, an enumeration with and without a default, and a read-only embedded document
and list beside a read-only text."""

from datetime import date, time

from kem_engine import Document, EmbeddedDocumentField, ListField
from kem_fields import DateField, IntField, StringField, TimeField


class Address(Document):
    street = StringField(sample="1 Main St")
    city = StringField(sample="Springfield")


class Member(Document):
    name = StringField(required=True, sample="Ann")
    joined = DateField(sample=date(2021, 3, 4))
    calls_after = TimeField(sample=time(9, 0))
    birthday = DateField(required=True, sample=date(1990, 5, 6))
    level = StringField(choices=["gold", "silver"], sample="gold")
    tier = StringField(choices=["basic", "plus"], default="plus", sample="plus")
    rank = IntField(choices=[3, 1, 2], sample=1)
    code = StringField(display={"read_only": True}, sample="M-1")
    home = EmbeddedDocumentField(Address, display={"read_only": True})
    nicknames = ListField(StringField(), display={"read_only": True}, sample=["annie"])


resources = {"members": Member}
