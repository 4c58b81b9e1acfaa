"""A model whose class and resource names hold the characters that a URL path must encode: "#"
(a fragment), "?" (a query), "%" (an escape), spaces, non-ASCII letters, and some that may stand
as they are ("&", "+", "'", "(", ")"). Every form must load with all its references."""

from kem_engine import Document, EmbeddedDocumentField, ListField, action
from kem_fields import IntField, StringField


class Tag(Document):
    label = StringField(required=True, sample="sale")


Tag.__name__ = "Tag #1?"


class Price(Document):
    amount = IntField(required=True, sample=100)
    currency = StringField(sample="EUR")


Price.__name__ = "Preis 100% (Straße)"


class Offer(Document):
    title = StringField(required=True, sample="Autumn")
    price = EmbeddedDocumentField(Price, description="The price")
    tags = ListField(EmbeddedDocumentField(Tag))

    @action(description="Tag the offer", inputs={"tag": Tag})
    def add_tag(self, tag): ...

    @action(description="Set the price")
    def reprice(self, payload: Price): ...


Offer.__name__ = "Offre spéciale & co+"


resources = {
    "offers #top?": Offer,
    "100% tags": Tag,
    "prix d'été 中文": Price,
}
