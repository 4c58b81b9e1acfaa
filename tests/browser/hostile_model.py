"""A model whose descriptions hold markup that would run script if a page wrote it as HTML.

Every place a description reaches a form: a simple field, a hidden one, an embedded
document, a list and its items, an action and its input.
"""

from kem_engine import Document, EmbeddedDocumentField, ListField, action
from kem_fields import StringField

# Counts in window.kemInjected how often it ran; the pages must never let it run.
INJECTED = '<img src=x onerror="window.kemInjected = (window.kemInjected || 0) + 1">'
SCRIPTED = "<script>window.kemInjected = (window.kemInjected || 0) + 1</script>"


class Place(Document):
    city = StringField(description=f"City {INJECTED}", sample="Oslo")


class Visitor(Document):
    _key_fields = ["name"]
    name = StringField(required=True, description=f"Name {INJECTED}", sample="Eve")
    email = StringField(description="Plain text & <b>no markup</b>", sample="eve@example.org")
    note = StringField(hidden=True, description=f"{INJECTED}{SCRIPTED}", sample="n")
    home = EmbeddedDocumentField(Place, description=f"Home {INJECTED}")
    tags = ListField(StringField(description=INJECTED), description=f"Tags {INJECTED}")

    @action(description=f"Greet {INJECTED}")
    def greet(self, text: str): ...

    @action(description=f"Move {INJECTED}", inputs={"place": Place})
    def move(self, place): ...


resources = {"visitors": Visitor}
