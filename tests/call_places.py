"""A small cyclic model whose samples can pause, and the ways a derived compiler's operation can
hand work to another place (a greenlet, a thread, an asyncio task) than the compile it runs in.
Shared by tests/test_calls_in_other_places.py and the interleavings it runs
(tests/interleavings.py)."""

from __future__ import annotations

import asyncio
import contextvars
import threading
import time
from collections.abc import Callable
from pathlib import Path
from typing import Any

import greenlet

import kem_fields as f
from kem_compiler_jsoneditor.compiler import KemCompilerJsoneditor
from kem_engine import Document, EmbeddedDocumentField, ListField, action
from output_tree import read_tree

Compiler = KemCompilerJsoneditor


def pause_point() -> None:
    """Where work of a greenlet or thread marked `pauses` lets others run: a greenlet switches to
    its parent, a thread sleeps a moment."""
    current = greenlet.getcurrent()
    if getattr(current, "pauses", False) and current.parent is not None:
        current.parent.switch()
    elif getattr(threading.current_thread(), "pauses", False):
        time.sleep(0.0001)


class Pausing(Document):
    @classmethod
    def get_sample(cls) -> Any:
        pause_point()
        return super().get_sample()


class Part(Pausing):
    _key_fields = ["code"]
    code = f.StringField(required=True, sample="p-1")
    weight = f.FloatField(sample=1.5)


class Assembly(Pausing):
    """Refers to Part, which refers back to it: a cycle that each generation must cut."""

    name = f.StringField(required=True, sample="frame")
    parts = ListField(EmbeddedDocumentField(Part))
    main = EmbeddedDocumentField(Part)

    @action(inputs={"part": Part})
    def fit(self, part: Part, count: int = 1) -> None: ...


Part.assembly = EmbeddedDocumentField(Assembly)
Part._fields = {**Part._fields, "assembly": Part.assembly}

CLASSES: list[type] = [Part, Assembly]
MAPPING: dict[str, type] = {"parts": Part, "assemblies": Assembly}
ARGUMENTS = ("/out", MAPPING, "/")


def generated(compiler: type[Compiler], document_class: type) -> dict[str, Any]:
    """The library of one generation of document_class into a library of its own."""
    library: dict[str, Any] = {}
    compiler.generate_document_model(document_class, library, *ARGUMENTS)
    return library


def compiled(compiler: type[Compiler], location: Path) -> tuple[dict[str, Any], dict[str, Any]]:
    """The library and the tree of one compile of MAPPING into location."""
    library: dict[str, Any] = {}
    compiler.compile_schema(MAPPING, library, str(location))
    return library, read_tree(location)


def in_greenlet(work: Callable[[], Any], context: str) -> greenlet.greenlet:
    """A new greenlet running work, given the context kind: "shared" (the running greenlet's
    own context object, as libraries that bridge greenlets and asyncio do), "copied" (a copy
    of it) or "fresh" (greenlet's default, an empty one)."""
    child = greenlet.greenlet(work)
    if context == "shared":
        child.gr_context = greenlet.getcurrent().gr_context
    elif context == "copied":
        child.gr_context = contextvars.copy_context()
    return child


def in_thread(work: Callable[[], Any], context: str) -> threading.Thread:
    """A new (unstarted) thread running work in a copy of the running context ("copied"), or in
    the empty context a thread starts with ("fresh")."""
    if context == "copied":
        return threading.Thread(target=contextvars.copy_context().run, args=(work,), daemon=True)
    return threading.Thread(target=work, daemon=True)


def captured(work: Callable[[], Any], outcome: list[Any]) -> Callable[[], None]:
    """A body that runs work and keeps (True, its result) or (False, what it raised) in
    outcome, for the caller to hand on."""

    def body() -> None:
        try:
            outcome.append((True, work()))
        except BaseException as error:  # handed to the caller
            outcome.append((False, error))

    return body


def run_in_greenlet(work: Callable[[], Any], context: str) -> Any:
    """work's result, run to its end on a new greenlet (switched into again whenever it
    comes back before ending)."""
    outcome: list[Any] = []
    child = in_greenlet(captured(work, outcome), context)
    while not child.dead:
        child.switch()
    ok, value = outcome[0]
    if not ok:
        raise value
    return value


def run_in_thread(work: Callable[[], Any], context: str) -> Any:
    """work's result, run on a new thread that the caller waits for."""
    outcome: list[Any] = []
    thread = in_thread(captured(work, outcome), context)
    thread.start()
    thread.join()
    ok, value = outcome[0]
    if not ok:
        raise value
    return value


def run_in_to_thread(work: Callable[[], Any]) -> Any:
    """work's result through asyncio.to_thread, which runs it on a worker thread in a copy of
    the context."""

    async def main() -> Any:
        return await asyncio.to_thread(work)

    return asyncio.run(main())


# How a bridging compiler runs each operation's super() call: name -> runner.
BRIDGES: dict[str, Callable[[Callable[[], Any]], Any]] = {
    "greenlet-shared": lambda work: run_in_greenlet(work, "shared"),
    "greenlet-copied": lambda work: run_in_greenlet(work, "copied"),
    "thread-copied": lambda work: run_in_thread(work, "copied"),
    "to_thread": run_in_to_thread,
}


def bridging_compiler(bridge: str) -> type[Compiler]:
    """A derived compiler that runs every generation and every field property of the compiler
    on another place through the bridge, and waits for it: it must give what the compiler
    gives."""
    run = BRIDGES[bridge]

    class Bridging(Compiler):
        @classmethod
        def generate_document_model(cls, document_class: Any, *args: Any) -> None:
            operation = super().generate_document_model
            run(lambda: operation(document_class, *args))

        @classmethod
        def _get_properties_from_field(cls, field: Any, *args: Any) -> Any:
            operation = super()._get_properties_from_field
            return run(lambda: operation(field, *args))

    Bridging.__name__ = Bridging.__qualname__ = f"Bridging_{bridge.replace('-', '_')}"
    return Bridging
