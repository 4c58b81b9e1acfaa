"""Writing into an empty directory against writing over an existing tree.

    python3 benchmarks/run.py recompile [--size 1000] [--rounds 11] [--compile-rounds 3]

Three states of the output directory, each prepared before the clock starts (and the disk
synced):

- empty: the directory does not exist yet;
- unchanged: it holds the tree the compile writes, byte for byte (a recompile of an unchanged
  model);
- changed: it holds every file of the tree with the same size but other bytes (a recompile where
  every file must be written again, and where telling that costs reading the whole file).

The write phase is `compile_schema(resources, library, out)` of a derived compiler whose
`known_messages` is empty and whose `generate_document_model` does nothing, over a library
generated once beforehand (a fresh copy of its entries each round), so only the walk that makes
the directories and writes every reference, schema and action file is timed. The whole compile
is `compile_schema(resources, {}, out)` of the compiler itself.

The floors are the file system's own cost for the same files, with the bytes in memory and the
paths joined before the clock starts:

- write: os.mkdir of every directory, os.open (O_CREAT | O_TRUNC) / os.write / os.close of every
  file (over an existing file this is truncating and overwriting it in place);
- write via rename: each file written to a new name beside it (O_CREAT | O_EXCL) and renamed over
  its path;
- read: os.stat of every directory, os.open / os.read / os.close of every file and a comparison
  of its bytes with the new ones.

`--module BUILD` measures another build (one of another commit, say, made with
`scripts/build-module.sh DIR`), so that two builds are measured with the same script on the
same machine.
"""

from __future__ import annotations

import argparse
import os
from collections.abc import Callable
from typing import Any

from common import (
    FILE_FLAGS,
    Scratch,
    add_rounds_option,
    add_size_option,
    log,
    machine_description,
    machine_table,
    median,
    read_tree,
    shown_path,
    table,
    timed,
    tree_directories,
    write_files,
)

TITLE = "writing into an empty directory against writing over an unchanged or a changed tree, beside the file system's floors"

STATES = ("empty", "unchanged", "changed")
CREATE_NEW = os.O_WRONLY | os.O_CREAT | os.O_EXCL | os.O_CLOEXEC
READ = os.O_RDONLY | os.O_CLOEXEC


def add_options(parser: argparse.ArgumentParser) -> None:
    add_size_option(parser, 1000)
    add_rounds_option(parser, 11, "timed rounds of the write phase and the floors")
    parser.add_argument(
        "--compile-rounds",
        type=int,
        default=3,
        help="timed rounds of the whole compile (0: leave it out; default 3)",
    )


def quick(args: argparse.Namespace) -> None:
    args.size, args.rounds, args.compile_rounds = 10, 1, 1


class Tree:
    """The compile's output as directories (parents first) and (path, bytes) of its files."""

    def __init__(self, root: str) -> None:
        self.directories = [""] + ["/" + name for name in tree_directories(root)]
        self.files = [("/" + name, data) for name, data in read_tree(root).items()]

    def place(self, location: str, changed: bool) -> None:
        """Make the tree at location: the same bytes, or the same sizes with other bytes."""
        for name in self.directories:
            os.mkdir(location + name)
        for name, data in self.files:
            fd = os.open(location + name, FILE_FLAGS, 0o666)
            try:
                os.write(fd, bytes(255 - byte for byte in data[:1]) + data[1:] if changed else data)
            finally:
                os.close(fd)


def write_floor(tree: Tree, location: str, state: str) -> Callable[[], None]:
    dirs = [location + name for name in tree.directories] if state == "empty" else []
    targets = [(location + name, data) for name, data in tree.files]
    return lambda: write_files(dirs, targets)


def rename_floor(tree: Tree, location: str, state: str) -> Callable[[], None]:
    dirs = [location + name for name in tree.directories] if state == "empty" else []
    targets = []
    for name, data in tree.files:
        head, _, tail = (location + name).rpartition("/")
        targets.append((f"{head}/.{tail}.new", location + name, data))

    def run() -> None:
        mkdir, open_, write, close, rename = os.mkdir, os.open, os.write, os.close, os.rename
        for path in dirs:
            mkdir(path)
        for temporary, path, data in targets:
            fd = open_(temporary, CREATE_NEW, 0o666)
            try:
                write(fd, data)
            finally:
                close(fd)
            rename(temporary, path)

    return run


def read_floor(tree: Tree, location: str, state: str) -> Callable[[], None] | None:
    if state == "empty":
        return None
    dirs = [location + name for name in tree.directories]
    targets = [(location + name, data) for name, data in tree.files]

    def run() -> None:
        stat, open_, read, close = os.stat, os.open, os.read, os.close
        for path in dirs:
            stat(path)
        same = 0
        for path, data in targets:
            fd = open_(path, READ)
            try:
                same += read(fd, len(data) + 1) == data
            finally:
                close(fd)

    return run


def write_only(compiler: type) -> type:
    def generate_document_model(cls: type, *args: Any) -> None:
        pass

    return type(
        "WriteOnlyCompiler",
        (compiler,),
        {
            "known_messages": [],
            "generate_document_model": classmethod(generate_document_model),
        },
    )


def measure(
    contenders: dict[str, Callable[[str, str], Callable[[], None] | None]],
    tree: Tree,
    repeat: int,
    scratch: Scratch,
) -> dict[str, dict[str, list[float]]]:
    """Seconds of every round of every contender in every state it applies to (the contender
    gives None where it does not); contenders and states rotate."""
    runs = [(state, name) for state in STATES for name in contenders]
    times: dict[str, dict[str, list[float]]] = {state: {} for state in STATES}
    for round_ in range(repeat + 1):
        shift = round_ % len(runs)
        for state, name in runs[shift:] + runs[:shift]:
            out = scratch.fresh()
            if state != "empty":
                tree.place(out, changed=state == "changed")
            run = contenders[name](out, state)
            if run is None:
                scratch.discard(out)
                continue
            scratch.settle()
            elapsed = timed(run)
            if round_ > 0:  # round 0 warms caches and allocators
                times[state].setdefault(name, []).append(elapsed)
            scratch.discard(out)
    return times


def run(args: argparse.Namespace) -> dict[str, Any]:
    import kem_compiler_jsoneditor.compiler as module
    from model_generator import build_model
    from write_phase import prefilled_library

    compiler = module.KemCompilerJsoneditor
    model = build_model(args.size, args.seed)
    scratch = Scratch(args.tmp, sync=not args.no_sync)
    try:
        machine = machine_description(args.tmp)
        library = prefilled_library(compiler, model.resources)
        writer = write_only(compiler)
        out = scratch.fresh()
        compiler.compile_schema(model.resources, {}, out)
        tree = Tree(out)
        scratch.discard(out)
        floors = {
            "floor: write": lambda out, state: write_floor(tree, out, state),
            "floor: write via rename": lambda out, state: rename_floor(tree, out, state),
            "floor: read": lambda out, state: read_floor(tree, out, state),
        }

        def write_phase(out: str, state: str) -> Callable[[], None]:
            entries = {name: dict(entry) for name, entry in library.items()}
            return lambda: writer.compile_schema(model.resources, entries, out)

        def whole_compile(out: str, state: str) -> Callable[[], None]:
            return lambda: compiler.compile_schema(model.resources, {}, out)

        log(
            f"N = {args.size}: {len(tree.files)} files, {len(tree.directories)} directories, "
            f"{sum(len(d) for _, d in tree.files) / 2**20:.1f} MB"
        )
        write_times = measure(
            {"write phase": write_phase, **floors}, tree, repeat=args.rounds, scratch=scratch
        )
        compile_times = (
            measure(
                {"whole compile": whole_compile}, tree, repeat=args.compile_rounds, scratch=scratch
            )
            if args.compile_rounds > 0
            else {state: {} for state in STATES}
        )
    finally:
        scratch.close()

    results: dict[str, Any] = {
        "machine": machine,
        "module": shown_path(module.__file__),
        "settings": {
            "size": args.size,
            "seed": args.seed,
            "rounds": args.rounds,
            "compile_rounds": args.compile_rounds,
        },
        "files": len(tree.files),
        "times": {},
        "median_ms": {},
    }
    for state in STATES:
        rounds = {**write_times[state], **compile_times[state]}
        results["times"][state] = rounds
        results["median_ms"][state] = {
            name: median(values) * 1e3 for name, values in rounds.items()
        }
    names = list(results["median_ms"]["unchanged"])
    rows = []
    for name in names:
        cells = [results["median_ms"][state].get(name) for state in STATES]
        rows.append([name, *("" if ms is None else f"{ms:.0f}" for ms in cells)])
    text = "\n".join(
        [
            f"# Writing over an existing tree (N = {args.size}, {len(tree.files)} files)",
            "",
            machine_table(machine, args.seed),
            "",
            f"Medians of {args.rounds} rounds (the whole compile: {args.compile_rounds}), ms:",
            "",
            table(["median, ms", *STATES], rows),
            "",
        ]
    )
    return {"results": results, "markdown": text}
