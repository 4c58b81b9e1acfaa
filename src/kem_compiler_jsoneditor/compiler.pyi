"""Compiles document framework models into JSON Schema files for a browser JSON editor."""

import os
from collections.abc import Mapping
from typing import Any, ClassVar

from kem_engine import Base
from kem_fields import BaseField

# Publishing's comparison of a compile into a staging directory with the published tree.
def _baseline_open(staging: str, published: str, /) -> object: ...
def _baseline_close(baseline: object, /) -> None: ...
def _baseline_entries(baseline: object, /) -> tuple[list[str], list[str]]: ...
def _baseline_moved(baseline: object, /) -> list[str]: ...

class KemCompilerJsoneditor:
    """Generate Json Editor Schema from data model"""

    string_dict: ClassVar[dict[str, type]]
    python_dict: ClassVar[dict[type, str]]
    field_dict: ClassVar[dict[type[BaseField], dict[str, str]]]
    known_messages: ClassVar[list[type[Base]]]
    schema_types: ClassVar[dict[str, dict[str, Any]]]
    id_field: ClassVar[dict[str, Any]]
    @classmethod
    def create_dir_if_not_exists(cls, directory_name: str) -> None: ...
    @classmethod
    def _get_properties_from_simple_field(
        cls, field: BaseField, schema_info: dict[str, Any]
    ) -> dict[str, Any]: ...
    @classmethod
    def _get_properties_from_field(
        cls,
        field: BaseField,
        document_library: dict[str, Any],
        schema_type: str,
        location: str,
        resource_mapping: Mapping[str, type[Base]],
        editor_root: str,
    ) -> dict[str, Any] | None:
        """Get Properties from a field"""
    @classmethod
    def _get_input_dict_from_action(
        cls, document_class: type[Base], method_name: str
    ) -> dict[str, Any]: ...
    @classmethod
    def _get_schema_from_signature(
        cls, document_class: type[Base], method_name: Any, location: str
    ) -> dict[str, dict[str, Any]]:
        """Get json schema from input signature"""
    @classmethod
    def generate_document_model(
        cls,
        document_class: type[Base],
        document_library: dict[str, Any],
        location: str,
        resource_mapping: Mapping[str, type[Base]],
        editor_root: str,
    ) -> None:
        """Generate Open API specs"""
    @classmethod
    def compile_schema(
        cls,
        resource_mapping: Mapping[str, type[Base]],
        document_library: dict[str, Any],
        location: str | os.PathLike[str],
        editor_root: str = "/",
    ) -> None:
        """Compile Open API Document"""
