"""EachClassOnceCompiler against KemCompilerJsoneditor: chains of embedded classes and the
benchmark model, time and generation count of each.

    python3 benchmarks/run.py each-class-once             # about a quarter of an hour
    python3 benchmarks/run.py each-class-once --quick     # depths 1-3, N = 10; temp dir

See benchmarks/README.md ("Each class once") for what is measured and how.
"""

from __future__ import annotations

import argparse
import json
from collections import Counter
from collections.abc import Callable, Iterator
from contextlib import contextmanager
from dataclasses import dataclass
from datetime import date
from typing import Any

from common import (
    Scratch,
    add_sizes_option,
    first_difference,
    log,
    machine_description,
    median,
    read_tree,
    timed,
)
from kem_engine import Base, Document, EmbeddedDocumentField
from kem_fields import BooleanField, DateField, FloatField, IntField, StringField

TITLE = "EachClassOnceCompiler against the built-in compiler on chains of embedded classes and on the benchmark model"


def compilers() -> dict[str, type]:
    from kem_compiler_jsoneditor.compiler import KemCompilerJsoneditor
    from kem_compiler_jsoneditor.once import EachClassOnceCompiler

    return {"base": KemCompilerJsoneditor, "once": EachClassOnceCompiler}


def add_options(parser: argparse.ArgumentParser) -> None:
    parser.add_argument(
        "--depths",
        type=depth_range,
        default=depth_range("1-10"),
        help="chain depths, FIRST-LAST (default 1-10)",
    )
    parser.add_argument(
        "--base-limit",
        type=float,
        default=60.0,
        help="run the base compiler on a chain only while its predicted time "
        "is at most this many seconds times 1.5 (default 60)",
    )
    add_sizes_option(parser, "200,1000,3000", "benchmark model sizes")
    parser.add_argument(
        "--parts",
        type=parts_list,
        default=parts_list("chains,models"),
        help="what to run: chains, models or both (a single part keeps the "
        "other's results from the results directory)",
    )


def depth_range(text: str) -> list[int]:
    first, _, last = text.partition("-")
    return list(range(int(first), int(last or first) + 1))


def parts_list(text: str) -> list[str]:
    parts = [part for part in text.split(",") if part]
    if not parts or not set(parts) <= {"chains", "models"}:
        raise argparse.ArgumentTypeError("takes chains, models or chains,models")
    return parts


def quick(args: argparse.Namespace) -> None:
    args.depths, args.sizes, args.base_limit = [1, 2, 3], [10], 1.0
    args.most_rounds = 1


def capped(rounds: Callable[[float], int], args: argparse.Namespace) -> Callable[[float], int]:
    """The rounds a figure takes, at most args.most_rounds (a quick run's) where that is set."""
    most = getattr(args, "most_rounds", None)
    return rounds if most is None else (lambda first: min(rounds(first), most))


def chain(depth: int) -> dict[str, type]:
    """A resource whose class embeds a chain of `depth` classes: Link0 embeds Link1, ..., down to
    Link<depth>, which embeds nothing. Every class has five scalar fields besides."""
    below: type | None = None
    for level in range(depth, -1, -1):
        namespace: dict[str, Any] = {
            "name": StringField(required=True, max_length=40, sample="name"),
            "count": IntField(value_min=0, sample=3),
            "weight": FloatField(sample=1.5),
            "active": BooleanField(sample=True),
            "since": DateField(sample=date(2024, 1, 2)),
        }
        if below is not None:
            namespace["child"] = EmbeddedDocumentField(below)
        below = type(f"Link{level}", (Document,), namespace)
    return {"chain": below}


@contextmanager
def counted_generations() -> Iterator[Counter[type]]:
    """get_sample calls per document class: one per generation that runs."""
    counts: Counter[type] = Counter()
    original = Base.__dict__["get_sample"]

    def get_sample(cls: type) -> Any:
        counts[cls] += 1
        return original.__func__(cls)

    Base.get_sample = classmethod(get_sample)
    try:
        yield counts
    finally:
        Base.get_sample = original


@dataclass
class Run:
    seconds: list[float]
    generations: int
    entries: int
    tree: dict[str, bytes]

    @property
    def median(self) -> float:
        return median(self.seconds)


def compile_once(
    compiler: type, mapping: dict[str, type], scratch: Scratch, keep_tree: bool = False
) -> tuple[float, int, dict[str, bytes]]:
    out = scratch.fresh()
    library: dict[str, Any] = {}
    scratch.settle()
    seconds = timed(lambda: compiler.compile_schema(mapping, library, out))
    tree = read_tree(out) if keep_tree else {}
    entries = len(library)
    library.clear()
    scratch.discard(out)
    return seconds, entries, tree


def measure(
    compiler: type, mapping: dict[str, type], scratch: Scratch, rounds: Callable[[float], int]
) -> Run:
    """A counted compile (its tree kept, its time not used), then a timed one, then as many more
    as `rounds` gives for the time of that one, which then does not count."""
    with counted_generations() as counts:
        _, entries, tree = compile_once(compiler, mapping, scratch, keep_tree=True)
    first, _, _ = compile_once(compiler, mapping, scratch)
    seconds = [compile_once(compiler, mapping, scratch)[0] for _ in range(rounds(first))]
    return Run(seconds or [first], sum(counts.values()), entries=entries, tree=tree)


def generation_alone(compiler: type, mapping: dict[str, type], rounds: int = 15) -> list[float]:
    """Times of one top-level generate_document_model of the mapping's class: the chain without
    the message classes and without writing."""
    (document_class,) = mapping.values()
    times = []
    for round_ in range(rounds + 1):
        library: dict[str, Any] = {}
        seconds = timed(
            lambda: compiler.generate_document_model(document_class, library, "out", mapping, "/")
        )
        if round_:
            times.append(seconds)
    return times


def chain_rounds(first: float) -> int:
    if first < 0.2:
        return 15
    if first < 2:
        return 5
    return 3 if first < 10 else 0


def model_rounds(first: float) -> int:
    return 5 if first < 2 else 3


def same_tree(base: Run, once: Run) -> str:
    difference = first_difference(base.tree, once.tree)
    return "yes" if difference is None else f"NO: {difference}"


def run_chains(args: argparse.Namespace, scratch: Scratch) -> list[dict[str, Any]]:
    rows: list[dict[str, Any]] = []
    base_times: list[float] = []
    for depth in args.depths:
        mapping = chain(depth)
        once = measure(
            compilers()["once"], mapping, scratch=scratch, rounds=capped(chain_rounds, args)
        )
        generation = generation_alone(
            compilers()["once"], mapping, capped(lambda first: 15, args)(0.0)
        )
        row: dict[str, Any] = {
            "depth": depth,
            "classes": depth + 1,
            "once": {
                "median_s": once.median,
                "times": once.seconds,
                "generations": once.generations,
                "generation_alone_s": median(generation),
            },
        }
        growth = base_times[-1] / base_times[-2] if len(base_times) >= 2 else 4.0
        predicted = base_times[-1] * growth if base_times else 0.0
        if predicted <= args.base_limit * 1.5:
            log(f"chain depth {depth}: base compiler (predicted {predicted:.1f} s)")
            base = measure(
                compilers()["base"], mapping, scratch=scratch, rounds=capped(chain_rounds, args)
            )
            base_times.append(base.median)
            row["base"] = {
                "median_s": base.median,
                "times": base.seconds,
                "generations": base.generations,
            }
            row["ratio"] = base.median / once.median
            row["same_tree"] = same_tree(base, once)
        else:
            row["base"] = {"skipped": f"predicted {predicted:.0f} s"}
        log(f"chain depth {depth}: once {once.median * 1e3:.2f} ms, {once.generations} generations")
        rows.append(row)
    return rows


def run_models(args: argparse.Namespace, scratch: Scratch) -> list[dict[str, Any]]:
    from model_generator import build_model

    rows = []
    for size in args.sizes:
        model = build_model(size, args.seed)
        log(f"model N = {size}")
        runs = {
            name: measure(
                compiler, model.resources, scratch=scratch, rounds=capped(model_rounds, args)
            )
            for name, compiler in compilers().items()
        }
        base, once = runs["base"], runs["once"]
        rows.append(
            {
                "size": size,
                "entries": once.entries,
                **{
                    name: {
                        "median_s": run.median,
                        "times": run.seconds,
                        "generations": run.generations,
                    }
                    for name, run in runs.items()
                },
                "ratio": base.median / once.median,
                "same_tree": same_tree(base, once),
            }
        )
        log(f"model N = {size}: base {base.median:.3f} s, once {once.median:.3f} s")
    return rows


def seconds_text(seconds: float) -> str:
    return f"{seconds * 1e3:.2f} ms" if seconds < 1 else f"{seconds:.2f} s"


def ratio_text(ratio: float) -> str:
    return f"{ratio:.1f}" if ratio < 100 else f"{ratio:,.0f}"


def machine_line(machine: dict[str, Any]) -> str:
    extension = machine["extension"]
    return (
        f"{machine['cpu']}, {machine['usable_cpus']} usable CPUs, load average "
        f"{machine['load_average']}, {machine['python']}, extension: {extension.get('source')}, "
        f"{extension.get('build_type')}; output on {machine['scratch_file_system']}; commit "
        f"{machine['commit']}, {machine['date']}."
    )


def markdown(results: dict[str, Any]) -> str:
    lines = [
        "# Each class once: EachClassOnceCompiler against KemCompilerJsoneditor",
        "",
        "Time: median wall time of `compile_schema` into a fresh directory (generation and "
        "writing). Generations: `get_sample` calls in one compile. Generation alone: one "
        "top-level `generate_document_model` of the chain's class, without the message classes "
        "and without writing.",
        "",
        "## Chains of embedded classes",
        "",
        machine_line(results["chains_machine"]),
        "",
        "| depth | classes | base | base generations | once | once generations | base / once | same tree | once, generation alone |",
        "|---|---|---|---|---|---|---|---|---|",
    ]
    for row in results["chains"]:
        once, base = row["once"], row["base"]
        if "skipped" in base:
            base_cells = [f"not run ({base['skipped']})", ""]
        else:
            base_cells = [seconds_text(base["median_s"]), f"{base['generations']:,}"]
        cells = [
            str(row["depth"]),
            str(row["classes"]),
            *base_cells,
            seconds_text(once["median_s"]),
            f"{once['generations']:,}",
            ratio_text(row["ratio"]) if "ratio" in row else "",
            row.get("same_tree", ""),
            seconds_text(once["generation_alone_s"]),
        ]
        lines.append("| " + " | ".join(cells) + " |")
    lines += [
        "",
        "## Benchmark model",
        "",
        machine_line(results["models_machine"]),
        "",
        "| N | entries | base | base generations | once | once generations | base / once | same tree |",
        "|---|---|---|---|---|---|---|---|",
    ]
    for row in results["models"]:
        base, once = row["base"], row["once"]
        lines.append(
            f"| {row['size']} | {row['entries']} | {seconds_text(base['median_s'])} | "
            f"{base['generations']:,} | {seconds_text(once['median_s'])} | "
            f"{once['generations']:,} | {ratio_text(row['ratio'])} | {row['same_tree']} |"
        )
    return "\n".join(lines) + "\n"


def run(args: argparse.Namespace) -> dict[str, Any]:
    results_file = args.out / "each-class-once.json"
    # A run of one part keeps the other part of the results already there.
    results: dict[str, Any] = {}
    if set(args.parts) != {"chains", "models"} and results_file.exists():
        results = json.loads(results_file.read_text(encoding="utf-8"))
    results["seed"] = args.seed
    scratch = Scratch(args.tmp, sync=not args.no_sync)
    runs = {"chains": run_chains, "models": run_models}
    try:
        for part in args.parts:
            results[f"{part}_machine"] = machine_description(args.tmp)
            results[part] = runs[part](args, scratch)
    finally:
        scratch.close()
    if "chains" not in results or "models" not in results:
        raise SystemExit(f"{results_file} lacks a part: run both parts once")
    return {"results": results, "markdown": markdown(results)}
