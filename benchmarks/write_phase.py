"""The write phase: the compiler writing a pre-filled document library, against Python loops.

All four contenders write the same files (the reference files of every library entry) below a
fresh directory, and make the same directories:

- compiler: `compile_schema` of a derived compiler whose `known_messages` is empty, with an
  empty resource mapping, so that it generates nothing and only writes;
- json: `json.dumps(value, indent=2, ensure_ascii=False)` per file, encoded and written;
- orjson: the same loop with `orjson.dumps(value, option=orjson.OPT_INDENT_2)` (speed only:
  its text differs);
- floor: the already serialised bytes written with os.open / os.write / os.close, the
  directories made with os.mkdir: the file system's own cost, nothing else.

Judged against: compiler / floor <= 1.25, compiler / orjson loop <= 1, json.dumps loop /
compiler >= 4 (medians).
"""

from __future__ import annotations

import argparse
import json
import os
from collections.abc import Callable
from typing import Any

from common import (
    Scratch,
    Targets,
    add_compiler_option,
    add_rounds_option,
    add_size_option,
    first_difference,
    load_compiler,
    log,
    machine_description,
    machine_table,
    median,
    read_tree,
    table,
    timed,
    write_files,
)

Library = dict[str, dict[str, Any]]
TITLE = (
    "the compiler writing a pre-filled library, against Python loops and the file system's floor"
)
MB = 1024 * 1024


def prefilled_library(compiler: type, resources: dict[str, type]) -> Library:
    """The library that compile_schema would fill for these resources, `_action` included."""
    library: Library = {}
    for message in compiler.known_messages:
        compiler.generate_document_model(message, library, "/bench", resources, "/")
    for document_class in resources.values():
        compiler.generate_document_model(document_class, library, "/bench", resources, "/")
    return library


def entry_copies(library: Library) -> Library:
    """New entries with the same values: the walk takes `_action` out of each entry."""
    return {name: dict(entry) for name, entry in library.items()}


def write_only_compiler(compiler: type) -> type:
    return type("WriteOnlyCompiler", (compiler,), {"known_messages": []})


def python_loop(serialise: Callable[[Any], bytes]) -> Callable[[Library, str], None]:
    def write(library: Library, location: str) -> None:
        references = location + "/references/"
        os.mkdir(location)
        os.mkdir(references)
        os.mkdir(location + "/schemas")
        for doc_name, entry in library.items():
            directory = references + doc_name + "/"
            os.mkdir(directory)
            for schema_type, value in entry.items():
                if schema_type == "_action":
                    continue
                with open(directory + schema_type + ".json", "wb") as handle:
                    handle.write(serialise(value))

    return write


def json_dumps(value: Any) -> bytes:
    return json.dumps(value, indent=2, ensure_ascii=False).encode("utf-8")


def orjson_dumps() -> Callable[[Any], bytes] | None:
    """orjson's indented dumps, or None where orjson is not installed (the loop is then left
    out); imported only for the write phase, as nothing else here needs it."""
    try:
        import orjson
    except ImportError:
        return None
    return lambda value: orjson.dumps(value, option=orjson.OPT_INDENT_2)


def serialised_files(library: Library) -> tuple[list[str], list[tuple[str, bytes]]]:
    """Directories and (path, bytes) of every reference file, relative to the output root."""
    directories = ["", "/references", "/schemas"]
    files = []
    for doc_name, entry in library.items():
        directory = "/references/" + doc_name
        directories.append(directory)
        for schema_type, value in entry.items():
            if schema_type != "_action":
                files.append((directory + "/" + schema_type + ".json", json_dumps(value)))
    return directories, files


def floor_writer(directories: list[str], files: list[tuple[str, bytes]]):
    def write(location: str) -> Callable[[], None]:
        # Paths are joined before the clock starts: the floor is the system calls alone.
        dirs = [location + name for name in directories]
        targets = [(location + name, data) for name, data in files]

        return lambda: write_files(dirs, targets)

    return write


def run_write_phase(
    compiler: type, resources: dict[str, type], repeat: int, scratch: Scratch
) -> dict[str, Any]:
    library = prefilled_library(compiler, resources)
    writer = write_only_compiler(compiler)
    directories, files = serialised_files(library)
    floor = floor_writer(directories, files)
    json_loop = python_loop(json_dumps)
    contenders: dict[str, Callable[[str], Callable[[], None]]] = {
        "compiler": lambda out: (lambda copy: lambda: writer.compile_schema({}, copy, out))(
            entry_copies(library)
        ),
        "json.dumps loop": lambda out: lambda: json_loop(library, out),
        "floor": floor,
    }
    dumps = orjson_dumps()
    if dumps is not None:
        orjson_loop = python_loop(dumps)
        contenders["orjson loop"] = lambda out: lambda: orjson_loop(library, out)

    # The compiler's files must be the json module's text, byte for byte.
    out = scratch.fresh()
    contenders["compiler"](out)()
    mismatch = first_difference(read_tree(out), {name.lstrip("/"): data for name, data in files})
    scratch.discard(out)

    names = list(contenders)
    times: dict[str, list[float]] = {name: [] for name in names}
    for round_ in range(repeat + 1):
        # Rotate the order every round, so that no contender always runs first or last.
        order = names[round_ % len(names) :] + names[: round_ % len(names)]
        for name in order:
            out = scratch.fresh()
            run = contenders[name](out)
            scratch.settle()
            elapsed = timed(run)
            if round_ > 0:  # round 0 warms caches and allocators
                times[name].append(elapsed)
            scratch.discard(out)

    medians = {name: median(values) for name, values in times.items()}
    # The fastest round of each, beside the medians: less exposed to other load on the machine.
    fastest = {name: min(values) for name, values in times.items()}
    compiler_time = medians["compiler"]
    result: dict[str, Any] = {
        "entries": len(library),
        "files": len(files),
        "directories": len(directories),
        "bytes": sum(len(data) for _, data in files),
        "repeat": repeat,
        "times": times,
        "median_s": medians,
        "min_s": fastest,
        "same_text_as_json_dumps": mismatch is None,
        "mismatch": mismatch,
        "ratios": {
            "compiler / floor": compiler_time / medians["floor"],
            "json.dumps loop / compiler": medians["json.dumps loop"] / compiler_time,
        },
    }
    if "orjson loop" in medians:
        result["ratios"]["compiler / orjson loop"] = compiler_time / medians["orjson loop"]
    result["ratios_of_fastest_rounds"] = {
        "compiler / floor": fastest["compiler"] / fastest["floor"],
        "json.dumps loop / compiler": fastest["json.dumps loop"] / fastest["compiler"],
    }
    if "orjson loop" in fastest:
        result["ratios_of_fastest_rounds"]["compiler / orjson loop"] = (
            fastest["compiler"] / fastest["orjson loop"]
        )
    return result


def add_options(parser: argparse.ArgumentParser) -> None:
    add_size_option(parser, 1000)
    add_rounds_option(parser, 25, "timed rounds, after one that warms up")
    add_compiler_option(parser)


def quick(args: argparse.Namespace) -> None:
    args.size, args.rounds = 10, 1


def run(args: argparse.Namespace) -> dict[str, Any]:
    from model_generator import build_model

    compiler = load_compiler(args.compiler)
    scratch = Scratch(args.tmp, sync=not args.no_sync)
    try:
        machine = machine_description(args.tmp)
        log(f"write phase, N={args.size}, {args.rounds} rounds")
        write = run_write_phase(
            compiler,
            build_model(args.size, args.seed).resources,
            repeat=args.rounds,
            scratch=scratch,
        )
    finally:
        scratch.close()
    targets = Targets()
    ratios = write["ratios"]
    targets.add("write phase: compiler / floor", ratios["compiler / floor"], sign="<=", limit=1.25)
    targets.add(
        "write phase: compiler / orjson loop",
        ratios.get("compiler / orjson loop"),
        sign="<=",
        limit=1.0,
    )
    targets.add(
        "write phase: json.dumps loop / compiler",
        ratios["json.dumps loop / compiler"],
        sign=">=",
        limit=4.0,
    )
    results = {
        "machine": machine,
        "settings": {
            "seed": args.seed,
            "size": args.size,
            "rounds": args.rounds,
            "compiler": args.compiler,
            "sync_between_runs": not args.no_sync,
        },
        "write_phase": write,
        "targets": targets.found,
    }
    return {"results": results, "markdown": markdown(results)}


def markdown(results: dict[str, Any]) -> str:
    write, settings = results["write_phase"], results["settings"]
    floor, fastest_floor = write["median_s"]["floor"], write["min_s"]["floor"]
    parts = [
        "# Write phase",
        "",
        machine_table(results["machine"], settings["seed"]),
        "",
        f"## N = {settings['size']}: {write['entries']} entries, {write['files']} files, "
        f"{write['bytes'] / MB:.1f} MB; median of {write['repeat']} rounds",
        "",
    ]
    parts.append(
        table(
            ["contender", "median", "per file", "x floor", "fastest round", "x floor (fastest)"],
            [
                [
                    name,
                    f"{seconds * 1e3:.1f} ms",
                    f"{seconds / write['files'] * 1e6:.1f} µs",
                    f"{seconds / floor:.2f}",
                    f"{write['min_s'][name] * 1e3:.1f} ms",
                    f"{write['min_s'][name] / fastest_floor:.2f}",
                ]
                for name, seconds in sorted(write["median_s"].items(), key=lambda item: item[1])
            ],
        )
    )
    parts += [
        "",
        "The targets are judged on the medians; the fastest rounds, less exposed to other load on "
        "the machine, are shown beside them.",
        "",
        "The compiler's files are byte for byte the `json.dumps` text: "
        + ("yes." if write["same_text_as_json_dumps"] else f"NO ({write['mismatch']})."),
        "",
        "## Targets",
        "",
        Targets.markdown(results["targets"]),
        "",
    ]
    return "\n".join(parts)
