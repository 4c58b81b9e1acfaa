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
"""

from __future__ import annotations

import json
import os
from collections.abc import Callable
from typing import Any

from common import Scratch, first_difference, median, read_tree, timed

try:
    import orjson
except ImportError:  # the loop is then left out, and said so
    orjson = None

Library = dict[str, dict[str, Any]]
FILE_FLAGS = os.O_WRONLY | os.O_CREAT | os.O_TRUNC | os.O_CLOEXEC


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


def orjson_dumps(value: Any) -> bytes:
    return orjson.dumps(value, option=orjson.OPT_INDENT_2)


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

        def run() -> None:
            mkdir, open_, write_, close = os.mkdir, os.open, os.write, os.close
            for path in dirs:
                mkdir(path)
            for path, data in targets:
                fd = open_(path, FILE_FLAGS, 0o666)
                try:
                    write_(fd, data)
                finally:
                    close(fd)

        return run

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
    if orjson is not None:
        orjson_loop = python_loop(orjson_dumps)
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
        order = names[round_ % len(names):] + names[: round_ % len(names)]
        for name in order:
            out = scratch.fresh()
            run = contenders[name](out)
            scratch.settle()
            elapsed = timed(run)
            if round_ > 0:  # round 0 warms caches and allocators
                times[name].append(elapsed)
            scratch.discard(out)

    medians = {name: median(values) for name, values in times.items()}
    compiler_time = medians["compiler"]
    result: dict[str, Any] = {
        "entries": len(library),
        "files": len(files),
        "directories": len(directories),
        "bytes": sum(len(data) for _, data in files),
        "repeat": repeat,
        "times": times,
        "median_s": medians,
        "same_text_as_json_dumps": mismatch is None,
        "mismatch": mismatch,
        "ratios": {
            "compiler / floor": compiler_time / medians["floor"],
            "json.dumps loop / compiler": medians["json.dumps loop"] / compiler_time,
        },
    }
    if "orjson loop" in medians:
        result["ratios"]["compiler / orjson loop"] = compiler_time / medians["orjson loop"]
    return result
