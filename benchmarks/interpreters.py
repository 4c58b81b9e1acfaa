"""The same compile on several interpreters, side by side under the same load.

    python3 benchmarks/interpreters.py PYTHON [PYTHON ...] [--size 200] [--rounds 5]

Each PYTHON (a path, a virtual environment's python say) must have the stand-in framework and a
build of the module: the in-tree build for that interpreter (`benchmarks/run.py --build` run
with it makes a Release one), else its installed package. Every round starts one child process
per interpreter, in turn, and each child times one whole compile of the same model
(`compile_schema(resources, {}, out)` from an empty library, after one warm-up compile) and then
the write phase alone (the library's four reference files per entry, written by a compiler that
generates nothing, as in `write_phase.py`). Since the interpreters take turns round by round, a
change in the machine's load falls on all of them alike, which separate full runs of `run.py`
on a shared machine cannot promise. The table gives each interpreter's median over the rounds
and its ratio to the first interpreter.
"""

from __future__ import annotations

import argparse
import json
import os
import statistics
import subprocess
import sys

BENCHMARKS = os.path.dirname(os.path.abspath(__file__))

CHILD = r"""
import json, sys, time
sys.path.insert(0, {benchmarks!r})
from common import Scratch, use_repository_build
use_repository_build()
from model_generator import build_model
from write_phase import entry_copies, prefilled_library, write_only_compiler
import kem_compiler_jsoneditor.compiler as module
compiler = module.KemCompilerJsoneditor
model = build_model({size}, {seed})
scratch = Scratch(None)
try:
    out = scratch.fresh()
    compiler.compile_schema(model.resources, {{}}, out)
    scratch.discard(out)
    scratch.settle()
    out = scratch.fresh()
    start = time.perf_counter()
    compiler.compile_schema(model.resources, {{}}, out)
    compile_s = time.perf_counter() - start
    scratch.discard(out)
    library = prefilled_library(compiler, model.resources)
    writer = write_only_compiler(compiler)
    copies = entry_copies(library)
    scratch.settle()
    out = scratch.fresh()
    start = time.perf_counter()
    writer.compile_schema({{}}, copies, out)
    write_s = time.perf_counter() - start
finally:
    scratch.close()
print(json.dumps({{"python": sys.version.split()[0], "module": module.__file__,
                  "compile_s": compile_s, "write_s": write_s}}))
"""


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawTextHelpFormatter)
    parser.add_argument("pythons", nargs="+", help="interpreters to compare")
    parser.add_argument("--size", type=int, default=200, help="model size (classes)")
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--seed", type=int, default=0)
    args = parser.parse_args()
    script = CHILD.format(benchmarks=BENCHMARKS, size=args.size, seed=args.seed)
    runs: dict[str, list[dict]] = {python: [] for python in args.pythons}
    for round_ in range(args.rounds):
        for python in args.pythons:
            done = subprocess.run([python, "-P", "-c", script], capture_output=True, text=True, check=True)
            runs[python].append(json.loads(done.stdout.splitlines()[-1]))
        print(f"round {round_ + 1} of {args.rounds} done", file=sys.stderr, flush=True)
    first = None
    print(f"N = {args.size}, median of {args.rounds} rounds, interpreters taking turns")
    print("| Python | whole compile | x first | write phase | x first | module |")
    print("|---|---|---|---|---|---|")
    for python, results in runs.items():
        compile_s = statistics.median(result["compile_s"] for result in results)
        write_s = statistics.median(result["write_s"] for result in results)
        first = first or (compile_s, write_s)
        print(f"| {results[0]['python']} | {compile_s:.3f} s | {compile_s / first[0]:.2f} | "
              f"{write_s * 1e3:.1f} ms | {write_s / first[1]:.2f} | {os.path.basename(results[0]['module'])} |")


if __name__ == "__main__":
    main()
