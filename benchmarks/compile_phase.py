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

Where perf can sample the CPU clock, one compile is also profiled (`profiles.py`, perf) for
a sampled split of the compiler's own share. Judged against: time per class at the largest
size / at N = 200 <= 1.25; the compiler's own share < 30% at every size.
"""

from __future__ import annotations

import argparse
import copy
import functools
import inspect
import operator
import os
import shutil
import subprocess
import sys
import tempfile
import time
from collections import Counter, deque
from collections.abc import Callable, Iterator
from contextlib import contextmanager
from pathlib import Path
from typing import Any

from common import (
    Scratch,
    Targets,
    add_compiler_option,
    add_rounds_option,
    add_sizes_option,
    load_compiler,
    log,
    machine_description,
    machine_table,
    median,
    pct,
    read_tree,
    table,
    timed,
    tree_directories,
    write_files,
)

TITLE = "the whole compile over model sizes, and the share of the framework, the host, the file system and the compiler"

FRAMEWORK_PACKAGES = ("kem_fields", "kem_engine", "kem_api")
# Hooks that run while classes are created, never while a model is compiled.
NOT_WRAPPED = {"__init_subclass__", "__class_getitem__", "__new__"}


# A wrapper with the wrapped function's own parameters and one with *args/**kwargs cost
# different amounts, so their calls are counted apart.
CATEGORIES = (
    "framework",
    "framework_generic",
    "host",
    "host_generic",
    "directories",
    "directories_generic",
)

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
        if (
            parameter.kind is not parameter.POSITIONAL_OR_KEYWORD
            or parameter.default is not parameter.empty
        ):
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

    def wrap(
        self, category: str, function: Callable[..., Any], generic: bool = False
    ) -> Callable[..., Any]:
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
            wrapped += wrap_members(meter, patches, klass=klass, category="framework")
        patches.replace(inspect, "signature", meter.wrap("host", inspect.signature))
        patches.replace(
            inspect,
            "_signature_from_callable",
            meter.wrap("host", inspect._signature_from_callable),
        )  # type: ignore[attr-defined]
        wrapped += 2
        for klass in (inspect.Signature, inspect.Parameter):
            wrapped += wrap_members(meter, patches, klass=klass, category="host")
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
        {
            "create_dir_if_not_exists": classmethod(
                meter.wrap("directories", create_dir_if_not_exists)
            )
        },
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
            "reference_files"
            if relative[0] == "references"
            else "action_files"
            if relative[-1] == "actions"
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

        times.append(timed(lambda: write_files([], targets)))
        scratch.discard(out)
    return {"seconds": median(times), "files": len(files)}


def attribute(
    compiler: type,
    model: Any,
    plain_seconds: float,
    scratch: Scratch,
    repeat: int,
    overhead: dict[str, float],
    directory_overhead: float,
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
                value += (
                    meter.seconds(name)
                    - meter.calls(name) * overhead["inside"]
                    - meter.nested(name) * overhead["nested" + suffix]
                )
            return value

        directories = meter.seconds("directories") - meter.calls("directories") * directory_overhead
        wrapper_cost = meter.calls("directories") * (directory_overhead + overhead["outside"])
        for category in ("framework", "host"):
            for suffix in ("", "_generic"):
                name = category + suffix
                wrapper_cost += (
                    meter.calls(name) * (overhead["inside"] + overhead["outside" + suffix])
                    + meter.nested(name) * overhead["nested" + suffix]
                )
        runs.append(
            {
                "instrumented_total": total,
                "instrumented_total_corrected": total - wrapper_cost,
                "framework": corrected("framework"),
                "host": corrected("host"),
                "directories": directories,
                "file_writes": writes["seconds"],
                "calls": {name: meter.calls(name) for name in CATEGORIES if meter.calls(name)},
                "nested_calls": {
                    name: meter.nested(name) for name in CATEGORIES if meter.nested(name)
                },
                "wrapped_members": wrapped,
            }
        )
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


def perf_works() -> bool:
    if not shutil.which("perf"):
        return False
    with tempfile.TemporaryDirectory() as work:
        done = subprocess.run(
            ["perf", "record", "-q", "-e", "cpu-clock", "-o", f"{work}/probe.data", "true"],
            capture_output=True,
            timeout=60,
            check=False,
        )
    return done.returncode == 0


def add_options(parser: argparse.ArgumentParser) -> None:
    add_sizes_option(parser, "50,200,1000,3000")
    add_rounds_option(parser, 5, "timed rounds of each size, after one that warms up")
    parser.add_argument(
        "--instrumented-rounds",
        type=int,
        default=3,
        help="instrumented rounds per size; the one with the median own share is kept (default 3)",
    )
    parser.add_argument(
        "--no-profile",
        action="store_true",
        help="leave out the sampled split of one compile (perf), even where perf works",
    )
    add_compiler_option(parser)


# Calls timed to measure the timer wrappers' own cost, and directories made to measure the
# directory wrapper's: fewer in a quick run, whose figures only show that it runs.
CALIBRATION_ROUNDS = (200_000, 20_000)


def quick(args: argparse.Namespace) -> None:
    args.sizes, args.rounds, args.instrumented_rounds, args.no_profile = [5, 10], 1, 1, True
    args.calibration_rounds = (20_000, 2_000)


def run(args: argparse.Namespace) -> dict[str, Any]:
    from model_generator import build_model

    compiler = load_compiler(args.compiler)
    scratch = Scratch(args.tmp, sync=not args.no_sync)
    try:
        machine = machine_description(args.tmp)
        models = {size: build_model(size, args.seed) for size in args.sizes}
        log(f"whole compile, sizes {args.sizes}, {args.rounds} rounds")
        compiles = time_compiles(compiler, models, repeat=args.rounds, scratch=scratch)
        call_rounds, directory_rounds = getattr(args, "calibration_rounds", CALIBRATION_ROUNDS)
        overhead = calibrate(call_rounds)
        directory_overhead = directory_calibration(compiler, scratch, directory_rounds)
        for size, model in models.items():
            log(f"instrumented compile, N={size}")
            compiles[size]["attribution"] = attribute(
                compiler,
                model,
                plain_seconds=compiles[size]["median_s"],
                scratch=scratch,
                repeat=args.instrumented_rounds,
                overhead=overhead,
                directory_overhead=directory_overhead,
            )
        smallest = min(models)
        calls = {
            "size": smallest,
            "counts": python_calls_by_origin(compiler, models[smallest], scratch),
        }
    finally:
        scratch.close()
    from profiles import perf_split

    split = None
    if not args.no_profile and perf_works():
        size = sorted(models)[1] if len(models) > 1 else min(models)
        log(f"sampled split (perf), N={size}")
        split = perf_split(size, args.seed)
    results: dict[str, Any] = {
        "machine": machine,
        "settings": {
            "seed": args.seed,
            "sizes": args.sizes,
            "rounds": args.rounds,
            "instrumented_rounds": args.instrumented_rounds,
            "compiler": args.compiler,
            "sync_between_runs": not args.no_sync,
        },
        "whole_compile": {str(size): entry for size, entry in compiles.items()},
        "timer_overhead_s": {**overhead, "directory_wrapper_inside": directory_overhead},
        "python_calls_by_module": calls,
        "perf_split": split,
    }
    results["targets"] = targets(results)
    return {
        "results": results,
        "markdown": markdown(results),
        "figures": {"compile-phase.png": lambda path: plot(results, path)},
    }


def targets(results: dict[str, Any]) -> list[dict[str, Any]]:
    found = Targets()
    compiles = results["whole_compile"]
    sizes = sorted(int(size) for size in compiles)
    small = 200 if 200 in sizes else sizes[0]
    large = 3000 if 3000 in sizes else sizes[-1]
    found.add(
        f"whole compile: time per class N={large} / N={small}",
        compiles[str(large)]["per_class_ms"] / compiles[str(small)]["per_class_ms"],
        sign="<=",
        limit=1.25,
    )
    for size in sizes:
        share = compiles[str(size)].get("attribution", {}).get("shares", {}).get("compiler_own")
        found.add(
            f"whole compile: compiler's own share, N={size}", share, sign="<", limit=0.30, unit=""
        )
    split = results.get("perf_split")
    if split:
        found.add(
            f"whole compile: compiler's own share, N={split['size']}, sampled (perf)",
            split["compiler_own"],
            sign="<",
            limit=0.30,
            unit="",
        )
        found.add(
            "whole compile: the same without the host's attribute reads, truth test and text form",
            split["compiler_own_without_host_facilities"],
            sign="<",
            limit=0.30,
            unit="",
        )
    return found.found


def markdown(results: dict[str, Any]) -> str:
    settings = results["settings"]
    parts = [
        "# Whole compile",
        "",
        machine_table(results["machine"], settings["seed"]),
        "",
        f"## Median of {settings['rounds']} rounds; shares from an instrumented run",
        "",
    ]
    rows = []
    for size, entry in sorted(results["whole_compile"].items(), key=lambda item: int(item[0])):
        shares = entry.get("attribution", {}).get("shares", {})
        rows.append(
            [
                size,
                str(entry["entries"]),
                str(entry["files"]),
                f"{entry['median_s']:.3f} s",
                f"{entry['per_class_ms']:.3f} ms",
                f"{entry['per_file_us']:.1f} µs",
                pct(shares.get("framework")),
                pct(shares.get("host")),
                pct(shares.get("file_system")),
                pct(shares.get("compiler_own")),
            ]
        )
    parts.append(
        table(
            [
                "N",
                "classes",
                "files",
                "total",
                "per class",
                "per file",
                "framework",
                "host facilities",
                "file system",
                "compiler's own",
            ],
            rows,
        )
    )
    parts += [
        "",
        "Instrumented run (the median of its rounds by the compiler's own share), seconds, "
        "corrected for the timers' own cost; the shares above are of its corrected total:",
        "",
    ]
    rows = []
    for size, entry in sorted(results["whole_compile"].items(), key=lambda item: int(item[0])):
        a = entry.get("attribution")
        if a:
            rows.append(
                [
                    size,
                    f"{a['plain_total']:.3f}",
                    f"{a['instrumented_total']:.3f}",
                    f"{a['instrumented_total_corrected']:.3f}",
                    f"{a['framework']:.3f}",
                    f"{a['host']:.3f}",
                    f"{a['directories']:.3f}",
                    f"{a['file_writes']:.3f}",
                    f"{a['compiler_own']:.3f}",
                ]
            )
    parts.append(
        table(
            [
                "N",
                "plain",
                "instrumented",
                "instrumented, corrected",
                "framework",
                "host",
                "directories",
                "file writes",
                "compiler's own",
            ],
            rows,
        )
    )
    split = results.get("perf_split")
    if split:
        parts += [
            "",
            f"### Sampled split (perf, N = {split['size']}, {split['samples']} samples of one compile)",
            "",
        ]
        parts.append(
            "Each CPU-clock sample is put, by its call stack, to Python code called from the "
            "compiler, a system call, or the compiler's own code with the C API functions it "
            "calls; the compiler's own samples are split by what that C API call does "
            "(`benchmarks/profiles.py`)."
        )
        parts.append("")
        rows = [
            ["Python code (framework, inspect)", pct(split["python_code"])],
            ["system calls", pct(split["system_calls"])],
            ["compiler's own", pct(split["compiler_own"])],
        ]
        rows += [
            [f"&nbsp;&nbsp;of it: {kind}", pct(share)]
            for kind, share in split["compiler_own_by_kind"].items()
        ]
        rows.append(
            [
                "compiler's own without the host's attribute reads, truth test and text form",
                pct(split["compiler_own_without_host_facilities"]),
            ]
        )
        parts.append(table(["part", "share of the samples"], rows))
    parts += ["", "## Targets", "", Targets.markdown(results["targets"])]
    calls = results.get("python_calls_by_module")
    if calls:
        parts += [
            "",
            f"## Python functions called during one compile (N = {calls['size']}), by module",
            "",
        ]
        parts.append(
            table(
                ["module", "calls"], [[name, str(count)] for name, count in calls["counts"].items()]
            )
        )
    parts.append("")
    return "\n".join(parts)


def plot(results: dict[str, Any], path: Path) -> bool:
    """Time against model size and time per class; False where matplotlib is missing."""
    try:
        import matplotlib
    except ImportError:
        log("matplotlib is not installed: no figure")
        return False

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    compiles = sorted(results["whole_compile"].items(), key=lambda item: int(item[0]))
    sizes = [int(size) for size, _ in compiles]
    figure, (left, middle) = plt.subplots(1, 2, figsize=(11, 4.8))

    totals = [entry["median_s"] for _, entry in compiles]
    left.loglog(sizes, totals, "o-", label="compile_schema, total")
    parts = {
        "framework": "framework",
        "host": "host facilities",
        "file_system": "file system",
        "compiler_own": "compiler's own",
    }
    for key, label in parts.items():
        values = [
            entry["attribution"]["shares"][key] * entry["median_s"]
            for _, entry in compiles
            if "attribution" in entry
        ]
        if len(values) == len(sizes):
            left.loglog(sizes, [max(value, 1e-6) for value in values], ".--", label=label)
    reference = sizes[1] if len(sizes) > 1 else sizes[0]
    base = totals[sizes.index(reference)]
    left.loglog(
        sizes,
        [base * size / reference for size in sizes],
        ":",
        color="grey",
        label=f"linear from N={reference}",
    )
    left.set_xlabel("model size N (document classes and resources)")
    left.set_ylabel("seconds")
    left.set_title("Whole compile")
    left.legend(fontsize=8)
    left.grid(True, which="both", alpha=0.3)

    per_class = [entry["per_class_ms"] for _, entry in compiles]
    middle.semilogx(sizes, per_class, "o-", label="per class")
    middle.set_ylim(0, max(per_class) * 1.3)
    middle.set_xlabel("model size N")
    middle.set_ylabel("milliseconds per class")
    middle.set_title("Time per class (flat = linear growth)")
    middle.grid(True, which="both", alpha=0.3)
    middle.legend(fontsize=8)

    machine = results["machine"]
    figure.suptitle(
        f"{machine['cpu']}, {machine['python']}, "
        f"extension {machine['extension'].get('build_type')}",
        fontsize=10,
    )
    figure.tight_layout()
    figure.savefig(path, dpi=110)
    plt.close(figure)
    return True
