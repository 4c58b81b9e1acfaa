"""What every benchmark script shares: which build it imports, fresh output directories, and
the description of the machine it runs on."""

from __future__ import annotations

import contextlib
import gc
import importlib
import importlib.util
import json
import os
import platform
import re
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import time
from collections.abc import Callable, Iterator
from contextlib import contextmanager
from pathlib import Path
from typing import Any

REPO = Path(__file__).resolve().parent.parent
BENCHMARKS = REPO / "benchmarks"
# The benchmark model's generator lives with the tests, which check it.
TESTS = REPO / "tests"

# The build the benchmarks load instead of the installed one; child processes inherit it.
MODULE_VARIABLE = "KEM_BENCH_MODULE"
DEFAULT_COMPILER = "kem_compiler_jsoneditor.compiler:KemCompilerJsoneditor"
# Each interpreter's results are kept apart: the same code runs at different speeds on each.
INTERPRETER = "python%d.%d" % sys.version_info[:2]
# No child runs longer than this (a whole compile of the largest model takes a few minutes);
# $KEM_BENCH_TIMEOUT (seconds, set by --timeout) says otherwise.
CHILD_TIMEOUT_S = 3600.0
TIMEOUT_VARIABLE = "KEM_BENCH_TIMEOUT"
# A child's result is one line of JSON; more than this on its stdout is something else.
MAX_RESULT_BYTES = 64 * 1024 * 1024


def import_paths() -> None:
    for path in (BENCHMARKS, TESTS):
        if str(path) not in sys.path:
            sys.path.insert(0, str(path))


def use_build(build: str | None = None) -> None:
    """Make `import kem_compiler_jsoneditor.compiler` load `build` (or what $KEM_BENCH_MODULE
    names): a built module file (say under build/), or a directory holding a
    `kem_compiler_jsoneditor` package with its module (an install made with `pip install
    --target DIR`). Without either, the installed package is used as it is (an editable install
    rebuilds on import). Call before importing the compiler."""
    import_paths()
    build = build or os.environ.get(MODULE_VARIABLE)
    if not build:
        return
    build = os.path.abspath(build)
    os.environ[MODULE_VARIABLE] = build
    if os.path.isdir(build):
        if not os.path.isdir(os.path.join(build, "kem_compiler_jsoneditor")):
            raise SystemExit(f"{build} holds no kem_compiler_jsoneditor package")
        # An editable install answers for the package from sys.meta_path, ahead of sys.path:
        # without its finder the package comes from `build`.
        sys.meta_path[:] = [
            finder for finder in sys.meta_path if not _redirects_the_package(finder)
        ]
        sys.path.insert(0, build)
        return
    import kem_compiler_jsoneditor

    name = "kem_compiler_jsoneditor.compiler"
    spec = importlib.util.spec_from_file_location(name, build)
    if spec is None or spec.loader is None:
        raise SystemExit(f"{build} is not an extension module")
    loaded = importlib.util.module_from_spec(spec)
    sys.modules[name] = loaded
    spec.loader.exec_module(loaded)
    kem_compiler_jsoneditor.compiler = loaded  # type: ignore[attr-defined]


def _redirects_the_package(finder: object) -> bool:
    """Whether `finder` is the import hook of an editable install of the package."""
    return "kem_compiler_jsoneditor" in getattr(type(finder), "__module__", "")


def build_release() -> str:
    """Builds a Release module for the running interpreter with CMake alone (no install), in a
    build directory of its own (build/bench-cpython-312, ...), and returns its path. Two runs
    that build at once take turns (a lock file beside the build directory)."""
    build_dir = REPO / "build" / f"bench-{sys.implementation.cache_tag}"
    build_dir.parent.mkdir(parents=True, exist_ok=True)
    env = dict(os.environ, KEM_BUILD_TYPE="Release", KEM_PYTHON=sys.executable)
    with locked(build_dir.with_name(build_dir.name + ".lock"), CHILD_TIMEOUT_S):
        subprocess.run(
            ["bash", str(REPO / "scripts" / "build-module.sh"), str(build_dir)],
            check=True,
            env=env,
            cwd=REPO,
            stdout=sys.stderr,
            timeout=CHILD_TIMEOUT_S,
        )
    return str(next(build_dir.glob("compiler*.so")))


@contextmanager
def locked(path: Path, timeout: float) -> Iterator[None]:
    """Holds an exclusive lock on path, waiting at most timeout seconds for it."""
    import fcntl

    deadline = time.monotonic() + timeout
    with open(path, "a+b") as handle:
        while True:
            try:
                fcntl.flock(handle, fcntl.LOCK_EX | fcntl.LOCK_NB)
                break
            except BlockingIOError:
                if time.monotonic() > deadline:
                    raise SystemExit(f"{path} stayed locked for {timeout:.0f} s") from None
                time.sleep(0.2)
        try:
            yield
        finally:
            fcntl.flock(handle, fcntl.LOCK_UN)


def load_compiler(target: str = DEFAULT_COMPILER) -> type:
    """The class MODULE:CLASS names, a derived compiler say."""
    module_name, _, name = target.partition(":")
    return getattr(importlib.import_module(module_name), name)


def shown_path(path: str | os.PathLike[str] | None) -> str | None:
    """A path as results may show it: relative to the checkout, else from the package folder
    or the file name on, never the machine's own folders."""
    if path is None:
        return None
    path = Path(path).resolve()
    if path.is_relative_to(REPO):
        return str(path.relative_to(REPO))
    parts = path.parts
    if "kem_compiler_jsoneditor" in parts:
        return str(Path(*parts[parts.index("kem_compiler_jsoneditor") :]))
    return path.name


def log(text: str) -> None:
    print(text, file=sys.stderr, flush=True)


def run_child(
    job: str,
    arguments: dict[str, Any] | None = None,
    *,
    python: str | list[str] | None = None,
    build: str | None = None,
    prefix: list[str] | None = None,
    timeout: float | None = None,
) -> Any:
    """Runs `job` ("module:function" of benchmarks/) with `arguments` in a fresh process and
    returns what it returned (made of JSON values). `python` is the interpreter, a path or a
    command line split into words (default: this one); `build` the build it loads (as in
    `use_build`; default: $KEM_BENCH_MODULE, else its installed package), or "release" to
    build a Release module for that interpreter first; `prefix` a command that runs the
    interpreter (a profiler, say). The child reads its orders from stdin and writes its
    result as the last line of stdout; what else it prints goes to this process's stderr.
    A child that runs longer than `timeout` seconds (default $KEM_BENCH_TIMEOUT, else an
    hour) is killed with everything it started."""
    interpreter = (
        [sys.executable]
        if python is None
        else ([python] if isinstance(python, str) else list(python))
    )
    if timeout is None:
        timeout = float(os.environ.get(TIMEOUT_VARIABLE) or CHILD_TIMEOUT_S)
    order = json.dumps({"job": job, "arguments": arguments or {}, "build": build})
    command = [*(prefix or []), *interpreter, "-P", str(BENCHMARKS / "child.py")]
    what = f"child {job} ({' '.join(interpreter)})"
    with tempfile.TemporaryFile() as orders, tempfile.TemporaryFile() as output:
        orders.write(order.encode("utf-8"))
        orders.seek(0)
        # A session of its own, so that a timeout ends the profiler and the interpreter under it.
        child = subprocess.Popen(command, stdin=orders, stdout=output, start_new_session=True)
        try:
            status = child.wait(timeout=timeout)
        except BaseException as stop:
            with contextlib.suppress(ProcessLookupError):
                os.killpg(child.pid, signal.SIGKILL)
            child.wait()
            if isinstance(stop, subprocess.TimeoutExpired):
                raise SystemExit(f"{what} ran longer than {timeout:g} s and was stopped") from None
            raise
        with contextlib.suppress(ProcessLookupError):
            os.killpg(child.pid, signal.SIGKILL)  # what it left running
        if status:
            raise SystemExit(f"{what} failed with exit status {status}")
        size = output.seek(0, os.SEEK_END)
        if size > MAX_RESULT_BYTES:
            raise SystemExit(f"{what} printed {size} bytes to stdout, more than a result")
        output.seek(0)
        lines = output.read().decode("utf-8", "replace").strip().splitlines()
    if not lines:
        raise SystemExit(f"{what} ended without a result")
    try:
        return json.loads(lines[-1])
    except ValueError:
        raise SystemExit(
            f"{what} ended without a result: its last line is {lines[-1][:200]!r}"
        ) from None


def median(values: list[float]) -> float:
    return statistics.median(values)


class Scratch:
    """Fresh output directories below one private base directory."""

    def __init__(self, base: str | None, sync: bool = True) -> None:
        self.root = tempfile.mkdtemp(prefix="kem-bench-", dir=base)
        self.sync = sync
        self.count = 0

    def fresh(self) -> str:
        """A path that does not exist yet, in a directory that does."""
        self.count += 1
        return os.path.join(self.root, f"run{self.count}")

    def discard(self, path: str) -> None:
        shutil.rmtree(path, ignore_errors=True)

    def settle(self) -> None:
        """Let earlier writes reach the disk and collect garbage, so that neither lands inside
        the next timed run."""
        if self.sync:
            os.sync()
        gc.collect()

    def close(self) -> None:
        shutil.rmtree(self.root, ignore_errors=True)


def timed(run: Callable[[], Any]) -> float:
    """Wall seconds of one call of run."""
    return timed_with_cpu(run)[0]


def timed_with_cpu(run: Callable[[], Any]) -> tuple[float, float]:
    """Wall seconds and the process's CPU seconds (user and system) of one call of run."""
    start, cpu_start = time.perf_counter(), time.process_time()
    run()
    return time.perf_counter() - start, time.process_time() - cpu_start


# Writing a file the way the floors do: created or truncated, then written in place.
FILE_FLAGS = os.O_WRONLY | os.O_CREAT | os.O_TRUNC | os.O_CLOEXEC


def write_files(directories: list[str], files: list[tuple[str, bytes]]) -> None:
    """The file system's floor: each directory made, then each file written from bytes already
    in memory, with paths already joined, and nothing else."""
    mkdir, open_, write, close = os.mkdir, os.open, os.write, os.close
    for path in directories:
        mkdir(path)
    for path, data in files:
        fd = open_(path, FILE_FLAGS, 0o666)
        try:
            write(fd, data)
        finally:
            close(fd)


def tree_files(root: str) -> Iterator[tuple[str, str]]:
    """(path relative to root, absolute path) of every regular file, in a stable order."""
    for directory, dirs, files in os.walk(root):
        dirs.sort()
        for name in sorted(files):
            path = os.path.join(directory, name)
            yield os.path.relpath(path, root), path


def tree_directories(root: str) -> list[str]:
    """Every directory below root, relative, parents before children."""
    found = []
    for directory, dirs, _ in os.walk(root):
        dirs.sort()
        for name in dirs:
            found.append(os.path.relpath(os.path.join(directory, name), root))
    return found


def read_tree(root: str) -> dict[str, bytes]:
    result = {}
    for relative, path in tree_files(root):
        with open(path, "rb") as handle:
            result[relative] = handle.read()
    return result


def first_difference(left: dict[str, bytes], right: dict[str, bytes]) -> str | None:
    """None when both trees hold the same files with the same bytes, else what differs."""
    if left.keys() != right.keys():
        only = sorted(left.keys() ^ right.keys())
        return f"{len(only)} files in one tree only, e.g. {only[0]}"
    for name in sorted(left):
        if left[name] != right[name]:
            return f"{name} differs"
    return None


# ----------------------------------------------------------------------------------------------
# The machine


def _read(path: str) -> str:
    try:
        with open(path, encoding="utf-8", errors="replace") as handle:
            return handle.read()
    except OSError:
        return ""


def _command(*args: str) -> str:
    try:
        done = subprocess.run(args, capture_output=True, text=True, timeout=10, check=False)
    except (OSError, subprocess.TimeoutExpired):
        return ""
    return done.stdout.strip()


def _cpu_model() -> str:
    match = re.search(r"^model name\s*:\s*(.+)$", _read("/proc/cpuinfo"), re.MULTILINE)
    return match.group(1).strip() if match else platform.processor() or "unknown"


def _hypervisor() -> str | None:
    match = re.search(r"^Hypervisor vendor:\s*(.+)$", _command("lscpu"), re.MULTILINE)
    return match.group(1).strip() if match else None


def _memory_total() -> str | None:
    match = re.search(r"^MemTotal:\s*(\d+) kB", _read("/proc/meminfo"), re.MULTILINE)
    return f"{int(match.group(1)) / 1024 / 1024:.1f} GiB" if match else None


def _file_system(path: str) -> str:
    """Type and device of the mount that holds path."""
    best, kind = "", "unknown"
    real = os.path.realpath(path)
    for line in _read("/proc/mounts").splitlines():
        parts = line.split()
        if len(parts) >= 3 and (real == parts[1] or real.startswith(parts[1].rstrip("/") + "/")):
            if len(parts[1]) >= len(best):
                best, kind = parts[1], f"{parts[2]} ({parts[0]} on {parts[1]})"
    return kind


def _cmake_value(cache: str, key: str) -> str | None:
    match = re.search(rf"^{re.escape(key)}:[A-Z]+=(.*)$", cache, re.MULTILINE)
    return match.group(1) if match else None


def elf_section_names(path: Path) -> set[str]:
    """Section names of a 64-bit little-endian ELF file (empty for anything else)."""
    import struct

    try:
        data = path.read_bytes()
    except OSError:
        return set()
    if data[:4] != b"\x7fELF" or data[4] != 2 or data[5] != 1:
        return set()
    (shoff,) = struct.unpack_from("<Q", data, 0x28)
    shentsize, shnum, shstrndx = struct.unpack_from("<HHH", data, 0x3A)
    headers = [struct.unpack_from("<IIQQQQ", data, shoff + i * shentsize) for i in range(shnum)]
    strings_offset = headers[shstrndx][4]
    names = set()
    for header in headers:
        start = strings_offset + header[0]
        names.add(data[start : data.index(b"\0", start)].decode("ascii", "replace"))
    return names


def build_description(module_file: str) -> dict[str, Any]:
    """How the imported extension was built, as far as the build tree tells."""
    module = Path(module_file).resolve()
    info: dict[str, Any] = {"module": shown_path(module)}
    info["debug_info"] = ".debug_info" in elf_section_names(module)
    # A module built by CMake lies in its build tree (build/X, or build/editable/install/...).
    cache_path = next(
        (
            directory / "CMakeCache.txt"
            for directory in module.parents
            if (directory / "CMakeCache.txt").is_file()
        ),
        None,
    )
    if cache_path is not None:
        cache = _read(str(cache_path))
        build_type = _cmake_value(cache, "CMAKE_BUILD_TYPE") or "unknown"
        compiler = _cmake_value(cache, "CMAKE_CXX_COMPILER") or "c++"
        build_dir = cache_path.parent
        info.update(
            source="editable install"
            if (build_dir / "install") in module.parents
            else "build tree",
            build_dir=shown_path(build_dir),
            build_type=build_type,
            cxx_flags=" ".join(
                filter(
                    None,
                    (
                        _cmake_value(cache, "CMAKE_CXX_FLAGS"),
                        _cmake_value(cache, f"CMAKE_CXX_FLAGS_{build_type.upper()}"),
                    ),
                )
            ),
            cxx_compiler=(_command(compiler, "--version").splitlines() or [compiler])[0],
        )
        return info
    info.update(source="installed package", build_type="Release (pyproject cmake.build-type)")
    return info


def machine_description(scratch_base: str | None) -> dict[str, Any]:
    import kem_compiler_jsoneditor.compiler as compiler_module

    try:
        import nanobind

        nanobind_version = nanobind.__version__
    except ImportError:
        nanobind_version = None
    affinity = len(os.sched_getaffinity(0)) if hasattr(os, "sched_getaffinity") else None
    commit = _command("git", "-C", str(REPO), "rev-parse", "--short", "HEAD")
    dirty = bool(
        _command(
            "git", "-C", str(REPO), "status", "--porcelain", "--", "src/kem_compiler_jsoneditor"
        )
    )
    return {
        "cpu": _cpu_model(),
        "logical_cpus": os.cpu_count(),
        "usable_cpus": affinity,
        "hypervisor": _hypervisor(),
        "memory": _memory_total(),
        "os": f"{platform.system()} {platform.release()}",
        "python": f"{platform.python_implementation()} {platform.python_version()}",
        "python_build": " ".join(platform.python_build()),
        "python_compiler": platform.python_compiler(),
        "nanobind": nanobind_version,
        "extension": build_description(compiler_module.__file__ or ""),
        "scratch_file_system": _file_system(scratch_base or tempfile.gettempdir()),
        "load_average": " ".join(f"{load:.1f}" for load in os.getloadavg()),
        "commit": commit + ("+modified" if dirty else ""),
        "date": time.strftime("%Y-%m-%d %H:%M:%S %Z"),
    }


# ----------------------------------------------------------------------------------------------
# Reports


def table(header: list[str], rows: list[list[str]]) -> str:
    lines = ["| " + " | ".join(header) + " |", "|" + "|".join("---" for _ in header) + "|"]
    lines += ["| " + " | ".join(row) + " |" for row in rows]
    return "\n".join(lines)


def pct(value: float | None) -> str:
    return "n/a" if value is None else f"{value * 100:.1f}%"


def machine_table(machine: dict[str, Any], seed: int | None = None) -> str:
    extension = machine["extension"]
    rows = [
        ["CPU", machine["cpu"]],
        [
            "cores",
            f"{machine['logical_cpus']} logical, {machine['usable_cpus']} usable"
            + (f", {machine['hypervisor']} guest" if machine.get("hypervisor") else ""),
        ],
        ["load average", machine["load_average"]],
        ["memory", str(machine.get("memory"))],
        ["OS", machine["os"]],
        ["Python", f"{machine['python']} ({machine['python_compiler']})"],
        [
            "extension",
            f"{extension.get('source')}, build type {extension.get('build_type')}"
            + (f", {extension['cxx_compiler']}" if extension.get("cxx_compiler") else "")
            + (f", flags `{extension['cxx_flags']}`" if extension.get("cxx_flags") else ""),
        ],
        ["nanobind", str(machine.get("nanobind"))],
        ["output file system", machine["scratch_file_system"]],
        ["commit", machine["commit"]],
        ["date", machine["date"]],
    ]
    if seed is not None:
        rows.append(["seed", str(seed)])
    return table(["machine", ""], rows)


class Targets:
    """The targets a suite judges its figures against, in the order they are added."""

    TESTS: dict[str, Callable[[float, float], bool]] = {
        "<=": lambda value, limit: value <= limit,
        ">=": lambda value, limit: value >= limit,
        "<": lambda value, limit: value < limit,
    }

    def __init__(self) -> None:
        self.found: list[dict[str, Any]] = []

    def add(self, name: str, value: float | None, sign: str, limit: float, unit: str = "x") -> None:
        met = None if value is None else self.TESTS[sign](value, limit)
        self.found.append(
            {"target": name, "value": value, "limit": f"{sign} {limit:g}{unit}", "met": met}
        )

    @staticmethod
    def markdown(found: list[dict[str, Any]]) -> str:
        rows = []
        for item in found:
            value = item["value"]
            rows.append(
                [
                    item["target"],
                    "n/a" if value is None else f"{value:.3f}",
                    item["limit"],
                    {True: "met", False: "MISSED", None: "n/a"}[item["met"]],
                ]
            )
        return table(["target", "value", "limit", ""], rows)


def add_size_option(
    parser: Any, default: int, what: str = "model size N (classes and resources)"
) -> None:
    parser.add_argument("--size", type=int, default=default, help=f"{what} (default {default})")


def add_sizes_option(parser: Any, default: str, what: str = "model sizes N") -> None:
    parser.add_argument(
        "--sizes",
        type=sizes_list,
        default=sizes_list(default),
        help=f"{what}, comma-separated (default {default})",
    )


def add_rounds_option(parser: Any, default: int, what: str = "timed rounds") -> None:
    parser.add_argument("--rounds", type=int, default=default, help=f"{what} (default {default})")


def add_compiler_option(parser: Any) -> None:
    parser.add_argument(
        "--compiler",
        default=DEFAULT_COMPILER,
        metavar="MODULE:CLASS",
        help="the compiler to measure, a derived one say (default: the built-in one)",
    )


def sizes_list(text: str) -> list[int]:
    return [int(size) for size in text.split(",") if size]
