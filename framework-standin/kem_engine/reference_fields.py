"""Fields that hold other documents or a list of items."""

from typing import Any

from kem_engine.document import Base
from kem_fields import BaseField


class EmbeddedDocumentField(BaseField):
    """A document of another class, held inside this one."""

    def __init__(self, document_type_class: type[Base], **options: Any) -> None:
        super().__init__(**options)
        self.document_type_class = document_type_class


class ExternalField(BaseField):
    """A reference to stored documents of another class; `list_length` 0 means one."""

    def __init__(
        self, document_type_class: type[Base], list_length: int = 0, **options: Any
    ) -> None:
        super().__init__(**options)
        self.document_type_class = document_type_class
        self.list_length = list_length


class ListField(BaseField):
    """A list whose items are described by `field`."""

    def __init__(self, field: BaseField, **options: Any) -> None:
        super().__init__(**options)
        self.field = field
