"""What every benchmark script shares: which build it imports, fresh output directories, and
the description of the machine it runs on."""

from __future__ import annotations

import gc
import importlib.machinery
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


def repository_build_exists() -> bool:
    """Whether this checkout holds a module built (scripts/dev-build.sh) for the running
    interpreter; the modules of other interpreters beside it have other file names."""
    package = REPO / "src" / "kem_compiler_jsoneditor"
    return any((package / f"compiler{suffix}").exists() for suffix in importlib.machinery.EXTENSION_SUFFIXES)


def use_repository_build() -> None:
    """Import the module built into this checkout (scripts/dev-build.sh) for the running
    interpreter when there is one, else whatever is installed."""
    if repository_build_exists():
        sys.path.insert(0, str(REPO / "src"))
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
    if module.parent == (REPO / "src" / "kem_compiler_jsoneditor").resolve():
        # An in-tree build: the build directory that wrote last before the module appeared.
        built = module.stat().st_mtime
        candidates = []
        for cache_path in REPO.glob("build/*/CMakeCache.txt"):
            cache = _read(str(cache_path))
            if _cmake_value(cache, "KEM_INPLACE") != "ON":
                continue
            # Only a build for this interpreter writes this module file.
            ninja_file = cache_path.parent / "build.ninja"
            if ninja_file.exists() and module.name not in _read(str(ninja_file)):
                continue
            log = cache_path.parent / ".ninja_log"
            stamp = log.stat().st_mtime if log.exists() else cache_path.stat().st_mtime
            candidates.append((abs(stamp - built), cache_path, cache))
        if candidates:
            _, cache_path, cache = min(candidates)
            build_type = _cmake_value(cache, "CMAKE_BUILD_TYPE") or "unknown"
            compiler = _cmake_value(cache, "CMAKE_CXX_COMPILER") or "c++"
            info.update(
                source="in-tree build (scripts/dev-build.sh)",
                build_dir=str(cache_path.parent.relative_to(REPO)),
                build_type=build_type,
                cxx_flags=" ".join(
                    filter(None, (_cmake_value(cache, "CMAKE_CXX_FLAGS"),
                                  _cmake_value(cache, f"CMAKE_CXX_FLAGS_{build_type.upper()}")))
                ),
                cxx_compiler=_command(compiler, "--version").splitlines()[0:1] or [compiler],
            )
            info["cxx_compiler"] = info["cxx_compiler"][0]
            # The module itself tells whether it was built with debug information; a build
            # type that says otherwise means the wrong build directory was picked.
            if info["debug_info"] != (build_type in ("Debug", "RelWithDebInfo")):
                info["build_type"] = f"unknown (the module {'has' if info['debug_info'] else 'lacks'} debug info)"
            return info
        info["source"] = "in-tree build (no build directory found)"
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
    dirty = bool(_command("git", "-C", str(REPO), "status", "--porcelain", "--", "kem_compiler_jsoneditor"))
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
