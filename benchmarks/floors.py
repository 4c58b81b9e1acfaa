"""The compile a user waits for against what it cannot go below, in one run, in turns.

    python3 benchmarks/run.py floors                  # a few minutes
    python3 benchmarks/run.py floors --quick          # tiny sizes, one round; temp dir

Four parts, each timing its contenders in turns (the order rotates every round; a first round
warms up and is not counted), medians over the rounds:

- once against its limit (N = 200): `EachClassOnceCompiler.compile_schema` into an empty
  directory, against the limit: the framework and host calls that compile makes, recorded once
  (the outermost call into kem_fields, kem_engine, kem_api, inspect's signatures and
  copy.deepcopy, as compile-phase times them) and replayed from a plain Python loop, plus the
  compile's files written from their bytes with an os.mkdir / os.open / os.write / os.close
  loop;
- publishing (N = 1000): with `EachClassOnceCompiler`, an unchanged `compile_site` and one with
  one class changed (as site-compile changes it, then put back untimed), against that
  compiler's `compile_schema` over its own unchanged tree;
- the write phase (N = 1000), on the file system of `--tmp` and on `--shm` (tmpfs): the built-in
  compiler writing a pre-filled library into an empty tree against the write-and-rename floor,
  and over an unchanged tree against the read-and-compare floor (recompile's floors);
- per-class time (N = 300 and 3000): `EachClassOnceCompiler.compile_schema` from an empty
  library, seconds per library entry; the ratio of the largest size to the smallest;
- the fair floor (N = 1000): `EachClassOnceCompiler.compile_schema` into an empty directory and
  `compile_site` into an empty OUTDIR, against the compile's framework and host calls replayed
  plus its files: serialised from the same values with orjson (`OPT_INDENT_2`, the fastest JSON
  writer at hand; left out where orjson is missing) and written in place (the fair floor), or
  written from their bytes in place (the floor of the limit above) or through a temporary name and
  a rename (the rename floor); beside them, the same two writes split over two threads.
"""

from __future__ import annotations

import argparse
import copy
import functools
import inspect
import json
import os
import threading
from collections.abc import Callable, Iterator
from contextlib import contextmanager
from typing import Any

from common import (
    Scratch,
    Targets,
    add_rounds_option,
    log,
    machine_description,
    machine_table,
    median,
    read_tree,
    shown_path,
    sizes_list,
    table,
    timed,
    tree_directories,
    write_files,
)
from recompile import CREATE_NEW

TITLE = "the once compile, publishing and the write phase against their floors, and per-class time from N = 300 to 3000, in turns"

TARGETS = {
    "once / limit": 1.35,
    "unchanged compile_site / compile_schema over the unchanged tree": 1.15,
    "one class changed compile_site / compile_schema over the unchanged tree": 1.25,
    "write phase, empty tree / write-and-rename floor": 1.25,
    "write phase, unchanged tree / read-and-compare floor": 1.5,
    "per-class time, largest N / smallest N": 1.05,
    "compile_site into an empty OUTDIR / fair floor": 1.25,
    "compile_schema into an empty tree / replay + rename floor": 1.35,
}


def add_options(parser: argparse.ArgumentParser) -> None:
    parser.add_argument(
        "--size", type=int, default=200, help="model size of once against its limit (default 200)"
    )
    parser.add_argument(
        "--site-size", type=int, default=1000, help="model size of publishing (default 1000)"
    )
    parser.add_argument(
        "--write-size", type=int, default=1000, help="model size of the write phase (default 1000)"
    )
    parser.add_argument(
        "--fair-size", type=int, default=1000, help="model size of the fair floor (default 1000)"
    )
    parser.add_argument(
        "--flat-sizes",
        type=sizes_list,
        default=sizes_list("300,3000"),
        help="model sizes of the per-class time, comma-separated (default 300,3000)",
    )
    parser.add_argument(
        "--shm",
        default="/dev/shm",
        metavar="DIR",
        help="the second file system of the write phase, a tmpfs (default /dev/shm; '' leaves it out)",
    )
    add_rounds_option(parser, 9, "timed rounds of each part")
    parser.add_argument(
        "--parts",
        type=parts_list,
        default=parts_list(",".join(PARTS)),
        help=f"the parts to run, comma-separated (default {','.join(PARTS)})",
    )


PARTS = ("once", "site", "write", "flat", "fair")


def parts_list(text: str) -> list[str]:
    parts = [part for part in text.split(",") if part]
    unknown = sorted(set(parts) - set(PARTS))
    if unknown:
        raise argparse.ArgumentTypeError(
            f"unknown parts {', '.join(unknown)}; the parts are {', '.join(PARTS)}"
        )
    return parts


def quick(args: argparse.Namespace) -> None:
    args.size, args.site_size, args.write_size, args.flat_sizes, args.fair_size, args.rounds = (
        10,
        10,
        10,
        [5, 10],
        10,
        1,
    )


def in_turns(
    contenders: dict[str, Callable[[], Callable[[], Any] | None]], rounds: int, scratch: Scratch
) -> dict[str, list[float]]:
    """Seconds of each counted round of each contender. A contender gives the call to time
    (prepared untimed) or None to sit the round out."""
    names = list(contenders)
    times: dict[str, list[float]] = {name: [] for name in names}
    for round_ in range(rounds + 1):
        shift = round_ % len(names)
        for name in names[shift:] + names[:shift]:
            run = contenders[name]()
            if run is None:
                continue
            scratch.settle()
            elapsed = timed(run)
            if round_ > 0:
                times[name].append(elapsed)
    return times


# Once against its limit


class Recorder:
    """Notes the outermost calls into the framework and the host facilities, with their arguments."""

    def __init__(self) -> None:
        self.calls: list[tuple[Callable[..., Any], tuple[Any, ...], dict[str, Any]]] = []
        self.active = False

    def wrap(self, function: Callable[..., Any]) -> Callable[..., Any]:
        recorder = self

        def recorded(*args: Any, **kwargs: Any) -> Any:
            if recorder.active:
                return function(*args, **kwargs)
            recorder.active = True
            recorder.calls.append((function, args, kwargs))
            try:
                return function(*args, **kwargs)
            finally:
                recorder.active = False

        functools.update_wrapper(recorded, function)
        return recorded


@contextmanager
def recording(recorder: Recorder) -> Iterator[None]:
    from compile_phase import NOT_WRAPPED, Patches, framework_classes

    patches = Patches()

    def wrap_class(klass: type) -> None:
        for name, member in list(vars(klass).items()):
            if name in NOT_WRAPPED:
                continue
            if isinstance(member, classmethod):
                patches.replace(klass, name, classmethod(recorder.wrap(member.__func__)))
            elif isinstance(member, staticmethod):
                patches.replace(klass, name, staticmethod(recorder.wrap(member.__func__)))
            elif isinstance(member, property) and member.fget is not None:
                patches.replace(
                    klass, name, property(recorder.wrap(member.fget), member.fset, member.fdel)
                )
            elif inspect.isfunction(member):
                patches.replace(klass, name, recorder.wrap(member))

    try:
        for klass in framework_classes():
            wrap_class(klass)
        patches.replace(inspect, "signature", recorder.wrap(inspect.signature))
        patches.replace(
            inspect, "_signature_from_callable", recorder.wrap(inspect._signature_from_callable)
        )  # type: ignore[attr-defined]
        for klass in (inspect.Signature, inspect.Parameter):
            wrap_class(klass)
        patches.replace(copy, "deepcopy", recorder.wrap(copy.deepcopy))
        yield
    finally:
        patches.restore()


def replay(calls: list[tuple[Callable[..., Any], tuple[Any, ...], dict[str, Any]]]) -> None:
    for function, args, kwargs in calls:
        try:
            function(*args, **kwargs)
        except Exception:  # noqa: S110 - what raised in the compile raises here too
            pass


def write_tree(
    location: str, directories: list[str], files: list[tuple[str, bytes]]
) -> Callable[[], None]:
    dirs = [location] + [os.path.join(location, name) for name in directories]
    targets = [(os.path.join(location, name), data) for name, data in files]
    return lambda: write_files(dirs, targets)


def once_against_limit(size: int, seed: int, rounds: int, scratch: Scratch) -> dict[str, Any]:
    from kem_compiler_jsoneditor.once import EachClassOnceCompiler
    from model_generator import build_model

    model = build_model(size, seed)
    recorder = Recorder()
    out = scratch.fresh()
    with recording(recorder):
        EachClassOnceCompiler.compile_schema(model.resources, {}, out)
    directories = tree_directories(out)
    files = list(read_tree(out).items())
    scratch.discard(out)
    log(f"once against its limit, N = {size}: {len(recorder.calls)} calls, {len(files)} files")
    outputs: list[str] = []

    def fresh() -> str:
        for path in outputs:
            scratch.discard(path)
        outputs[:] = [scratch.fresh()]
        return outputs[0]

    times = in_turns(
        {
            "once compile": lambda: functools.partial(
                EachClassOnceCompiler.compile_schema, model.resources, {}, fresh()
            ),
            "calls replayed": lambda: functools.partial(replay, recorder.calls),
            "files written": lambda: write_tree(fresh(), directories, files),
        },
        rounds,
        scratch,
    )
    for path in outputs:
        scratch.discard(path)
    medians = {name: median(values) for name, values in times.items()}
    limit = medians["calls replayed"] + medians["files written"]
    return {
        "size": size,
        "calls": len(recorder.calls),
        "files": len(files),
        "times": times,
        "median_seconds": medians,
        "limit_seconds": limit,
        "ratio": medians["once compile"] / limit,
    }


# The fair floor


def renamed_files(files: list[tuple[str, bytes]]) -> list[tuple[str, str, bytes]]:
    renamed = []
    for path, data in files:
        head, _, tail = path.rpartition("/")
        renamed.append((f"{head}/.{tail}.new", path, data))
    return renamed


def write_renamed(files: list[tuple[str, str, bytes]]) -> None:
    open_, write, close, rename = os.open, os.write, os.close, os.rename
    for temporary, path, data in files:
        fd = open_(temporary, CREATE_NEW, 0o666)
        try:
            write(fd, data)
        finally:
            close(fd)
        rename(temporary, path)


def in_place(files: list[tuple[str, bytes]]) -> None:
    write_files([], files)


def two_writers(write: Callable[[list[Any]], None], files: list[Any]) -> None:
    """Every other file written by a second thread, the rest by this one."""
    second = threading.Thread(target=write, args=(files[1::2],))
    second.start()
    try:
        write(files[0::2])
    finally:
        second.join()


def fair_floor(size: int, seed: int, rounds: int, scratch: Scratch) -> dict[str, Any]:
    from kem_compiler_jsoneditor import publish
    from kem_compiler_jsoneditor.once import EachClassOnceCompiler
    from model_generator import build_model
    from write_phase import orjson_dumps

    model = build_model(size, seed)
    recorder = Recorder()
    out = scratch.fresh()
    with recording(recorder):
        EachClassOnceCompiler.compile_schema(model.resources, {}, out)
    directories = tree_directories(out)
    files = list(read_tree(out).items())
    values = [json.loads(data) for _, data in files]
    scratch.discard(out)
    dumps = orjson_dumps()
    log(f"the fair floor, N = {size}: {len(recorder.calls)} calls, {len(files)} files")
    outputs: list[str] = []

    def fresh() -> str:
        for path in outputs:
            scratch.discard(path)
        outputs[:] = [scratch.fresh()]
        return outputs[0]

    def folders_of(location: str) -> list[str]:
        return [location] + [os.path.join(location, name) for name in directories]

    def made_tree() -> tuple[str, list[tuple[str, bytes]]]:
        location = fresh()
        for path in folders_of(location):
            os.mkdir(path)
        return location, [(os.path.join(location, name), data) for name, data in files]

    def making_folders() -> Callable[[], None]:
        paths = folders_of(fresh())
        return lambda: write_files(paths, [])

    def writing(
        write: Callable[[list[Any]], None], renamed: bool, threads: int
    ) -> Callable[[], Callable[[], None]]:
        def prepare() -> Callable[[], None]:
            _, targets = made_tree()
            work: list[Any] = renamed_files(targets) if renamed else targets
            if threads == 2:
                return functools.partial(two_writers, write, work)
            return functools.partial(write, work)

        return prepare

    contenders: dict[str, Callable[[], Callable[[], Any] | None]] = {
        "once compile_schema, empty tree": lambda: functools.partial(
            EachClassOnceCompiler.compile_schema, model.resources, {}, fresh()
        ),
        "once compile_site, empty OUTDIR": lambda: functools.partial(
            publish.compile_site, model.resources, fresh(), compiler=EachClassOnceCompiler
        ),
        "calls replayed": lambda: functools.partial(replay, recorder.calls),
        "folders made": making_folders,
        "files written in place": writing(in_place, False, 1),
        "files written via rename": writing(write_renamed, True, 1),
        "files written in place, two threads": writing(in_place, False, 2),
        "files written via rename, two threads": writing(write_renamed, True, 2),
    }
    if dumps is not None:
        contenders["values serialised with orjson"] = lambda: (
            lambda: [dumps(value) for value in values]
        )
    times = in_turns(contenders, rounds, scratch)
    for path in outputs:
        scratch.discard(path)
    medians = {name: median(values) for name, values in times.items()}
    replayed, made = medians["calls replayed"], medians["folders made"]
    floors = {
        "limit (replay + in place)": replayed + made + medians["files written in place"],
        "replay + rename floor": replayed + made + medians["files written via rename"],
    }
    if dumps is not None:
        floors["fair floor (replay + orjson + in place)"] = (
            floors["limit (replay + in place)"] + medians["values serialised with orjson"]
        )
    compiles = ("once compile_schema, empty tree", "once compile_site, empty OUTDIR")
    return {
        "size": size,
        "calls": len(recorder.calls),
        "files": len(files),
        "directories": len(directories),
        "times": times,
        "median_seconds": medians,
        "floor_seconds": floors,
        "ratios": {
            compile_: {floor: medians[compile_] / value for floor, value in floors.items()}
            for compile_ in compiles
        },
        "two_threads": {
            "in place": medians["files written in place, two threads"]
            / medians["files written in place"],
            "via rename": medians["files written via rename, two threads"]
            / medians["files written via rename"],
        },
    }


# Publishing


def publishing(size: int, seed: int, rounds: int, scratch: Scratch) -> dict[str, Any]:
    from kem_compiler_jsoneditor import publish
    from kem_compiler_jsoneditor.once import EachClassOnceCompiler
    from model_generator import build_model
    from site_compile import ChangedClass

    model = build_model(size, seed)
    changed = ChangedClass(model)
    outdir, plain = scratch.fresh(), scratch.fresh()
    publish.compile_site(model.resources, outdir, compiler=EachClassOnceCompiler)
    EachClassOnceCompiler.compile_schema(model.resources, {}, plain)
    counts: dict[str, tuple[int, int, int]] = {}

    def site(name: str, change: bool) -> Callable[[], None]:
        def run() -> None:
            if change:
                with changed:
                    result = publish.compile_site(
                        model.resources, outdir, compiler=EachClassOnceCompiler
                    )
            else:
                result = publish.compile_site(
                    model.resources, outdir, compiler=EachClassOnceCompiler
                )
            counts[name] = (len(result.written), len(result.unchanged), len(result.removed))

        return run

    def prepared(name: str, change: bool) -> Callable[[], Callable[[], None]]:
        def prepare() -> Callable[[], None]:
            # Whatever ran before, OUTDIR holds the unchanged model's tree again.
            publish.compile_site(model.resources, outdir, compiler=EachClassOnceCompiler)
            return site(name, change)

        return prepare

    log(f"publishing, N = {size}")
    times = in_turns(
        {
            "compile_schema over the unchanged tree": lambda: functools.partial(
                EachClassOnceCompiler.compile_schema, model.resources, {}, plain
            ),
            "unchanged compile_site": prepared("unchanged compile_site", False),
            "one class changed compile_site": prepared("one class changed compile_site", True),
        },
        rounds,
        scratch,
    )
    scratch.discard(outdir)
    scratch.discard(plain)
    medians = {name: median(values) for name, values in times.items()}
    base = medians["compile_schema over the unchanged tree"]
    return {
        "size": size,
        "times": times,
        "median_seconds": medians,
        "written_unchanged_removed": counts,
        "ratios": {name: medians[name] / base for name in medians},
    }


# The write phase


def write_phase(size: int, seed: int, rounds: int, base: str | None, sync: bool) -> dict[str, Any]:
    import kem_compiler_jsoneditor.compiler as module
    from model_generator import build_model
    from recompile import Tree, read_floor, rename_floor, write_only
    from write_phase import prefilled_library

    compiler = module.KemCompilerJsoneditor
    model = build_model(size, seed)
    scratch = Scratch(base, sync=sync)
    try:
        machine = machine_description(base)
        library = prefilled_library(compiler, model.resources)
        writer = write_only(compiler)
        out = scratch.fresh()
        compiler.compile_schema(model.resources, {}, out)
        tree = Tree(out)
        scratch.discard(out)
        outputs: list[str] = []

        def fresh(state: str) -> str:
            for path in outputs:
                scratch.discard(path)
            outputs[:] = [scratch.fresh()]
            if state == "unchanged":
                tree.place(outputs[0], changed=False)
            return outputs[0]

        def compiler_into(state: str) -> Callable[[], Callable[[], None]]:
            def prepare() -> Callable[[], None]:
                entries = {name: dict(entry) for name, entry in library.items()}
                return functools.partial(
                    writer.compile_schema, model.resources, entries, fresh(state)
                )

            return prepare

        log(f"write phase, N = {size}, on {machine['scratch_file_system']}")
        times = in_turns(
            {
                "write phase, empty tree": compiler_into("empty"),
                "write-and-rename floor": lambda: rename_floor(tree, fresh("empty"), "empty"),
                "write phase, unchanged tree": compiler_into("unchanged"),
                "read-and-compare floor": lambda: read_floor(tree, fresh("unchanged"), "unchanged"),
            },
            rounds,
            scratch,
        )
    finally:
        scratch.close()
    medians = {name: median(values) for name, values in times.items()}
    return {
        "size": size,
        "files": len(tree.files),
        "machine": machine,
        "times": times,
        "median_seconds": medians,
        "ratios": {
            "empty": medians["write phase, empty tree"] / medians["write-and-rename floor"],
            "unchanged": medians["write phase, unchanged tree"] / medians["read-and-compare floor"],
        },
    }


# Per-class time


def per_class(sizes: list[int], seed: int, rounds: int, scratch: Scratch) -> dict[str, Any]:
    from kem_compiler_jsoneditor.once import EachClassOnceCompiler
    from model_generator import build_model

    models = {size: build_model(size, seed) for size in sizes}
    entries: dict[int, int] = {}
    outputs: list[str] = []

    def compile_of(size: int) -> Callable[[], Callable[[], None]]:
        def prepare() -> Callable[[], None]:
            for path in outputs:
                scratch.discard(path)
            outputs[:] = [scratch.fresh()]
            library: dict[str, Any] = {}

            def run() -> None:
                EachClassOnceCompiler.compile_schema(models[size].resources, library, outputs[0])
                entries[size] = len(library)

            return run

        return prepare

    log(f"per-class time, N = {', '.join(map(str, sizes))}")
    times = in_turns({f"N = {size}": compile_of(size) for size in sizes}, rounds, scratch)
    for path in outputs:
        scratch.discard(path)
    per_entry = {size: median(times[f"N = {size}"]) / entries[size] for size in sizes}
    return {
        "sizes": sizes,
        "entries": entries,
        "times": times,
        "per_entry_ms": {str(size): value * 1e3 for size, value in per_entry.items()},
        "ratio": per_entry[max(sizes)] / per_entry[min(sizes)],
    }


def run(args: argparse.Namespace) -> dict[str, Any]:
    import kem_compiler_jsoneditor.compiler as module

    machine = machine_description(args.tmp)
    load_before = os.getloadavg()
    scratch = Scratch(args.tmp, sync=not args.no_sync)
    try:
        once = (
            once_against_limit(args.size, args.seed, rounds=args.rounds, scratch=scratch)
            if "once" in args.parts
            else None
        )
        site = (
            publishing(args.site_size, args.seed, rounds=args.rounds, scratch=scratch)
            if "site" in args.parts
            else None
        )
        flat = (
            per_class(args.flat_sizes, args.seed, rounds=args.rounds, scratch=scratch)
            if "flat" in args.parts
            else None
        )
        fair = (
            fair_floor(args.fair_size, args.seed, rounds=args.rounds, scratch=scratch)
            if "fair" in args.parts
            else None
        )
    finally:
        scratch.close()
    bases = [("disk", args.tmp)] + ([("tmpfs", args.shm)] if args.shm else [])
    writes = (
        {
            name: write_phase(
                args.write_size, args.seed, rounds=args.rounds, base=base, sync=not args.no_sync
            )
            for name, base in bases
        }
        if "write" in args.parts
        else {}
    )
    load_after = os.getloadavg()

    targets = Targets()
    if once is not None:
        targets.add("once / limit", once["ratio"], sign="<=", limit=TARGETS["once / limit"])
    for name in (
        ("unchanged compile_site", "one class changed compile_site") if site is not None else ()
    ):
        key = f"{name} / compile_schema over the unchanged tree"
        targets.add(key, site["ratios"][name], sign="<=", limit=TARGETS[key])
    for name, found in writes.items():
        system = found["machine"]["scratch_file_system"]
        targets.add(
            f"write phase, empty tree / write-and-rename floor ({system})",
            found["ratios"]["empty"],
            sign="<=",
            limit=TARGETS["write phase, empty tree / write-and-rename floor"],
        )
        targets.add(
            f"write phase, unchanged tree / read-and-compare floor ({system})",
            found["ratios"]["unchanged"],
            sign="<=",
            limit=TARGETS["write phase, unchanged tree / read-and-compare floor"],
        )
    if flat is not None:
        targets.add(
            "per-class time, largest N / smallest N",
            flat["ratio"],
            sign="<=",
            limit=TARGETS["per-class time, largest N / smallest N"],
        )

    if fair is not None:
        ratios = fair["ratios"]
        site_fair = ratios["once compile_site, empty OUTDIR"].get(
            "fair floor (replay + orjson + in place)"
        )
        if site_fair is not None:
            key = "compile_site into an empty OUTDIR / fair floor"
            targets.add(key, site_fair, sign="<=", limit=TARGETS[key])
        key = "compile_schema into an empty tree / replay + rename floor"
        targets.add(
            key,
            ratios["once compile_schema, empty tree"]["replay + rename floor"],
            sign="<=",
            limit=TARGETS[key],
        )

    results = {
        "machine": machine,
        "module": shown_path(module.__file__),
        "seed": args.seed,
        "rounds": args.rounds,
        "load_before": " ".join(f"{load:.1f}" for load in load_before),
        "load_after": " ".join(f"{load:.1f}" for load in load_after),
        "once_against_limit": once,
        "publishing": site,
        "write_phase": writes,
        "per_class": flat,
        "fair_floor": fair,
        "targets": targets.found,
    }
    return {"results": results, "markdown": markdown(results)}


def ms(seconds: float) -> str:
    return f"{seconds * 1e3:.1f}"


def markdown(results: dict[str, Any]) -> str:
    once, site, flat = results["once_against_limit"], results["publishing"], results["per_class"]
    lines = [
        f"# At the floor (median of {results['rounds']} rounds, in turns)",
        "",
        machine_table(results["machine"], results["seed"]),
        "",
        f"Load average before the run: {results['load_before']}; after: {results['load_after']}.",
        "",
    ]
    if once is not None:
        lines += once_lines(once)
    if site is not None:
        lines += site_lines(site)
    for name, found in results["write_phase"].items():
        system = found["machine"]["scratch_file_system"]
        lines += [
            f"## The write phase on {system} (N = {found['size']}, {found['files']} files)",
            "",
            table(
                ["contender", "median, ms"],
                [[key, ms(value)] for key, value in found["median_seconds"].items()]
                + [
                    ["empty / write-and-rename floor", f"{found['ratios']['empty']:.2f}"],
                    ["unchanged / read-and-compare floor", f"{found['ratios']['unchanged']:.2f}"],
                ],
            ),
            "",
        ]
    if flat is not None:
        lines += [
            "## Per-class time of EachClassOnceCompiler",
            "",
            table(
                ["N", "library entries", "median, ms", "per entry, ms"],
                [
                    [
                        str(size),
                        str(flat["entries"][size]),
                        ms(median(flat["times"][f"N = {size}"])),
                        f"{flat['per_entry_ms'][str(size)]:.3f}",
                    ]
                    for size in flat["sizes"]
                ],
            ),
            "",
        ]
    if results["fair_floor"] is not None:
        lines += fair_lines(results["fair_floor"])
    lines += ["## Targets", "", Targets.markdown(results["targets"]), ""]
    return "\n".join(lines)


def once_lines(once: dict[str, Any]) -> list[str]:
    return [
        f"## Once against its limit (N = {once['size']}: {once['calls']} framework and host calls, "
        f"{once['files']} files)",
        "",
        table(
            ["contender", "median, ms"],
            [[name, ms(value)] for name, value in once["median_seconds"].items()]
            + [
                ["limit (calls replayed + files written)", ms(once["limit_seconds"])],
                ["once / limit", f"{once['ratio']:.2f}"],
            ],
        ),
        "",
    ]


def site_lines(site: dict[str, Any]) -> list[str]:
    return [
        f"## Publishing with EachClassOnceCompiler (N = {site['size']})",
        "",
        table(
            [
                "compile",
                "median, ms",
                "x compile_schema over the unchanged tree",
                "written, unchanged, removed",
            ],
            [
                [
                    name,
                    ms(value),
                    f"{site['ratios'][name]:.2f}",
                    ", ".join(map(str, site["written_unchanged_removed"].get(name, ()))),
                ]
                for name, value in site["median_seconds"].items()
            ],
        ),
        "",
    ]


def fair_lines(fair: dict[str, Any]) -> list[str]:
    floors = list(fair["floor_seconds"])
    return [
        f"## The once compile against its floors (N = {fair['size']}: {fair['calls']} framework "
        f"and host calls, {fair['files']} files in {fair['directories']} folders below the root)",
        "",
        table(
            ["contender", "median, ms"],
            [[name, ms(value)] for name, value in fair["median_seconds"].items()]
            + [[name, ms(value)] for name, value in fair["floor_seconds"].items()],
        ),
        "",
        table(
            ["compile", *(f"x {floor}" for floor in floors)],
            [
                [name, *(f"{ratios[floor]:.2f}" for floor in floors)]
                for name, ratios in fair["ratios"].items()
            ],
        ),
        "",
        "Two writer threads / one: in place "
        f"{fair['two_threads']['in place']:.2f}, via rename {fair['two_threads']['via rename']:.2f}.",
        "",
    ]
