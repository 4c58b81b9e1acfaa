"""The messages that the host's API exchanges with the editor."""

from kem_engine import Base, ListField
from kem_fields import ByteField, IntField, StringField


class KemCollectionDeleteMsg(Base):
    """Asks to delete documents of a collection."""

    ids = ListField(
        StringField(),
        required=True,
        description="Ids of the documents to delete",
        sample=["64b7f0a1", "64b7f0a2"],
    )


class KemDocumentDeleteMsg(Base):
    """Asks to delete one document."""

    id = StringField(required=True, description="Id of the document to delete", sample="64b7f0a1")


class KemFileMsg(Base):
    """A file sent to or from the editor."""

    name = StringField(required=True, description="File name", sample="report.txt")
    content = ByteField(description="File content", sample=b"Hello")


class KemErrorMessage(Base):
    """An error that the API reports."""

    code = IntField(required=True, description="Error code", sample=404)
    message = StringField(description="What went wrong", sample="Document not found")


class KemActionResult(Base):
    """The outcome of an action."""

    status = StringField(
        required=True,
        choices=["success", "failure"],
        description="Whether the action succeeded",
        sample="success",
    )
    message = StringField(description="A note for the user", sample="Done")
