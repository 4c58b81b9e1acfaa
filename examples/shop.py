"""A small shop: the model that the README's first command compiles."""

from kem_engine import Document
from kem_fields import StringField


class Customer(Document):
    _key_fields = ["email"]
    email = StringField(required=True, description="Login and contact address", sample="ann@example.com")
    name = StringField(required=True, max_length=80, sample="Ann Smith")


resources = {"customers": Customer}
