"""Document classes, reference fields and actions of the document framework."""

from kem_engine.actions import action
from kem_engine.document import Base, Document
from kem_engine.reference_fields import EmbeddedDocumentField, ExternalField, ListField

__all__ = [
    "Base",
    "Document",
    "EmbeddedDocumentField",
    "ExternalField",
    "ListField",
    "action",
]
