"""The depth at which generation and the JSON writer give up: RecursionError when the nesting
would pass sys.getrecursionlimit(), counted by the compiler itself so that every interpreter
version stops at the same depth, and at once for a chain far deeper than the limit."""

import json
import sys
from collections.abc import Iterator
from pathlib import Path
from typing import Any

import pytest

from kem_compiler_jsoneditor.compiler import KemCompilerJsoneditor
from kem_engine import Document, EmbeddedDocumentField

Compiler = KemCompilerJsoneditor


class OneVariant(Compiler):
    """One variant, so a chain of n classes costs n generations and can be compiled whole."""

    schema_types = {"schema_action": {"title": "{}"}}


class CountingDocument(Document):
    samples_taken = 0

    @classmethod
    def get_sample(cls) -> Any:
        CountingDocument.samples_taken += 1
        return super().get_sample()


def chain(length: int) -> type:
    """The head of a chain of `length` classes, each embedding the next."""
    link = type("Link0", (CountingDocument,), {})
    for index in range(1, length):
        link = type(f"Link{index}", (CountingDocument,), {"next": EmbeddedDocumentField(link)})
    return link


def nested(depth: int) -> Any:
    """A value `depth` containers deep, lists and dicts in turn, with a number innermost."""
    value: Any = 0
    for level in range(depth):
        value = {"inner": value} if level % 2 else [value]
    return value


@pytest.fixture(params=[200, 500])
def limit(request: pytest.FixtureRequest) -> Iterator[int]:
    before = sys.getrecursionlimit()
    sys.setrecursionlimit(request.param)
    try:
        yield request.param
    finally:
        sys.setrecursionlimit(before)


def test_a_chain_as_deep_as_the_limit_is_generated_one_more_link_is_not(limit: int) -> None:
    library: dict[str, Any] = {}
    OneVariant.generate_document_model(chain(limit), library, "/out", {}, "/")
    assert len(library) == limit

    library = {}
    with pytest.raises(RecursionError, match="while generating a document model"):
        OneVariant.generate_document_model(chain(limit + 1), library, "/out", {}, "/")
    assert library == {}


def test_a_chain_far_deeper_than_the_limit_ends_on_its_first_descent(limit: int) -> None:
    head = chain(10 * limit)
    CountingDocument.samples_taken = 0
    with pytest.raises(RecursionError):
        Compiler.generate_document_model(head, {}, "/out", {}, "/")
    # One sample per link on the way down; nothing is generated a second time once the limit is
    # reached, so this ends at once with the four built-in variants too.
    assert CountingDocument.samples_taken == limit


def test_the_writer_nests_values_as_deep_as_the_limit(limit: int, tmp_path: Path) -> None:
    class Empty(Compiler):
        known_messages: list[type] = []

    value = nested(limit)
    Empty.compile_schema({}, {"Deep": {"value": value}}, str(tmp_path))
    written = (tmp_path / "references" / "Deep" / "value.json").read_text()
    sys.setrecursionlimit(limit + 1000)
    assert written == json.dumps(value, indent=2)
    sys.setrecursionlimit(limit)

    with pytest.raises(RecursionError, match="while encoding a JSON object"):
        Empty.compile_schema({}, {"Deep": {"value": nested(limit + 1)}}, str(tmp_path / "again"))


def test_the_limit_is_read_when_it_is_used() -> None:
    """A host that lowers the limit between two compiles gets the lower one at once."""
    before = sys.getrecursionlimit()
    try:
        sys.setrecursionlimit(300)
        OneVariant.generate_document_model(chain(250), {}, "/out", {}, "/")
        sys.setrecursionlimit(200)
        with pytest.raises(RecursionError):
            OneVariant.generate_document_model(chain(250), {}, "/out", {}, "/")
    finally:
        sys.setrecursionlimit(before)
