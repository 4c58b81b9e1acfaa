"""EachClassOnceCompiler against KemCompilerJsoneditor: chains of embedded classes and the
benchmark model, time and generation count of each.

    python3 benchmarks/each_class_once.py                 # results into benchmarks/results/
    python3 benchmarks/each_class_once.py --quick         # depths 1-6, N = 50; temp dir

See benchmarks/README.md ("Each class once") for what is measured and how.
"""

from __future__ import annotations

import argparse
import json
import os
import sys
import tempfile
from collections import Counter
from collections.abc import Callable, Iterator
from contextlib import contextmanager
from dataclasses import dataclass
from datetime import date
from pathlib import Path
from typing import Any

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from common import (  # noqa: E402
    BENCHMARKS,
    Scratch,
    first_difference,
    machine_description,
    median,
    read_tree,
    timed,
    use_repository_build,
)

use_repository_build()

from kem_compiler_jsoneditor.compiler import KemCompilerJsoneditor  # noqa: E402
from kem_compiler_jsoneditor.once import EachClassOnceCompiler  # noqa: E402
from kem_engine import Base, Document, EmbeddedDocumentField  # noqa: E402
from kem_fields import BooleanField, DateField, FloatField, IntField, StringField  # noqa: E402
from model_generator import build_model  # noqa: E402

COMPILERS: dict[str, type] = {"base": KemCompilerJsoneditor, "once": EachClassOnceCompiler}


def parse_args() -> argparse.Namespace:
    parser = argparse.ArgumentParser(description=__doc__,
                                     formatter_class=argparse.RawTextHelpFormatter)
    parser.add_argument("--depths", default="1-10", help="chain depths, FIRST-LAST")
    parser.add_argument("--base-limit", type=float, default=60.0,
                        help="run the base compiler on a chain only while its predicted time "
                        "is at most this many seconds times 1.5 (default 60)")
    parser.add_argument("--sizes", default="200,1000,3000", help="benchmark model sizes")
    parser.add_argument("--seed", type=int, default=0)
    parser.add_argument("--tmp", default=None, help="directory for the output trees")
    parser.add_argument("--out", default=None, help="results directory (default: benchmarks/results)")
    parser.add_argument("--no-sync", action="store_true", help="do not sync(2) between timed runs")
    parser.add_argument("--parts", default="chains,models",
                        help="what to run: chains, models or both (a single part keeps the "
                        "other's results from the results directory)")
    parser.add_argument("--quick", action="store_true", help="depths 1-6, N = 50, results to a temp dir")
    args = parser.parse_args()
    if args.quick:
        args.depths, args.sizes = "1-6", "50"
        args.out = args.out or tempfile.mkdtemp(prefix="kem-once-results-")
    first, _, last = args.depths.partition("-")
    args.depths = list(range(int(first), int(last or first) + 1))
    args.sizes = [int(size) for size in args.sizes.split(",")]
    args.parts = [part for part in args.parts.split(",") if part]
    if not args.parts or not set(args.parts) <= {"chains", "models"}:
        parser.error("--parts takes chains, models or chains,models")
    args.out = Path(args.out) if args.out else BENCHMARKS / "results"
    return args


def log(text: str) -> None:
    print(text, file=sys.stderr, flush=True)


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


def compile_once(compiler: type, mapping: dict[str, type], scratch: Scratch,
                 keep_tree: bool = False) -> tuple[float, int, dict[str, bytes]]:
    out = scratch.fresh()
    library: dict[str, Any] = {}
    scratch.settle()
    seconds = timed(lambda: compiler.compile_schema(mapping, library, out))
    tree = read_tree(out) if keep_tree else {}
    entries = len(library)
    library.clear()
    scratch.discard(out)
    return seconds, entries, tree


def measure(compiler: type, mapping: dict[str, type], scratch: Scratch,
            rounds: Callable[[float], int]) -> Run:
    """A counted compile (its tree kept, its time not used), then a timed one, then as many more
    as `rounds` gives for the time of that one, which then does not count."""
    with counted_generations() as counts:
        _, entries, tree = compile_once(compiler, mapping, scratch, keep_tree=True)
    first, _, _ = compile_once(compiler, mapping, scratch)
    seconds = [compile_once(compiler, mapping, scratch)[0] for _ in range(rounds(first))]
    return Run(seconds or [first], sum(counts.values()), entries, tree)


def generation_alone(compiler: type, mapping: dict[str, type], rounds: int = 15) -> list[float]:
    """Times of one top-level generate_document_model of the mapping's class: the chain without
    the message classes and without writing."""
    (document_class,) = mapping.values()
    times = []
    for round_ in range(rounds + 1):
        library: dict[str, Any] = {}
        seconds = timed(lambda: compiler.generate_document_model(document_class, library, "out",
                                                                 mapping, "/"))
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
        once = measure(EachClassOnceCompiler, mapping, scratch, chain_rounds)
        generation = generation_alone(EachClassOnceCompiler, mapping)
        row: dict[str, Any] = {"depth": depth, "classes": depth + 1,
                               "once": {"median_s": once.median, "times": once.seconds,
                                        "generations": once.generations,
                                        "generation_alone_s": median(generation)}}
        growth = base_times[-1] / base_times[-2] if len(base_times) >= 2 else 4.0
        predicted = base_times[-1] * growth if base_times else 0.0
        if predicted <= args.base_limit * 1.5:
            log(f"chain depth {depth}: base compiler (predicted {predicted:.1f} s)")
            base = measure(KemCompilerJsoneditor, mapping, scratch, chain_rounds)
            base_times.append(base.median)
            row["base"] = {"median_s": base.median, "times": base.seconds,
                           "generations": base.generations}
            row["ratio"] = base.median / once.median
            row["same_tree"] = same_tree(base, once)
        else:
            row["base"] = {"skipped": f"predicted {predicted:.0f} s"}
        log(f"chain depth {depth}: once {once.median * 1e3:.2f} ms, "
            f"{once.generations} generations")
        rows.append(row)
    return rows


def run_models(args: argparse.Namespace, scratch: Scratch) -> list[dict[str, Any]]:
    rows = []
    for size in args.sizes:
        model = build_model(size, args.seed)
        log(f"model N = {size}")
        runs = {name: measure(compiler, model.resources, scratch, model_rounds)
                for name, compiler in COMPILERS.items()}
        base, once = runs["base"], runs["once"]
        rows.append({
            "size": size,
            "entries": once.entries,
            **{name: {"median_s": run.median, "times": run.seconds,
                      "generations": run.generations} for name, run in runs.items()},
            "ratio": base.median / once.median,
            "same_tree": same_tree(base, once),
        })
        log(f"model N = {size}: base {base.median:.3f} s, once {once.median:.3f} s")
    return rows


def seconds_text(seconds: float) -> str:
    return f"{seconds * 1e3:.2f} ms" if seconds < 1 else f"{seconds:.2f} s"


def ratio_text(ratio: float) -> str:
    return f"{ratio:.1f}" if ratio < 100 else f"{ratio:,.0f}"


def machine_line(machine: dict[str, Any]) -> str:
    extension = machine["extension"]
    return (f"{machine['cpu']}, {machine['usable_cpus']} usable CPUs, load average "
            f"{machine['load_average']}, {machine['python']}, extension: {extension.get('source')}, "
            f"{extension.get('build_type')}; output on {machine['scratch_file_system']}; commit "
            f"{machine['commit']}, {machine['date']}.")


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
        cells = [str(row["depth"]), str(row["classes"]), *base_cells,
                 seconds_text(once["median_s"]), f"{once['generations']:,}",
                 ratio_text(row["ratio"]) if "ratio" in row else "", row.get("same_tree", ""),
                 seconds_text(once["generation_alone_s"])]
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
            f"{once['generations']:,} | {ratio_text(row['ratio'])} | {row['same_tree']} |")
    return "\n".join(lines) + "\n"


def main() -> None:
    args = parse_args()
    results_file = args.out / "each_class_once.json"
    # A run of one part keeps the other part of the results already there.
    results: dict[str, Any] = {}
    if set(args.parts) != {"chains", "models"} and results_file.exists():
        results = json.loads(results_file.read_text(encoding="utf-8"))
    results["seed"] = args.seed
    scratch = Scratch(args.tmp, sync=not args.no_sync)
    runs = {"chains": run_chains, "models": run_models}
    try:
        for part in args.parts:
            machine = machine_description(args.tmp)
            machine["load_average"] = " ".join(f"{load:.1f}" for load in os.getloadavg())
            results[f"{part}_machine"] = machine
            results[part] = runs[part](args, scratch)
    finally:
        scratch.close()
    if "chains" not in results or "models" not in results:
        raise SystemExit(f"{results_file} lacks a part: run both parts once")
    args.out.mkdir(parents=True, exist_ok=True)
    text = markdown(results)
    (args.out / "each_class_once.md").write_text(text, encoding="utf-8")
    results_file.write_text(json.dumps(results, indent=2) + "\n", encoding="utf-8")
    print(text)
    log(f"results in {args.out}")


if __name__ == "__main__":
    main()
