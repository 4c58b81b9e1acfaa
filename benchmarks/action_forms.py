"""The parameter warnings and TypedActionsCompiler against a plain compile of the benchmark model.

    python3 benchmarks/run.py action-forms            # N = 200 and 1000
    python3 benchmarks/run.py action-forms --quick    # N = 50, one round; temp dir

Per model size, in turns within each round: a compile with KemCompilerJsoneditor, then
`parameter_gaps` over its output (what `compile` adds after publishing), then a compile with
EachClassOnceCompiler (`compile --once`, which the same warnings follow) and one with
TypedActionsCompiler. The figures are medians; the ratios compare figures of the same run.

The model generator's module uses `from __future__ import annotations`, so the document classes
its actions take are annotated by text, which the base compiler does not map (those inputs are
left out of its forms, and warned about) and the typed compiler resolves: the two trees differ
in those action files only, which is checked on every size.
"""

from __future__ import annotations

import argparse
from typing import Any

from common import (
    Scratch,
    add_rounds_option,
    add_sizes_option,
    log,
    machine_description,
    median,
    read_tree,
    timed,
)

TITLE = (
    "the parameter warnings and TypedActionsCompiler against a plain compile of the benchmark model"
)


def add_options(parser: argparse.ArgumentParser) -> None:
    add_sizes_option(parser, "200,1000", "benchmark model sizes")
    add_rounds_option(parser, 7, "timed rounds per size, after one that warms up")


def quick(args: argparse.Namespace) -> None:
    args.sizes, args.rounds = [50], 1


def run(args: argparse.Namespace) -> dict[str, Any]:
    machine = machine_description(args.tmp)
    scratch = Scratch(args.tmp, sync=not args.no_sync)
    try:
        results = []
        for size in args.sizes:
            log(f"action forms, N={size}, {args.rounds} rounds")
            results.append(measure_size(size, args.seed, rounds=args.rounds, scratch=scratch))
    finally:
        scratch.close()
    return {"results": {"machine": machine, "results": results}, "markdown": markdown(results)}


def measure_size(size: int, seed: int, rounds: int, scratch: Scratch) -> dict[str, Any]:
    from kem_compiler_jsoneditor.compiler import KemCompilerJsoneditor
    from kem_compiler_jsoneditor.form_gaps import parameter_gaps
    from kem_compiler_jsoneditor.once import EachClassOnceCompiler
    from kem_compiler_jsoneditor.typed_actions import TypedActionsCompiler
    from model_generator import build_model

    mapping = build_model(size, seed).resources
    times: dict[str, list[float]] = {"base": [], "gaps": [], "once": [], "typed": []}
    gaps = 0
    differing: list[str] = []
    for round_number in range(rounds + 1):
        base_out, once_out, typed_out = scratch.fresh(), scratch.fresh(), scratch.fresh()
        scratch.settle()
        base = timed(lambda: KemCompilerJsoneditor.compile_schema(mapping, {}, base_out))
        scratch.settle()
        found: list[Any] = []
        gap_seconds = timed(lambda: found.extend(parameter_gaps(mapping, base_out)))
        scratch.settle()
        once = timed(lambda: EachClassOnceCompiler.compile_schema(mapping, {}, once_out))
        scratch.settle()
        typed = timed(lambda: TypedActionsCompiler.compile_schema(mapping, {}, typed_out))
        if round_number == 0:
            base_tree, typed_tree = read_tree(base_out), read_tree(typed_out)
            if set(base_tree) != set(typed_tree):
                raise SystemExit(f"N = {size}: the typed compiler wrote other files")
            differing = [path for path in base_tree if base_tree[path] != typed_tree[path]]
            if any("/actions/" not in path for path in differing):
                raise SystemExit(f"N = {size}: the typed compiler's schemas differ: {differing}")
            gaps = len(found)
        else:  # the first round warms up
            times["base"].append(base)
            times["gaps"].append(gap_seconds)
            times["once"].append(once)
            times["typed"].append(typed)
        for out in (base_out, once_out, typed_out):
            scratch.discard(out)
    medians = {name: median(values) for name, values in times.items()}
    return {
        "size": size,
        "warnings": gaps,
        "action_files_typed_differently": len(differing),
        "median_seconds": medians,
        "gaps_per_compile": medians["gaps"] / medians["base"],
        "gaps_per_once_compile": medians["gaps"] / medians["once"],
        "typed_per_base": medians["typed"] / medians["base"],
    }


def markdown(results: list[dict[str, Any]]) -> str:
    lines = [
        "# Parameter warnings and TypedActionsCompiler on the benchmark model",
        "",
        "Medians of the same run; `python3 benchmarks/run.py action-forms`.",
        "",
        "| N | base compile ms | parameter_gaps ms | gaps / compile | once compile ms "
        "| gaps / once | typed compile ms | typed / base | warnings | action files typed otherwise |",
        "|---|---|---|---|---|---|---|---|---|---|",
    ]
    for result in results:
        seconds = result["median_seconds"]
        lines.append(
            f"| {result['size']} | {seconds['base'] * 1000:.1f} | {seconds['gaps'] * 1000:.1f} | "
            f"{result['gaps_per_compile']:.3f} | {seconds['once'] * 1000:.1f} | "
            f"{result['gaps_per_once_compile']:.3f} | {seconds['typed'] * 1000:.1f} | "
            f"{result['typed_per_base']:.2f} | {result['warnings']} | "
            f"{result['action_files_typed_differently']} |"
        )
    return "\n".join(lines) + "\n"
