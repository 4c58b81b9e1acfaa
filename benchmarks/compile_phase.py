"""The whole compile: `compile_schema` from an empty library, and where its time goes.

Timing runs use the compiler as it is. A separate, instrumented run splits the time into

- framework: time inside the stand-in framework's own Python code (every method and
  classmethod of the classes of kem_fields, kem_engine and kem_api, wrapped by a timer);
- host facilities: time inside inspect (parameter listing: signature, Signature.from_callable,
  the Signature/Parameter properties) and copy.deepcopy, wrapped the same way;
- directories: time inside `create_dir_if_not_exists` (the existence test and mkdir), taken
  by a derived compiler that wraps the operation;
- file writes: the files the compile wrote, written again with os.open/os.write/os.close from
  their bytes into a fresh copy of the directory tree;
- the compiler's own share: the rest (the instrumented run's time, without the timers' cost,
  minus the four above).

A timer wrapper costs time itself. Only the outermost wrapped call is timed (framework code
calling framework code counts once), and the wrappers' own cost, measured on an empty function
(see `calibrate`), is taken off: per timed call its share inside the timed interval, per call
made inside a timed interval its whole cost. `instrumented_total_corrected` (the instrumented
run's time without every wrapper's cost) should come out close to the plain run's time
(`corrected_over_plain`); the difference shows how well the correction holds. The shares are
taken within the instrumented run, of its corrected time, so that run-to-run noise between
the plain and the instrumented run does not enter them.
"""

from __future__ import annotations

import copy
import functools
import inspect
import operator
import os
import sys
import time
from collections import Counter, deque
from collections.abc import Callable, Iterator
from contextlib import contextmanager
from typing import Any

from common import Scratch, median, read_tree, timed, tree_directories

FILE_FLAGS = os.O_WRONLY | os.O_CREAT | os.O_TRUNC | os.O_CLOEXEC
FRAMEWORK_PACKAGES = ("kem_fields", "kem_engine", "kem_api")
# Hooks that run while classes are created, never while a model is compiled.
NOT_WRAPPED = {"__init_subclass__", "__class_getitem__", "__new__"}


# A wrapper with the wrapped function's own parameters and one with *args/**kwargs cost
# different amounts, so their calls are counted apart.
CATEGORIES = ("framework", "framework_generic", "host", "host_generic", "directories",
              "directories_generic")

_TIMER_SOURCE = """
def make(function, clock, state, slot):
    def timed_call({params}):
        if state[0]:
            state[slot + 2] += 1
            return function({args})
        state[0] = 1
        start = clock()
        try:
            return function({args})
        finally:
            state[slot] += clock() - start
            state[0] = 0
            state[slot + 1] += 1
    return timed_call
"""


def _plain_parameters(function: Callable[..., Any]) -> list[str] | None:
    """The parameter names when every parameter is positional without a default."""
    try:
        parameters = inspect.signature(function).parameters.values()
    except (TypeError, ValueError):
        return None
    names = []
    for parameter in parameters:
        if parameter.kind is not parameter.POSITIONAL_OR_KEYWORD or parameter.default is not parameter.empty:
            return None
        names.append(parameter.name)
    return names


def _timer_factory(params: str, args: str) -> Callable[..., Callable[..., Any]]:
    scope: dict[str, Any] = {}
    exec(_TIMER_SOURCE.format(params=params, args=args), scope)  # noqa: S102
    return scope["make"]


class Meter:
    """Timers for wrapped callables; only the outermost wrapped call in a chain is timed.

    A wrapper takes the wrapped function's own parameters where they are plain positional ones
    (so that a call costs what a call of the original costs, plus the timer), else *args and
    **kwargs. All counters live in one list, read by index.
    """

    def __init__(self) -> None:
        # [active, then per category: seconds, outermost calls, nested calls]
        self.state: list[Any] = [0] + [0.0, 0, 0] * len(CATEGORIES)
        self.generic_calls = 0

    def slot(self, category: str) -> int:
        return 1 + 3 * CATEGORIES.index(category)

    def seconds(self, category: str) -> float:
        return self.state[self.slot(category)]

    def calls(self, category: str) -> int:
        return self.state[self.slot(category) + 1]

    def nested(self, category: str) -> int:
        return self.state[self.slot(category) + 2]

    def wrap(self, category: str, function: Callable[..., Any], generic: bool = False) -> Callable[..., Any]:
        names = None if generic else _plain_parameters(function)
        if names is None:
            make = _timer_factory("*args, **kwargs", "*args, **kwargs")
        else:
            joined = ", ".join(names)
            make = _timer_factory(joined, joined)
        if names is None:
            category += "_generic"
        timed_call = make(function, time.perf_counter, self.state, self.slot(category))
        functools.update_wrapper(timed_call, function)
        timed_call.kem_bench_generic = names is None  # type: ignore[attr-defined]
        return timed_call


class Patches:
    """Class and module attributes replaced for one instrumented run, put back afterwards."""

    def __init__(self) -> None:
        self.saved: list[tuple[Any, str, Any]] = []

    def replace(self, owner: Any, name: str, value: Any) -> None:
        self.saved.append((owner, name, owner.__dict__[name]))
        setattr(owner, name, value)

    def restore(self) -> None:
        for owner, name, value in reversed(self.saved):
            setattr(owner, name, value)
        self.saved.clear()


def wrap_members(meter: Meter, patches: Patches, klass: type, category: str) -> int:
    """Wrap every function, classmethod, staticmethod and property defined in klass itself."""
    count = 0
    for name, member in list(vars(klass).items()):
        if name in NOT_WRAPPED:
            continue
        if isinstance(member, classmethod):
            patches.replace(klass, name, classmethod(meter.wrap(category, member.__func__)))
        elif isinstance(member, staticmethod):
            patches.replace(klass, name, staticmethod(meter.wrap(category, member.__func__)))
        elif isinstance(member, property) and member.fget is not None:
            patches.replace(
                klass, name, property(meter.wrap(category, member.fget), member.fset, member.fdel)
            )
        elif inspect.isfunction(member):
            patches.replace(klass, name, meter.wrap(category, member))
        else:
            continue
        count += 1
    return count


def framework_classes() -> list[type]:
    found: dict[int, type] = {}
    for module_name, module in list(sys.modules.items()):
        if module is None or module_name.split(".")[0] not in FRAMEWORK_PACKAGES:
            continue
        for value in vars(module).values():
            if isinstance(value, type) and value.__module__.split(".")[0] in FRAMEWORK_PACKAGES:
                found[id(value)] = value
    return list(found.values())


@contextmanager
def instrumented(meter: Meter) -> Iterator[int]:
    patches = Patches()
    wrapped = 0
    try:
        for klass in framework_classes():
            wrapped += wrap_members(meter, patches, klass, "framework")
        patches.replace(inspect, "signature", meter.wrap("host", inspect.signature))
        patches.replace(inspect, "_signature_from_callable",
                        meter.wrap("host", inspect._signature_from_callable))  # type: ignore[attr-defined]
        wrapped += 2
        for klass in (inspect.Signature, inspect.Parameter):
            wrapped += wrap_members(meter, patches, klass, "host")
        patches.replace(copy, "deepcopy", meter.wrap("host", copy.deepcopy))
        wrapped += 1
        yield wrapped
    finally:
        patches.restore()


def directory_timing_compiler(compiler: type, meter: Meter) -> type:
    operation = compiler.create_dir_if_not_exists

    def create_dir_if_not_exists(cls: type, directory_name: str) -> None:
        operation(directory_name)

    return type(
        "DirectoryTimingCompiler",
        (compiler,),
        {"create_dir_if_not_exists": classmethod(meter.wrap("directories", create_dir_if_not_exists))},
    )


# ----------------------------------------------------------------------------------------------
# What a wrapper costs


class _Probe:
    def probe(self, value: Any) -> Any:
        return value


def calibrate(rounds: int = 200_000) -> dict[str, float]:
    """Seconds a timer wrapper adds per call, for a method called from C as the compiler calls
    framework methods: "inside" its timed interval (the clock pair), "outside" it (the rest of
    an outermost call's cost) and "nested" (a wrapped call made inside a timed interval, all of
    whose cost falls inside that interval). The smallest of several rounds counts."""
    objects = [_Probe()] * rounds
    caller = operator.methodcaller("probe", 1)
    original = _Probe.__dict__["probe"]

    def run() -> None:
        deque(map(caller, objects), maxlen=0)

    clock = time.perf_counter
    pair = min(-(clock() - clock()) for _ in range(100_000))
    best: dict[str, float] = {"inside": max(pair, 0.0)}
    try:
        for _ in range(7):
            for generic in (False, True):
                suffix = "_generic" if generic else ""
                _Probe.probe = original  # type: ignore[method-assign]
                bare = timed(run)
                meter = Meter()
                _Probe.probe = meter.wrap("framework", original, generic=generic)  # type: ignore[method-assign]
                outer = timed(run)
                meter.state[0] = 1
                nested = timed(run)
                sample = {
                    "outside" + suffix: (outer - bare) / rounds - best["inside"],
                    "nested" + suffix: (nested - bare) / rounds,
                }
                for key, value in sample.items():
                    best[key] = min(best.get(key, value), value)
    finally:
        _Probe.probe = original  # type: ignore[method-assign]
    return {key: max(0.0, value) for key, value in best.items()}


def directory_calibration(compiler: type, scratch: Scratch, rounds: int = 20_000) -> float:
    """What the directory wrapper adds inside its timed interval, per call, on a directory that
    exists (the existence test alone)."""
    existing = scratch.fresh()
    os.mkdir(existing)
    results = []
    for _ in range(5):
        meter = Meter()
        derived = directory_timing_compiler(compiler, meter)
        operation = compiler.create_dir_if_not_exists
        plain = timed(lambda: deque(map(operation, [existing] * rounds), maxlen=0))
        wrapped = derived.create_dir_if_not_exists
        timed(lambda: deque(map(wrapped, [existing] * rounds), maxlen=0))
        results.append((meter.seconds("directories") - plain) / rounds)
    scratch.discard(existing)
    return max(0.0, min(results))


# ----------------------------------------------------------------------------------------------
# Runs


def count_output(location: str) -> dict[str, int]:
    counts = Counter()
    for directory, _, files in os.walk(location):
        relative = os.path.relpath(directory, location).split(os.sep)
        kind = (
            "reference_files" if relative[0] == "references"
            else "action_files" if relative[-1] == "actions"
            else "schema_files"
        )
        counts[kind] += len(files)
    counts["files"] = sum(counts.values())
    return dict(counts)


def time_compiles(
    compiler: type, models: dict[int, Any], repeat: int, scratch: Scratch
) -> dict[int, dict[str, Any]]:
    """Median wall time of compile_schema per model size, sizes interleaved within each round."""
    results: dict[int, dict[str, Any]] = {}
    times: dict[int, list[float]] = {size: [] for size in models}
    for round_ in range(repeat + 1):
        for size, model in models.items():
            out = scratch.fresh()
            library: dict[str, Any] = {}
            scratch.settle()
            elapsed = timed(lambda: compiler.compile_schema(model.resources, library, out))
            if round_ == 0:
                results[size] = {"entries": len(library), **count_output(out)}
            else:
                times[size].append(elapsed)
            library.clear()
            scratch.discard(out)
    for size, values in times.items():
        total = median(values)
        entry = results[size]
        entry.update(
            times=values,
            median_s=total,
            per_class_ms=total / entry["entries"] * 1e3,
            per_file_us=total / entry["files"] * 1e6,
        )
    return results


def replay_writes(location: str, scratch: Scratch, repeat: int = 3) -> dict[str, float]:
    """Write the compile's files again from their bytes, into pre-made directories."""
    files = read_tree(location)
    directories = tree_directories(location)
    times = []
    for _ in range(repeat):
        out = scratch.fresh()
        os.mkdir(out)
        for directory in directories:
            os.mkdir(os.path.join(out, directory))
        targets = [(os.path.join(out, name), data) for name, data in files.items()]
        scratch.settle()

        def run() -> None:
            open_, write, close = os.open, os.write, os.close
            for path, data in targets:
                fd = open_(path, FILE_FLAGS, 0o666)
                try:
                    write(fd, data)
                finally:
                    close(fd)

        times.append(timed(run))
        scratch.discard(out)
    return {"seconds": median(times), "files": len(files)}


def attribute(
    compiler: type, model: Any, plain_seconds: float, scratch: Scratch, repeat: int,
    overhead: dict[str, float], directory_overhead: float,
) -> dict[str, Any]:
    """Split one size's compile time into framework, host, file system and the compiler."""
    runs = []
    for _ in range(repeat):
        meter = Meter()
        derived = directory_timing_compiler(compiler, meter)
        out = scratch.fresh()
        library: dict[str, Any] = {}
        scratch.settle()
        with instrumented(meter) as wrapped:
            total = timed(lambda: derived.compile_schema(model.resources, library, out))
        library.clear()
        writes = replay_writes(out, scratch)
        scratch.discard(out)

        def corrected(category: str) -> float:
            value = 0.0
            for suffix in ("", "_generic"):
                name = category + suffix
                value += (meter.seconds(name) - meter.calls(name) * overhead["inside"]
                          - meter.nested(name) * overhead["nested" + suffix])
            return value

        directories = meter.seconds("directories") - meter.calls("directories") * directory_overhead
        wrapper_cost = meter.calls("directories") * (directory_overhead + overhead["outside"])
        for category in ("framework", "host"):
            for suffix in ("", "_generic"):
                name = category + suffix
                wrapper_cost += (meter.calls(name) * (overhead["inside"] + overhead["outside" + suffix])
                                 + meter.nested(name) * overhead["nested" + suffix])
        runs.append({
            "instrumented_total": total,
            "instrumented_total_corrected": total - wrapper_cost,
            "framework": corrected("framework"),
            "host": corrected("host"),
            "directories": directories,
            "file_writes": writes["seconds"],
            "calls": {name: meter.calls(name) for name in CATEGORIES if meter.calls(name)},
            "nested_calls": {name: meter.nested(name) for name in CATEGORIES if meter.nested(name)},
            "wrapped_members": wrapped,
        })
    for run in runs:
        # Shares within the run itself: its corrected total is the whole, and the compiler's
        # own time is what the framework, the host and the file system leave of it.
        whole = run["instrumented_total_corrected"]
        fs = run["directories"] + run["file_writes"]
        run["file_system"] = fs
        run["compiler_own"] = whole - run["framework"] - run["host"] - fs
        run["shares"] = {
            "framework": run["framework"] / whole,
            "host": run["host"] / whole,
            "file_system": fs / whole,
            "compiler_own": run["compiler_own"] / whole,
        }
    # The run whose own share is the median.
    runs.sort(key=lambda run: run["shares"]["compiler_own"])
    chosen = runs[len(runs) // 2]
    chosen["plain_total"] = plain_seconds
    chosen["corrected_over_plain"] = chosen["instrumented_total_corrected"] / plain_seconds
    chosen["own_share_of_each_run"] = [run["shares"]["compiler_own"] for run in runs]
    return chosen


def python_calls_by_origin(compiler: type, model: Any, scratch: Scratch) -> dict[str, int]:
    """Which Python code runs during one compile, counted by module (a check that the
    instrumented split leaves out no Python code)."""
    counts: Counter[str] = Counter()

    def profile(frame: Any, event: str, arg: Any) -> None:
        if event == "call":
            counts[frame.f_globals.get("__name__", "?")] += 1

    out = scratch.fresh()
    library: dict[str, Any] = {}
    sys.setprofile(profile)
    try:
        compiler.compile_schema(model.resources, library, out)
    finally:
        sys.setprofile(None)
    scratch.discard(out)
    return dict(counts.most_common())
