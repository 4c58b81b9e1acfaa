"""Validating what a form posts back against the compiled schemas of its tree (form_validator)."""

from kem_compiler_jsoneditor.validate.validator import (
    INSTALL_COMMAND,
    FormError,
    FormSchemaError,
    FormValidator,
    MissingDependency,
    form_validator,
    validate,
)

__all__ = [
    "INSTALL_COMMAND",
    "FormError",
    "FormSchemaError",
    "FormValidator",
    "MissingDependency",
    "form_validator",
    "validate",
]
