"""Compiles whose calls interleave on one thread: greenlets switching inside framework code, and a
compile started from inside another one (by a field's to_display). Each ends with the library and
tree that the same compile gives run alone: every top-level call keeps its own cycle guard and
resource index, whatever else runs on the thread meanwhile."""

from collections.abc import Callable
from pathlib import Path
from typing import Any

import greenlet
import pytest

import kem_fields as f
from full_model import EveryOption
from kem_compiler_jsoneditor.compiler import KemCompilerJsoneditor
from kem_engine import Document, EmbeddedDocumentField, ListField, action
from output_tree import read_tree

Compiler = KemCompilerJsoneditor


class Pausing(Document):
    """Hands control back to the parent greenlet before every sample it gives."""

    @classmethod
    def get_sample(cls) -> Any:
        parent = greenlet.getcurrent().parent
        if parent is not None and getattr(parent, "pausing", False):
            parent.switch()
        return super().get_sample()


class Leaf(Pausing):
    _key_fields = ["name"]
    name = f.StringField(required=True, sample="leaf")


class Tree(Pausing):
    """Refers to itself through Leaf, so both are on the cycle guard's chain together."""

    title = f.StringField(sample="tree")
    leaves = ListField(EmbeddedDocumentField(Leaf))

    @action(inputs={"into": Leaf})
    def graft(self, into: Leaf, depth: int = 1) -> None: ...


Leaf.tree = EmbeddedDocumentField(Tree)
Leaf._fields = {**Leaf._fields, "tree": Leaf.tree}


class ThroughPython(Compiler):
    """Every recursive generation passes through a Python override and super()."""

    @classmethod
    def generate_document_model(cls, document_class: Any, *args: Any) -> None:
        super().generate_document_model(document_class, *args)

    @classmethod
    def _get_properties_from_field(cls, field: Any, *args: Any) -> Any:
        return super()._get_properties_from_field(field, *args)


# (compiler, resource mapping) of each compile.
COMPILES: list[tuple[type[Compiler], dict[str, type]]] = [
    (Compiler, {"trees": Tree, "leaves": Leaf}),
    (EveryOption, {"leaves": Leaf}),
    (ThroughPython, {"trees": Tree}),
    (Compiler, {"leaves": Leaf, "also": Tree}),
]


def compile_alone(index: int, location: Path) -> tuple[dict[str, Any], dict[str, str | None]]:
    compiler, mapping = COMPILES[index]
    library: dict[str, Any] = {}
    compiler.compile_schema(mapping, library, str(location))
    return library, read_tree(location)


def run_interleaved(tasks: list[Callable[[], Any]]) -> list[Any]:
    """Runs the tasks on greenlets of this thread, switching to the next one whenever the
    current one pauses, until all have ended; their results in order."""
    driver = greenlet.getcurrent()
    driver.pausing = True  # type: ignore[attr-defined]
    try:
        workers = [greenlet.greenlet(task) for task in tasks]
        results: list[Any] = [None] * len(workers)
        while any(not worker.dead for worker in workers):
            for position, worker in enumerate(workers):
                if not worker.dead:
                    value = worker.switch()
                    if worker.dead:
                        results[position] = value
        return results
    finally:
        driver.pausing = False  # type: ignore[attr-defined]


@pytest.mark.parametrize("order", [[0, 1], [1, 0], [0, 2, 3], [2, 2, 1, 0]])
def test_compiles_interleaved_on_greenlets_end_as_run_alone(
    tmp_path: Path, order: list[int]
) -> None:
    expected = [compile_alone(index, tmp_path / f"alone{index}") for index in order]
    results = run_interleaved(
        [
            lambda slot=slot, index=index: compile_alone(index, tmp_path / f"mixed{slot}")
            for slot, index in enumerate(order)
        ]
    )
    assert results == expected


def test_generations_interleaved_on_greenlets_end_as_run_alone() -> None:
    def generate(document_class: type) -> dict[str, Any]:
        library: dict[str, Any] = {}
        ThroughPython.generate_document_model(document_class, library, "/out", {"t": Tree}, "/")
        return library

    expected = [generate(Tree), generate(Leaf)]
    assert run_interleaved([lambda: generate(Tree), lambda: generate(Leaf)]) == expected


class Inner:
    """What a field's to_display does once: a whole compile or generation of its own, of the
    model it belongs to."""

    def __init__(self, kind: str, compiler: type[Compiler]) -> None:
        self.kind, self.compiler = kind, compiler
        self.mapping: dict[str, type] = {}
        self.location = Path()
        self.armed = False
        self.result: Any = None

    def run(self) -> Any:
        library: dict[str, Any] = {}
        if self.kind == "compile_schema":
            self.compiler.compile_schema(self.mapping, library, str(self.location))
            return library, read_tree(self.location)
        for document_class in self.mapping.values():
            self.compiler.generate_document_model(
                document_class, library, "/out", self.mapping, "/"
            )
        return library

    def __call__(self) -> None:
        if self.armed:
            self.armed = False
            self.result = self.run()


class StartsACompile(f.StringField):
    def __init__(self, inner: Inner, **options: Any) -> None:
        super().__init__(**options)
        self.inner = inner

    def to_display(self, value: Any) -> Any:
        self.inner()
        return super().to_display(value)


@pytest.mark.parametrize("compiler", [Compiler, ThroughPython])
@pytest.mark.parametrize("kind", ["compile_schema", "generate_document_model"])
def test_a_compile_started_inside_a_compile_ends_as_run_alone(
    tmp_path: Path, compiler: type[Compiler], kind: str
) -> None:
    inner = Inner(kind, compiler)
    # The inner call starts while Starting is being generated by the outer one.
    starting = type("Starting", (Leaf,), {"note": StartsACompile(inner, default="x", sample="x")})
    inner.mapping = {"starting": starting, "trees": Tree}

    inner.location = tmp_path / "alone_inner"
    expected_inner = inner.run()
    expected_library: dict[str, Any] = {}
    compiler.compile_schema(inner.mapping, expected_library, str(tmp_path / "alone_outer"))

    inner.location = tmp_path / "inner"
    inner.armed = True
    library: dict[str, Any] = {}
    compiler.compile_schema(inner.mapping, library, str(tmp_path / "outer"))
    assert inner.result == expected_inner
    assert library == expected_library
    assert read_tree(tmp_path / "outer") == read_tree(tmp_path / "alone_outer")
