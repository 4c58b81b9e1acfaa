"""Peak memory of one compile beyond the document library it fills, in a process of its own.

    python3 benchmarks/memory_probe.py SIZE [--seed S] [--tmp DIR] [--compiler MODULE:CLASS]

Prints one JSON object. The process builds the model, runs a small warm-up compile (so that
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
count in the RSS figures.
"""

from __future__ import annotations

import argparse
import gc
import importlib
import json
import os
import re
import shutil
import sys
import tempfile
import tracemalloc

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from common import use_build  # noqa: E402

use_build()

from model_generator import build_model  # noqa: E402
from write_phase import prefilled_library  # noqa: E402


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


def main() -> None:
    parser = argparse.ArgumentParser()
    parser.add_argument("size", type=int)
    parser.add_argument("--seed", type=int, default=0)
    parser.add_argument("--tmp", default=None)
    parser.add_argument("--compiler", default="kem_compiler_jsoneditor.compiler:KemCompilerJsoneditor")
    args = parser.parse_args()

    module_name, _, class_name = args.compiler.partition(":")
    compiler = getattr(importlib.import_module(module_name), class_name)
    root = tempfile.mkdtemp(prefix="kem-bench-memory-", dir=args.tmp)
    try:
        model = build_model(args.size, args.seed)
        compiler.compile_schema(build_model(5, args.seed).resources, {}, root + "/warm")

        gc.collect()
        rss_before = status_kib("VmRSS") * 1024
        reset = reset_high_water_mark()
        library: dict = {}
        compiler.compile_schema(model.resources, library, root + "/rss")
        high_water = status_kib("VmHWM") * 1024
        gc.collect()
        rss_after = status_kib("VmRSS") * 1024
        entries = len(library)
        del library
        gc.collect()
        shutil.rmtree(root + "/rss")

        tracemalloc.start()
        gc.collect()
        held_before = tracemalloc.get_traced_memory()[0]
        tracemalloc.reset_peak()
        library = {}
        compiler.compile_schema(model.resources, library, root + "/traced")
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
        generated = prefilled_library(compiler, model.resources)
        gc.collect()
        with_actions = tracemalloc.get_traced_memory()[0]
        for entry in generated.values():
            entry.pop("_action", None)
        gc.collect()
        action_bytes = with_actions - tracemalloc.get_traced_memory()[0]
        tracemalloc.stop()
        del generated
        result = {
            "size": args.size,
            "entries": entries,
            "tracemalloc": {
                "library": library_bytes,
                "peak": peak - held_before,
                "peak_beyond_library": peak - held_after_gc,
                "garbage_left_for_gc": held_after - held_after_gc,
                "action_schemas": action_bytes,
                "peak_beyond_library_and_action_schemas": peak - held_after_gc - action_bytes,
            },
            "rss": {
                "high_water_mark_reset": reset,
                "before": rss_before,
                "peak_growth": high_water - rss_before,
                "retained": rss_after - rss_before,
                "beyond_library": high_water - rss_after,
                "beyond_library_upper": high_water - rss_before - library_bytes,
            },
        }
        print(json.dumps(result))
    finally:
        shutil.rmtree(root, ignore_errors=True)


if __name__ == "__main__":
    main()
