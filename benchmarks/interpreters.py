"""The same compile on several interpreters, side by side under the same load.

    python3 benchmarks/run.py interpreters PYTHON [PYTHON ...] [--size 200] [--rounds 5] [--build]
    python3 benchmarks/run.py interpreters --supported [--size 200] [--rounds 5] [--build]

Each PYTHON is an interpreter's path (a virtual environment's python, say) or a whole command
line that starts one, in quotes (a wrapper that runs an interpreter of another root file
system, say; the checkout must be at the same path there). Left out, the interpreter that runs
the harness is measured alone. Each must have the stand-in framework and a build of the
module: with --build, a Release build for that interpreter made first by that interpreter
(build/bench-TAG, as `--build` does for one), else its installed package. Every round starts
one child process per interpreter, in turn, and each child times one whole compile of the same
model (`compile_schema(resources, {}, out)` from an empty library, after one warm-up compile)
and then the write phase alone (the library's four reference files per entry, written by a
compiler that generates nothing, as in the write-phase suite). With --supported the
interpreters are every version of scripts/python-versions.sh, each as the test environment that
scripts/test.sh made for it (build/venvs/pyX.Y, holding the wheel and the stand-in), a version
that comes from the sid root run inside it through `scripts/sid-root.sh run`; a version whose
environment is missing or cannot be started here is left out with a line saying why (and with
none left, the interpreter that runs the harness is measured alone). Since the
interpreters take
turns round by round, a change in the machine's load falls on all of them alike, which separate
runs on a shared machine cannot promise. The table gives each interpreter's median over the
rounds and its ratio to the first interpreter.
"""

from __future__ import annotations

import argparse
import os
import platform
import shlex
import statistics
import subprocess
import sys
from pathlib import Path
from typing import Any

from common import (
    MODULE_VARIABLE,
    REPO,
    Scratch,
    add_rounds_option,
    add_size_option,
    log,
    machine_description,
    machine_table,
    run_child,
    shown_path,
    table,
    timed,
)

TITLE = "the whole compile and the write phase on several interpreters, taking turns round by round"
# Each interpreter loads its own build: the harness's choice of one is not theirs.
OWN_BUILD = True


def module_file() -> dict[str, Any]:
    """What a child reports before the rounds: its interpreter and the module it loads."""
    import kem_compiler_jsoneditor.compiler as module

    return {"python": platform.python_version(), "module": module.__file__}


def one_round(size: int, seed: int, tmp: str | None = None) -> dict[str, Any]:
    """What a child runs in a round: a warm-up compile, a timed one, then the write phase."""
    import kem_compiler_jsoneditor.compiler as module
    from model_generator import build_model
    from write_phase import entry_copies, prefilled_library, write_only_compiler

    compiler = module.KemCompilerJsoneditor
    model = build_model(size, seed)
    scratch = Scratch(tmp)
    try:
        out = scratch.fresh()
        compiler.compile_schema(model.resources, {}, out)
        scratch.discard(out)
        scratch.settle()
        out = scratch.fresh()
        compile_s = timed(lambda: compiler.compile_schema(model.resources, {}, out))
        scratch.discard(out)
        library = prefilled_library(compiler, model.resources)
        writer = write_only_compiler(compiler)
        copies = entry_copies(library)
        scratch.settle()
        out = scratch.fresh()
        write_s = timed(lambda: writer.compile_schema({}, copies, out))
    finally:
        scratch.close()
    return {"python": platform.python_version(), "compile_s": compile_s, "write_s": write_s}


def interpreter_command(text: str) -> list[str]:
    """A path stays one word, whatever it holds; anything else is a command line."""
    return [text] if os.path.exists(text) else shlex.split(text)


def version_sources() -> list[tuple[str, str]]:
    """The supported versions and where each comes from, as scripts/python-versions.sh says."""
    listed = subprocess.run(
        [
            "bash",
            "-c",
            'source scripts/python-versions.sh && for version in "${supported_python_versions[@]}"; '
            'do echo "$version ${python_source[$version]}"; done',
        ],
        cwd=REPO,
        capture_output=True,
        text=True,
        check=True,
        timeout=60,
    )
    return [tuple(line.split()) for line in listed.stdout.splitlines()]  # type: ignore[misc]


def starts(command: list[str]) -> bool:
    try:
        return (
            subprocess.run(
                [*command, "-c", "import kem_compiler_jsoneditor.compiler, kem_engine"],
                capture_output=True,
                timeout=120,
                check=False,
            ).returncode
            == 0
        )
    except (OSError, subprocess.TimeoutExpired):
        return False


def supported_interpreters() -> list[str]:
    """scripts/test.sh's environment of every supported version that can be started from here,
    as command lines; a line on stderr for each one left out."""
    sid_root = REPO / "build" / "sid-root"
    inside_root = Path("/etc/kem-sid-root").exists()
    chosen = []
    for version, source in version_sources():
        python = REPO / "build" / "venvs" / f"py{version}" / "bin" / "python"
        command = [str(python)]
        shown = python.relative_to(REPO)
        if not os.path.lexists(python):
            log(
                f"interpreters: python {version} left out: no environment {shown} "
                "(bash scripts/test.sh makes it)"
            )
            continue
        if source == "sid-root" and not inside_root and not starts(command):
            if not (sid_root / "usr" / "bin" / f"python{version}").exists():
                log(
                    f"interpreters: python {version} left out: no sid root with it at "
                    f"{shown_path(sid_root)} (bash scripts/sid-root.sh setup, as root, makes it)"
                )
                continue
            if os.geteuid() != 0:
                log(
                    f"interpreters: python {version} left out: running it inside the sid root needs root"
                )
                continue
            command = ["bash", str(REPO / "scripts" / "sid-root.sh"), "run", str(python)]
        if not starts(command):
            where = "inside the sid root" if inside_root else "here"
            log(
                f"interpreters: python {version} left out: {shown} does not start {where}"
                " with the module and the stand-in"
            )
            continue
        chosen.append(shlex.join(command))
    if not chosen:
        log(
            "interpreters: none of the supported versions' environments starts here; "
            "measuring this interpreter alone"
        )
        chosen.append(sys.executable)
    return chosen


def add_options(parser: argparse.ArgumentParser) -> None:
    parser.add_argument(
        "pythons",
        nargs="*",
        metavar="PYTHON",
        help="interpreters to compare, paths or quoted command lines (default: this one)",
    )
    parser.add_argument(
        "--supported",
        action="store_true",
        help="every supported version, from scripts/test.sh's environments (build/venvs)",
    )
    add_size_option(parser, 200)
    add_rounds_option(parser, 5, "rounds; each starts one child per interpreter")


def quick(args: argparse.Namespace) -> None:
    args.size, args.rounds = 10, 1


def run(args: argparse.Namespace) -> dict[str, Any]:
    if args.module:
        raise SystemExit(
            "interpreters: each interpreter loads its own build; use --build or their installs"
        )
    os.environ.pop(MODULE_VARIABLE, None)
    if args.supported and args.pythons:
        raise SystemExit("interpreters: give interpreters or --supported, not both")
    pythons = supported_interpreters() if args.supported else args.pythons or [sys.executable]
    commands = {python: interpreter_command(python) for python in pythons}
    builds: dict[str, str | None] = {}
    found: dict[str, dict[str, Any]] = {}
    for python, command in commands.items():
        log(
            f"{python}: " + ("building a Release module" if args.build else "its installed package")
        )
        found[python] = run_child(
            "interpreters:module_file", python=command, build="release" if args.build else None
        )
        builds[python] = found[python]["module"] if args.build else None
    runs: dict[str, list[dict[str, Any]]] = {python: [] for python in pythons}
    arguments = {"size": args.size, "seed": args.seed, "tmp": args.tmp}
    for round_ in range(args.rounds):
        for python, command in commands.items():
            runs[python].append(
                run_child("interpreters:one_round", arguments, python=command, build=builds[python])
            )
        log(f"round {round_ + 1} of {args.rounds} done")
    rows, figures, first = [], {}, None
    for python, results in runs.items():
        compile_s = statistics.median(result["compile_s"] for result in results)
        write_s = statistics.median(result["write_s"] for result in results)
        first = first or (compile_s, write_s)
        module = shown_path(found[python]["module"])
        figures[python] = {
            "python": found[python]["python"],
            "module": module,
            "compile_s": compile_s,
            "write_s": write_s,
            "rounds": results,
        }
        rows.append(
            [
                found[python]["python"],
                f"{compile_s:.3f} s",
                f"{compile_s / first[0]:.2f}",
                f"{write_s * 1e3:.1f} ms",
                f"{write_s / first[1]:.2f}",
                module,
            ]
        )
    results = {
        "machine": machine_description(args.tmp),
        "size": args.size,
        "seed": args.seed,
        "rounds": args.rounds,
        "build": "release" if args.build else "installed",
        "interpreters": [figures[python] for python in pythons],
    }
    text = "\n".join(
        [
            f"# Interpreters compared (N = {args.size}, median of {args.rounds} rounds, taking turns)",
            "",
            machine_table(results["machine"], args.seed),
            "",
            table(["Python", "whole compile", "x first", "write phase", "x first", "module"], rows),
            "",
        ]
    )
    return {"results": results, "markdown": text}
