"""Operations called from another place than the compile whose derived operation started them:
greenlets given the compile's context (shared or copied), threads in a copied context,
asyncio.to_thread, and coroutines a derived operation creates that run later. The compile's
state is joined only on its own thread, greenlet and task while it runs; anywhere else the call
is one of its own, so each gives the library it gives run alone, and none reaches the state of a
compile that has returned or that runs on another thread."""

from __future__ import annotations

import asyncio
import gc
import subprocess
import sys
import threading
from collections.abc import Callable, Iterator
from pathlib import Path
from typing import Any

import greenlet
import pytest

from call_places import (
    ARGUMENTS,
    BRIDGES,
    CLASSES,
    Assembly,
    Compiler,
    Part,
    bridging_compiler,
    compiled,
    generated,
    in_greenlet,
    in_thread,
)
from helpers import without_leak_scan
from kem_compiler_jsoneditor.once import EachClassOnceCompiler

TESTS = Path(__file__).parent

# What the derived compiler below runs, one entry per field property it is asked for.
ON_FIELD: list[Callable[[], None]] = []


# The fields of the model's classes: a property for one of them is asked for while Part or
# Assembly (or both) are being generated.
MODEL_FIELDS = {id(field) for cls in CLASSES for field in cls._fields.values()}


class OnField(Compiler):
    """Runs the next scheduled piece of host code inside each property of a model field."""

    @classmethod
    def _get_properties_from_field(cls, field: Any, *args: Any) -> Any:
        if id(field) in MODEL_FIELDS:
            # Threads of a test take from the schedule too: the check and the take are one step.
            try:
                scheduled = ON_FIELD.pop(0)
            except IndexError:
                scheduled = None
            if scheduled is not None:
                scheduled()
        return super()._get_properties_from_field(field, *args)


# The tests run their coroutines with asyncio.run, as a host would in a thread without a loop.
pytestmark = pytest.mark.usefixtures("no_running_loop")


@pytest.fixture(autouse=True)
def no_scheduled_code() -> Iterator[None]:
    ON_FIELD.clear()
    yield
    ON_FIELD.clear()


@pytest.fixture(scope="module")
def alone(tmp_path_factory: pytest.TempPathFactory) -> dict[Any, Any]:
    """Each generation's library, and the compile's library and tree, run alone."""
    results: dict[Any, Any] = {cls: generated(Compiler, cls) for cls in CLASSES}
    results["compile"] = compiled(Compiler, tmp_path_factory.mktemp("alone") / "out")
    return results


@pytest.fixture
def frequent_switches() -> Iterator[None]:
    interval = sys.getswitchinterval()
    sys.setswitchinterval(1e-6)
    yield
    sys.setswitchinterval(interval)


@pytest.mark.parametrize("context", ["shared", "copied", "fresh"])
@pytest.mark.parametrize("document_class", CLASSES, ids=lambda cls: cls.__name__)
def test_a_greenlet_resumed_after_the_compile_gives_its_own_library(
    tmp_path: Path, alone: dict[Any, Any], context: str, document_class: type
) -> None:
    libraries: list[dict[str, Any]] = []
    paused: list[greenlet.greenlet] = []

    def start_generation() -> None:
        child = in_greenlet(lambda: libraries.append(generated(OnField, document_class)), context)
        child.pauses = True  # type: ignore[attr-defined]
        child.switch()  # comes back at the first sample, with the generation half done
        paused.append(child)

    ON_FIELD.extend([start_generation, start_generation])
    assert compiled(OnField, tmp_path / "out") == alone["compile"]
    assert len(paused) == 2 and not any(child.dead for child in paused)
    while not all(child.dead for child in paused):
        for child in paused:
            if not child.dead:
                child.switch()
    assert libraries == [alone[document_class]] * 2


@pytest.mark.parametrize("end", ["dropped", "thrown"])
def test_a_greenlet_ended_half_way_leaves_the_next_compile_whole(
    tmp_path: Path, alone: dict[Any, Any], end: str
) -> None:
    """A greenlet paused inside a generation of its own and then dropped (greenlet raises
    GreenletExit in it) or thrown an exception, after the compile that started it returned."""
    paused: list[greenlet.greenlet] = []

    def start_generation() -> None:
        child = in_greenlet(lambda: generated(OnField, Part), "shared")
        child.pauses = True  # type: ignore[attr-defined]
        child.switch()
        paused.append(child)

    ON_FIELD.append(start_generation)
    assert compiled(OnField, tmp_path / "first") == alone["compile"]
    child = paused.pop()
    assert not child.dead
    if end == "dropped":
        del child
        gc.collect()
    else:
        with pytest.raises(KeyError):
            child.throw(KeyError("stop"))
    assert compiled(OnField, tmp_path / "second") == alone["compile"]
    assert generated(OnField, Assembly) == alone[Assembly]


@pytest.mark.parametrize("context", ["shared", "copied"])
def test_greenlets_switched_inside_the_compile_give_their_own_library(
    tmp_path: Path, alone: dict[Any, Any], context: str
) -> None:
    """Greenlets that the compile's operations start and resume in turn, each pausing at every
    sample, end while the compile still runs."""
    libraries: list[dict[str, Any]] = []
    children: list[tuple[type, greenlet.greenlet]] = []

    def start(document_class: type) -> Callable[[], None]:
        def run() -> None:
            child = in_greenlet(
                lambda: libraries.append(generated(Compiler, document_class)), context
            )
            child.pauses = True  # type: ignore[attr-defined]
            children.append((document_class, child))
            child.switch()

        return run

    def resume_all() -> None:
        for _, child in children:
            if not child.dead:
                child.switch()
        ON_FIELD.append(resume_all)

    ON_FIELD.extend([start(Part), start(Assembly), resume_all])
    assert compiled(OnField, tmp_path / "out") == alone["compile"]
    assert all(child.dead for _, child in children)
    assert sorted(map(repr, libraries)) == sorted(repr(alone[cls]) for cls, _ in children)


@pytest.mark.parametrize("context", ["copied", "fresh"])
def test_threads_in_the_compiles_context_give_their_own_library(
    tmp_path: Path, alone: dict[Any, Any], frequent_switches: None, context: str
) -> None:
    """Threads started inside the compile run beside it, pausing at every sample, some past its
    end: each generation or compile of theirs is its own (the depth of one call never counts
    another thread's)."""
    results: list[tuple[Any, Any]] = []
    threads: list[threading.Thread] = []

    def start(task: str, index: int) -> Callable[[], None]:
        def work() -> None:
            try:
                if task == "compile":
                    result: Any = compiled(OnField, tmp_path / f"thread{index}")
                else:
                    result = generated(OnField, CLASSES[index % 2])
            except BaseException as error:  # compared below
                result = error
            results.append(((task, index), result))

        def run() -> None:
            thread = in_thread(work, context)
            thread.pauses = True  # type: ignore[attr-defined]
            threads.append(thread)
            thread.start()

        return run

    ON_FIELD.extend(start("compile" if i % 4 == 3 else "generate", i) for i in range(12))
    assert compiled(OnField, tmp_path / "out") == alone["compile"]
    for thread in threads:
        thread.join(60)
    assert len(results) == 12
    for (task, index), result in results:
        assert result == (alone["compile"] if task == "compile" else alone[CLASSES[index % 2]])


@pytest.mark.parametrize("bridge", sorted(BRIDGES))
def test_a_compiler_that_runs_each_operation_elsewhere_gives_the_compilers_output(
    tmp_path: Path, alone: dict[Any, Any], bridge: str
) -> None:
    """Each generation and field property on a new greenlet or thread that the operation waits
    for: the cycle of the model is cut as in one call, not followed without end."""
    bridging = bridging_compiler(bridge)
    assert compiled(bridging, tmp_path / "out") == alone["compile"]
    for document_class in CLASSES:
        assert generated(bridging, document_class) == alone[document_class]


async def generate_later(document_class: type) -> dict[str, Any]:
    await asyncio.sleep(0)
    return generated(OnField, document_class)


@pytest.mark.parametrize("document_class", CLASSES, ids=lambda cls: cls.__name__)
def test_coroutines_an_operation_creates_give_their_own_library_when_run_later(
    tmp_path: Path, alone: dict[Any, Any], document_class: type
) -> None:
    """A bare coroutine and tasks (which copy the compile's context when created) that a field
    property creates: run after the compile by the host, or run inside the compile by a later
    operation on a loop of its own (another task than the compile's)."""
    coroutines: list[Any] = []
    loop = asyncio.new_event_loop()
    tasks: list[asyncio.Task[dict[str, Any]]] = []
    inside: list[dict[str, Any]] = []
    try:
        ON_FIELD.extend(
            [
                lambda: coroutines.append(generate_later(document_class)),
                lambda: tasks.append(loop.create_task(generate_later(document_class))),
                lambda: tasks.append(loop.create_task(generate_later(document_class))),
                lambda: inside.append(loop.run_until_complete(tasks[1])),
            ]
        )
        assert compiled(OnField, tmp_path / "out") == alone["compile"]
        assert inside == [alone[document_class]]
        assert asyncio.run(coroutines[0]) == alone[document_class]
        assert loop.run_until_complete(tasks[0]) == alone[document_class]
    finally:
        loop.close()


@pytest.mark.parametrize("where", ["task", "greenlet"])
def test_the_compiles_own_operations_join_it_in_a_task_or_greenlet(where: str) -> None:
    """A derived operation's super() call on the compile's own task or greenlet joins the
    compile: with each class generated once per call, a joined call asks the derived
    generate_document_model exactly as often as on the main greenlet outside any task, and a
    call of its own would ask again for every class already done."""

    def counted() -> list[str]:
        calls: list[str] = []

        class Counting(EachClassOnceCompiler):
            @classmethod
            def generate_document_model(cls, document_class: Any, *args: Any) -> None:
                calls.append(document_class.__name__)
                super().generate_document_model(document_class, *args)

        library: dict[str, Any] = {}
        for document_class in (Part, Assembly, Part):
            Counting.generate_document_model(document_class, library, *ARGUMENTS)
        return calls

    expected = counted()
    if where == "task":

        async def main() -> list[str]:
            return counted()

        assert asyncio.run(main()) == expected
    else:
        assert greenlet.greenlet(counted).switch() == expected
    # Part, then Assembly from Part's first reference to it, then Part again from Assembly (the
    # cycle, cut inside the compiler), each top-level call on its own.
    assert expected[:3] == ["Part", "Assembly", "Part"]


def test_interleavings_of_threads_and_greenlets(tmp_path: Path) -> None:
    """1000 seeded random interleavings of greenlets and threads joining and leaving compiles,
    in a child process, so that a crash fails the test instead of ending pytest."""
    result = subprocess.run(
        [
            sys.executable,
            str(TESTS / "interleavings.py"),
            "--rounds",
            "1000",
            "--seed",
            "0",
            "--tmp",
            str(tmp_path),
        ],
        capture_output=True,
        text=True,
        timeout=900,
        cwd=TESTS,
        env=without_leak_scan(dict(__import__("os").environ)),
    )
    assert result.returncode == 0, result.stdout[-3000:] + result.stderr[-3000:]
    assert result.stdout.strip().splitlines()[-1] == "1000 interleavings, every result as alone"
