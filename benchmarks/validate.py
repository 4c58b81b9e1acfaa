"""Validating one payload of the example's order form, after the first, against jsonschema alone.

    python3 benchmarks/run.py validate            # 9 rounds of 2000 calls
    python3 benchmarks/run.py validate --quick    # 1 round of 50 calls; temp dir

The example (examples/shop.py) is compiled into a scratch directory with `compile_site`; the
payload is a valid create form of an order with three lines, and an invalid one (five errors).
Per round, in turns: `validate(outdir, "schemas/orders/schema_create.json", payload)` (the cached
validator, with its look at the tree's files), the same with `strict=True`, and the floor:
jsonschema's Draft4Validator for the same schema, built once with every file in its registry,
its `iter_errors` listed. The first call (reading the tree and building the validator) is
timed once. The figures are medians of the per-call time of each round; the target is under
1 ms per payload after the first.
"""

from __future__ import annotations

import argparse
import importlib.util
import json
from pathlib import Path
from typing import Any

from common import (
    REPO,
    Scratch,
    Targets,
    add_rounds_option,
    log,
    machine_description,
    machine_table,
    median,
    table,
    timed,
)

TITLE = "validating one payload of the example's order form after the first, against jsonschema"
SCHEMA = "schemas/orders/schema_create.json"
LINE = {"sku": "TSH-0001", "quantity": 2, "unit_price": 19.9, "gift_wrap": False}
ORDER = {
    "number": "SO-000123",
    "year": 2024,
    "ordered_on": "2024-05-17",
    "created_at": "2024-05-17T09:30:00",
    "delivery_window": "09:00:00",
    "status": "open",
    "lines": [LINE, {**LINE, "sku": "TSH-0002"}, {**LINE, "sku": "TSH-0003", "quantity": 1}],
    "shipping_address": {
        "street": "1 Main Street",
        "postcode": "12345",
        "city": "Springfield",
        "country": "US",
    },
    "note": "Ring twice.",
}
INVALID = {
    **ORDER,
    "number": "SO-1",
    "year": 1999,
    "lines": [{**LINE, "quantity": -1}, {"sku": 5}],
}
TARGET_SECONDS = 0.001


def add_options(parser: argparse.ArgumentParser) -> None:
    add_rounds_option(parser, 9, "timed rounds")
    parser.add_argument(
        "--calls", type=int, default=2000, help="validations per round and payload (default 2000)"
    )


def quick(args: argparse.Namespace) -> None:
    args.rounds, args.calls = 1, 50


def example_resources() -> Any:
    spec = importlib.util.spec_from_file_location("kem_bench_shop", REPO / "examples" / "shop.py")
    assert spec is not None and spec.loader is not None
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module.resources


def reference_validator(outdir: Path) -> Any:
    """Draft4Validator with every file of the tree in its registry: what validating costs alone."""
    from jsonschema import Draft4Validator
    from referencing import Registry
    from referencing.jsonschema import DRAFT4

    resources = []
    for path in sorted(outdir.rglob("*.json")):
        relative = path.relative_to(outdir).as_posix()
        if not relative.startswith("."):
            contents = json.loads(path.read_text(encoding="utf-8"))
            resources.append((f"/static/{relative}", DRAFT4.create_resource(contents)))
    registry = Registry().with_resources(resources)
    schema = json.loads((outdir / SCHEMA).read_text(encoding="utf-8"))
    return Draft4Validator(schema, registry=registry)


def run(args: argparse.Namespace) -> dict[str, Any]:
    from kem_compiler_jsoneditor import publish
    from kem_compiler_jsoneditor.validate import validate

    machine = machine_description(args.tmp)
    scratch = Scratch(args.tmp, sync=not args.no_sync)
    try:
        outdir = Path(scratch.fresh())
        publish.compile_site(example_resources(), str(outdir))
        first = timed(lambda: validate(outdir, SCHEMA, ORDER))
        reference = reference_validator(outdir)
        expected = [(error.message) for error in reference.iter_errors(INVALID)]
        found = [message for _, message in validate(outdir, SCHEMA, INVALID)]
        if found != expected or validate(outdir, SCHEMA, ORDER):
            raise SystemExit(f"the validator and jsonschema disagree: {found} != {expected}")
        runs = {
            "validate": lambda data: validate(outdir, SCHEMA, data),
            "validate strict": lambda data: validate(outdir, SCHEMA, data, strict=True),
            "jsonschema alone": lambda data: list(reference.iter_errors(data)),
        }
        times: dict[str, dict[str, list[float]]] = {
            name: {"valid": [], "invalid": []} for name in runs
        }
        log(f"validate: {args.rounds} rounds of {args.calls} calls")
        for _ in range(args.rounds):
            for name, call in runs.items():
                for kind, data in (("valid", ORDER), ("invalid", INVALID)):
                    scratch.settle()
                    seconds = timed(lambda: [call(data) for _ in range(args.calls)])
                    times[name][kind].append(seconds / args.calls)
    finally:
        scratch.close()
    medians = {
        name: {kind: median(values) for kind, values in kinds.items()}
        for name, kinds in times.items()
    }
    targets = Targets()
    targets.add(
        "validate, one valid payload after the first (ms)",
        medians["validate"]["valid"] * 1000,
        "<",
        TARGET_SECONDS * 1000,
        " ms",
    )
    targets.add(
        "validate, one invalid payload after the first (ms)",
        medians["validate"]["invalid"] * 1000,
        "<",
        TARGET_SECONDS * 1000,
        " ms",
    )
    results = {
        "machine": machine,
        "calls": args.calls,
        "rounds": args.rounds,
        "first_call_seconds": first,
        "median_seconds_per_call": medians,
        "validate_per_jsonschema": {
            kind: medians["validate"][kind] / medians["jsonschema alone"][kind]
            for kind in ("valid", "invalid")
        },
        "targets": targets.found,
    }
    return {"results": results, "markdown": markdown(results)}


def markdown(results: dict[str, Any]) -> str:
    medians = results["median_seconds_per_call"]
    rows = [
        [
            name,
            f"{seconds['valid'] * 1e6:.1f}",
            f"{seconds['invalid'] * 1e6:.1f}",
            f"{seconds['valid'] / medians['jsonschema alone']['valid']:.2f}",
        ]
        for name, seconds in medians.items()
    ]
    return "\n".join(
        [
            "# Validating the example's order form",
            "",
            f"Medians of {results['rounds']} rounds of {results['calls']} calls; "
            "`python3 benchmarks/run.py validate`. The first call (reading the tree, building "
            f"the validator) took {results['first_call_seconds'] * 1000:.2f} ms.",
            "",
            table(["", "valid µs", "invalid µs", "valid / jsonschema alone"], rows),
            "",
            Targets.markdown(results["targets"]),
            "",
            machine_table(results["machine"]),
            "",
        ]
    )
