"""Compiling into a directory that a web server serves: all or nothing, only what changed.

`compile_site(resource_mapping, outdir)` runs `compile_schema` into a staging directory beside
`outdir` (on the same file system) and, only when the whole compile succeeded, publishes the
staged tree into `outdir`:

- a file whose bytes are unchanged is not touched (its inode and modification time stay);
- a new or changed file is moved into place with one rename, so a server reading `outdir` at
  any moment serves either the whole old file or the whole new one;
- a file that the previous compile into `outdir` wrote and this one does not is removed, and so
  are the directories that only compiles made and that are left empty; files that no compile
  wrote (a README, a favicon) are never removed;
- when the compile fails (also on KeyboardInterrupt) `outdir` is exactly as before and the
  staging directory is gone.

What a compile wrote is kept in `outdir/.kem-jsoneditor-files.json` (RECORD_NAME): the files and
directories of the last compile, relative to `outdir`. It is a dot-file, which the preview
server refuses and most static servers can be told to refuse; it holds nothing but those names.
A directory without a record (never compiled this way) gets nothing removed.

`check_site(resource_mapping, outdir)` compiles into a directory of the system's temporary
folder and says what `compile_site` would add, change and remove in `outdir`, without writing
anything beside or below `outdir` (which may be read-only).

Calls that publish into one `outdir` must not overlap.
"""

from __future__ import annotations

import errno
import json
import os
import posixpath
import shutil
import signal
import stat
import tempfile
import threading
import time
from collections.abc import Iterator, Mapping
from contextlib import contextmanager
from dataclasses import dataclass, field
from typing import Any

RECORD_NAME = ".kem-jsoneditor-files.json"
RECORD_FORMAT = "kem-jsoneditor files 1"
# The only folders a compile writes below its location; a record naming anything else is ignored.
TOP_FOLDERS = ("references", "schemas")


class PublishError(Exception):
    """The output directory cannot take the compiled tree; nothing in it was changed."""


@dataclass(frozen=True)
class CompiledTree:
    """What one compile wrote, relative to its location, in sorted order."""

    files: tuple[str, ...]
    directories: tuple[str, ...]


@dataclass
class Changes:
    """How an output directory differs from a compiled tree (relative paths, sorted)."""

    added: list[str] = field(default_factory=list)
    changed: list[str] = field(default_factory=list)
    unchanged: list[str] = field(default_factory=list)
    removed: list[str] = field(default_factory=list)

    @property
    def same(self) -> bool:
        return not (self.added or self.changed or self.removed)


@dataclass(frozen=True)
class PublishResult:
    """The outcome of compile_site."""

    outdir: str
    files: tuple[str, ...]  # every file of this compile, relative to outdir, sorted
    written: tuple[str, ...]  # new or changed, so replaced
    unchanged: tuple[str, ...]
    removed: tuple[str, ...]
    library: dict[str, Any]
    compile_seconds: float
    publish_seconds: float


@dataclass(frozen=True)
class CheckResult:
    """The outcome of check_site: what compile_site would do to outdir."""

    outdir: str
    files: tuple[str, ...]
    changes: Changes
    library: dict[str, Any]

    @property
    def same(self) -> bool:
        return self.changes.same


def compile_site(
    resource_mapping: Mapping[str, Any],
    outdir: str | os.PathLike[str],
    editor_root: str = "/",
    *,
    document_library: dict[str, Any] | None = None,
    compiler: Any = None,
) -> PublishResult:
    """Compile `resource_mapping` and publish the tree into `outdir` (see the module's text).

    `document_library` receives the generated models as with `compile_schema` (a fresh dict
    when None); `compiler` is the compiler class to use (default KemCompilerJsoneditor, or a
    class derived from it). Raises what the compile raises, or PublishError; `outdir` is then
    as it was.
    """
    out = os.fspath(outdir)
    library = {} if document_library is None else document_library
    started = time.perf_counter()
    with staged_compile(resource_mapping, library, out, editor_root, compiler) as (staging, tree):
        compiled = time.perf_counter()
        with interrupts_deferred():
            changes = publish_tree(staging, tree, out)
    finished = time.perf_counter()
    return PublishResult(
        outdir=out,
        files=tree.files,
        written=tuple(sorted(changes.added + changes.changed)),
        unchanged=tuple(changes.unchanged),
        removed=tuple(changes.removed),
        library=library,
        compile_seconds=compiled - started,
        publish_seconds=finished - compiled,
    )


def check_site(
    resource_mapping: Mapping[str, Any],
    outdir: str | os.PathLike[str],
    editor_root: str = "/",
    *,
    document_library: dict[str, Any] | None = None,
    compiler: Any = None,
) -> CheckResult:
    """Compile into a temporary directory and compare with `outdir`; `outdir` is not changed."""
    out = os.fspath(outdir)
    library = {} if document_library is None else document_library
    with staged_compile(
        resource_mapping, library, out, editor_root, compiler, staging_parent=tempfile.gettempdir()
    ) as (staging, tree):
        changes = compare_tree(staging, tree, out, read_record(out))
    return CheckResult(outdir=out, files=tree.files, changes=changes, library=library)


# Staging


@contextmanager
def staged_compile(
    resource_mapping: Mapping[str, Any],
    library: dict[str, Any],
    outdir: str,
    editor_root: str,
    compiler: Any,
    staging_parent: str | None = None,
) -> Iterator[tuple[str, CompiledTree]]:
    """Compile into a fresh directory beside `outdir`; yield it and its tree, then remove it.

    The missing ancestors of `outdir` are made for the staging directory; unless `outdir`
    exists at the end (published), they are removed again, so a failed compile or a check
    leaves the file system as it was. With `staging_parent` the staging directory is made there
    instead, and nothing is made for `outdir` (a check, which publishes nothing).
    """
    if not outdir:
        # As compile_schema refuses it: an empty path would publish into the current directory.
        raise ValueError("location must not be empty")
    if compiler is None:
        from kem_compiler_jsoneditor.compiler import KemCompilerJsoneditor

        compiler = KemCompilerJsoneditor
    parent, name = os.path.split(os.path.abspath(outdir))
    made = make_ancestors(parent) if staging_parent is None else []
    staging = None
    try:
        staging = tempfile.mkdtemp(prefix=f".{name}.staging-", dir=staging_parent or parent)
        try:
            compiler.compile_schema(resource_mapping, library, staging, editor_root)
        except OSError as error:
            name_in_outdir(error, staging, outdir)
            raise
        tree = list_tree(staging)
        yield staging, tree
    finally:
        if staging is not None:
            shutil.rmtree(staging, ignore_errors=True)
        if not os.path.lexists(outdir):
            for directory in reversed(made):
                try:
                    os.rmdir(directory)
                except OSError:
                    break


def name_in_outdir(error: OSError, staging: str, outdir: str) -> None:
    """Let a file system error name the path in `outdir` instead of the staging directory."""
    for attribute in ("filename", "filename2"):
        value = getattr(error, attribute, None)
        if isinstance(value, str) and (value == staging or value.startswith(staging + "/")):
            setattr(error, attribute, outdir + value[len(staging):])


def make_ancestors(directory: str) -> list[str]:
    """Make `directory` with its missing ancestors; the ones made, outermost first."""
    missing: list[str] = []
    current = directory
    while not os.path.isdir(current):
        missing.append(current)
        upper = os.path.dirname(current)
        if upper == current:
            break
        current = upper
    made: list[str] = []
    for path in reversed(missing):
        try:
            os.mkdir(path)
        except FileExistsError:
            if not os.path.isdir(path):
                raise
            continue
        made.append(path)
    return made


def list_tree(root: str) -> CompiledTree:
    """Every file and directory below `root`, relative and sorted."""
    files: list[str] = []
    directories: list[str] = []
    for folder, subfolders, names in os.walk(root):
        relative = os.path.relpath(folder, root)
        prefix = "" if relative == "." else relative.replace(os.sep, "/") + "/"
        directories.extend(prefix + sub for sub in subfolders)
        files.extend(prefix + name for name in names)
    return CompiledTree(tuple(sorted(files)), tuple(sorted(directories)))


# The record of what the last compile wrote


def read_record(outdir: str) -> CompiledTree:
    """What the last compile into `outdir` wrote; empty when there is no usable record.

    Only relative paths below the folders a compile writes are taken, so a record that was
    edited by hand can never make a removal reach outside those folders.
    """
    try:
        with open(os.path.join(outdir, RECORD_NAME), "rb") as handle:
            data = json.loads(handle.read().decode("utf-8"))
    except (OSError, ValueError):
        return CompiledTree((), ())
    if not isinstance(data, dict) or data.get("format") != RECORD_FORMAT:
        return CompiledTree((), ())

    def paths(key: str) -> tuple[str, ...]:
        value = data.get(key)
        if not isinstance(value, list):
            return ()
        return tuple(path for path in value if isinstance(path, str) and recordable(path))

    return CompiledTree(paths("files"), paths("directories"))


def recordable(path: str) -> bool:
    """A plain relative path below references/ or schemas/ that no component leads out of."""
    if not path or "\x00" in path or path.startswith("/") or posixpath.normpath(path) != path:
        return False
    parts = path.split("/")
    return parts[0] in TOP_FOLDERS and ".." not in parts


def record_bytes(tree: CompiledTree) -> bytes:
    record = {"format": RECORD_FORMAT, "files": list(tree.files), "directories": list(tree.directories)}
    return json.dumps(record, indent=0).encode("utf-8")


# Comparing and publishing


def same_bytes(staged: str, target: str, staged_size: int) -> bool:
    """Whether the regular file at `target` holds the bytes of the file at `staged`."""
    try:
        info = os.stat(target, follow_symlinks=False)
    except (FileNotFoundError, NotADirectoryError):
        return False
    if not stat.S_ISREG(info.st_mode) or info.st_size != staged_size:
        return False
    with open(staged, "rb") as new, open(target, "rb") as old:
        return new.read() == old.read()


def compare_tree(staging: str, tree: CompiledTree, outdir: str, record: CompiledTree) -> Changes:
    """What publishing the staged tree into `outdir` would add, change and remove."""
    changes = Changes()
    for relative in tree.files:
        staged = os.path.join(staging, relative)
        target = os.path.join(outdir, relative)
        if same_bytes(staged, target, os.path.getsize(staged)):
            changes.unchanged.append(relative)
        elif os.path.lexists(target):
            changes.changed.append(relative)
        else:
            changes.added.append(relative)
    # A stale file where the new tree has a folder makes way for that folder (see publish_tree).
    kept = set(tree.files) | set(tree.directories)
    changes.removed = [
        relative
        for relative in record.files
        if relative not in kept and is_file_or_link(os.path.join(outdir, relative))
    ]
    return changes


def is_file_or_link(path: str) -> bool:
    try:
        mode = os.lstat(path).st_mode
    except OSError:
        return False
    return stat.S_ISREG(mode) or stat.S_ISLNK(mode)


def find_obstacles(tree: CompiledTree, outdir: str, stale: set[str]) -> list[str]:
    """Entries of `outdir` that stand where the tree needs the other kind and are not stale."""
    obstacles = []
    for relative in tree.directories:
        path = os.path.join(outdir, relative)
        if os.path.lexists(path) and not os.path.isdir(path) and relative not in stale:
            obstacles.append(relative)
    for relative in tree.files:
        path = os.path.join(outdir, relative)
        if os.path.isdir(path) and not os.path.islink(path):
            obstacles.append(relative)
    return obstacles


def unwritable_folders(outdir: str, changes: Changes) -> list[str]:
    """Existing folders a publish has to change and this process may not write into.

    Checked first, so that a folder without write permission stops the publish before any
    file moved instead of half way through.
    """
    touched = [os.path.dirname(os.path.join(outdir, relative))
               for relative in changes.added + changes.changed + changes.removed]
    candidates = dict.fromkeys([outdir, *touched])
    locked = []
    for folder in candidates:
        # The nearest existing folder is the one a missing folder will be made in.
        while folder and not os.path.isdir(folder):
            upper = os.path.dirname(folder)
            if upper == folder:
                break
            folder = upper
        if folder and os.path.isdir(folder) and not os.access(folder, os.W_OK | os.X_OK):
            locked.append(folder)
    return list(dict.fromkeys(locked))


def unwritable_reason(folder: str) -> str:
    """Why a folder that os.access calls unwritable is: its file system, or its permissions."""
    try:
        read_only = bool(os.statvfs(folder).f_flag & os.ST_RDONLY)
    except OSError:
        read_only = False
    return "read-only file system" if read_only else "permission denied"


def publish_tree(staging: str, tree: CompiledTree, outdir: str) -> Changes:
    """Move the staged tree into `outdir`: new and changed files by rename, then prune."""
    record = read_record(outdir)
    new_files = set(tree.files)
    stale = {relative for relative in record.files if relative not in new_files}
    obstacles = find_obstacles(tree, outdir, stale)
    if obstacles:
        raise PublishError(
            f"{os.path.join(outdir, obstacles[0])} is in the way of the compiled tree "
            "(a file where a folder goes, or a folder where a file goes); nothing was changed"
        )
    if os.path.lexists(outdir) and not os.path.isdir(outdir):
        raise PublishError(f"{outdir} is not a directory; nothing was changed")
    changes = compare_tree(staging, tree, outdir, record)
    locked = unwritable_folders(outdir, changes)
    if locked:
        raise PublishError(
            f"cannot write into {locked[0]} ({unwritable_reason(locked[0])}); nothing was changed"
        )

    # Record what may be there before anything is, so that an interrupted publish still
    # leaves a record naming every file it may have moved in.
    record_path = os.path.join(outdir, RECORD_NAME)
    final_record = record_bytes(tree)
    if changes.added:
        os.makedirs(outdir, exist_ok=True)
        merged = CompiledTree(
            tuple(sorted(set(record.files) | new_files)),
            tuple(sorted(set(record.directories) | set(tree.directories))),
        )
        replace_bytes(record_path, record_bytes(merged))

    make_directories(tree, outdir, stale)
    # Sorted order puts references/ before schemas/, so the files a schema refers to are in
    # place before it is.
    replaced = set(changes.changed)
    for relative in sorted(changes.added + changes.changed):
        move_into_place(
            os.path.join(staging, relative), os.path.join(outdir, relative), relative in replaced
        )
    prune(outdir, changes.removed, record.directories, set(tree.directories))
    if read_bytes(record_path) != final_record:
        replace_bytes(record_path, final_record)
    return changes


def make_directories(tree: CompiledTree, outdir: str, stale: set[str]) -> None:
    """The folders of the tree in `outdir`, parents first."""
    # A stale file standing where a folder of the new tree goes has to leave first.
    for relative in tree.directories:
        path = os.path.join(outdir, relative)
        if relative in stale and os.path.lexists(path) and not os.path.isdir(path):
            os.unlink(path)
    os.makedirs(outdir, exist_ok=True)
    for relative in tree.directories:
        try:
            os.mkdir(os.path.join(outdir, relative))
        except FileExistsError:
            pass


def prune(outdir: str, removed: list[str], recorded: tuple[str, ...], kept: set[str]) -> None:
    """Remove the stale files, then the recorded folders outside `kept` that are now empty."""
    for relative in removed:
        try:
            os.unlink(os.path.join(outdir, relative))
        except FileNotFoundError:
            pass
    for relative in sorted(recorded, key=lambda path: path.count("/"), reverse=True):
        if relative in kept:
            continue
        try:
            os.rmdir(os.path.join(outdir, relative))
        except OSError:
            pass  # not empty: something no compile wrote is still in it


def move_into_place(staged: str, target: str, keep_mode: bool) -> None:
    """Replace `target` by the staged file in one rename (a copy beside it, across devices)."""
    if keep_mode:
        try:
            old_mode = stat.S_IMODE(os.stat(target).st_mode)
            if old_mode != stat.S_IMODE(os.stat(staged).st_mode):
                os.chmod(staged, old_mode)
        except OSError:
            pass
    try:
        os.replace(staged, target)
    except OSError as error:
        if error.errno != errno.EXDEV:
            raise
        mode = stat.S_IMODE(os.stat(staged).st_mode)
        with open(staged, "rb") as handle:
            replace_bytes(target, handle.read(), mode)


def read_bytes(path: str) -> bytes | None:
    try:
        with open(path, "rb") as handle:
            return handle.read()
    except OSError:
        return None


def replace_bytes(path: str, data: bytes, mode: int | None = None) -> None:
    """Write `data` into a temporary file beside `path`, then rename it onto `path`."""
    folder, name = os.path.split(path)
    handle, temporary = tempfile.mkstemp(prefix=f".{name}.", suffix=".tmp", dir=folder or ".")
    try:
        with os.fdopen(handle, "wb") as stream:
            stream.write(data)
        os.chmod(temporary, mode if mode is not None else 0o666 & ~current_umask())
        os.replace(temporary, path)
    except BaseException:
        try:
            os.unlink(temporary)
        except OSError:
            pass
        raise


def current_umask() -> int:
    """The process's file-creation mask, read without changing it where Linux tells it."""
    try:
        with open("/proc/self/status", encoding="ascii") as status:
            for line in status:
                if line.startswith("Umask:"):
                    return int(line.split()[1], 8)
    except (OSError, ValueError, IndexError):
        pass
    mask = os.umask(0o022)
    os.umask(mask)
    return mask


@contextmanager
def interrupts_deferred() -> Iterator[None]:
    """Hold a Ctrl-C back until the block is done (on the main thread; elsewhere do nothing).

    Publishing takes a fraction of the compile's time; finishing it is better than leaving
    the directory half old, half new.
    """
    if threading.current_thread() is not threading.main_thread():
        yield
        return
    previous = signal.getsignal(signal.SIGINT)
    if previous is not signal.default_int_handler:
        yield
        return
    received: list[int] = []
    signal.signal(signal.SIGINT, lambda number, frame: received.append(number))
    try:
        yield
    finally:
        signal.signal(signal.SIGINT, previous)
    if received:
        raise KeyboardInterrupt


def describe_owners(library: Mapping[str, Any], mapping: Mapping[str, Any]) -> dict[str, tuple[str, bool]]:
    """Folder of the compiled tree -> (document name, whether it holds action files).

    Lets a caller say which document a file of CompiledTree.files belongs to.
    """
    owners: dict[str, tuple[str, bool]] = {}
    for doc_name in library:
        owners[posixpath.normpath(f"references/{doc_name}")] = (doc_name, False)
    for resource_name, document_class in mapping.items():
        doc_name = getattr(document_class, "__name__", None)
        if doc_name in library:
            owners[posixpath.normpath(f"schemas/{resource_name}")] = (doc_name, False)
            owners[posixpath.normpath(f"schemas/{resource_name}/actions")] = (doc_name, True)
    return owners


def file_owner(relative: str, owners: Mapping[str, tuple[str, bool]]) -> tuple[str | None, str | None]:
    """(document, action) of a compiled file, from describe_owners; None where unknown."""
    owner = owners.get(posixpath.dirname(relative))
    if owner is None:
        return None, None
    document, holds_actions = owner
    base = posixpath.basename(relative)
    action = base[: -len(".json")] if holds_actions and base.endswith(".json") else None
    return document, action


# At most this many lines list the differences, so the list fits a terminal's screen.
REPORT_LINES = 20


def check_report(result: CheckResult, target: str, limit: int = REPORT_LINES) -> list[str]:
    """The lines `compile --check` prints: a verdict, then the differences, at most `limit`."""
    changes = result.changes
    if changes.same:
        return [f"{result.outdir} is up to date with {target} ({len(result.files)} files)"]
    lines = [
        f"{result.outdir} is not up to date with {target}: {len(changes.added)} to add, "
        f"{len(changes.changed)} to change, {len(changes.removed)} to remove "
        f"(run: kem-jsoneditor compile {target} {result.outdir})"
    ]
    listed = [
        *(f"  added    {path}" for path in changes.added),
        *(f"  changed  {path}" for path in changes.changed),
        *(f"  removed  {path}" for path in changes.removed),
    ]
    if len(listed) > limit:
        shown = limit - 1
        lines.extend(listed[:shown])
        lines.append(f"  ... and {len(listed) - shown} more")
    else:
        lines.extend(listed)
    return lines
