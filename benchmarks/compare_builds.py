"""Whole compile of the benchmark model with two builds of the extension, in one run.

    python3 benchmarks/compare_builds.py BASELINE_SRC NEW_SRC [--size 1000] [--rounds 7]

Each argument is a directory holding an importable `kem_compiler_jsoneditor` package with its
built `compiler*.so` (a checkout installed with `pip install --no-deps --target DIR`, for
example). Every round starts one child process per build, in alternating order (with
--parallel both at once, so that both meet the same load of a shared machine); a child builds
the model (same size and seed for both), compiles it once to warm up, then times `compiles`
compiles from an empty library into fresh directories. The figures are the medians of the
rounds' medians and their ratio, of wall time and of the process's CPU time (user and system;
less exposed to other load on a shared machine); the children also check that both builds
write the same bytes.
"""

from __future__ import annotations

import argparse
import json
import statistics
import subprocess
import sys
from pathlib import Path

BENCHMARKS = Path(__file__).resolve().parent

CHILD = r"""
import gc, hashlib, json, os, shutil, sys, tempfile, time
sys.path[:0] = {paths!r}
import kem_compiler_jsoneditor.compiler as module
from kem_compiler_jsoneditor.compiler import KemCompilerJsoneditor
from model_generator import build_model
from common import tree_files

model = build_model({size}, {seed})
base = tempfile.mkdtemp(prefix="kem-compare-", dir={tmp!r})
times = []
cpu_times = []
digest = None
for round_ in range({compiles} + 1):
    out = os.path.join(base, f"out{{round_}}")
    gc.collect()
    start, cpu_start = time.perf_counter(), time.process_time()
    KemCompilerJsoneditor.compile_schema(model.resources, {{}}, out)
    elapsed, cpu = time.perf_counter() - start, time.process_time() - cpu_start
    if round_ == 0:
        h = hashlib.sha256()
        for relative, path in tree_files(out):
            h.update(relative.encode())
            with open(path, "rb") as file:
                h.update(file.read())
        digest = h.hexdigest()
    else:
        times.append(elapsed)
        cpu_times.append(cpu)
    shutil.rmtree(out)
shutil.rmtree(base)
print(json.dumps({{"module": module.__file__, "times": times, "cpu_times": cpu_times,
                  "digest": digest}}))
"""


def start_child(src: str, args: argparse.Namespace) -> subprocess.Popen:
    script = CHILD.format(paths=[src, str(BENCHMARKS)], size=args.size, seed=args.seed,
                          compiles=args.compiles, tmp=args.tmp)
    return subprocess.Popen([sys.executable, "-P", "-c", script], stdout=subprocess.PIPE,
                            text=True)


def child_result(child: subprocess.Popen) -> dict:
    output, _ = child.communicate()
    if child.returncode:
        raise SystemExit(f"a child failed with exit status {child.returncode}")
    return json.loads(output.strip().splitlines()[-1])


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("baseline")
    parser.add_argument("new")
    parser.add_argument("--size", type=int, default=1000)
    parser.add_argument("--seed", type=int, default=0)
    parser.add_argument("--rounds", type=int, default=7, help="child processes per build")
    parser.add_argument("--compiles", type=int, default=3, help="timed compiles per child")
    parser.add_argument("--tmp", default=None, help="directory for the output trees")
    parser.add_argument("--parallel", action="store_true",
                        help="run the two children of a round at the same time, so that both "
                             "meet the same load of the machine")
    args = parser.parse_args()

    builds = {"baseline": args.baseline, "new": args.new}
    medians: dict[str, list[float]] = {name: [] for name in builds}
    cpu_medians: dict[str, list[float]] = {name: [] for name in builds}
    digests: dict[str, set[str]] = {name: set() for name in builds}
    modules: dict[str, str] = {}
    for round_ in range(args.rounds):
        order = list(builds) if round_ % 2 == 0 else list(reversed(builds))
        if args.parallel:
            children = {name: start_child(builds[name], args) for name in order}
            results = {name: child_result(children[name]) for name in order}
        else:
            results = {}
            for name in order:
                results[name] = child_result(start_child(builds[name], args))
        for name in order:
            result = results[name]
            medians[name].append(statistics.median(result["times"]))
            cpu_medians[name].append(statistics.median(result["cpu_times"]))
            digests[name].add(result["digest"])
            modules[name] = result["module"]
            print(f"round {round_ + 1} {name}: {medians[name][-1]:.3f} s, "
                  f"CPU {cpu_medians[name][-1]:.3f} s", file=sys.stderr)

    base = statistics.median(medians["baseline"])
    new = statistics.median(medians["new"])
    cpu_base = statistics.median(cpu_medians["baseline"])
    cpu_new = statistics.median(cpu_medians["new"])
    report = {
        "size": args.size,
        "seed": args.seed,
        "rounds": args.rounds,
        "compiles_per_round": args.compiles,
        "parallel": args.parallel,
        "modules": modules,
        "round_medians_s": medians,
        "baseline_s": base,
        "new_s": new,
        "new_over_baseline": new / base,
        "faster_by": 1 - new / base,
        "round_cpu_medians_s": cpu_medians,
        "baseline_cpu_s": cpu_base,
        "new_cpu_s": cpu_new,
        "cpu_new_over_baseline": cpu_new / cpu_base,
        "cpu_faster_by": 1 - cpu_new / cpu_base,
        "same_output": len(digests["baseline"] | digests["new"]) == 1,
    }
    print(json.dumps(report, indent=2))


if __name__ == "__main__":
    main()
