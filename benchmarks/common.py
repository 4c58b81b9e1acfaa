"""What every benchmark script shares: which build it imports, fresh output directories, and
the description of the machine it runs on."""

from __future__ import annotations

import gc
import importlib.util
import os
import platform
import re
import shutil
import statistics
import subprocess
import sys
import tempfile
import time
from collections.abc import Callable, Iterator
from pathlib import Path
from typing import Any

REPO = Path(__file__).resolve().parent.parent
BENCHMARKS = REPO / "benchmarks"


# The built module the benchmarks load instead of the installed one; child processes inherit it.
MODULE_VARIABLE = "KEM_BENCH_MODULE"


def use_build(module: str | None = None) -> None:
    """Make `import kem_compiler_jsoneditor.compiler` load the module file `module` (or the one
    $KEM_BENCH_MODULE names), say a build under build/; without either, the installed package
    is used as it is (an editable install rebuilds on import). Call before importing it."""
    module = module or os.environ.get(MODULE_VARIABLE)
    if module:
        module = os.path.abspath(module)
        os.environ[MODULE_VARIABLE] = module
        import kem_compiler_jsoneditor

        name = "kem_compiler_jsoneditor.compiler"
        spec = importlib.util.spec_from_file_location(name, module)
        if spec is None or spec.loader is None:
            raise SystemExit(f"{module} is not an extension module")
        loaded = importlib.util.module_from_spec(spec)
        sys.modules[name] = loaded
        spec.loader.exec_module(loaded)
        kem_compiler_jsoneditor.compiler = loaded  # type: ignore[attr-defined]
    if str(BENCHMARKS) not in sys.path:
        sys.path.insert(0, str(BENCHMARKS))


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
    start = time.perf_counter()
    run()
    return time.perf_counter() - start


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
    shoff, = struct.unpack_from("<Q", data, 0x28)
    shentsize, shnum, shstrndx = struct.unpack_from("<HHH", data, 0x3A)
    headers = [struct.unpack_from("<IIQQQQ", data, shoff + i * shentsize) for i in range(shnum)]
    strings_offset = headers[shstrndx][4]
    names = set()
    for header in headers:
        start = strings_offset + header[0]
        names.add(data[start:data.index(b"\0", start)].decode("ascii", "replace"))
    return names


def build_description(module_file: str) -> dict[str, Any]:
    """How the imported extension was built, as far as the build tree tells."""
    module = Path(module_file).resolve()
    info: dict[str, Any] = {"module": str(module)}
    info["debug_info"] = ".debug_info" in elf_section_names(module)
    # A module built by CMake lies in its build tree (build/X, or build/editable/install/...).
    cache_path = next((directory / "CMakeCache.txt" for directory in module.parents
                       if (directory / "CMakeCache.txt").is_file()), None)
    if cache_path is not None:
        cache = _read(str(cache_path))
        build_type = _cmake_value(cache, "CMAKE_BUILD_TYPE") or "unknown"
        compiler = _cmake_value(cache, "CMAKE_CXX_COMPILER") or "c++"
        build_dir = cache_path.parent
        info.update(
            source="editable install" if (build_dir / "install") in module.parents else "build tree",
            build_dir=str(build_dir.relative_to(REPO) if build_dir.is_relative_to(REPO) else build_dir),
            build_type=build_type,
            cxx_flags=" ".join(
                filter(None, (_cmake_value(cache, "CMAKE_CXX_FLAGS"),
                              _cmake_value(cache, f"CMAKE_CXX_FLAGS_{build_type.upper()}")))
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
    dirty = bool(_command("git", "-C", str(REPO), "status", "--porcelain", "--", "src/kem_compiler_jsoneditor"))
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
        "commit": commit + ("+modified" if dirty else ""),
        "date": time.strftime("%Y-%m-%d %H:%M:%S %Z"),
    }
