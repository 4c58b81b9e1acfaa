"""Whole compile of the benchmark model with two builds of the extension, in one run.

    python3 benchmarks/run.py compare-builds BASELINE NEW [--size 1000] [--rounds 7]

BASELINE and NEW are builds as `--module` takes them: a built module file, or a directory
holding an importable `kem_compiler_jsoneditor` package with its built `compiler*.so` (a
checkout installed with `pip install --no-deps --target DIR`, for example); left out, both are
the build the run measures, which shows the noise between two identical builds. Every round
starts one child process per build, in alternating order (with --parallel both at once, so
that both meet the same load of a shared machine); a child builds the model (same size and seed
for both), compiles it once to warm up, then times `--compiles-per-child` compiles from an
empty library into fresh directories. The figures are the medians of the rounds' medians and
their ratio, of wall time and of the process's CPU time (user and system; less exposed to other
load on a shared machine); the children also check that both builds write the same bytes.
"""

from __future__ import annotations

import argparse
import gc
import hashlib
import os
import shutil
import statistics
import tempfile
from collections.abc import Callable
from concurrent.futures import ThreadPoolExecutor
from typing import Any

from common import (
    MODULE_VARIABLE,
    add_rounds_option,
    add_size_option,
    log,
    machine_description,
    machine_table,
    run_child,
    shown_path,
    table,
    timed_with_cpu,
    tree_files,
)

TITLE = "two builds of the extension compiling the same model, taking turns (wall and CPU time)"


# What is timed: the whole compile of the built-in compiler, the compile of
# EachClassOnceCompiler, or the write phase alone (a compiler that generates nothing writing the
# library the compile would have filled).
PHASES = ("whole", "once", "write")


def phase_compile(phase: str, resources: dict[str, type]) -> Callable[[str], Any]:
    import kem_compiler_jsoneditor.compiler as module

    if phase == "whole":
        return lambda out: module.KemCompilerJsoneditor.compile_schema(resources, {}, out)
    if phase == "once":
        from kem_compiler_jsoneditor.once import EachClassOnceCompiler

        return lambda out: EachClassOnceCompiler.compile_schema(resources, {}, out)
    from write_phase import entry_copies, prefilled_library, write_only_compiler

    library = prefilled_library(module.KemCompilerJsoneditor, resources)
    writer = write_only_compiler(module.KemCompilerJsoneditor)
    return lambda out: writer.compile_schema({}, entry_copies(library), out)


def timed_compiles(
    size: int, seed: int, compiles: int, tmp: str | None, phase: str = "whole"
) -> dict[str, Any]:
    """What a child runs: a warm-up compile (whose tree it hashes), then `compiles` timed ones."""
    import kem_compiler_jsoneditor.compiler as module
    from model_generator import build_model

    model = build_model(size, seed)
    compile_into = phase_compile(phase, model.resources)
    base = tempfile.mkdtemp(prefix="kem-compare-", dir=tmp)
    times, cpu_times, digest = [], [], None
    try:
        for round_ in range(compiles + 1):
            out = os.path.join(base, f"out{round_}")
            gc.collect()
            elapsed, cpu = timed_with_cpu(lambda: compile_into(out))
            if round_ == 0:
                h = hashlib.sha256()
                for relative, path in tree_files(out):
                    h.update(relative.encode())
                    with open(path, "rb") as file:
                        h.update(file.read())
                digest = h.hexdigest()
            else:
                times.append(elapsed)
                cpu_times.append(cpu)
            shutil.rmtree(out)
    finally:
        shutil.rmtree(base, ignore_errors=True)
    return {
        "module": shown_path(module.__file__),
        "times": times,
        "cpu_times": cpu_times,
        "digest": digest,
    }


def add_options(parser: argparse.ArgumentParser) -> None:
    parser.add_argument(
        "builds",
        nargs="*",
        metavar="BUILD",
        help="BASELINE and NEW (default: the measured build, twice)",
    )
    add_size_option(parser, 1000)
    add_rounds_option(parser, 7, "child processes per build")
    parser.add_argument(
        "--compiles-per-child", type=int, default=3, help="timed compiles per child (default 3)"
    )
    parser.add_argument(
        "--phases",
        default="whole",
        help="what is timed, comma-separated: whole (the built-in compiler's compile), once "
        "(EachClassOnceCompiler's), write (the write phase alone); default whole",
    )
    parser.add_argument(
        "--parallel",
        action="store_true",
        help="run the two children of a round at the same time, so that both "
        "meet the same load of the machine",
    )


def quick(args: argparse.Namespace) -> None:
    args.size, args.rounds, args.compiles_per_child = 10, 1, 1


def measure(args: argparse.Namespace, builds: dict[str, str | None], phase: str) -> dict[str, Any]:
    """The rounds of one phase: both builds' medians and their ratios."""
    arguments = {
        "size": args.size,
        "seed": args.seed,
        "compiles": args.compiles_per_child,
        "tmp": args.tmp,
        "phase": phase,
    }
    medians: dict[str, list[float]] = {name: [] for name in builds}
    cpu_medians: dict[str, list[float]] = {name: [] for name in builds}
    digests: dict[str, set[str]] = {name: set() for name in builds}
    modules: dict[str, str] = {}

    def child(name: str) -> dict[str, Any]:
        return run_child("compare_builds:timed_compiles", arguments, build=builds[name])

    for round_ in range(args.rounds):
        order = list(builds) if round_ % 2 == 0 else list(reversed(builds))
        if args.parallel:
            with ThreadPoolExecutor(len(order)) as pool:
                results = dict(zip(order, pool.map(child, order)))
        else:
            results = {name: child(name) for name in order}
        for name in order:
            result = results[name]
            medians[name].append(statistics.median(result["times"]))
            cpu_medians[name].append(statistics.median(result["cpu_times"]))
            digests[name].add(result["digest"])
            modules[name] = result["module"]
            log(
                f"{phase} round {round_ + 1} {name}: {medians[name][-1]:.3f} s, "
                f"CPU {cpu_medians[name][-1]:.3f} s"
            )

    base, new_s = statistics.median(medians["baseline"]), statistics.median(medians["new"])
    cpu_base, cpu_new = (
        statistics.median(cpu_medians["baseline"]),
        statistics.median(cpu_medians["new"]),
    )
    return {
        "modules": modules,
        "round_medians_s": medians,
        "baseline_s": base,
        "new_s": new_s,
        "new_over_baseline": new_s / base,
        "faster_by": 1 - new_s / base,
        "round_cpu_medians_s": cpu_medians,
        "baseline_cpu_s": cpu_base,
        "new_cpu_s": cpu_new,
        "cpu_new_over_baseline": cpu_new / cpu_base,
        "cpu_faster_by": 1 - cpu_new / cpu_base,
        "same_output": len(digests["baseline"] | digests["new"]) == 1,
    }


def run(args: argparse.Namespace) -> dict[str, Any]:
    if len(args.builds) not in (0, 2):
        raise SystemExit("compare-builds takes two builds, BASELINE and NEW, or none")
    phases = [phase.strip() for phase in args.phases.split(",") if phase.strip()]
    unknown = [phase for phase in phases if phase not in PHASES]
    if unknown or not phases:
        raise SystemExit(f"--phases takes {', '.join(PHASES)}, not {args.phases!r}")
    default = os.environ.get(MODULE_VARIABLE)
    baseline, new = args.builds or (default, default)
    builds = {
        "baseline": baseline and os.path.abspath(baseline),
        "new": new and os.path.abspath(new),
    }
    measured = {phase: measure(args, builds, phase) for phase in phases}
    first = measured[phases[0]]
    results = {
        "machine": machine_description(args.tmp),
        "size": args.size,
        "seed": args.seed,
        "rounds": args.rounds,
        "compiles_per_child": args.compiles_per_child,
        "parallel": args.parallel,
        "builds": {
            name: shown_path(path) if path else "installed package" for name, path in builds.items()
        },
        # The first phase's figures at the top, as with one phase; every phase's under "phases".
        **first,
        "phases": measured,
    }
    rows = []
    for phase, figures in measured.items():
        for name in builds:
            rows.append(
                [
                    phase,
                    name,
                    figures["modules"][name],
                    f"{figures[f'{name}_s']:.4f} s",
                    f"{figures[f'{name}_cpu_s']:.4f} s",
                ]
            )
    ratios = [
        f"{phase}: new / baseline wall {figures['new_over_baseline']:.3f}, "
        f"CPU {figures['cpu_new_over_baseline']:.3f}; the same bytes written: "
        f"{'yes' if figures['same_output'] else 'NO'}."
        for phase, figures in measured.items()
    ]
    text = "\n".join(
        [
            f"# Two builds compared (N = {args.size}, {args.rounds} rounds of {args.compiles_per_child} compiles"
            + (", both at once" if args.parallel else ", taking turns")
            + ")",
            "",
            machine_table(results["machine"], args.seed),
            "",
            table(["phase", "build", "module", "wall, median", "CPU, median"], rows),
            "",
            *[f"- {line}" for line in ratios],
            "",
        ]
    )
    return {"results": results, "markdown": text}
