"""The parameter warnings and the typed compilers against the plain compiles they extend.

    python3 benchmarks/run.py action-forms            # N = 200 and 1000, both models
    python3 benchmarks/run.py action-forms --quick    # N = 50, one round; temp dir

Per model and size, in turns within each round (the order reversed every other round): a
compile with KemCompilerJsoneditor (`compile --per-reference`), then `parameter_gaps` over its
output (what `compile` adds after publishing), a compile with EachClassOnceCompiler (`compile`),
one with TypedActionsCompiler (`compile --per-reference --typed-actions`) and one with
EachClassOnceTypedActionsCompiler (`compile --typed-actions`). The figures are medians of wall
time (CPU time beside them); the ratios compare figures of the same run, against the targets
typed once / once <= 1.10 and typed / base <= 1.15.

Two models: `generated`, the benchmark model, whose generator module uses `from __future__
import annotations`, so the document classes its actions take are annotated by text, which the
base compiler does not map (those inputs are left out of its forms, and warned about) and the
typed compiler resolves and generates; and `typed4`, the same model with four more actions on
every class, each taking two parameters annotated with the typed forms (list[str],
Optional[int], Literal, an Enum, date, Decimal, ...) and one `str`: the typed compiler's own
work without the further classes that references bring. On every size the typed trees differ
from the plain ones in action files only, and the two typed compilers write the same tree.
"""

from __future__ import annotations

import argparse
import datetime
import decimal
import enum
import random
from typing import Any, Literal, Optional

from common import (
    Scratch,
    add_rounds_option,
    add_sizes_option,
    log,
    machine_description,
    median,
    read_tree,
    timed_with_cpu,
)

TITLE = "the parameter warnings and the typed compilers against the plain compiles they extend"

MODELS = ("generated", "typed4")
TYPED_ONCE_PER_ONCE_LIMIT = 1.10
TYPED_PER_BASE_LIMIT = 1.15
# Runs, in the order of a round: name -> the compiler's module and class (None: the warnings).
RUNS = {
    "base": ("compiler", "KemCompilerJsoneditor"),
    "gaps": None,
    "once": ("once", "EachClassOnceCompiler"),
    "typed": ("typed_actions", "TypedActionsCompiler"),
    "typed_once": ("typed_actions", "EachClassOnceTypedActionsCompiler"),
}


class Level(enum.Enum):
    LOW = "low"
    HIGH = "high"


TYPED_ANNOTATIONS: tuple[Any, ...] = (
    list[str],
    Optional[int],  # noqa: UP045 (the form the typed compiler reads as well as X | None)
    Literal["draft", "final"],
    datetime.date,
    Level,
    dict[str, float],
    set[int],
    decimal.Decimal,
    tuple[str, ...],
    datetime.datetime,
    int | None,
    list[Level],
)
TYPED_ACTIONS_PER_CLASS = 4


def add_options(parser: argparse.ArgumentParser) -> None:
    add_sizes_option(parser, "200,1000", "benchmark model sizes")
    add_rounds_option(parser, 7, "timed rounds per size, after one that warms up")
    parser.add_argument(
        "--models",
        type=lambda text: [name for name in text.split(",") if name],
        default=list(MODELS),
        help=f"models, comma-separated, of {', '.join(MODELS)} (default all)",
    )


def quick(args: argparse.Namespace) -> None:
    args.sizes, args.rounds = [50], 1


def run(args: argparse.Namespace) -> dict[str, Any]:
    unknown = sorted(set(args.models) - set(MODELS))
    if unknown:
        raise SystemExit(f"unknown models: {', '.join(unknown)} (known: {', '.join(MODELS)})")
    machine = machine_description(args.tmp)
    scratch = Scratch(args.tmp, sync=not args.no_sync)
    try:
        results = []
        for model in args.models:
            for size in args.sizes:
                log(f"action forms, {model} model, N={size}, {args.rounds} rounds")
                results.append(
                    measure_size(model, size, args.seed, rounds=args.rounds, scratch=scratch)
                )
    finally:
        scratch.close()
    return {"results": {"machine": machine, "results": results}, "markdown": markdown(results)}


def with_typed_actions(model: Any, seed: int) -> Any:
    """`model` with TYPED_ACTIONS_PER_CLASS more actions on every class, each taking two
    parameters annotated with TYPED_ANNOTATIONS (chosen by `seed`) and a `str`."""
    from kem_engine import action

    rng = random.Random(f"typed:{seed}:{model.size}")
    for document_class in model.classes:
        for number in range(TYPED_ACTIONS_PER_CLASS):
            name = f"typed_{number}"
            scope: dict[str, Any] = {
                "First": rng.choice(TYPED_ANNOTATIONS),
                "Second": rng.choice(TYPED_ANNOTATIONS),
            }
            source = (
                f"def {name}(self, first: First, second: Second, note: str = ''):\n"
                "    return None\n"
            )
            # Not compiled under this module's `from __future__ import annotations`: the
            # generated model has annotations as text, these are the objects themselves.
            code = compile(source, "<typed actions>", "exec", dont_inherit=True)
            exec(code, scope)  # noqa: S102
            function = scope[name]
            function.__module__ = __name__
            setattr(document_class, name, action(description=f"Typed {number}")(function))
            model.actions += 1
    return model


def measure_size(
    model_name: str, size: int, seed: int, rounds: int, scratch: Scratch
) -> dict[str, Any]:
    import importlib

    from kem_compiler_jsoneditor.form_gaps import parameter_gaps
    from model_generator import build_model

    model = build_model(size, seed)
    if model_name == "typed4":
        model = with_typed_actions(model, seed)
    mapping = model.resources
    compilers = {
        name: getattr(importlib.import_module(f"kem_compiler_jsoneditor.{module}"), attribute)
        for name, (module, attribute) in ((n, r) for n, r in RUNS.items() if r is not None)
    }
    times: dict[str, list[float]] = {name: [] for name in RUNS}
    cpu: dict[str, list[float]] = {name: [] for name in RUNS}
    gaps = 0
    differing: list[str] = []
    for round_number in range(rounds + 1):
        outs = {name: scratch.fresh() for name in compilers}
        found: list[Any] = []
        names = list(RUNS) if round_number % 2 == 0 else list(reversed(RUNS))
        # The warnings read the base compile's tree: they stay right after it.
        order = [name for name in names if name != "gaps"]
        order.insert(order.index("base") + 1, "gaps")
        for name in order:
            scratch.settle()
            if name == "gaps":
                wall, spent = timed_with_cpu(
                    lambda: found.extend(parameter_gaps(mapping, outs["base"]))
                )
            else:
                compiler, out = compilers[name], outs[name]
                wall, spent = timed_with_cpu(lambda: compiler.compile_schema(mapping, {}, out))
            if round_number > 0:  # the first round warms up
                times[name].append(wall)
                cpu[name].append(spent)
        if round_number == 0:
            trees = {name: read_tree(out) for name, out in outs.items()}
            differing = check_trees(model_name, size, trees)
            gaps = len(found)
        for out in outs.values():
            scratch.discard(out)
    medians = {name: median(values) for name, values in times.items()}
    cpu_medians = {name: median(values) for name, values in cpu.items()}
    return {
        "model": model_name,
        "size": size,
        "actions": model.actions,
        "warnings": gaps,
        "action_files_typed_differently": len(differing),
        "median_seconds": medians,
        "median_cpu_seconds": cpu_medians,
        "gaps_per_compile": medians["gaps"] / medians["base"],
        "gaps_per_once_compile": medians["gaps"] / medians["once"],
        "typed_per_base": medians["typed"] / medians["base"],
        "typed_once_per_once": medians["typed_once"] / medians["once"],
        "typed_per_base_cpu": cpu_medians["typed"] / cpu_medians["base"],
        "typed_once_per_once_cpu": cpu_medians["typed_once"] / cpu_medians["once"],
    }


def check_trees(model: str, size: int, trees: dict[str, dict[str, bytes]]) -> list[str]:
    """The action files in which the typed trees differ from the plain ones; SystemExit where
    the trees differ in anything else, or the two plain or the two typed trees differ."""
    where = f"{model} model, N = {size}"
    for left, right in (("base", "once"), ("typed", "typed_once")):
        if trees[left] != trees[right]:
            raise SystemExit(f"{where}: the {right} compile wrote another tree than the {left} one")
    base, typed = trees["base"], trees["typed"]
    if set(base) != set(typed):
        raise SystemExit(f"{where}: the typed compiler wrote other files")
    differing = [path for path in base if base[path] != typed[path]]
    if any("/actions/" not in path for path in differing):
        raise SystemExit(f"{where}: the typed compiler's schemas differ: {differing}")
    return differing


def verdict(value: float, limit: float) -> str:
    return "met" if value <= limit else "missed"


def markdown(results: list[dict[str, Any]]) -> str:
    lines = [
        "# Parameter warnings and the typed compilers",
        "",
        "Medians of wall time in the same run, the compilers in turns; "
        "`python3 benchmarks/run.py action-forms`. Targets: typed once / once <= "
        f"{TYPED_ONCE_PER_ONCE_LIMIT:.2f}, typed / base <= {TYPED_PER_BASE_LIMIT:.2f} "
        "(the same ratios of CPU time in brackets).",
        "",
        "| model | N | actions | base ms | parameter_gaps ms | gaps / base | once ms "
        "| gaps / once | typed ms | typed / base | typed once ms | typed once / once "
        "| warnings | action files typed otherwise |",
        "|---|---|---|---|---|---|---|---|---|---|---|---|---|---|",
    ]
    for result in results:
        seconds = result["median_seconds"]
        typed_per_base = result["typed_per_base"]
        typed_once = result["typed_once_per_once"]
        lines.append(
            f"| {result['model']} | {result['size']} | {result['actions']} | "
            f"{seconds['base'] * 1000:.1f} | {seconds['gaps'] * 1000:.1f} | "
            f"{result['gaps_per_compile']:.3f} | {seconds['once'] * 1000:.1f} | "
            f"{result['gaps_per_once_compile']:.3f} | {seconds['typed'] * 1000:.1f} | "
            f"{typed_per_base:.2f} ({result['typed_per_base_cpu']:.2f}) "
            f"{verdict(typed_per_base, TYPED_PER_BASE_LIMIT)} | "
            f"{seconds['typed_once'] * 1000:.1f} | "
            f"{typed_once:.2f} ({result['typed_once_per_once_cpu']:.2f}) "
            f"{verdict(typed_once, TYPED_ONCE_PER_ONCE_LIMIT)} | {result['warnings']} | "
            f"{result['action_files_typed_differently']} |"
        )
    return "\n".join(lines) + "\n"
