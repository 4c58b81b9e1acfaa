"""Probes, compilers and tables that several test files share (the shared fixtures are in
conftest.py, which also puts this folder on the import path of every test).

A child process a test starts imports them too when its script begins with `TESTS_ON_PATH`."""

from __future__ import annotations

import inspect
import json
from collections.abc import Iterator
from pathlib import Path
from typing import Any, ClassVar

from kem_compiler_jsoneditor.compiler import KemCompilerJsoneditor

# This folder, and the line of a child process's script after which it imports from it.
TESTS = Path(__file__).resolve().parent
TESTS_ON_PATH = f"import sys; sys.path.insert(0, {str(TESTS)!r})\n"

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


def assert_exact(actual: Any, expected: Any) -> None:
    """Equal, with the same key order and the same JSON literals (true is not 1)."""
    assert actual == expected
    assert json.dumps(actual) == json.dumps(expected)


class Writer(KemCompilerJsoneditor):
    """Writes the library as it is given: no message classes, no generation."""

    known_messages: ClassVar[list[type]] = []

    @classmethod
    def generate_document_model(cls, *args: Any) -> None:
        pass


class CallLog(Writer):
    """Records the arguments of every generation in `calls` and generates nothing; a test
    empties `calls` first, or a derived class brings a list of its own."""

    calls: ClassVar[list[tuple[Any, ...]]] = []

    @classmethod
    def generate_document_model(cls, *args: Any) -> None:
        cls.calls.append(args)


class DirectoryLog(Writer):
    """Writes as Writer does, and records every directory it is asked to make in `made`, in
    order, before making it; a test empties `made` first."""

    made: ClassVar[list[str]] = []

    @classmethod
    def create_dir_if_not_exists(cls, directory_name: str) -> None:
        cls.made.append(directory_name)
        super().create_dir_if_not_exists(directory_name)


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


def references_in(value: Any) -> Iterator[str]:
    """Every reference ("$ref" with a text) in a parsed JSON document, depth first; a "$ref"
    whose value is no text (a property of that name) is searched like any other member."""
    if isinstance(value, dict):
        for key, member in value.items():
            if key == "$ref" and isinstance(member, str):
                yield member
            else:
                yield from references_in(member)
    elif isinstance(value, list):
        for member in value:
            yield from references_in(member)
