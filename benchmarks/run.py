"""Benchmarks of the schema compiler: write phase, whole compile, memory.

    python3 benchmarks/run.py            # full run, results into benchmarks/results/python3.X/
    python3 benchmarks/run.py --build    # first builds the extension in-tree as a Release build
    python3.12 benchmarks/run.py --build # the same on another interpreter (its own build, results)
    python3 benchmarks/run.py --quick    # small sizes and few rounds, results into a temp dir

See benchmarks/README.md for what is measured and how.
"""

from __future__ import annotations

import argparse
import importlib
import importlib.machinery
import json
import os
import shutil
import subprocess
import sys
import tempfile
from pathlib import Path
from typing import Any

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from common import BENCHMARKS, REPO, Scratch, machine_description, use_repository_build  # noqa: E402

MB = 1024 * 1024
# Each interpreter's results are kept apart: the same code runs at different speeds on each.
RESULTS_NAME = "python%d.%d" % sys.version_info[:2]


def parse_args() -> argparse.Namespace:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawTextHelpFormatter)
    parser.add_argument("--sizes", default="50,200,1000,3000", help="model sizes of the whole compile")
    parser.add_argument("--write-size", type=int, default=1000, help="model size of the write phase")
    parser.add_argument("--write-repeat", type=int, default=25, help="timed rounds of the write phase")
    parser.add_argument("--compile-repeat", type=int, default=5, help="timed rounds of each compile")
    parser.add_argument("--attribution-repeat", type=int, default=3, help="instrumented rounds per size")
    parser.add_argument("--seed", type=int, default=0)
    parser.add_argument("--tmp", default=None, help="directory for the output trees (default: system temp)")
    parser.add_argument("--out", default=None,
                        help="results directory (default: benchmarks/results/pythonX.Y, for the running interpreter)")
    parser.add_argument("--no-sync", action="store_true", help="do not sync(2) between timed runs")
    parser.add_argument("--no-memory", action="store_true", help="skip the memory probes")
    parser.add_argument("--no-profile", action="store_true",
                        help="skip the sampled split of one compile (perf), even where perf works")
    parser.add_argument("--compiler", default="kem_compiler_jsoneditor.compiler:KemCompilerJsoneditor",
                        help="MODULE:CLASS of the compiler to measure (a derived compiler, say)")
    parser.add_argument("--build", action="store_true",
                        help="build the extension in-tree first (Release, build dir build/bench)")
    parser.add_argument("--quick", action="store_true", help="sizes 20,50, few rounds; results to a temp dir")
    args = parser.parse_args()
    if args.quick:
        args.sizes, args.write_size = "20,50", 50
        args.write_repeat, args.compile_repeat, args.attribution_repeat = 3, 2, 1
        args.out = args.out or tempfile.mkdtemp(prefix="kem-bench-results-")
    args.sizes = [int(size) for size in args.sizes.split(",")]
    args.out = Path(args.out) if args.out else BENCHMARKS / "results" / RESULTS_NAME
    return args


def build_release() -> None:
    """Builds the module for the running interpreter in-tree as a Release build, in a build
    directory of its own (build/bench-cpython-312, ...)."""
    # The in-tree module may come from another build directory; removing it makes this build
    # link it again.
    package = REPO / "src" / "kem_compiler_jsoneditor"
    for suffix in importlib.machinery.EXTENSION_SUFFIXES:
        (package / f"compiler{suffix}").unlink(missing_ok=True)
    env = dict(os.environ, KEM_BUILD_TYPE="Release", KEM_PYTHON=sys.executable,
               KEM_BUILD_DIR=f"build/bench-{sys.implementation.cache_tag}")
    subprocess.run(["bash", str(REPO / "scripts" / "dev-build.sh")], check=True, env=env, cwd=REPO)


def load_compiler(target: str) -> type:
    module_name, _, name = target.partition(":")
    return getattr(importlib.import_module(module_name), name)


def log(text: str) -> None:
    print(text, file=sys.stderr, flush=True)


def memory_probe(size: int, args: argparse.Namespace) -> dict[str, Any]:
    command = [sys.executable, str(BENCHMARKS / "memory_probe.py"), str(size), "--seed", str(args.seed),
               "--compiler", args.compiler]
    if args.tmp:
        command += ["--tmp", args.tmp]
    done = subprocess.run(command, capture_output=True, text=True, check=True)
    return json.loads(done.stdout)


def perf_works() -> bool:
    if not shutil.which("perf"):
        return False
    with tempfile.TemporaryDirectory() as work:
        done = subprocess.run(["perf", "record", "-q", "-e", "cpu-clock", "-o", f"{work}/probe.data", "true"],
                              capture_output=True)
    return done.returncode == 0


def perf_split(size: int, args: argparse.Namespace) -> dict[str, Any]:
    """The sampled split of one compile of this size (profile.py perf)."""
    with tempfile.TemporaryDirectory() as work:
        subprocess.run([sys.executable, str(BENCHMARKS / "profile.py"), "perf", "--size", str(size),
                        "--seed", str(args.seed), "--json", f"{work}/split.json"],
                       check=True, capture_output=True)
        return json.loads(Path(f"{work}/split.json").read_text(encoding="utf-8"))


# ----------------------------------------------------------------------------------------------
# Targets and report


def targets(results: dict[str, Any]) -> list[dict[str, Any]]:
    found: list[dict[str, Any]] = []

    tests = {"<=": lambda v, l: v <= l, ">=": lambda v, l: v >= l, "<": lambda v, l: v < l}

    def target(name: str, value: float | None, sign: str, limit: float, unit: str = "x") -> None:
        met = None if value is None else tests[sign](value, limit)
        found.append({"target": name, "value": value, "limit": f"{sign} {limit:g}{unit}", "met": met})

    write = results["write_phase"]["ratios"]
    target("write phase: compiler / floor", write["compiler / floor"], "<=", 1.25)
    target("write phase: compiler / orjson loop", write.get("compiler / orjson loop"), "<=", 1.0)
    target("write phase: json.dumps loop / compiler", write["json.dumps loop / compiler"], ">=", 4.0)

    compiles = results["whole_compile"]
    sizes = sorted(int(size) for size in compiles)
    small = 200 if 200 in sizes else sizes[0]
    large = 3000 if 3000 in sizes else sizes[-1]
    target(f"whole compile: time per class N={large} / N={small}",
           compiles[str(large)]["per_class_ms"] / compiles[str(small)]["per_class_ms"], "<=", 1.25)
    for size in sizes:
        share = compiles[str(size)].get("attribution", {}).get("shares", {}).get("compiler_own")
        target(f"whole compile: compiler's own share, N={size}", share, "<", 0.30, "")
    split = results.get("perf_split")
    if split:
        target(f"whole compile: compiler's own share, N={split['size']}, sampled (perf)",
               split["compiler_own"], "<", 0.30, "")
        target("whole compile: the same without the host's attribute reads, truth test and text form",
               split["compiler_own_without_host_facilities"], "<", 0.30, "")
    memory = results.get("memory", {}).get(str(large))
    if memory:
        target(f"memory: peak beyond library, N={large} (tracemalloc)",
               memory["tracemalloc"]["peak_beyond_library"] / MB, "<", 10, " MB")
        target(f"memory: peak beyond library, N={large} (RSS, HWM - after)",
               memory["rss"]["beyond_library"] / MB, "<", 10, " MB")
        target(f"memory: peak beyond library, N={large} (RSS, upper bound)",
               memory["rss"]["beyond_library_upper"] / MB, "<", 10, " MB")
    return found


def table(header: list[str], rows: list[list[str]]) -> str:
    lines = ["| " + " | ".join(header) + " |", "|" + "|".join("---" for _ in header) + "|"]
    lines += ["| " + " | ".join(row) + " |" for row in rows]
    return "\n".join(lines)


def pct(value: float | None) -> str:
    return "n/a" if value is None else f"{value * 100:.1f}%"


def markdown(results: dict[str, Any]) -> str:
    machine = results["machine"]
    extension = machine["extension"]
    parts = ["# Benchmark results", ""]
    parts.append(table(["machine", ""], [
        ["CPU", machine["cpu"]],
        ["cores", f"{machine['logical_cpus']} logical, {machine['usable_cpus']} usable"
                  + (f", {machine['hypervisor']} guest" if machine.get("hypervisor") else "")],
        ["memory", str(machine.get("memory"))],
        ["OS", machine["os"]],
        ["Python", f"{machine['python']} ({machine['python_compiler']})"],
        ["extension", f"{extension.get('source')}, build type {extension.get('build_type')}"
                      + (f", {extension['cxx_compiler']}" if extension.get("cxx_compiler") else "")
                      + (f", flags `{extension['cxx_flags']}`" if extension.get("cxx_flags") else "")],
        ["nanobind", str(machine.get("nanobind"))],
        ["output file system", machine["scratch_file_system"]],
        ["commit", machine["commit"]],
        ["date", machine["date"]],
        ["seed", str(results["settings"]["seed"])],
    ]))

    write = results["write_phase"]
    parts += ["", f"## Write phase (N = {results['settings']['write_size']}: {write['entries']} entries, "
              f"{write['files']} files, {write['bytes'] / MB:.1f} MB; median of {write['repeat']} rounds)", ""]
    floor = write["median_s"]["floor"]
    fastest_floor = write["min_s"]["floor"]
    parts.append(table(["contender", "median", "per file", "x floor", "fastest round", "x floor (fastest)"], [
        [name, f"{seconds * 1e3:.1f} ms", f"{seconds / write['files'] * 1e6:.1f} µs", f"{seconds / floor:.2f}",
         f"{write['min_s'][name] * 1e3:.1f} ms", f"{write['min_s'][name] / fastest_floor:.2f}"]
        for name, seconds in sorted(write["median_s"].items(), key=lambda item: item[1])
    ]))
    parts.append("")
    parts.append("The targets are judged on the medians; the fastest rounds, less exposed to other load on "
                 "the machine, are shown beside them.")
    parts.append("")
    parts.append("The compiler's files are byte for byte the `json.dumps` text: "
                 + ("yes." if write["same_text_as_json_dumps"] else f"NO ({write['mismatch']})."))

    parts += ["", "## Whole compile (median of "
              f"{results['settings']['compile_repeat']} rounds; shares from an instrumented run)", ""]
    rows = []
    for size, entry in sorted(results["whole_compile"].items(), key=lambda item: int(item[0])):
        shares = entry.get("attribution", {}).get("shares", {})
        rows.append([
            size, str(entry["entries"]), str(entry["files"]), f"{entry['median_s']:.3f} s",
            f"{entry['per_class_ms']:.3f} ms", f"{entry['per_file_us']:.1f} µs",
            pct(shares.get("framework")), pct(shares.get("host")), pct(shares.get("file_system")),
            pct(shares.get("compiler_own")),
        ])
    parts.append(table(["N", "classes", "files", "total", "per class", "per file", "framework",
                        "host facilities", "file system", "compiler's own"], rows))
    parts += ["", "Instrumented run (the median of its rounds by the compiler's own share), seconds, "
              "corrected for the timers' own cost; the shares above are of its corrected total:", ""]
    rows = []
    for size, entry in sorted(results["whole_compile"].items(), key=lambda item: int(item[0])):
        a = entry.get("attribution")
        if a:
            rows.append([size, f"{a['plain_total']:.3f}", f"{a['instrumented_total']:.3f}",
                         f"{a['instrumented_total_corrected']:.3f}", f"{a['framework']:.3f}",
                         f"{a['host']:.3f}", f"{a['directories']:.3f}", f"{a['file_writes']:.3f}",
                         f"{a['compiler_own']:.3f}"])
    parts.append(table(["N", "plain", "instrumented", "instrumented, corrected", "framework", "host",
                        "directories", "file writes", "compiler's own"], rows))

    split = results.get("perf_split")
    if split:
        parts += ["", f"### Sampled split (perf, N = {split['size']}, {split['samples']} samples of one compile)", ""]
        parts.append("Each CPU-clock sample is put, by its call stack, to Python code called from the "
                     "compiler, a system call, or the compiler's own code with the C API functions it "
                     "calls; the compiler's own samples are split by what that C API call does "
                     "(`benchmarks/profile.py`).")
        parts.append("")
        rows = [["Python code (framework, inspect)", pct(split["python_code"])],
                ["system calls", pct(split["system_calls"])],
                ["compiler's own", pct(split["compiler_own"])]]
        rows += [[f"&nbsp;&nbsp;of it: {kind}", pct(share)] for kind, share in split["compiler_own_by_kind"].items()]
        rows.append(["compiler's own without the host's attribute reads, truth test and text form",
                     pct(split["compiler_own_without_host_facilities"])])
        parts.append(table(["part", "share of the samples"], rows))

    memory = results.get("memory")
    if memory:
        parts += ["", "## Memory (one compile in a fresh process)", ""]
        rows = []
        for size, entry in sorted(memory.items(), key=lambda item: int(item[0])):
            traced, rss = entry["tracemalloc"], entry["rss"]
            rows.append([size, f"{traced['library'] / MB:.1f} MB", f"{traced['peak'] / MB:.1f} MB",
                         f"{traced['peak_beyond_library'] / MB:.2f} MB",
                         f"{traced['action_schemas'] / MB:.2f} MB",
                         f"{traced['peak_beyond_library_and_action_schemas'] / MB:.2f} MB",
                         f"{rss['peak_growth'] / MB:.1f} MB",
                         f"{rss['retained'] / MB:.1f} MB", f"{rss['beyond_library'] / MB:.2f} MB",
                         f"{rss['beyond_library_upper'] / MB:.2f} MB"])
        parts.append(table(["N", "library (traced)", "peak (traced)", "peak beyond library (traced)",
                            "of it action schemas", "beyond library and action schemas",
                            "RSS peak growth", "RSS retained", "RSS beyond library",
                            "RSS beyond library, upper bound"], rows))

    parts += ["", "## Targets", ""]
    rows = []
    for item in results["targets"]:
        value = item["value"]
        shown = "n/a" if value is None else f"{value:.3f}"
        rows.append([item["target"], shown, item["limit"],
                     {True: "met", False: "MISSED", None: "n/a"}[item["met"]]])
    parts.append(table(["target", "value", "limit", ""], rows))

    calls = results.get("python_calls_by_module")
    if calls:
        parts += ["", f"## Python functions called during one compile (N = {calls['size']}), by module", ""]
        parts.append(table(["module", "calls"], [[name, str(count)] for name, count in calls["counts"].items()]))
    parts.append("")
    return "\n".join(parts)


def plot(results: dict[str, Any], path: Path) -> None:
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    compiles = sorted(results["whole_compile"].items(), key=lambda item: int(item[0]))
    sizes = [int(size) for size, _ in compiles]
    figure, (left, middle, right) = plt.subplots(1, 3, figsize=(16, 4.8))

    totals = [entry["median_s"] for _, entry in compiles]
    left.loglog(sizes, totals, "o-", label="compile_schema, total")
    parts = {"framework": "framework", "host": "host facilities", "file_system": "file system",
             "compiler_own": "compiler's own"}
    for key, label in parts.items():
        values = [entry["attribution"]["shares"][key] * entry["median_s"]
                  for _, entry in compiles if "attribution" in entry]
        if len(values) == len(sizes):
            left.loglog(sizes, [max(value, 1e-6) for value in values], ".--", label=label)
    reference = sizes[1] if len(sizes) > 1 else sizes[0]
    base = totals[sizes.index(reference)]
    left.loglog(sizes, [base * size / reference for size in sizes], ":", color="grey",
                label=f"linear from N={reference}")
    left.set_xlabel("model size N (document classes and resources)")
    left.set_ylabel("seconds")
    left.set_title("Whole compile")
    left.legend(fontsize=8)
    left.grid(True, which="both", alpha=0.3)

    per_class = [entry["per_class_ms"] for _, entry in compiles]
    middle.semilogx(sizes, per_class, "o-", label="per class")
    middle.set_ylim(0, max(per_class) * 1.3)
    middle.set_xlabel("model size N")
    middle.set_ylabel("milliseconds per class")
    middle.set_title("Time per class (flat = linear growth)")
    middle.grid(True, which="both", alpha=0.3)
    middle.legend(fontsize=8)

    write = results["write_phase"]
    names = sorted(write["median_s"], key=lambda name: write["median_s"][name])
    right.bar(names, [write["median_s"][name] * 1e3 for name in names],
              color=["C2" if name == "compiler" else "C0" for name in names])
    right.set_ylabel("milliseconds")
    right.set_title(f"Write phase, N={results['settings']['write_size']} ({write['files']} files)")
    right.tick_params(axis="x", labelrotation=15)

    machine = results["machine"]
    figure.suptitle(f"{machine['cpu']}, {machine['python']}, "
                    f"extension {machine['extension'].get('build_type')}", fontsize=10)
    figure.tight_layout()
    figure.savefig(path, dpi=110)
    plt.close(figure)


def print_summary(results: dict[str, Any]) -> None:
    write = results["write_phase"]
    print(f"\nWrite phase, N={results['settings']['write_size']} ({write['files']} files):")
    for name, seconds in sorted(write["median_s"].items(), key=lambda item: item[1]):
        print(f"  {name:<18} {seconds * 1e3:9.1f} ms   x floor {seconds / write['median_s']['floor']:5.2f}"
              f"   (fastest round {write['min_s'][name] * 1e3:7.1f} ms, x floor "
              f"{write['min_s'][name] / write['min_s']['floor']:5.2f})")
    print(f"  same text as json.dumps: {write['same_text_as_json_dumps']}")
    print("\nWhole compile:")
    print(f"  {'N':>5} {'classes':>7} {'files':>6} {'total s':>8} {'ms/class':>9} {'us/file':>8}"
          f" {'framework':>9} {'host':>6} {'fs':>6} {'own':>6}")
    for size, entry in sorted(results["whole_compile"].items(), key=lambda item: int(item[0])):
        shares = entry.get("attribution", {}).get("shares", {})
        print(f"  {size:>5} {entry['entries']:>7} {entry['files']:>6} {entry['median_s']:8.3f}"
              f" {entry['per_class_ms']:9.3f} {entry['per_file_us']:8.1f} {pct(shares.get('framework')):>9}"
              f" {pct(shares.get('host')):>6} {pct(shares.get('file_system')):>6} {pct(shares.get('compiler_own')):>6}")
    memory = results.get("memory")
    if memory:
        print("\nMemory (MB):  library  beyond-library (of it action schemas)  RSS beyond library, upper bound")
        for size, entry in sorted(memory.items(), key=lambda item: int(item[0])):
            t, r = entry["tracemalloc"], entry["rss"]
            print(f"  {size:>5} {t['library'] / MB:8.1f} {t['peak_beyond_library'] / MB:8.2f}"
                  f" ({t['action_schemas'] / MB:5.2f}) {r['beyond_library'] / MB:8.2f}"
                  f" {r['beyond_library_upper'] / MB:8.2f}")
    print("\nTargets:")
    for item in results["targets"]:
        value = "n/a" if item["value"] is None else f"{item['value']:.3f}"
        status = {True: "met", False: "MISSED", None: "n/a"}[item["met"]]
        print(f"  {item['target']:<86} {value:>8}  {item['limit']:<9} {status}")


def main() -> None:
    args = parse_args()
    if args.build:
        build_release()
    use_repository_build()
    from compile_phase import (attribute, calibrate, directory_calibration, python_calls_by_origin,
                               time_compiles)
    from model_generator import build_model
    from write_phase import run_write_phase

    compiler = load_compiler(args.compiler)
    scratch = Scratch(args.tmp, sync=not args.no_sync)
    try:
        machine = machine_description(args.tmp)
        log(f"machine: {machine['cpu']}, {machine['python']}, extension "
            f"{machine['extension'].get('source')} {machine['extension'].get('build_type')}")
        models = {size: build_model(size, args.seed) for size in args.sizes}

        log(f"write phase, N={args.write_size}, {args.write_repeat} rounds")
        write_model = models.get(args.write_size) or build_model(args.write_size, args.seed)
        write = run_write_phase(compiler, write_model.resources, args.write_repeat, scratch)

        log(f"whole compile, sizes {args.sizes}, {args.compile_repeat} rounds")
        compiles = time_compiles(compiler, models, args.compile_repeat, scratch)
        overhead = calibrate()
        directory_overhead = directory_calibration(compiler, scratch)
        for size, model in models.items():
            log(f"instrumented compile, N={size}")
            compiles[size]["attribution"] = attribute(
                compiler, model, compiles[size]["median_s"], scratch, args.attribution_repeat,
                overhead, directory_overhead)
        smallest = min(models)
        calls = {"size": smallest, "counts": python_calls_by_origin(compiler, models[smallest], scratch)}

        split = None
        if not args.no_profile and perf_works():
            size = sorted(models)[1] if len(models) > 1 else min(models)
            log(f"sampled split (perf), N={size}")
            split = perf_split(size, args)

        memory = {}
        if not args.no_memory:
            for size in args.sizes:
                log(f"memory probe, N={size}")
                memory[str(size)] = memory_probe(size, args)

        results: dict[str, Any] = {
            "machine": machine,
            "settings": {
                "seed": args.seed, "sizes": args.sizes, "write_size": args.write_size,
                "write_repeat": args.write_repeat, "compile_repeat": args.compile_repeat,
                "attribution_repeat": args.attribution_repeat, "compiler": args.compiler,
                "sync_between_runs": not args.no_sync,
            },
            "write_phase": write,
            "whole_compile": {str(size): entry for size, entry in compiles.items()},
            "timer_overhead_s": {**overhead, "directory_wrapper_inside": directory_overhead},
            "python_calls_by_module": calls,
            "perf_split": split,
            "memory": memory,
        }
        results["targets"] = targets(results)

        args.out.mkdir(parents=True, exist_ok=True)
        (args.out / "results.json").write_text(json.dumps(results, indent=2) + "\n", encoding="utf-8")
        (args.out / "results.md").write_text(markdown(results), encoding="utf-8")
        plot(results, args.out / "benchmark.png")
        print_summary(results)
        print(f"\nresults: {args.out}/results.json, results.md, benchmark.png")
    finally:
        scratch.close()


if __name__ == "__main__":
    main()
