"""Probes and tables that several test files share."""

from __future__ import annotations

import inspect
from collections.abc import Iterator
from typing import Any, ClassVar

from kem_compiler_jsoneditor.compiler import KemCompilerJsoneditor

# The default of a parameter without one, as inspect reports it.
EMPTY = inspect.Parameter.empty


class LeftOut:
    """Marks a case whose parameter is not in the result."""

    def __repr__(self) -> str:
        return "left-out"


LEFT_OUT = LeftOut()


def without_leak_scan(environment: dict[str, str]) -> dict[str, str]:
    """A child process's environment in which AddressSanitizer (in the sanitized run) leaves out
    its exit-time leak scan, for children whose own memory at exit says nothing about the
    compiler's: the leak tests cover that on their own."""
    environment = dict(environment)
    if "ASAN_OPTIONS" in environment:
        environment["ASAN_OPTIONS"] += ":detect_leaks=0"
    return environment


class GenerationLog(KemCompilerJsoneditor):
    """A derived compiler that records every class it generates, in order; a test empties
    `generated` first."""

    generated: ClassVar[list[Any]] = []

    @classmethod
    def generate_document_model(
        cls, document_class, document_library, location, resource_mapping, editor_root
    ):
        cls.generated.append(document_class)
        super().generate_document_model(
            document_class, document_library, location, resource_mapping, editor_root
        )


def references_in(value: Any) -> Iterator[Any]:
    """Every "$ref" value in a parsed JSON document, depth first."""
    if isinstance(value, dict):
        for key, member in value.items():
            if key == "$ref":
                yield member
            else:
                yield from references_in(member)
    elif isinstance(value, list):
        for member in value:
            yield from references_in(member)
