"""Compiling into a served directory (`publish.compile_site`): first compile, recompiles.

    python3 benchmarks/site_compile.py                 # N = 1000, 5 rounds (+1 warm-up)
    python3 benchmarks/site_compile.py --size 200 --rounds 3

Each round takes a fresh, empty OUTDIR and times, one after another:

- plain: `compile_schema` straight into an empty directory (what a compile cost before
  publishing; for comparison);
- first: `compile_site` into the empty OUTDIR;
- unchanged: `compile_site` again, the model unchanged;
- one class changed: the description of one field of one top-tier class changed (its eight
  reference and schema files change), `compile_site` again; the change is undone afterwards.

A second pass of the same three compile_site calls runs with timers around the parts of a
publish, to say where the time goes: the compile into the staging directory, listing the
staged tree, comparing it with OUTDIR (reading both copies of a file of the same size),
moving new and changed files into place, pruning, the record, and removing the staging
directory with what it still holds. The rest ("other") is the obstacle check and bookkeeping.
Medians over the rounds; results into benchmarks/results/site_compile.{md,json} (or --out).
"""

from __future__ import annotations

import argparse
import json
import os
import sys
import time
from collections import defaultdict
from pathlib import Path
from typing import Any

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from common import BENCHMARKS, Scratch, machine_description, median, use_build  # noqa: E402

use_build()

from model_generator import build_model  # noqa: E402

from kem_compiler_jsoneditor import publish  # noqa: E402
from kem_compiler_jsoneditor.compiler import KemCompilerJsoneditor  # noqa: E402

CASES = ("plain", "first", "unchanged", "one class changed")
PARTS = ("compile into staging", "list staged tree", "compare", "make directories",
         "move into place", "prune", "record", "remove staging", "other")


def parse_args() -> argparse.Namespace:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawTextHelpFormatter)
    parser.add_argument("--size", type=int, default=1000)
    parser.add_argument("--rounds", type=int, default=5, help="timed rounds (one more warms up)")
    parser.add_argument("--seed", type=int, default=0)
    parser.add_argument("--tmp", default=None, help="directory for the output trees")
    parser.add_argument("--out", default=None, help="results directory (default: benchmarks/results)")
    parser.add_argument("--no-sync", action="store_true", help="do not sync(2) between timed runs")
    return parser.parse_args()


class ChangedClass:
    """Changes one field's description of one top-tier class, and back."""

    def __init__(self, model: Any) -> None:
        self.document_class = model.classes[-1]
        self.field = next(
            value for name, value in vars(self.document_class).items()
            if not name.startswith("_") and hasattr(value, "required")
        )
        self.count = 0

    def __enter__(self) -> None:
        self.had = "description" in vars(self.field)
        self.old = vars(self.field).get("description")
        self.count += 1
        self.field.description = f"changed for the benchmark ({self.count})"

    def __exit__(self, *exc: Any) -> None:
        if self.had:
            self.field.description = self.old
        else:
            del self.field.description


class PartTimer:
    """Wraps the parts of a publish with timers; `spent` holds seconds per part."""

    def __init__(self) -> None:
        self.spent: dict[str, float] = defaultdict(float)
        self.originals: list[tuple[Any, str, Any]] = []

    def wrap(self, owner: Any, name: str, part: str) -> None:
        original = getattr(owner, name)
        spent = self.spent

        def timed(*args: Any, **kwargs: Any) -> Any:
            start = time.perf_counter()
            try:
                return original(*args, **kwargs)
            finally:
                spent[part] += time.perf_counter() - start

        self.originals.append((owner, name, original))
        setattr(owner, name, timed)

    def __enter__(self) -> PartTimer:
        self.wrap(Staged, "compile_schema", "compile into staging")
        self.wrap(publish, "list_tree", "list staged tree")
        self.wrap(publish, "compare_tree", "compare")
        self.wrap(publish, "make_directories", "make directories")
        self.wrap(publish, "move_into_place", "move into place")
        self.wrap(publish, "read_record", "record")
        self.wrap(publish, "replace_bytes", "record")
        self.wrap(publish.shutil, "rmtree", "remove staging")
        self.wrap(publish, "prune", "prune")
        return self

    def __exit__(self, *exc: Any) -> None:
        for owner, name, original in reversed(self.originals):
            setattr(owner, name, original)


class Staged(KemCompilerJsoneditor):
    """The built-in compiler; a class of its own so that its compile_schema can be timed."""


def one_round(model: Any, scratch: Scratch, changed: ChangedClass, parts: bool) -> dict[str, Any]:
    times: dict[str, float] = {}
    split: dict[str, dict[str, float]] = {}
    counts: dict[str, tuple[int, int, int]] = {}
    if not parts:
        plain = scratch.fresh()
        scratch.settle()
        start = time.perf_counter()
        KemCompilerJsoneditor.compile_schema(model.resources, {}, plain, "/")
        times["plain"] = time.perf_counter() - start
        scratch.discard(plain)
    outdir = scratch.fresh()
    for case in CASES[1:]:
        scratch.settle()
        with PartTimer() if parts else _nothing() as timer:
            if case == "one class changed":
                with changed:
                    start = time.perf_counter()
                    result = publish.compile_site(model.resources, outdir, compiler=Staged)
                    elapsed = time.perf_counter() - start
            else:
                start = time.perf_counter()
                result = publish.compile_site(model.resources, outdir, compiler=Staged)
                elapsed = time.perf_counter() - start
        times[case] = elapsed
        counts[case] = (len(result.written), len(result.unchanged), len(result.removed))
        if timer is not None:
            spent = dict(timer.spent)
            spent["other"] = elapsed - sum(spent.values())
            split[case] = spent
    scratch.discard(outdir)
    return {"times": times, "split": split, "counts": counts}


class _nothing:
    def __enter__(self) -> None:
        return None

    def __exit__(self, *exc: Any) -> None:
        pass


def main() -> None:
    args = parse_args()
    load_before = os.getloadavg()[0]
    model = build_model(args.size, args.seed)
    changed = ChangedClass(model)
    scratch = Scratch(args.tmp, sync=not args.no_sync)
    try:
        one_round(model, scratch, changed, parts=False)  # warm-up
        rounds = [one_round(model, scratch, changed, parts=False) for _ in range(args.rounds)]
        split_rounds = [one_round(model, scratch, changed, parts=True) for _ in range(args.rounds)]
    finally:
        scratch.close()

    times = {case: median([r["times"][case] for r in rounds]) for case in CASES}
    split = {
        case: {part: median([r["split"][case].get(part, 0.0) for r in split_rounds]) for part in PARTS}
        for case in CASES[1:]
    }
    counts = rounds[0]["counts"]
    results = {
        "size": args.size,
        "seed": args.seed,
        "rounds": args.rounds,
        "machine": machine_description(args.tmp),
        "load_before": load_before,
        "load_after": os.getloadavg()[0],
        "median_seconds": times,
        "ratio_to_first": {case: times[case] / times["first"] for case in CASES},
        "files_written_unchanged_removed": counts,
        "split_median_seconds": split,
        "all_rounds": rounds,
        "all_split_rounds": split_rounds,
    }
    lines = report(results)
    print("\n".join(lines))
    out = Path(args.out) if args.out else BENCHMARKS / "results"
    out.mkdir(parents=True, exist_ok=True)
    (out / "site_compile.json").write_text(json.dumps(results, indent=2) + "\n")
    (out / "site_compile.md").write_text("\n".join(lines) + "\n")


def report(results: dict[str, Any]) -> list[str]:
    times, ratios = results["median_seconds"], results["ratio_to_first"]
    counts, split = results["files_written_unchanged_removed"], results["split_median_seconds"]
    machine = results["machine"]
    lines = [
        f"# Compiling into a served directory (N = {results['size']}, median of {results['rounds']} rounds)",
        "",
        f"Machine: {machine.get('cpu', '?')}, {machine.get('logical_cpus', '?')} logical CPUs; "
        f"output file system {machine.get('scratch_file_system', '?')}; commit "
        f"{machine.get('commit', '?')}; load average (1 min) {results['load_before']:.1f} before, "
        f"{results['load_after']:.1f} after.",
        "",
        "| compile | time | x first | written | unchanged | removed |",
        "|---|---|---|---|---|---|",
        f"| plain compile_schema into an empty directory | {times['plain']:.3f} s | {ratios['plain']:.2f} | | | |",
    ]
    for case in CASES[1:]:
        written, unchanged, removed = counts[case]
        lines.append(
            f"| {case} | {times[case]:.3f} s | {ratios[case]:.2f} | {written} | {unchanged} | {removed} |"
        )
    lines += ["", "Where the time of each compile_site goes (timed pass, medians):", "",
              "| part | " + " | ".join(CASES[1:]) + " |", "|---|" + "---|" * len(CASES[1:])]
    for part in PARTS:
        cells = []
        for case in CASES[1:]:
            total = sum(split[case].values())
            cells.append(f"{split[case][part] * 1000:.1f} ms ({split[case][part] / total:.1%})")
        lines.append(f"| {part} | " + " | ".join(cells) + " |")
    return lines


if __name__ == "__main__":
    main()
