"""Compiling into a served directory (`publish.compile_site`): first compile, recompiles.

    python3 benchmarks/run.py site-compile                 # N = 1000, 5 rounds (+1 warm-up)
    python3 benchmarks/run.py site-compile --size 200 --rounds 3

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
moving new and changed files into place (with the hard link that keeps each replaced file
until the end, for putting it back should a later step fail), pruning, the record, removing
those kept links once all is published, and removing the staging directory with what it
still holds. The rest ("other") is the obstacle check and bookkeeping.
Medians over the rounds.
"""

from __future__ import annotations

import argparse
import os
import time
from collections import defaultdict
from typing import Any

from common import (
    Scratch,
    add_rounds_option,
    add_size_option,
    log,
    machine_description,
    machine_table,
    median,
)

TITLE = "publishing into a served directory (compile_site): first compile, unchanged recompile, one class changed"
CASES = ("plain", "first", "unchanged", "one class changed")
PARTS = (
    "compile into staging",
    "list staged tree",
    "compare",
    "make directories",
    "move into place",
    "prune",
    "record",
    "drop kept old files",
    "remove staging",
    "other",
)


def add_options(parser: argparse.ArgumentParser) -> None:
    add_size_option(parser, 1000)
    add_rounds_option(parser, 5, "timed rounds, after one that warms up")


def quick(args: argparse.Namespace) -> None:
    args.size, args.rounds = 10, 1


class ChangedClass:
    """Changes one field's description of one top-tier class, and back."""

    def __init__(self, model: Any) -> None:
        self.document_class = model.classes[-1]
        self.field = next(
            value
            for name, value in vars(self.document_class).items()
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

    def __init__(self, staged: type) -> None:
        self.staged = staged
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
        from kem_compiler_jsoneditor import publish

        self.wrap(self.staged, "compile_schema", "compile into staging")
        self.wrap(publish, "list_tree", "list staged tree")
        self.wrap(publish, "compare_tree", "compare")
        self.wrap(publish, "make_directories", "make directories")
        self.wrap(publish, "move_into_place", "move into place")
        self.wrap(publish, "read_record", "record")
        self.wrap(publish, "write_beside", "record")
        self.wrap(publish.shutil, "rmtree", "remove staging")
        self.wrap(publish.Journal, "set_aside", "prune")
        self.wrap(publish, "prune_folders", "prune")
        self.wrap(publish.Journal, "commit", "drop kept old files")
        return self

    def __exit__(self, *exc: Any) -> None:
        for owner, name, original in reversed(self.originals):
            setattr(owner, name, original)


def staged_compiler() -> type:
    """The built-in compiler; a class of its own so that its compile_schema can be timed."""
    from kem_compiler_jsoneditor.compiler import KemCompilerJsoneditor

    return type("Staged", (KemCompilerJsoneditor,), {})


def one_round(
    model: Any, scratch: Scratch, changed: ChangedClass, parts: bool, staged: type
) -> dict[str, Any]:
    from kem_compiler_jsoneditor import publish

    times: dict[str, float] = {}
    split: dict[str, dict[str, float]] = {}
    counts: dict[str, tuple[int, int, int]] = {}
    if not parts:
        plain = scratch.fresh()
        scratch.settle()
        start = time.perf_counter()
        staged.__base__.compile_schema(model.resources, {}, plain, "/")
        times["plain"] = time.perf_counter() - start
        scratch.discard(plain)
    outdir = scratch.fresh()
    for case in CASES[1:]:
        scratch.settle()
        with PartTimer(staged) if parts else _nothing() as timer:
            if case == "one class changed":
                with changed:
                    start = time.perf_counter()
                    result = publish.compile_site(model.resources, outdir, compiler=staged)
                    elapsed = time.perf_counter() - start
            else:
                start = time.perf_counter()
                result = publish.compile_site(model.resources, outdir, compiler=staged)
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


def run(args: argparse.Namespace) -> dict[str, Any]:
    from model_generator import build_model

    staged = staged_compiler()
    machine = machine_description(args.tmp)
    model = build_model(args.size, args.seed)
    changed = ChangedClass(model)
    scratch = Scratch(args.tmp, sync=not args.no_sync)
    try:
        log(f"site compile, N={args.size}, {args.rounds} rounds")
        one_round(model, scratch, changed=changed, parts=False, staged=staged)  # warm-up
        rounds = [
            one_round(model, scratch, changed=changed, parts=False, staged=staged)
            for _ in range(args.rounds)
        ]
        split_rounds = [
            one_round(model, scratch, changed=changed, parts=True, staged=staged)
            for _ in range(args.rounds)
        ]
    finally:
        scratch.close()

    times = {case: median([r["times"][case] for r in rounds]) for case in CASES}
    split = {
        case: {
            part: median([r["split"][case].get(part, 0.0) for r in split_rounds]) for part in PARTS
        }
        for case in CASES[1:]
    }
    results = {
        "size": args.size,
        "seed": args.seed,
        "rounds": args.rounds,
        "machine": machine,
        "load_after": " ".join(f"{load:.1f}" for load in os.getloadavg()),
        "median_seconds": times,
        "ratio_to_first": {case: times[case] / times["first"] for case in CASES},
        "files_written_unchanged_removed": rounds[0]["counts"],
        "split_median_seconds": split,
        "all_rounds": rounds,
        "all_split_rounds": split_rounds,
    }
    return {"results": results, "markdown": "\n".join(report(results)) + "\n"}


def report(results: dict[str, Any]) -> list[str]:
    times, ratios = results["median_seconds"], results["ratio_to_first"]
    counts, split = results["files_written_unchanged_removed"], results["split_median_seconds"]
    machine = results["machine"]
    lines = [
        f"# Compiling into a served directory (N = {results['size']}, median of {results['rounds']} rounds)",
        "",
        machine_table(machine, results["seed"]),
        "",
        f"Load average after the run: {results['load_after']}.",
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
    lines += [
        "",
        "Where the time of each compile_site goes (timed pass, medians):",
        "",
        "| part | " + " | ".join(CASES[1:]) + " |",
        "|---|" + "---|" * len(CASES[1:]),
    ]
    for part in PARTS:
        cells = []
        for case in CASES[1:]:
            total = sum(split[case].values())
            cells.append(f"{split[case][part] * 1000:.1f} ms ({split[case][part] / total:.1%})")
        lines.append(f"| {part} | " + " | ".join(cells) + " |")
    return lines
