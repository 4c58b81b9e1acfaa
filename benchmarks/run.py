"""The benchmarks of the schema compiler: one entry point for every suite.

    python3 benchmarks/run.py list                    # the suites and what each measures
    python3 benchmarks/run.py SUITE [options]         # run one suite
    python3 benchmarks/run.py SUITE --quick           # tiny sizes, one round, results to a temp dir
    python3 benchmarks/run.py all [--quick]           # every suite in turn, with its defaults
    python3 benchmarks/run.py SUITE --help            # the suite's options

Every suite takes the same options for the same things: which build (`--build`, `--module`),
model size (`--size`, or `--sizes` where a suite runs several), `--rounds`, `--seed`, `--tmp`
(where the output trees go), `--out` (where the results go), `--no-sync` and `--quick`. Results
go to benchmarks/results/pythonX.Y/SUITE.json and SUITE.md (the running interpreter's X.Y).
See benchmarks/README.md for how to run each suite and what it measures.
"""

from __future__ import annotations

import argparse
import importlib
import json
import os
import sys
import tempfile
from pathlib import Path
from types import ModuleType
from typing import Any

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from common import (  # noqa: E402
    BENCHMARKS,
    CHILD_TIMEOUT_S,
    INTERPRETER,
    TIMEOUT_VARIABLE,
    build_release,
    log,
    use_build,
)

# Suite name -> the module of benchmarks/ that runs it. Each module has TITLE (one line),
# add_options(parser), quick(args) (the settings of --quick) and run(args) -> report, where the
# report holds "results" (JSON values), "markdown" (text) and optionally "figures" (file name ->
# a function that draws into that path). A suite that needs a tool has unavailable(args),
# which says why it cannot run here (`all` then leaves it out and says so) or returns None.
SUITES = {
    "write-phase": "write_phase",
    "compile-phase": "compile_phase",
    "memory": "memory_probe",
    "recompile": "recompile",
    "site-compile": "site_compile",
    "each-class-once": "each_class_once",
    "compare-builds": "compare_builds",
    "interpreters": "interpreters",
    "profile": "profiles",
    "action-forms": "action_forms",
    "floors": "floors",
    "preview-connections": "preview_connections",
    "validate": "validate",
}


def suite_module(name: str) -> ModuleType:
    return importlib.import_module(SUITES[name])


def add_common_options(parser: argparse.ArgumentParser) -> None:
    build = parser.add_mutually_exclusive_group()
    build.add_argument(
        "--build",
        action="store_true",
        help="build a Release module for this interpreter first (build/bench-TAG) and measure it",
    )
    build.add_argument(
        "--module",
        metavar="BUILD",
        default=None,
        help="measure this build: a built module file, or a directory holding an "
        "installed kem_compiler_jsoneditor (default: $KEM_BENCH_MODULE, else the installed package)",
    )
    parser.add_argument("--seed", type=int, default=0, help="seed of the generated model")
    parser.add_argument(
        "--tmp",
        metavar="DIR",
        default=None,
        help="directory for the output trees (default: the system's temporary directory)",
    )
    parser.add_argument(
        "--out",
        metavar="DIR",
        default=None,
        help=f"results directory (default: benchmarks/results/{INTERPRETER})",
    )
    parser.add_argument("--no-sync", action="store_true", help="do not sync(2) between timed runs")
    parser.add_argument(
        "--timeout",
        type=float,
        default=None,
        metavar="SECONDS",
        help=f"stop a child process that runs longer (default {CHILD_TIMEOUT_S:.0f})",
    )
    parser.add_argument(
        "--quick",
        action="store_true",
        help="tiny sizes and a single round, results to a temporary directory: does the suite run?",
    )


def parser_of_suites() -> argparse.ArgumentParser:
    parser = argparse.ArgumentParser(
        description=__doc__, formatter_class=argparse.RawTextHelpFormatter
    )
    commands = parser.add_subparsers(dest="suite", required=True, metavar="SUITE")
    commands.add_parser("list", help="list the suites")
    every = commands.add_parser("all", help="run every suite in turn, each with its own defaults")
    add_common_options(every)
    for name in SUITES:
        module = suite_module(name)
        sub = commands.add_parser(
            name,
            help=module.TITLE,
            description=module.__doc__,
            formatter_class=argparse.RawTextHelpFormatter,
        )
        add_common_options(sub)
        module.add_options(sub)
    return parser


def settle_options(name: str, args: argparse.Namespace) -> argparse.Namespace:
    if args.quick:
        suite_module(name).quick(args)
        args.out = args.out or tempfile.mkdtemp(prefix=f"kem-bench-{name}-")
    args.out = Path(args.out) if args.out else BENCHMARKS / "results" / INTERPRETER
    return args


def replace_text(path: Path, text: str) -> None:
    """Writes path through a temporary file renamed over it: a reader, or a second run writing
    the same results, never sees half a file."""
    temporary = path.with_name(f".{path.name}.{os.getpid()}.tmp")
    try:
        temporary.write_text(text, encoding="utf-8")
        os.replace(temporary, path)
    finally:
        temporary.unlink(missing_ok=True)


def write_report(name: str, report: dict[str, Any], out: Path) -> list[Path]:
    out.mkdir(parents=True, exist_ok=True)
    written = [out / f"{name}.json", out / f"{name}.md"]
    replace_text(written[0], json.dumps(report["results"], indent=2) + "\n")
    replace_text(written[1], report["markdown"])
    for file_name, draw in report.get("figures", {}).items():
        temporary = out / f".{file_name}.{os.getpid()}.tmp{Path(file_name).suffix}"
        try:
            if draw(temporary):
                os.replace(temporary, out / file_name)
                written.append(out / file_name)
        finally:
            temporary.unlink(missing_ok=True)
    return written


def run_suite(name: str, args: argparse.Namespace) -> None:
    args = settle_options(name, args)
    try:
        report = suite_module(name).run(args)
    except SystemExit as stop:
        # Code under measurement (a derived compiler, say) that exits must not pass for a run
        # that finished: with status 0 there would be no results and no error.
        if stop.code in (None, 0):
            raise SystemExit(f"{name}: the run ended early (SystemExit) without results") from None
        raise
    print(report["markdown"])
    written = write_report(name, report, args.out)
    log("results: " + ", ".join(str(path) for path in written))


def main(argv: list[str] | None = None) -> None:
    parser = parser_of_suites()
    args = parser.parse_args(argv)
    if args.suite == "list":
        width = max(map(len, SUITES))
        for name in SUITES:
            print(f"{name:<{width}}  {suite_module(name).TITLE}")
        return
    names = list(SUITES) if args.suite == "all" else [args.suite]
    if args.timeout is not None:
        os.environ[TIMEOUT_VARIABLE] = str(args.timeout)
    # One build for the whole run; child processes load the same one ($KEM_BENCH_MODULE). A
    # suite of several interpreters chooses a build for each itself.
    if args.suite == "all" or not getattr(suite_module(args.suite), "OWN_BUILD", False):
        use_build(build_release() if args.build else args.module)
    for name in names:
        if len(names) > 1:
            log(f"== {name}")
            # Each suite parses its own defaults; the options given to `all` apply to every one.
            sub = parser.parse_args([name])
            for key in ("build", "module", "seed", "tmp", "out", "no_sync", "quick"):
                setattr(sub, key, getattr(args, key))
            reason = getattr(suite_module(name), "unavailable", lambda args: None)(sub)
            if reason:
                log(f"{name}: left out, {reason}")
                continue
            run_suite(name, sub)
        else:
            run_suite(name, args)


if __name__ == "__main__":
    main()
