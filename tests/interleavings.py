"""Seeded random interleavings of greenlets and threads joining and leaving compiles.

    python3 tests/interleavings.py [--rounds 1000] [--seed 0] [--tmp DIR]

Each round compiles or generates the model of tests/call_places.py with a derived compiler whose
every generation and field property, as the round's dice say, starts a generation or compile
on a new greenlet (the running greenlet's context shared, copied, or none) or thread (context
copied or none) that pauses at every sample, resumes a paused greenlet, joins a thread, or runs
the operation itself on a new greenlet or thread and waits for it. Greenlets left paused are
resumed after the round's compile has returned, threads joined. Every compile and generation,
the round's own and those it started, must give what it gives run alone. Prints one line per
100 rounds and a last line with the count; exits 1 at the first wrong result, and a crash ends
the process (tests/test_calls_in_other_places.py runs this in a child process).
"""

from __future__ import annotations

import argparse
import random
import shutil
import sys
import tempfile
import threading
from collections.abc import Callable
from pathlib import Path
from typing import Any

import greenlet

from call_places import (
    CLASSES,
    Compiler,
    compiled,
    generated,
    in_greenlet,
    in_thread,
    run_in_greenlet,
    run_in_thread,
)

ACTIONS = [
    "none",
    "none",
    "greenlet",
    "resume",
    "resume",
    "thread",
    "join",
    "bridge-greenlet",
    "bridge-thread",
]
MAIN_THREAD_ONLY = {"greenlet", "resume", "join", "bridge-greenlet"}


class Round:
    def __init__(self, rng: random.Random, folder: Path) -> None:
        self.rng = rng
        self.folder = folder
        self.lock = threading.Lock()
        self.budget = rng.randint(1, 10)
        self.paused: list[greenlet.greenlet] = []
        self.threads: list[threading.Thread] = []
        # (what ran, its result or the exception it raised)
        self.results: list[tuple[tuple[str, Any], Any]] = []
        self.jobs = 0
        self.outputs = 0

    def dice(self, choices: list[Any]) -> Any:
        with self.lock:
            return self.rng.choice(choices)

    def next_action(self) -> str:
        on_main = threading.current_thread() is threading.main_thread()
        with self.lock:
            if self.budget <= 0:
                return "none"
            action = self.rng.choice(ACTIONS)
            if action in MAIN_THREAD_ONLY and not on_main:
                return "none"
            if action != "none":
                self.budget -= 1
            return action

    def job(self) -> Callable[[], None]:
        """A generation or compile of its own, recording its result."""
        with self.lock:
            self.jobs += 1
            kind = self.rng.choice(["generate"] * 5 + ["compile"])
            compiler = self.rng.choice([Chaos, Compiler])
            document_class = self.rng.choice(CLASSES)
            self.outputs += 1
            location = self.folder / f"job{self.outputs}"

        def run() -> None:
            try:
                if kind == "compile":
                    result: Any = compiled(compiler, location)
                    key: tuple[str, Any] = ("compile", None)
                else:
                    result = generated(compiler, document_class)
                    key = ("generate", document_class)
            except BaseException as error:  # a wrong result, reported by check()
                result, key = error, (kind, document_class)
            with self.lock:
                self.results.append((key, result))

        return run

    def step(self, operation: Callable[[], Any]) -> Any:
        action = self.next_action()
        if action == "greenlet":
            child = in_greenlet(self.job(), self.dice(["shared", "copied", "fresh"]))
            child.pauses = True  # type: ignore[attr-defined]
            self.paused.append(child)
            child.switch()
        elif action == "resume":
            alive = [child for child in self.paused if not child.dead]
            if alive:
                self.dice(alive).switch()
        elif action == "thread":
            thread = in_thread(self.job(), self.dice(["copied", "fresh"]))
            thread.pauses = True  # type: ignore[attr-defined]
            thread.start()
            # Listed once start() has returned: a thread's ident is set before join() accepts
            # it, so another place could otherwise join one that is still starting. The thread
            # that starts it is alive until then, so finish() still waits for both.
            with self.lock:
                self.threads.append(thread)
        elif action == "join":
            with self.lock:
                started = list(self.threads)
            if started:
                self.dice(started).join(60)
        elif action == "bridge-greenlet":
            return run_in_greenlet(operation, self.dice(["shared", "copied"]))
        elif action == "bridge-thread":
            return run_in_thread(operation, "copied")
        return operation()

    def finish(self) -> None:
        """Resumes every paused greenlet until it has ended, and joins every thread."""
        while True:
            alive = [child for child in self.paused if not child.dead]
            if not alive:
                break
            for child in alive:
                if not child.dead:
                    child.switch()
        while True:
            with self.lock:
                waiting = [thread for thread in self.threads if thread.is_alive()]
            if not waiting:
                break
            for thread in waiting:
                thread.join(60)
                if thread.is_alive():
                    raise SystemExit("a thread of the round did not end within 60 s")


ROUND: Round | None = None


class Chaos(Compiler):
    @classmethod
    def generate_document_model(cls, document_class: Any, *args: Any) -> None:
        operation = super().generate_document_model
        assert ROUND is not None
        ROUND.step(lambda: operation(document_class, *args))

    @classmethod
    def _get_properties_from_field(cls, field: Any, *args: Any) -> Any:
        operation = super()._get_properties_from_field
        assert ROUND is not None
        return ROUND.step(lambda: operation(field, *args))


def main() -> int:
    global ROUND
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--rounds", type=int, default=1000)
    parser.add_argument("--seed", type=int, default=0)
    parser.add_argument("--tmp", default=None, help="where the output trees go")
    args = parser.parse_args()
    sys.setswitchinterval(1e-5)
    base = Path(tempfile.mkdtemp(prefix="kem-interleavings-", dir=args.tmp))
    try:
        alone: dict[Any, Any] = {("generate", cls): generated(Compiler, cls) for cls in CLASSES}
        alone[("compile", None)] = compiled(Compiler, base / "alone")
        for number in range(args.rounds):
            folder = base / f"round{number}"
            ROUND = current = Round(random.Random(args.seed * 1_000_003 + number), folder)
            outer = current.job()
            where = current.dice(["main", "greenlet-shared", "greenlet-copied", "greenlet-fresh"])
            if where == "main":
                outer()
            else:
                run_in_greenlet(outer, where.split("-")[1])
            current.finish()
            wrong = [(key, result) for key, result in current.results if result != alone[key]]
            if len(current.results) != current.jobs or wrong:
                print(
                    f"round {number} (seed {args.seed}): {len(current.results)} of "
                    f"{current.jobs} results, wrong: {wrong[:1]!r}"[:4000]
                )
                return 1
            shutil.rmtree(folder, ignore_errors=True)
            if (number + 1) % 100 == 0:
                print(f"{number + 1} rounds", flush=True)
        print(f"{args.rounds} interleavings, every result as alone")
        return 0
    finally:
        ROUND = None
        shutil.rmtree(base, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
