"""Compiles on several threads at once: each thread, compiling its own model into its own folder,
ends with the tree and library that compiling the models one after another gives. The models
share classes with cycles, so a thread that saw another thread's classes as being generated (a
cycle guard or resource index shared between threads) would leave classes out."""

import sys
import threading
from collections.abc import Iterator
from pathlib import Path
from typing import Any

import pytest

from full_model import RESOURCES, Branch, EveryOption, Node
from kem_compiler_jsoneditor.compiler import KemCompilerJsoneditor
from output_tree import read_tree

Compiler = KemCompilerJsoneditor


class Boom(Exception):
    pass


class FailsInsideACycle(Compiler):
    """Fails while Node and Branch, which refer to each other, are both being generated."""

    @classmethod
    def _get_properties_from_field(cls, field: Any, *args: Any) -> Any:
        if field is Branch.nodes:
            raise Boom("inside the cycle")
        return super()._get_properties_from_field(field, *args)


MODELS: list[tuple[type[Compiler], dict[str, type]]] = [
    (Compiler, RESOURCES),
    (EveryOption, RESOURCES),
    (Compiler, {"nodes": Node}),
    (EveryOption, {"branches": Branch, "nodes": Node}),
    (FailsInsideACycle, {"nodes": Node}),
    (Compiler, {}),
]
THREADS = 12
ROUNDS = 4


def compile_model(index: int, location: Path) -> tuple[Any, dict[str, Any]]:
    """(the error raised or None, the library), and the tree is left at location."""
    compiler, mapping = MODELS[index]
    library: dict[str, Any] = {}
    try:
        compiler.compile_schema(mapping, library, str(location))
    except Boom as error:
        return str(error), library
    return None, library


@pytest.fixture
def frequent_switches() -> Iterator[None]:
    interval = sys.getswitchinterval()
    sys.setswitchinterval(1e-6)
    yield
    sys.setswitchinterval(interval)


def test_threads_compile_as_one_after_another(tmp_path: Path, frequent_switches: None) -> None:
    one_after_another = []
    for index in range(len(MODELS)):
        outcome = compile_model(index, tmp_path / "alone" / str(index))
        one_after_another.append((outcome, read_tree(tmp_path / "alone" / str(index))))

    start = threading.Barrier(THREADS)
    results: dict[tuple[int, int], Any] = {}

    def work(thread: int) -> None:
        start.wait()
        for round_ in range(ROUNDS):
            # Each thread goes through the models, failing one included, in its own order.
            index = (thread + round_) % len(MODELS)
            location = tmp_path / "together" / f"{thread}-{round_}"
            try:
                outcome = compile_model(index, location)
                results[thread, round_] = (index, (outcome, read_tree(location)))
            except BaseException as error:  # reported below, with the thread that raised it
                results[thread, round_] = (index, error)

    threads = [threading.Thread(target=work, args=(thread,)) for thread in range(THREADS)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()

    assert len(results) == THREADS * ROUNDS
    for (thread, round_), (index, result) in sorted(results.items()):
        assert result == one_after_another[index], (thread, round_, index)


def test_failure_inside_a_cycle_leaves_nothing_behind_for_the_next_compile(tmp_path: Path) -> None:
    before = compile_model(0, tmp_path / "before")
    assert compile_model(4, tmp_path / "failing")[0] == "inside the cycle"
    after = compile_model(0, tmp_path / "after")
    assert after == before
    assert read_tree(tmp_path / "after") == read_tree(tmp_path / "before")
