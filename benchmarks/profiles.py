"""Profiles of one compile: where the compiler's own C++ code spends its time.

    python3 benchmarks/run.py profile [--tool perf|callgrind] [--size N] [--write-phase] [--module BUILD]

Both profile one `compile_schema` of the generated model of size N (default 200) in a child
process; with --write-phase, instead, a few rounds of the write phase alone (the library of the
model pre-filled outside the profile, written by a compiler that generates nothing, as in the
benchmark). Profile a module with debug information for readable results: the editable install
of scripts/dev-install.sh is one (RelWithDebInfo); `--module` names another build
(`scripts/build-module.sh DIR` builds one into DIR).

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
import tempfile
from pathlib import Path
from typing import Any

from common import CHILD_TIMEOUT_S, add_rounds_option, add_size_option, log, run_child

TITLE = "where one compile's time goes in the compiler's own code (perf samples or callgrind instructions)"
EXTENSION = "compiler.cpython"
CALLS = ("PyObject_Vectorcall", "PyObject_Call", "_PyObject_Call", "PyObject_VectorcallMethod")


def profiled_compile(
    size: int, seed: int, write_phase: bool = False, rounds: int = 5
) -> dict[str, Any]:
    """What the profiled child runs: one compile of the model, or with write_phase a few rounds
    of the write phase alone (a pre-filled library written by a compiler that generates nothing)."""
    from kem_compiler_jsoneditor.compiler import KemCompilerJsoneditor
    from model_generator import build_model
    from write_phase import entry_copies, prefilled_library, write_only_compiler

    model = build_model(size, seed)
    out = tempfile.mkdtemp(prefix="kem-profile-")
    try:
        if write_phase:
            library = prefilled_library(KemCompilerJsoneditor, model.resources)
            writer = write_only_compiler(KemCompilerJsoneditor)
            for round_ in range(rounds):
                writer.compile_schema({}, entry_copies(library), out + f"/out{round_}")
                shutil.rmtree(out + f"/out{round_}")
        else:
            KemCompilerJsoneditor.compile_schema(model.resources, {}, out + "/out")
    finally:
        shutil.rmtree(out, ignore_errors=True)
    return {}


def profile_child(args_or_size: Any, prefix: list[str]) -> None:
    arguments = {
        "size": args_or_size.size,
        "seed": args_or_size.seed,
        "write_phase": args_or_size.write_phase,
        "rounds": args_or_size.rounds,
    }
    # The same string hashes in every profiled run.
    os.environ.setdefault("PYTHONHASHSEED", "0")
    run_child("profiles:profiled_compile", arguments, prefix=prefix)


def short(name: str) -> str:
    name = re.sub(r"\(anonymous namespace\)::", "", name)
    name = re.sub(r"nanobind::handle", "h", name)
    name = re.sub(r"<[^<>]*>", "<>", name) if len(name) > 100 else name
    return name


# ----------------------------------------------------------------------------------------------
# callgrind


def parse_callgrind(
    path: Path,
) -> tuple[dict[str, int], dict[tuple[str, str], int], dict[str, str], int]:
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


def callgrind_profile(args: argparse.Namespace, work: Path) -> tuple[dict[str, Any], list[str]]:
    if not shutil.which("valgrind"):
        raise SystemExit("valgrind is not installed (apt-get install valgrind)")
    out = work / "callgrind.out"
    profile_child(
        args,
        [
            "valgrind",
            "--tool=callgrind",
            f"--callgrind-out-file={out}",
            "--toggle-collect=kem::compile_schema*",
        ],
    )
    self_cost, call_cost, objects, total = parse_callgrind(out)
    if total == 0:
        raise SystemExit(
            "callgrind collected nothing: the module has no symbols to find "
            "compile_schema by (a stripped Release build); profile the "
            "editable install or pass --module"
        )
    ours = {fn for fn, ob in objects.items() if EXTENSION in ob}
    own_total = sum(self_cost.get(fn, 0) for fn in ours)
    lines = [
        f"instructions in compile_schema: {total:,}; in the extension's own code (inlined "
        f"helpers included): {own_total:,} ({own_total / total:.1%})",
        "",
        f"{'self Ir':>14} {'share':>7}  function of the extension",
    ]
    top = sorted(ours, key=lambda fn: -self_cost.get(fn, 0))[: args.top]
    lines += [
        f"{self_cost.get(fn, 0):>14,} {self_cost.get(fn, 0) / total:>7.1%}  {short(fn)}"
        for fn in top
    ]
    # Calls through PyObject_Vectorcall reach Python code and the compiler's own operations
    # (through cls, recursively), so their inclusive cost says nothing about the caller.
    pairs = collections.Counter(
        {
            (caller, callee): cost
            for (caller, callee), cost in call_cost.items()
            if caller in ours and callee not in ours and not callee.startswith(CALLS)
        }
    )
    outside: collections.Counter[str] = collections.Counter()
    for (caller, callee), cost in pairs.items():
        outside[callee] += cost
    lines += [
        "",
        f"C API functions called by the extension (inclusive; calls that run Python code "
        f"({', '.join(CALLS)}) left out):",
    ]
    lines += [
        f"{cost:>14,} {cost / total:>7.1%}  {short(callee)}"
        for callee, cost in outside.most_common(args.top)
    ]
    lines += ["", "the same, by calling function:"]
    lines += [
        f"{cost:>14,} {cost / total:>7.1%}  {short(caller)}  ->  {short(callee)}"
        for (caller, callee), cost in pairs.most_common(args.top)
    ]
    if args.keep:
        shutil.copy(out, args.keep)
        lines += ["", f"kept {args.keep} (callgrind_annotate reads it)"]
    results = {
        "instructions": total,
        "extension_own": own_total,
        "own_by_function": {short(fn): self_cost.get(fn, 0) for fn in top},
        "c_api_called": {short(callee): cost for callee, cost in outside.most_common(args.top)},
    }
    return results, lines


# ----------------------------------------------------------------------------------------------
# perf


EVAL = "_PyEval_EvalFrameDefault"

# What the C API functions that the extension calls do for it. Reading attributes, the truth
# test and the text form are host facilities that the compiler relies on by design.
C_API_KINDS = {
    "attribute reads (host)": (
        "_PyObject_LookupAttr",
        "PyObject_GetAttr",
        "PyObject_GenericGetAttr",
        "_PyObject_GenericGetAttrWithDict",
        "_PyType_Lookup",
        "PyObject_GetAttrString",
    ),
    "truth test (host)": ("PyObject_IsTrue",),
    "text form (host)": ("PyObject_Str", "PyObject_Format", "PyUnicode_Format"),
    "instance and class tests": (
        "PyObject_IsInstance",
        "PyType_IsSubtype",
        "PyObject_IsSubclass",
        "object_isinstance",
        "object_issubclass",
    ),
    "building and reading dicts and lists": (
        "PyDict_",
        "_PyDict_",
        "PyList_",
        "dict_",
        "list_",
        "insert",
        "PyObject_GetItem",
        "PyObject_SetItem",
        "PySequence_",
        "PyTuple_",
        "PyIter_Next",
        "PyObject_GetIter",
    ),
    "freeing objects": (
        "_Py_Dealloc",
        "dict_dealloc",
        "list_dealloc",
        "subtype_dealloc",
        "meth_dealloc",
        "method_dealloc",
        "tupledealloc",
        "_PyObject_Free",
        "PyObject_GC_Del",
        "dictiter_dealloc",
    ),
    "text and numbers": ("PyUnicode_", "PyNumber_", "PyLong_", "PyFloat_", "PyOS_"),
    "calls (the part before Python code or another operation starts)": (
        "PyObject_Vectorcall",
        "_PyObject_Vectorcall",
        "PyObject_Call",
        "method_vectorcall",
        "cfunction_vectorcall",
        "_PyFunction_Vectorcall",
    ),
    "comparisons": ("PyObject_RichCompare",),
}


def c_api_kind(callee: str) -> str:
    if callee == "(its own code)":
        return "the extension's own instructions"
    for kind, prefixes in C_API_KINDS.items():
        if callee.startswith(prefixes):
            return kind
    return "other"


def frame_groups(block: str) -> list[list[tuple[str, str]]]:
    """The frames of one sample, innermost first, grouped by address: the frames of code inlined
    at one address come first in a group, the function that holds them last."""
    groups: list[list[tuple[str, str]]] = []
    last_ip = None
    for line in block.splitlines()[1:]:
        parts = line.strip().split(None, 1)
        if len(parts) < 2:
            continue
        ip, symbol_and_object = parts
        match = re.match(r"(.*) \((.*)\)$", symbol_and_object)
        symbol, obj = match.groups() if match else (symbol_and_object, "")
        symbol = re.sub(r"\+0x[0-9a-f]+$", "", symbol)
        # A group of inlined frames alone belongs to the function further out.
        if groups and (ip == last_ip or groups[-1][-1][1] == "inlined"):
            groups[-1].append((symbol, obj))
        else:
            groups.append([(symbol, obj)])
        last_ip = ip
    return groups


def classify_stacks(perf_script: str) -> dict[str, Any]:
    """Split the samples inside compile_schema (see the module documentation)."""
    own: collections.Counter = collections.Counter()
    own_by_callee: collections.Counter = collections.Counter()
    own_by_kind: collections.Counter = collections.Counter()
    python_from: collections.Counter = collections.Counter()
    kernel_from: collections.Counter = collections.Counter()
    samples = 0
    blocks = [frame_groups(block) for block in perf_script.split("\n\n")]
    # A module without symbols (a stripped Release build) cannot show compile_schema; then every
    # sample with a frame in the extension counts (so profile nothing else of it then).
    named = any(
        EXTENSION in obj and "kem::" in symbol
        for groups in blocks
        for group in groups
        for symbol, obj in group
    )
    for groups in blocks:
        if named:
            inside = any("compile_schema" in symbol for group in groups for symbol, _ in group)
        else:
            inside = any(EXTENSION in obj for group in groups for _, obj in group)
        if not inside:
            continue  # outside compile_schema
        samples += 1
        in_kernel = bool(groups) and "kernel" in groups[0][-1][1]
        for index, group in enumerate(groups):
            holder_symbol, holder_object = group[-1]
            if EXTENSION in holder_object:
                site = short(holder_symbol)
                if in_kernel:
                    kernel_from[site] += 1
                    break
                own[site] += 1
                # The C API function the extension called: the outermost frame of the group just
                # inside this one; the inlined helper that called it, when there is one.
                callee = short(groups[index - 1][-1][0]) if index > 0 else "(its own code)"
                helper = short(group[0][0]) if len(group) > 1 else site
                own_by_callee[(helper, callee)] += 1
                own_by_kind[c_api_kind(callee)] += 1
                break
            if any(symbol.startswith(EVAL) for symbol, _ in group):
                caller = next(
                    (short(g[-1][0]) for g in groups[index:] if EXTENSION in g[-1][1]), "?"
                )
                python_from[caller] += 1
                break
    return {
        "own": own,
        "own_by_callee": own_by_callee,
        "own_by_kind": own_by_kind,
        "python_from": python_from,
        "kernel_from": kernel_from,
        "samples": samples,
    }


def perf_samples(args: Any, work: Path) -> dict[str, Any]:
    if not shutil.which("perf"):
        raise SystemExit("perf is not installed (apt-get install linux-perf)")
    data = work / "perf.data"
    profile_child(
        args,
        [
            "perf",
            "record",
            "-q",
            "-e",
            "cpu-clock",
            "-F",
            str(args.frequency),
            "--call-graph",
            "dwarf,16384",
            "-o",
            str(data),
        ],
    )
    text = subprocess.run(
        ["perf", "script", "-i", str(data), "-F", "ip,sym,dso"],
        check=True,
        capture_output=True,
        text=True,
        timeout=CHILD_TIMEOUT_S,
    ).stdout
    return classify_stacks(text)


def split_summary(split: dict[str, Any], size: int, write_phase: bool) -> dict[str, Any]:
    """The shares of the samples: the compiler's own code, Python code, system calls."""
    samples = split["samples"]
    summary = {
        "size": size,
        "write_phase": write_phase,
        "samples": samples,
        "compiler_own": sum(split["own"].values()) / samples,
        "python_code": sum(split["python_from"].values()) / samples,
        "system_calls": sum(split["kernel_from"].values()) / samples,
        "compiler_own_by_kind": {
            kind: count / samples for kind, count in split["own_by_kind"].most_common()
        },
    }
    summary["compiler_own_without_host_facilities"] = summary["compiler_own"] - sum(
        share for kind, share in summary["compiler_own_by_kind"].items() if kind.endswith("(host)")
    )
    return summary


def perf_split(size: int, seed: int, frequency: int = 2000) -> dict[str, Any]:
    """The sampled split of one compile of this size (the whole-compile suite's third view)."""
    args = argparse.Namespace(
        size=size, seed=seed, write_phase=False, rounds=1, frequency=frequency
    )
    with tempfile.TemporaryDirectory(prefix="kem-perf-") as work:
        return split_summary(perf_samples(args, Path(work)), size, False)


def perf_profile(args: argparse.Namespace, work: Path) -> tuple[dict[str, Any], list[str]]:
    split = perf_samples(args, work)
    samples = split["samples"]
    if not samples:
        raise SystemExit("perf took no sample inside compile_schema")
    summary = split_summary(split, args.size, args.write_phase)
    own_total = sum(split["own"].values())
    python_total = sum(split["python_from"].values())
    kernel_total = sum(split["kernel_from"].values())
    lines = [
        f"samples inside compile_schema: {samples}",
        f"  compiler's own code (with the C API below it): {own_total} ({own_total / samples:.1%})",
        f"  Python code called from the compiler:          {python_total} ({python_total / samples:.1%})",
        f"  system calls:                                   {kernel_total} ({kernel_total / samples:.1%})",
    ]
    by_callee = collections.Counter(
        {
            f"{helper}  ->  {callee}": count
            for (helper, callee), count in split["own_by_callee"].items()
        }
    )
    for title, counter in (
        ("compiler's own code, by what the C API call below it does", split["own_by_kind"]),
        ("compiler's own code, by function", split["own"]),
        (
            "compiler's own code, by function (or inlined helper) and the C API function it called",
            by_callee,
        ),
        ("Python code, by the extension function that called it", split["python_from"]),
        ("system calls, by the extension function that made them", split["kernel_from"]),
    ):
        lines += ["", f"{title}:"]
        lines += [
            f"  {count:>7} {count / samples:>7.1%}  {name}"
            for name, count in counter.most_common(args.top)
        ]
    summary["compiler_own_by_function"] = dict(split["own"].most_common(args.top))
    summary["python_code_by_caller"] = dict(split["python_from"].most_common(args.top))
    return summary, lines


def unavailable(args: argparse.Namespace) -> str | None:
    """Why this suite cannot run here with these options, or None."""
    from compile_phase import perf_works

    if args.tool == "perf" and not perf_works():
        return "perf cannot sample the CPU clock here"
    if args.tool == "callgrind" and not shutil.which("valgrind"):
        return "valgrind is not installed"
    return None


def add_options(parser: argparse.ArgumentParser) -> None:
    parser.add_argument(
        "--tool",
        choices=("perf", "callgrind"),
        default="perf",
        help="perf: CPU-clock samples with call stacks; callgrind: instructions (default perf)",
    )
    add_size_option(parser, 200)
    parser.add_argument(
        "--write-phase",
        action="store_true",
        help="profile only the write phase: a pre-filled library, no generation",
    )
    add_rounds_option(parser, 5, "write phase rounds (with --write-phase)")
    parser.add_argument("--top", type=int, default=25, help="lines per list (default 25)")
    parser.add_argument(
        "--frequency", type=int, default=2000, help="perf samples per second (default 2000)"
    )
    parser.add_argument(
        "--keep", metavar="PATH", default=None, help="keep the callgrind output file at PATH"
    )


def quick(args: argparse.Namespace) -> None:
    args.size, args.rounds, args.top = 5, 1, 5


def run(args: argparse.Namespace) -> dict[str, Any]:
    log(f"{args.tool} profile, N={args.size}" + (", write phase" if args.write_phase else ""))
    work = Path(tempfile.mkdtemp(prefix=f"kem-{args.tool}-"))
    try:
        results, lines = (callgrind_profile if args.tool == "callgrind" else perf_profile)(
            args, work
        )
    finally:
        shutil.rmtree(work, ignore_errors=True)
    results = {
        "tool": args.tool,
        "settings": {"size": args.size, "seed": args.seed, "write_phase": args.write_phase},
        **results,
    }
    title = f"# Profile ({args.tool}, N = {args.size}{', write phase' if args.write_phase else ''})"
    return {"results": results, "markdown": "\n".join([title, "", "```", *lines, "```", ""])}
