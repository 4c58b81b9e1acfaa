"""Writing into an empty directory against writing over an existing tree.

    python3 benchmarks/recompile.py [--size 1000] [--repeat 11] [--compile-repeat 3]
                                    [--module-dir DIR] [--tmp DIR] [--json PATH]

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

`--module-dir` imports the extension from another directory (a build of another commit, say), so
that two builds are measured with the same script on the same machine.
"""

from __future__ import annotations

import argparse
import json
import os
import sys
from collections.abc import Callable
from typing import Any

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from common import Scratch, median, read_tree, timed, tree_directories  # noqa: E402

STATES = ("empty", "unchanged", "changed")
WRITE = os.O_WRONLY | os.O_CREAT | os.O_TRUNC | os.O_CLOEXEC
CREATE_NEW = os.O_WRONLY | os.O_CREAT | os.O_EXCL | os.O_CLOEXEC
READ = os.O_RDONLY | os.O_CLOEXEC


def parse_args() -> argparse.Namespace:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawTextHelpFormatter)
    parser.add_argument("--size", type=int, default=1000, help="model size N")
    parser.add_argument("--seed", type=int, default=0)
    parser.add_argument("--repeat", type=int, default=11, help="timed rounds of the write phase")
    parser.add_argument("--compile-repeat", type=int, default=3,
                        help="timed rounds of the whole compile (0: leave it out)")
    parser.add_argument("--module-dir", default=None, help="import kem_compiler_jsoneditor from here")
    parser.add_argument("--tmp", default=None, help="directory for the output trees (default: system temp)")
    parser.add_argument("--json", default=None, help="also write the figures to this file")
    return parser.parse_args()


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
            fd = os.open(location + name, WRITE, 0o666)
            try:
                os.write(fd, bytes(255 - byte for byte in data[:1]) + data[1:] if changed else data)
            finally:
                os.close(fd)


def write_floor(tree: Tree, location: str, state: str) -> Callable[[], None]:
    dirs = [location + name for name in tree.directories] if state == "empty" else []
    targets = [(location + name, data) for name, data in tree.files]

    def run() -> None:
        mkdir, open_, write, close = os.mkdir, os.open, os.write, os.close
        for path in dirs:
            mkdir(path)
        for path, data in targets:
            fd = open_(path, WRITE, 0o666)
            try:
                write(fd, data)
            finally:
                close(fd)

    return run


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


def prefilled_library(compiler: type, resources: dict[str, type]) -> dict[str, dict[str, Any]]:
    library: dict[str, dict[str, Any]] = {}
    for message in compiler.known_messages:
        compiler.generate_document_model(message, library, "/bench", resources, "/")
    for document_class in resources.values():
        compiler.generate_document_model(document_class, library, "/bench", resources, "/")
    return library


def write_only(compiler: type) -> type:
    def generate_document_model(cls: type, *args: Any) -> None:
        pass

    return type("WriteOnlyCompiler", (compiler,), {
        "known_messages": [],
        "generate_document_model": classmethod(generate_document_model),
    })


def measure(contenders: dict[str, Callable[[str, str], Callable[[], None] | None]], tree: Tree,
            repeat: int, scratch: Scratch) -> dict[str, dict[str, list[float]]]:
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


def main() -> None:
    args = parse_args()
    if args.module_dir:
        sys.path.insert(0, os.path.abspath(args.module_dir))
    else:
        from common import use_repository_build

        use_repository_build()
    import kem_compiler_jsoneditor.compiler as module
    from model_generator import build_model

    compiler = module.KemCompilerJsoneditor
    model = build_model(args.size, args.seed)
    scratch = Scratch(args.tmp)
    try:
        library = prefilled_library(compiler, model.resources)
        writer = write_only(compiler)
        out = scratch.fresh()
        compiler.compile_schema(model.resources, {}, out)
        tree = Tree(out)
        scratch.discard(out)
        floors = {"floor: write": lambda out, state: write_floor(tree, out, state),
                  "floor: write via rename": lambda out, state: rename_floor(tree, out, state),
                  "floor: read": lambda out, state: read_floor(tree, out, state)}

        def write_phase(out: str, state: str) -> Callable[[], None]:
            entries = {name: dict(entry) for name, entry in library.items()}
            return lambda: writer.compile_schema(model.resources, entries, out)

        def whole_compile(out: str, state: str) -> Callable[[], None]:
            return lambda: compiler.compile_schema(model.resources, {}, out)

        print(f"module {module.__file__}\nN = {args.size}: {len(tree.files)} files, "
              f"{len(tree.directories)} directories, {sum(len(d) for _, d in tree.files) / 2**20:.1f} MB",
              file=sys.stderr)
        write_times = measure({"write phase": write_phase, **floors}, tree, args.repeat, scratch)
        compile_times = (measure({"whole compile": whole_compile}, tree, args.compile_repeat, scratch)
                         if args.compile_repeat > 0 else {state: {} for state in STATES})
    finally:
        scratch.close()

    results: dict[str, Any] = {"module": module.__file__, "size": args.size, "files": len(tree.files),
                               "repeat": args.repeat, "compile_repeat": args.compile_repeat,
                               "times": {}, "median_ms": {}}
    for state in STATES:
        rounds = {**write_times[state], **compile_times[state]}
        results["times"][state] = rounds
        results["median_ms"][state] = {name: median(values) * 1e3 for name, values in rounds.items()}
    print(json.dumps(results["median_ms"], indent=2))
    names = list(results["median_ms"]["unchanged"])
    print("\n| median, ms | " + " | ".join(STATES) + " |")
    print("|---|" + "---|" * len(STATES))
    for name in names:
        cells = [results["median_ms"][state].get(name) for state in STATES]
        print(f"| {name} | " + " | ".join("" if ms is None else f"{ms:.0f}" for ms in cells) + " |")
    if args.json:
        with open(args.json, "w", encoding="utf-8") as handle:
            json.dump(results, handle, indent=2)


if __name__ == "__main__":
    main()
