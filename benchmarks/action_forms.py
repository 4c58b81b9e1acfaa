"""The parameter warnings and TypedActionsCompiler against a plain compile of the benchmark model.

    python3 benchmarks/action_forms.py            # results into benchmarks/results/
    python3 benchmarks/action_forms.py --quick    # N = 50, few rounds; temp dir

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
import json
import os
import sys
import tempfile
from pathlib import Path
from typing import Any

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from common import (  # noqa: E402
    BENCHMARKS,
    Scratch,
    machine_description,
    median,
    read_tree,
    timed,
    use_build,
)

use_build()

from kem_compiler_jsoneditor.compiler import KemCompilerJsoneditor  # noqa: E402
from kem_compiler_jsoneditor.form_gaps import parameter_gaps  # noqa: E402
from kem_compiler_jsoneditor.once import EachClassOnceCompiler  # noqa: E402
from kem_compiler_jsoneditor.typed_actions import TypedActionsCompiler  # noqa: E402
from model_generator import build_model  # noqa: E402


def parse_args() -> argparse.Namespace:
    parser = argparse.ArgumentParser(description=__doc__,
                                     formatter_class=argparse.RawTextHelpFormatter)
    parser.add_argument("--sizes", default="200,1000", help="benchmark model sizes")
    parser.add_argument("--rounds", type=int, default=7, help="timed rounds per size")
    parser.add_argument("--seed", type=int, default=0)
    parser.add_argument("--tmp", default=None, help="directory for the output trees")
    parser.add_argument("--out", default=None,
                        help="results directory (default: benchmarks/results)")
    parser.add_argument("--no-sync", action="store_true", help="do not sync(2) between timed runs")
    parser.add_argument("--quick", action="store_true",
                        help="N = 50, 2 rounds, results to a temp dir")
    args = parser.parse_args()
    if args.quick:
        args.sizes, args.rounds = "50", 2
        args.out = args.out or tempfile.mkdtemp(prefix="kem-action-forms-results-")
    args.sizes = [int(size) for size in args.sizes.split(",")]
    args.out = Path(args.out) if args.out else BENCHMARKS / "results"
    return args


def measure_size(size: int, seed: int, rounds: int, scratch: Scratch) -> dict[str, Any]:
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
        "Medians of the same run; `python3 benchmarks/action_forms.py`.",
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


def main() -> None:
    args = parse_args()
    scratch = Scratch(args.tmp, sync=not args.no_sync)
    try:
        results = [measure_size(size, args.seed, args.rounds, scratch) for size in args.sizes]
    finally:
        scratch.close()
    args.out.mkdir(parents=True, exist_ok=True)
    report = {"machine": machine_description(args.tmp), "results": results}
    text = json.dumps(report, indent=2) + "\n"
    (args.out / "action_forms.json").write_text(text, encoding="utf-8")
    (args.out / "action_forms.md").write_text(markdown(results), encoding="utf-8")
    sys.stdout.write(markdown(results))
    print(f"results in {args.out}", file=sys.stderr)


if __name__ == "__main__":
    main()
