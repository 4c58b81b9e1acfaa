"""API message classes of the document framework."""

from kem_api.messages import (
    KemActionResult,
    KemCollectionDeleteMsg,
    KemDocumentDeleteMsg,
    KemErrorMessage,
    KemFileMsg,
)

__all__ = [
    "KemCollectionDeleteMsg",
    "KemDocumentDeleteMsg",
    "KemFileMsg",
    "KemErrorMessage",
    "KemActionResult",
]
