"""Peak memory of one compile beyond the document library it fills, in a process of its own.

    python3 benchmarks/run.py memory [--sizes 50,200,1000,3000] [--compiler MODULE:CLASS]

Every size runs in a child process of its own (`probe`). The process builds the model, runs a small warm-up compile (so that
one-time costs such as imports stay out), then measures one compile of the model twice over,
each time from an empty library into a fresh directory:

- tracemalloc: the Python heap. library = traced bytes still held after the compile (the
  library is alive, everything else was freed) minus the bytes held before; peak_beyond =
  peak traced bytes during the compile minus the bytes held after it and a garbage collection.
  Part of that is the action schemas, which the library holds from generation until the walk
  takes each entry's `_action` out: measured apart, by generating the same entries (the calls
  compile_schema makes) and taking `_action` out of them.
- RSS: the whole process, C++ allocations included. The kernel's high-water mark is reset
  (/proc/self/clear_refs) just before the compile; peak_growth = VmHWM - VmRSS before;
  retained = VmRSS after - VmRSS before; beyond_library = VmHWM - VmRSS after (what the compile
  had in use at its peak and no longer holds) and, as an upper bound, peak_growth minus the
  tracemalloc library size.
The tracemalloc compile runs after the RSS one, on a new library, so its bookkeeping does not
count in the RSS figures. Judged against: peak beyond library < 10 MB at the largest size, in
each of the three measures.
"""

from __future__ import annotations

import argparse
import ctypes
import gc
import re
import shutil
import sys
import tempfile
import tracemalloc
from typing import Any

from common import (
    DEFAULT_COMPILER,
    Targets,
    add_compiler_option,
    add_sizes_option,
    load_compiler,
    log,
    machine_description,
    machine_table,
    run_child,
    table,
)

TITLE = "peak memory of one compile beyond the library it fills (tracemalloc and RSS), each size in a fresh process"
MB = 1024 * 1024


def status_kib(field: str) -> int:
    with open("/proc/self/status", encoding="ascii") as handle:
        match = re.search(rf"^{field}:\s+(\d+) kB", handle.read(), re.MULTILINE)
    if not match:
        raise RuntimeError(f"no {field} in /proc/self/status")
    return int(match.group(1))


def reset_high_water_mark() -> bool:
    try:
        with open("/proc/self/clear_refs", "w", encoding="ascii") as handle:
            handle.write("5")
        return True
    except OSError:
        return False


def trimmed_rss() -> int | None:
    """VmRSS once the C library has given its free memory back (glibc's malloc_trim), or None
    where there is no malloc_trim."""
    try:
        trim = ctypes.CDLL(None).malloc_trim
    except AttributeError:
        return None
    trim(0)
    return status_kib("VmRSS") * 1024


def probe(
    size: int, seed: int = 0, tmp: str | None = None, compiler: str = DEFAULT_COMPILER
) -> dict[str, Any]:
    """The figures of one size; run in a process that has done nothing else."""
    from model_generator import build_model
    from write_phase import prefilled_library

    document_compiler = load_compiler(compiler)
    root = tempfile.mkdtemp(prefix="kem-bench-memory-", dir=tmp)
    try:
        document_compiler.compile_schema(build_model(5, seed).resources, {}, root + "/warm")
        gc.collect()
        rss_start = status_kib("VmRSS") * 1024
        model = build_model(size, seed)

        gc.collect()
        rss_before = status_kib("VmRSS") * 1024
        blocks_before = sys.getallocatedblocks()
        reset = reset_high_water_mark()
        library: dict = {}
        document_compiler.compile_schema(model.resources, library, root + "/rss")
        high_water = status_kib("VmHWM") * 1024
        gc.collect()
        rss_after = status_kib("VmRSS") * 1024
        blocks_after = sys.getallocatedblocks()
        entries = len(library)
        del library
        gc.collect()
        shutil.rmtree(root + "/rss")
        dropped = {
            "rss_start": rss_start,
            "model": rss_before - rss_start,
            "rss": status_kib("VmRSS") * 1024,
            "blocks_before": blocks_before,
            "blocks_with_library": blocks_after,
            "blocks": sys.getallocatedblocks(),
            "rss_trimmed": trimmed_rss(),
        }

        tracemalloc.start()
        gc.collect()
        held_before = tracemalloc.get_traced_memory()[0]
        tracemalloc.reset_peak()
        library = {}
        document_compiler.compile_schema(model.resources, library, root + "/traced")
        held_after, peak = tracemalloc.get_traced_memory()
        gc.collect()
        held_after_gc = tracemalloc.get_traced_memory()[0]
        tracemalloc.stop()

        library_bytes = held_after_gc - held_before
        del library
        gc.collect()

        # The action schemas: held in the library from generation until the walk takes each
        # entry's `_action` out, so they are part of the peak but not of the final library.
        tracemalloc.start()
        generated = prefilled_library(document_compiler, model.resources)
        gc.collect()
        with_actions = tracemalloc.get_traced_memory()[0]
        for entry in generated.values():
            entry.pop("_action", None)
        gc.collect()
        action_bytes = with_actions - tracemalloc.get_traced_memory()[0]
        tracemalloc.stop()
        del generated
        result = {
            "size": size,
            "entries": entries,
            "tracemalloc": {
                "library": library_bytes,
                "peak": peak - held_before,
                "peak_beyond_library": peak - held_after_gc,
                "garbage_left_for_gc": held_after - held_after_gc,
                "action_schemas": action_bytes,
                "peak_beyond_library_and_action_schemas": peak - held_after_gc - action_bytes,
            },
            "dropped": dropped,
            "rss": {
                "high_water_mark_reset": reset,
                "before": rss_before,
                "peak_growth": high_water - rss_before,
                "retained": rss_after - rss_before,
                "beyond_library": high_water - rss_after,
                "beyond_library_upper": high_water - rss_before - library_bytes,
            },
        }
        return result
    finally:
        shutil.rmtree(root, ignore_errors=True)


def add_options(parser: argparse.ArgumentParser) -> None:
    add_sizes_option(parser, "50,200,1000,3000")
    add_compiler_option(parser)


def quick(args: argparse.Namespace) -> None:
    args.sizes = [5]


def run(args: argparse.Namespace) -> dict[str, Any]:
    machine = machine_description(args.tmp)
    memory = {}
    for size in args.sizes:
        log(f"memory probe, N={size}")
        memory[str(size)] = run_child(
            "memory_probe:probe",
            {"size": size, "seed": args.seed, "tmp": args.tmp, "compiler": args.compiler},
        )
    targets = Targets()
    large = str(max(args.sizes))
    entry = memory[large]
    for how, value in (
        ("tracemalloc", entry["tracemalloc"]["peak_beyond_library"]),
        ("RSS, HWM - after", entry["rss"]["beyond_library"]),
        ("RSS, upper bound", entry["rss"]["beyond_library_upper"]),
    ):
        targets.add(
            f"memory: peak beyond library, N={large} ({how})",
            value / MB,
            sign="<",
            limit=10,
            unit=" MB",
        )
    results = {
        "machine": machine,
        "settings": {"seed": args.seed, "sizes": args.sizes, "compiler": args.compiler},
        "memory": memory,
        "targets": targets.found,
    }
    return {"results": results, "markdown": markdown(results)}


def markdown(results: dict[str, Any]) -> str:
    rows = []
    for size, entry in sorted(results["memory"].items(), key=lambda item: int(item[0])):
        traced, rss = entry["tracemalloc"], entry["rss"]
        rows.append(
            [
                size,
                f"{traced['library'] / MB:.1f} MB",
                f"{traced['peak'] / MB:.1f} MB",
                f"{traced['peak_beyond_library'] / MB:.2f} MB",
                f"{traced['action_schemas'] / MB:.2f} MB",
                f"{traced['peak_beyond_library_and_action_schemas'] / MB:.2f} MB",
                f"{rss['peak_growth'] / MB:.1f} MB",
                f"{rss['retained'] / MB:.1f} MB",
                f"{rss['beyond_library'] / MB:.2f} MB",
                f"{rss['beyond_library_upper'] / MB:.2f} MB",
            ]
        )
    parts = [
        "# Memory (one compile in a fresh process)",
        "",
        machine_table(results["machine"], results["settings"]["seed"]),
        "",
        table(
            [
                "N",
                "library (traced)",
                "peak (traced)",
                "peak beyond library (traced)",
                "of it action schemas",
                "beyond library and action schemas",
                "RSS peak growth",
                "RSS retained",
                "RSS beyond library",
                "RSS beyond library, upper bound",
            ],
            rows,
        ),
        "",
        "## Once the library is dropped",
        "",
        "RSS with the model alone (before the compile), then with the library of the compile "
        "dropped and collected, then after malloc_trim(0); live blocks of the Python allocator "
        "(sys.getallocatedblocks) before the compile, with the library, and after dropping it.",
        "",
        table(
            [
                "N",
                "RSS at start",
                "model",
                "RSS before compile",
                "RSS, library dropped",
                "after malloc_trim",
                "blocks before",
                "with library",
                "library dropped",
            ],
            [dropped_row(size, entry) for size, entry in sorted_sizes(results)],
        ),
        "",
        "## Targets",
        "",
        Targets.markdown(results["targets"]),
        "",
    ]
    return "\n".join(parts)


def sorted_sizes(results: dict[str, Any]) -> list[tuple[str, dict[str, Any]]]:
    return sorted(results["memory"].items(), key=lambda item: int(item[0]))


def dropped_row(size: str, entry: dict[str, Any]) -> list[str]:
    dropped, before = entry["dropped"], entry["rss"]["before"]
    trimmed = dropped["rss_trimmed"]
    return [
        size,
        f"{dropped['rss_start'] / MB:.1f} MB",
        f"{dropped['model'] / MB:.1f} MB",
        f"{before / MB:.1f} MB",
        f"{dropped['rss'] / MB:.1f} MB",
        "-" if trimmed is None else f"{trimmed / MB:.1f} MB",
        f"{dropped['blocks_before']:,}",
        f"{dropped['blocks_with_library']:,}",
        f"{dropped['blocks']:,}",
    ]
