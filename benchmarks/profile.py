"""Profiles of one compile: where the compiler's own C++ code spends its time.

    python3 benchmarks/profile.py callgrind [--size N] [--write-phase] [--module-dir DIR]
    python3 benchmarks/profile.py perf      [--size N] [--write-phase] [--module-dir DIR]

Both profile one `compile_schema` of the generated model of size N (default 200) in a child
process; with --write-phase, instead, a few rounds of the write phase alone (the library of the
model pre-filled outside the profile, written by a compiler that generates nothing, as in the
benchmark). Build the module with debug information for readable results (the default
`scripts/dev-build.sh` build, RelWithDebInfo); `--module-dir` points at a directory holding a
`kem_compiler_jsoneditor` package built elsewhere.

callgrind: counts instructions while `compile_schema` runs (valgrind --tool=callgrind
--toggle-collect) and lists, per function of the extension, its own instructions with the code
inlined into it (py.hpp helpers, nanobind handles, std::string), and the instructions of the
C API functions that it calls directly (inclusive, so a call that ends up running Python code,
such as a framework method, counts that code as well).

perf: samples the CPU clock with call stacks (perf record -e cpu-clock --call-graph dwarf; no
hardware counters needed) and walks each sample from the innermost frame outwards. The first
frame that is either the interpreter's frame evaluation or a function of the extension decides:
the interpreter means Python code (the framework's methods, inspect) called from the nearest
extension function further out; an extension function means the compiler's own work, with the
C API calls below it; a sample in the kernel is a system call. That splits the samples into
the compiler's own time by function, Python code by calling site, and system calls.
"""

from __future__ import annotations

import argparse
import collections
import os
import re
import shutil
import subprocess
import sys
import tempfile
from pathlib import Path

BENCHMARKS = Path(__file__).resolve().parent
REPO = BENCHMARKS.parent
EXTENSION = "compiler.cpython"
CALLS = ("PyObject_Vectorcall", "PyObject_Call", "_PyObject_Call", "PyObject_VectorcallMethod")

CHILD = """
import shutil, sys, tempfile
sys.path[:0] = {paths!r}
from model_generator import build_model
from write_phase import entry_copies, prefilled_library, write_only_compiler
from kem_compiler_jsoneditor.compiler import KemCompilerJsoneditor
model = build_model({size}, {seed})
out = tempfile.mkdtemp(prefix="kem-profile-")
if {write_phase}:
    # The write phase alone: a pre-filled library written by a compiler that generates nothing.
    library = prefilled_library(KemCompilerJsoneditor, model.resources)
    writer = write_only_compiler(KemCompilerJsoneditor)
    for round_ in range({rounds}):
        writer.compile_schema({{}}, entry_copies(library), out + f"/out{{round_}}")
        shutil.rmtree(out + f"/out{{round_}}")
else:
    KemCompilerJsoneditor.compile_schema(model.resources, {{}}, out + "/out")
shutil.rmtree(out)
"""


def child_script(args: argparse.Namespace) -> str:
    paths = [str(BENCHMARKS)]
    module_dir = args.module_dir or (str(REPO) if any((REPO / "kem_compiler_jsoneditor").glob("compiler*.so")) else None)
    if module_dir:
        paths.insert(0, module_dir)
    return CHILD.format(paths=paths, size=args.size, seed=args.seed, write_phase=args.write_phase,
                        rounds=args.rounds)


def short(name: str) -> str:
    name = re.sub(r"\(anonymous namespace\)::", "", name)
    name = re.sub(r"nanobind::handle", "h", name)
    name = re.sub(r"<[^<>]*>", "<>", name) if len(name) > 100 else name
    return name


# ----------------------------------------------------------------------------------------------
# callgrind


def parse_callgrind(path: Path) -> tuple[dict[str, int], dict[tuple[str, str], int], dict[str, str], int]:
    """Self cost per function, inclusive cost per (caller, callee), object of each function."""
    self_cost: dict[str, int] = collections.Counter()
    call_cost: dict[tuple[str, str], int] = collections.Counter()
    objects: dict[str, str] = {}
    names: dict[str, dict[str, str]] = {"fn": {}, "ob": {}, "fl": {}}
    current_fn = current_ob = ""
    callee = callee_ob = None
    pending_call = False
    total = 0

    def resolve(kind: str, value: str) -> str:
        match = re.match(r"\((\d+)\)(?: (.*))?", value)
        if not match:
            return value
        number, name = match.groups()
        if name is not None:
            # Recursion levels are kept apart as name'2, name'3...: one function for us.
            names[kind][number] = re.sub(r"'\d+$", "", name)
        return names[kind].get(number, value)

    with open(path, encoding="utf-8", errors="replace") as handle:
        for line in handle:
            line = line.rstrip("\n")
            if not line:
                continue
            head, _, rest = line.partition("=")
            if head in ("fn",):
                current_fn = resolve("fn", rest)
                objects.setdefault(current_fn, current_ob)
                continue
            if head in ("ob",):
                current_ob = resolve("ob", rest)
                continue
            if head in ("fl", "fi", "fe"):
                resolve("fl", rest)
                continue
            if head == "cob":
                callee_ob = resolve("ob", rest)
                continue
            if head == "cfn":
                callee = resolve("fn", rest)
                objects.setdefault(callee, callee_ob or current_ob)
                continue
            if head in ("cfi", "cfl"):
                resolve("fl", rest)
                continue
            if head == "calls":
                pending_call = True
                continue
            if line[0].isdigit() or line[0] in "+-*":
                parts = line.split()
                cost = int(parts[1]) if len(parts) > 1 else 0
                if pending_call:
                    call_cost[(current_fn, callee or "?")] += cost
                    pending_call = False
                    callee_ob = None
                else:
                    self_cost[current_fn] += cost
                    total += cost
    return self_cost, call_cost, objects, total


def run_callgrind(args: argparse.Namespace) -> None:
    if not shutil.which("valgrind"):
        raise SystemExit("valgrind is not installed (apt-get install valgrind)")
    work = Path(tempfile.mkdtemp(prefix="kem-callgrind-"))
    script = work / "child.py"
    script.write_text(child_script(args), encoding="utf-8")
    out = work / "callgrind.out"
    subprocess.run(
        ["valgrind", "--tool=callgrind", f"--callgrind-out-file={out}",
         "--toggle-collect=kem::compile_schema*", sys.executable, str(script)],
        check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    self_cost, call_cost, objects, total = parse_callgrind(out)
    ours = {fn for fn, ob in objects.items() if EXTENSION in ob}
    own_total = sum(self_cost.get(fn, 0) for fn in ours)
    print(f"instructions in compile_schema: {total:,}; in the extension's own code (inlined "
          f"helpers included): {own_total:,} ({own_total / total:.1%})")
    print(f"\n{'self Ir':>14} {'share':>7}  function of the extension")
    for fn in sorted(ours, key=lambda fn: -self_cost.get(fn, 0))[: args.top]:
        print(f"{self_cost.get(fn, 0):>14,} {self_cost.get(fn, 0) / total:>7.1%}  {short(fn)}")
    # Calls through PyObject_Vectorcall reach Python code and the compiler's own operations
    # (through cls, recursively), so their inclusive cost says nothing about the caller.
    pairs = collections.Counter({
        (caller, callee): cost for (caller, callee), cost in call_cost.items()
        if caller in ours and callee not in ours and not callee.startswith(CALLS)
    })
    outside = collections.Counter()
    for (caller, callee), cost in pairs.items():
        outside[callee] += cost
    print(f"\nC API functions called by the extension (inclusive; calls that run Python code "
          f"({', '.join(CALLS)}) left out):")
    for callee, cost in outside.most_common(args.top):
        print(f"{cost:>14,} {cost / total:>7.1%}  {short(callee)}")
    print("\nthe same, by calling function:")
    for (caller, callee), cost in pairs.most_common(args.top):
        print(f"{cost:>14,} {cost / total:>7.1%}  {short(caller)}  ->  {short(callee)}")
    if args.keep:
        shutil.copy(out, args.keep)
        print(f"\nkept {args.keep} (callgrind_annotate reads it)")
    shutil.rmtree(work)


# ----------------------------------------------------------------------------------------------
# perf


EVAL = "_PyEval_EvalFrameDefault"


def classify_stacks(
    perf_script: str,
) -> tuple[collections.Counter, collections.Counter, collections.Counter, collections.Counter, int]:
    own: collections.Counter = collections.Counter()
    own_by_callee: collections.Counter = collections.Counter()
    python_from: collections.Counter = collections.Counter()
    kernel_from: collections.Counter = collections.Counter()
    samples = 0
    for block in perf_script.split("\n\n"):
        frames = []
        for line in block.splitlines()[1:]:
            parts = line.strip().split(None, 1)
            if len(parts) < 2:
                continue
            symbol_and_object = parts[1]
            match = re.match(r"(.*) \((.*)\)$", symbol_and_object)
            symbol, obj = (match.groups() if match else (symbol_and_object, ""))
            symbol = re.sub(r"\+0x[0-9a-f]+$", "", symbol)
            frames.append((symbol, obj))
        if not any("compile_schema" in symbol for symbol, _ in frames):
            continue  # outside compile_schema
        samples += 1
        in_kernel = "kernel" in frames[0][1]
        for index, (symbol, obj) in enumerate(frames):
            if EXTENSION in obj:
                site = short(symbol)
                if in_kernel:
                    kernel_from[site] += 1
                else:
                    own[site] += 1
                    # The C API function the extension called (the frame just inside it).
                    callee = short(frames[index - 1][0]) if index > 0 else "(its own code)"
                    own_by_callee[(site, callee)] += 1
                break
            if symbol.startswith(EVAL):
                caller = next((short(s) for s, o in frames[index:] if EXTENSION in o), "?")
                python_from[caller] += 1
                break
    return own, own_by_callee, python_from, kernel_from, samples


def run_perf(args: argparse.Namespace) -> None:
    if not shutil.which("perf"):
        raise SystemExit("perf is not installed (apt-get install linux-perf)")
    work = Path(tempfile.mkdtemp(prefix="kem-perf-"))
    script = work / "child.py"
    script.write_text(child_script(args), encoding="utf-8")
    data = work / "perf.data"
    subprocess.run(["perf", "record", "-q", "-e", "cpu-clock", "-F", str(args.frequency),
                    "--call-graph", "dwarf,16384", "-o", str(data), sys.executable, str(script)],
                   check=True, stdout=subprocess.DEVNULL)
    text = subprocess.run(["perf", "script", "-i", str(data), "-F", "ip,sym,dso"],
                          check=True, capture_output=True, text=True).stdout
    own, own_by_callee, python_from, kernel_from, samples = classify_stacks(text)
    own_total, python_total, kernel_total = sum(own.values()), sum(python_from.values()), sum(kernel_from.values())
    print(f"samples inside compile_schema: {samples}")
    print(f"  compiler's own code (with the C API below it): {own_total} ({own_total / samples:.1%})")
    print(f"  Python code called from the compiler:          {python_total} ({python_total / samples:.1%})")
    print(f"  system calls:                                   {kernel_total} ({kernel_total / samples:.1%})")
    by_callee = collections.Counter({f"{site}  ->  {callee}": count for (site, callee), count in own_by_callee.items()})
    for title, counter in (("compiler's own code, by function", own),
                           ("compiler's own code, by function and the C API function it called", by_callee),
                           ("Python code, by the extension function that called it", python_from),
                           ("system calls, by the extension function that made them", kernel_from)):
        print(f"\n{title}:")
        for name, count in counter.most_common(args.top):
            print(f"  {count:>7} {count / samples:>7.1%}  {name}")
    shutil.rmtree(work)


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawTextHelpFormatter)
    parser.add_argument("tool", choices=("callgrind", "perf"))
    parser.add_argument("--size", type=int, default=200)
    parser.add_argument("--seed", type=int, default=0)
    parser.add_argument("--top", type=int, default=25)
    parser.add_argument("--frequency", type=int, default=2000, help="perf samples per second")
    parser.add_argument("--module-dir", default=None,
                        help="directory holding the kem_compiler_jsoneditor package to profile")
    parser.add_argument("--write-phase", action="store_true",
                        help="profile only the write phase: a pre-filled library, no generation")
    parser.add_argument("--rounds", type=int, default=5, help="write phase rounds (with --write-phase)")
    parser.add_argument("--keep", metavar="PATH", default=None, help="keep the callgrind output file at PATH")
    args = parser.parse_args()
    os.environ.setdefault("PYTHONHASHSEED", "0")
    (run_callgrind if args.tool == "callgrind" else run_perf)(args)


if __name__ == "__main__":
    main()
