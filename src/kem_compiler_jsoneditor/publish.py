"""Compiling into a directory that a web server serves: all or nothing, only what changed.

`compile_site(resource_mapping, outdir)` runs `compile_schema` into a staging directory beside
`outdir` (on the same file system) and, only when the whole compile succeeded, publishes the
staged tree into `outdir`:

- a file whose bytes are unchanged is not touched (its inode and modification time stay), and
  not staged either: the compile compares each text with `outdir` as it writes (see
  staged_compile), so an unchanged recompile only reads; such a file that changes in `outdir`
  while the compile runs stops the publish with PublishError, before anything changed;
- a new or changed file is moved into place with one rename, so a server reading `outdir` at
  any moment serves either the whole old file or the whole new one; a folder that `outdir`
  lacks is moved in whole with one rename, and what arrived is checked to be the compiled
  tree, nothing planted in staging (move_new_folders);
- a file that the previous compile into `outdir` wrote and this one does not is removed, and so
  are the directories that only compiles made and that are left empty; files that no compile
  wrote (a README, a favicon) are never removed;
- when the compile fails (also on KeyboardInterrupt) `outdir` is exactly as before and the
  staging directory is gone.

`outdir` is made absolute and the folder it is in resolved once (`nosuch/..` is the current
directory); that one path is used for staging, comparing and publishing. Below it, every file operation goes
through directory descriptors opened without following symbolic links, so nothing is
written, renamed or removed outside it: a symbolic link where the compiled tree has a folder
stops the publish with PublishError naming it, before anything changed, and a link where
the last compile had a folder is left alone with whatever it points to.

What a compile wrote is kept in `outdir/.kem-jsoneditor-files.json` (RECORD_NAME): the files and
directories of the last compile, relative to `outdir`. It is a dot-file, which the preview
server refuses and most static servers can be told to refuse; it holds nothing but those names.
A directory without a record (never compiled this way) gets nothing removed; a record that is
not a regular file of sane size holding such a list counts as none, with a RecordWarning.

One compile into `outdir` runs at a time: an advisory lock on `.NAME.lock` beside it is held
from staging to the end of publishing (by `check_site` too). A second compile waits, saying so
once, and fails with PublishError after `lock_timeout` seconds; the lock of a process that died
is free at once. Under the lock, staging directories and temporary record files that a killed
compile into `outdir` left behind are removed; a staging directory only when no process holds
the flock its compile kept on it (remove_leftovers).

`check_site(resource_mapping, outdir)` compiles into a directory of the system's temporary
folder and says what `compile_site` would add, change and remove in `outdir`, without writing
anything beside or below `outdir` (which may be read-only). It waits for a compile that holds
the lock, but takes none that others would have to wait for unless the lock file is there.
"""

from __future__ import annotations

import ctypes
import errno
import fcntl
import json
import os
import posixpath
import re
import secrets
import shutil
import signal
import stat
import sys
import tempfile
import threading
import time
import warnings
from collections.abc import Callable, Collection, Iterator, Mapping
from contextlib import contextmanager
from dataclasses import dataclass, field
from typing import TYPE_CHECKING, Any

if TYPE_CHECKING:
    from kem_compiler_jsoneditor.compiler import KemCompilerJsoneditor
    from kem_engine import Base

RECORD_NAME = ".kem-jsoneditor-files.json"
RECORD_FORMAT = "kem-jsoneditor files 1"
# A record this large is not one a compile wrote (a hundred thousand files take a few MB).
RECORD_MAX_BYTES = 64 * 1024 * 1024
# Larger than any file a compile writes: a bound for reading one back.
COMPILED_FILE_MAX_BYTES = 1 << 40
# The only folders a compile writes below its location; a record naming anything else is ignored.
TOP_FOLDERS = ("references", "schemas")
# How long a compile waits for another one into the same directory before it gives up.
LOCK_TIMEOUT_SECONDS = 300.0
LOCK_POLL_SECONDS = 0.05
# The random part of the names tempfile gives (mkdtemp, mkstemp).
TEMPORARY_PART = "[a-z0-9_]{8}"
STAGING_INFIX = ".staging-"
# The staging folders of checks, in the system's temporary folder: named apart from the staging
# folders of compiles, so that a compile into a folder there never takes one for its own.
CHECK_INFIX = ".check-"
# Never follow a link, never block on a FIFO, never leak a descriptor into a child.
OPEN_FOLDER = os.O_RDONLY | os.O_DIRECTORY | os.O_NOFOLLOW | os.O_CLOEXEC
OPEN_FILE = os.O_RDONLY | os.O_NOFOLLOW | os.O_NONBLOCK | os.O_CLOEXEC
# What opening an entry with OPEN_FILE fails with when there is no regular file to read there.
NO_FILE_TO_READ = frozenset(
    {errno.ENOENT, errno.ENOTDIR, errno.ELOOP, errno.EISDIR, errno.ENXIO, errno.EACCES, errno.EPERM}
)


class PublishError(Exception):
    """The output directory cannot take the compiled tree; nothing in it was changed."""


class RecordWarning(UserWarning):
    """The record of the last compile cannot be used; it counts as none (nothing is pruned)."""


@dataclass(frozen=True)
class CompiledTree:
    """What one compile wrote, relative to its location, in sorted order."""

    files: tuple[str, ...]
    directories: tuple[str, ...]
    # Read from a record that a publish wrote before it changed anything and that it did not
    # get to replace: that publish was killed, and may have left kept old files (Journal).
    interrupted: bool = False


@dataclass(frozen=True)
class Kept:
    """The part of a compiled tree that the output directory already holds, so was not staged.

    `files` held exactly the compiled bytes (regular files, reached without following a link)
    and `directories` were real folders when the compile compared them; `moved()` names the
    kept files that are no longer the ones compared.
    """

    files: frozenset[str] = frozenset()
    directories: frozenset[str] = frozenset()
    moved: Callable[[], list[str]] = list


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
    resource_mapping: Mapping[str, type[Base]],
    outdir: str | os.PathLike[str],
    editor_root: str = "/",
    *,
    document_library: dict[str, Any] | None = None,
    compiler: type[KemCompilerJsoneditor] | None = None,
    lock_timeout: float = LOCK_TIMEOUT_SECONDS,
    on_wait: Callable[[str], None] | None = None,
    on_file: Callable[[str, bytes], None] | None = None,
    on_compiled: Callable[[], None] | None = None,
) -> PublishResult:
    """Compile `resource_mapping` and publish the tree into `outdir` (see the module's text).

    `document_library` receives the generated models as with `compile_schema` (a fresh dict
    when None); `compiler` is the compiler class to use (default EachClassOnceCompiler; any
    class derived from KemCompilerJsoneditor, KemCompilerJsoneditor itself to generate a class
    again for every reference to it). While another compile into `outdir` runs, `on_wait` gets one line
    to show (default: standard error), and after `lock_timeout` seconds PublishError is
    raised. `on_file`, when given, gets every file of the compiled tree (its path relative to
    `outdir` and the bytes the compile produced) before anything is published, so that a
    caller can look at what was compiled without reading `outdir` again afterwards, where
    another process may have put something else. `on_compiled`, when given, is called once
    the compile succeeded (and after the last `on_file`), before anything is published; what it
    raises ends the call with nothing published. Raises what the compile raises, what `on_file`
    or `on_compiled` raises, or PublishError; `outdir` is then as it was.
    """
    shown = os.fspath(outdir)
    library = {} if document_library is None else document_library
    started = time.perf_counter()
    with staged_compile(
        resource_mapping,
        library,
        shown=shown,
        editor_root=editor_root,
        compiler=compiler,
        lock_timeout=lock_timeout,
        on_wait=on_wait,
    ) as (staging, tree, out, kept):
        compiled = time.perf_counter()
        with OutputFolder(out, shown) as folder:
            if on_file is not None:
                hand_over_files(staging, tree, folder=folder, kept=kept, on_file=on_file)
            if on_compiled is not None:
                on_compiled()
            with interrupts_deferred():
                changes = publish_tree(staging, tree, folder=folder, kept=kept)
    finished = time.perf_counter()
    return PublishResult(
        outdir=shown,
        files=tree.files,
        written=tuple(sorted(changes.added + changes.changed)),
        unchanged=tuple(changes.unchanged),
        removed=tuple(changes.removed),
        library=library,
        compile_seconds=compiled - started,
        publish_seconds=finished - compiled,
    )


def check_site(
    resource_mapping: Mapping[str, type[Base]],
    outdir: str | os.PathLike[str],
    editor_root: str = "/",
    *,
    document_library: dict[str, Any] | None = None,
    compiler: type[KemCompilerJsoneditor] | None = None,
    lock_timeout: float = LOCK_TIMEOUT_SECONDS,
    on_wait: Callable[[str], None] | None = None,
    on_file: Callable[[str, bytes], None] | None = None,
) -> CheckResult:
    """Compile into a temporary directory and compare with `outdir`; `outdir` is not changed.

    `on_file` gets every file of the compiled tree as with compile_site. Raises PublishError
    where compile_site would refuse to publish.
    """
    shown = os.fspath(outdir)
    library = {} if document_library is None else document_library
    with staged_compile(
        resource_mapping,
        library,
        shown=shown,
        editor_root=editor_root,
        compiler=compiler,
        lock_timeout=lock_timeout,
        on_wait=on_wait,
        staging_parent=tempfile.gettempdir(),
    ) as (staging, tree, out, kept):
        with OutputFolder(out, shown) as folder:
            record = read_record(folder)
            refuse_obstacles(tree, folder, record=record, kept=kept)
            changes = compare_tree(staging, tree, folder=folder, record=record, kept=kept)
            if on_file is not None:
                hand_over_files(staging, tree, folder=folder, kept=kept, on_file=on_file)
    return CheckResult(outdir=shown, files=tree.files, changes=changes, library=library)


def hand_over_files(
    staging: str,
    tree: CompiledTree,
    *,
    folder: OutputFolder,
    kept: Kept,
    on_file: Callable[[str, bytes], None],
) -> None:
    """Give `on_file` each compiled file's bytes: a staged file's from staging, a kept one's
    from the output folder (they were the compiled bytes when compared; publishing stops if
    that file is not the one compared any more)."""
    with OutputFolder(staging, folder.shown) as staged:
        for relative in tree.files:
            source = folder if relative in kept.files else staged
            data = source.read(relative, COMPILED_FILE_MAX_BYTES)
            if data is None:
                raise PublishError(
                    f"{folder.shown_path(relative)} was changed or removed while the compile "
                    "ran; nothing was changed: compile again"
                )
            on_file(relative, data)


def normalized_outdir(outdir: str) -> str:
    """The one path used for `outdir` from staging to publishing: absolute, the folder it is
    in with its links resolved ("nosuch/.." is the current directory). A link at `outdir`
    itself stays, so its staging directory stays beside it, where it always was."""
    if not outdir:
        # As compile_schema refuses it: an empty path would publish into the current directory.
        raise ValueError("location must not be empty")
    head, tail = os.path.split(outdir.rstrip("/") or "/")
    if tail in ("", ".", ".."):
        return os.path.realpath(outdir)
    return os.path.join(os.path.realpath(head or "."), tail)


# Staging


@contextmanager
def staged_compile(
    resource_mapping: Mapping[str, type[Base]],
    library: dict[str, Any],
    *,
    shown: str,
    editor_root: str,
    compiler: type[KemCompilerJsoneditor] | None,
    lock_timeout: float = LOCK_TIMEOUT_SECONDS,
    on_wait: Callable[[str], None] | None = None,
    staging_parent: str | None = None,
) -> Iterator[tuple[str, CompiledTree, str, Kept]]:
    """Under the lock of `shown`, compile into a fresh directory beside it; yield that, its
    tree, the normalized output path and what of the tree the output directory already holds,
    then remove the directory and release the lock.

    The compile is measured against the output directory as it writes: a file whose bytes the
    output directory already holds at its place, and a folder it already has, are not made in
    the staging directory (Kept), so an unchanged recompile only reads.

    The missing ancestors of the output directory are made for the staging directory; unless
    it exists at the end (published), they are removed again, so a failed compile leaves the
    file system as it was. With `staging_parent` (a check, which publishes nothing) the
    staging directory is made there instead, nothing is made or removed beside the output
    directory, and the lock is only waited for, where its file is there. Ctrl-C waits while
    staging is removed.
    """
    outdir = normalized_outdir(shown)
    from kem_compiler_jsoneditor import compiler as compiler_module

    if compiler is None:
        from kem_compiler_jsoneditor.once import EachClassOnceCompiler

        compiler = EachClassOnceCompiler
    parent, name = os.path.split(outdir)
    made: list[str] = []
    lock = None
    staging = None
    in_use = None
    baseline = None
    try:
        lock = PublishLock(parent, name, shown=shown, made=made)
        if staging_parent is None:
            lock.acquire(lock_timeout, on_wait)
            remove_leftovers(parent, name, outdir)
        else:
            lock.acquire(lock_timeout, on_wait, shared=True)
        infix = STAGING_INFIX if staging_parent is None else CHECK_INFIX
        staging = tempfile.mkdtemp(prefix=f".{name}{infix}", dir=staging_parent or parent)
        in_use = hold_staging(staging)
        baseline = compiler_module._baseline_open(staging, outdir)
        try:
            compiler.compile_schema(resource_mapping, library, staging, editor_root)
        except OSError as error:
            name_in_outdir(error, staging, shown)
            raise
        except ValueError as error:
            # Two outputs on one path: the message names the path as it is in OUTDIR.
            error.args = tuple(
                arg.replace(staging, shown) if isinstance(arg, str) else arg for arg in error.args
            )
            raise
        kept_files, kept_directories = compiler_module._baseline_entries(baseline)
        staged = list_tree(staging)
        tree, kept = merged_tree(
            staged, kept_files=kept_files, kept_directories=kept_directories, baseline=baseline
        )
        yield staging, tree, outdir, kept
    finally:
        with interrupts_deferred():
            if baseline is not None:
                compiler_module._baseline_close(baseline)
            if staging is not None:
                shutil.rmtree(staging, ignore_errors=True)
            if in_use is not None:
                os.close(in_use)
            if lock is not None:
                lock.release()
            if not os.path.lexists(outdir):
                for directory in reversed(made):
                    try:
                        os.rmdir(directory)
                    except OSError:
                        break


def name_in_outdir(error: OSError, staging: str, shown: str) -> None:
    """Let a file system error name the path in the output directory, not in staging."""
    for attribute in ("filename", "filename2"):
        value = getattr(error, attribute, None)
        if isinstance(value, str) and (value == staging or value.startswith(staging + "/")):
            setattr(error, attribute, shown + value[len(staging) :])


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


def merged_tree(
    staged: CompiledTree, *, kept_files: list[str], kept_directories: list[str], baseline: Any
) -> tuple[CompiledTree, Kept]:
    """The compiled tree: what was staged and what the output directory already holds.

    A file both staged and kept was written into staging after it was compared; the staged
    bytes are the compile's last word on it.
    """
    from kem_compiler_jsoneditor import compiler as compiler_module

    kept = Kept(
        files=frozenset(kept_files).difference(staged.files),
        directories=frozenset(kept_directories).difference(staged.directories),
        moved=lambda: compiler_module._baseline_moved(baseline),
    )
    if not kept.files and not kept.directories:
        return staged, kept
    tree = CompiledTree(
        tuple(sorted(kept.files.union(staged.files))),
        tuple(sorted(kept.directories.union(staged.directories))),
    )
    return tree, kept


def hold_staging(staging: str) -> int:
    """A descriptor of the staging folder holding an exclusive flock on it while it is in use,
    so that a later compile can tell it from one whose writer died (the kernel drops the lock
    with the last descriptor of the process)."""
    fd = os.open(staging, OPEN_FOLDER)
    try:
        fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
    except BaseException:
        os.close(fd)
        raise
    return fd


def remove_leftovers(parent: str, name: str, outdir: str) -> None:
    """Staging directories and temporary record files of compiles into `outdir` that were killed.

    Called under the lock of `outdir`, so no other compile into it runs. A staging folder is
    taken only when it is provably one of `outdir` and its writer is gone: its name is exactly of
    the form a compile into `outdir` gives it (checks, which stage into the system's temporary
    folder, name theirs apart), it is a real folder, and no process holds its flock (see
    hold_staging; a compile of an older version that still runs holds none, but then it also
    holds the lock of `outdir`). A symbolic link is never followed.
    """
    staging_name = re.compile(re.escape(f".{name}{STAGING_INFIX}") + TEMPORARY_PART)
    for entry in scan(parent):
        if staging_name.fullmatch(entry.name) and entry.is_dir(follow_symlinks=False):
            remove_abandoned(entry)
    temporary_record = re.compile(re.escape(f".{RECORD_NAME}.") + TEMPORARY_PART + r"\.tmp")
    for entry in scan(outdir):
        if temporary_record.fullmatch(entry.name) and not entry.is_dir(follow_symlinks=False):
            try:
                os.unlink(entry.path)
            except OSError:
                pass
    with OutputFolder(outdir, outdir) as folder:
        # The mark stands at the record's start: only a marked record is read as a whole.
        if PUBLISHING_MARK in folder.head(RECORD_NAME, 256):
            record = read_record(folder, warn=False)
            if record.interrupted:
                remove_kept_old_files(folder, record)


# In the record a publish writes before it changes anything (record_bytes).
PUBLISHING_MARK = b'"publishing": true'
# The name a Journal keeps an old file under, beside it: "." + its name + "." + 8 hex digits.
KEPT_OLD_NAME = re.compile(r"\.(.+)\.[0-9a-f]{8}\.tmp")


def remove_kept_old_files(folder: OutputFolder, record: CompiledTree) -> None:
    """The old files that a killed publish kept beside the files of its record (Journal)."""
    recorded = set(record.files)
    for relative in ("", *record.directories):
        fd = folder.folder(relative)
        if fd is None:
            continue
        try:
            with os.scandir(fd) as entries:
                names = [entry.name for entry in entries if not entry.is_dir(follow_symlinks=False)]
        except OSError:
            continue
        for name in names:
            match = KEPT_OLD_NAME.fullmatch(name)
            if match is None or posixpath.join(relative, match.group(1)) not in recorded:
                continue
            try:
                os.unlink(name, dir_fd=fd)
            except OSError:
                pass


def remove_abandoned(entry: os.DirEntry[str]) -> None:
    """Remove the staging folder `entry` unless a living process holds its flock."""
    try:
        fd = os.open(entry.path, OPEN_FOLDER)
    except OSError:
        return
    try:
        if os.fstat(fd).st_ino != entry.inode():
            return
        try:
            fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
        except OSError:
            return  # in use
        shutil.rmtree(entry.path, ignore_errors=True)
    finally:
        os.close(fd)


def scan(folder: str) -> list[os.DirEntry[str]]:
    try:
        with os.scandir(folder) as entries:
            return list(entries)
    except OSError:
        return []


# One publisher at a time


class PublishLock:
    """An exclusive advisory lock (flock) on `.NAME.lock` beside the output directory.

    The kernel drops the lock of a process that dies, so a crashed compile never blocks the
    next one. The file is removed on release; a waiter that then holds the lock of a file
    no longer at the path (or of an older one) lets go and tries again, so two processes
    never both believe they hold it.
    """

    def __init__(self, parent: str, name: str, *, shown: str, made: list[str]) -> None:
        self.parent = parent
        self.path = os.path.join(parent, f".{name}.lock")
        self.shown = shown
        self.made = made
        self.fd: int | None = None
        self.owned = False

    def acquire(
        self, timeout: float, on_wait: Callable[[str], None] | None, shared: bool = False
    ) -> None:
        """Take the lock, waiting up to `timeout` seconds. `shared` (a reader) waits for the
        holder of an existing lock file and creates none, so it writes nothing."""
        deadline = time.monotonic() + timeout
        told = False
        while True:
            fd = self.open_existing() if shared else self.open_file()
            if fd is None:
                return
            try:
                fcntl.flock(fd, (fcntl.LOCK_SH if shared else fcntl.LOCK_EX) | fcntl.LOCK_NB)
            except BlockingIOError:
                holder = self.holder(fd)
                os.close(fd)
                if time.monotonic() >= deadline:
                    raise PublishError(
                        f"another compile into {self.shown}{holder} still runs after "
                        f"{timeout:g} s; nothing was changed"
                    ) from None
                if not told:
                    message = f"waiting for another compile into {self.shown}{holder} to finish"
                    (on_wait or print_waiting)(message)
                    told = True
                time.sleep(LOCK_POLL_SECONDS)
                continue
            except BaseException:
                os.close(fd)
                raise
            if shared:
                # Whoever holds the file now is done; a reader needs nothing more.
                self.fd, self.owned = fd, False
                return
            if self.is_current(fd):
                self.fd, self.owned = fd, True
                try:
                    os.ftruncate(fd, 0)
                    os.write(fd, f"{os.getpid()}\n".encode("ascii"))
                except OSError:
                    pass  # the number only tells a waiter who holds it (a full disk, say)
                return
            os.close(fd)

    def open_file(self) -> int:
        flags = os.O_RDWR | os.O_CREAT | os.O_NOFOLLOW | os.O_NONBLOCK | os.O_CLOEXEC
        while True:
            try:
                fd = os.open(self.path, flags, 0o644)
            except FileNotFoundError:
                # The folder went with the compile that held the lock before: make it again.
                self.made.extend(make_ancestors(self.parent))
            except OSError as error:
                if error.errno == errno.ELOOP:
                    raise PublishError(f"cannot lock {self.path}: a symbolic link") from error
                raise  # as making the staging folder there would fail (read-only, say)
            else:
                if stat.S_ISREG(os.fstat(fd).st_mode):
                    return fd
                os.close(fd)
                raise PublishError(f"cannot lock {self.path}: not a regular file")

    def open_existing(self) -> int | None:
        try:
            fd = os.open(self.path, os.O_RDONLY | os.O_NOFOLLOW | os.O_NONBLOCK | os.O_CLOEXEC)
        except OSError:
            return None
        if stat.S_ISREG(os.fstat(fd).st_mode):
            return fd
        os.close(fd)
        return None

    def is_current(self, fd: int) -> bool:
        try:
            info = os.stat(self.path, follow_symlinks=False)
        except OSError:
            return False
        held = os.fstat(fd)
        return (info.st_dev, info.st_ino) == (held.st_dev, held.st_ino)

    @staticmethod
    def holder(fd: int) -> str:
        try:
            text = os.pread(fd, 32, 0).decode("ascii").strip()
        except (OSError, UnicodeDecodeError):
            return ""
        return f" (process {text})" if text.isdigit() else ""

    def release(self) -> None:
        if self.fd is None:
            return
        if self.owned:
            try:
                os.unlink(self.path)
            except OSError:
                pass
        os.close(self.fd)
        self.fd = None


def print_waiting(message: str) -> None:
    print(message, file=sys.stderr, flush=True)


# The output directory, reached without following links


class OutputFolder:
    """The output directory and the folders below it, as directory descriptors.

    Each folder is opened from its parent's descriptor with O_NOFOLLOW, so a symbolic link
    anywhere below the output directory is never followed by a lookup, a write, a rename or
    a removal. `folder()` returns None for a folder that is missing or not a real folder.

    The output directory's own descriptor is held from its first use to the end; of the
    folders below it at most CACHED_FOLDERS stay open (the least recently used one is closed
    first), so a tree of any size publishes under a small descriptor limit. A descriptor that
    `folder()` or `where()` returns is therefore only good until the next call of any of
    their methods; a folder that was closed is opened again from its parent, never by path.
    """

    CACHED_FOLDERS = 32

    def __init__(self, path: str, shown: str) -> None:
        self.path = path
        self.shown = shown
        self.root: int | None = None
        self.missing = False
        # Insertion order is use order: the first entry is the least recently used.
        self.fds: dict[str, int] = {}

    def __enter__(self) -> OutputFolder:
        return self

    def __exit__(self, *exc_info: object) -> None:
        self.close()

    def close(self) -> None:
        self.forget()
        if self.root is not None:
            os.close(self.root)
            self.root = None

    def forget(self, relative: str | None = None) -> None:
        """Close the cached folder `relative` and those below it (None: every folder below
        the output directory), so that the next use opens them again from their parents."""
        for key in list(self.fds):
            if relative is None or key == relative or key.startswith(relative + "/"):
                os.close(self.fds.pop(key))

    def shown_path(self, relative: str) -> str:
        return os.path.join(self.shown, relative) if relative else self.shown

    def folder(self, relative: str, create: bool = False) -> int | None:
        """The descriptor of folder `relative` ("" the output directory itself), or None."""
        if not relative:
            if self.root is None:
                if create:
                    os.makedirs(self.path, exist_ok=True)
                elif self.missing:
                    return None
                try:
                    self.root = os.open(self.path, os.O_RDONLY | os.O_DIRECTORY | os.O_CLOEXEC)
                except (FileNotFoundError, NotADirectoryError):
                    # Asked again for every path below it: a missing output directory is taken
                    # as missing until it is made here (Journal.make_root makes it with mkdir,
                    # which fails where another process made it meanwhile).
                    self.missing = True
                    return None
            return self.root
        fd = self.fds.pop(relative, None)
        if fd is not None:
            self.fds[relative] = fd
            return fd
        upper, name = posixpath.split(relative)
        parent = self.folder(upper, create)
        if parent is None:
            return None
        if create:
            try:
                os.mkdir(name, dir_fd=parent)
            except FileExistsError:
                pass
        try:
            fd = os.open(name, OPEN_FOLDER, dir_fd=parent)
        except (FileNotFoundError, NotADirectoryError):
            return None
        except OSError as error:
            if error.errno == errno.ELOOP:  # a symbolic link
                return None
            raise
        if len(self.fds) >= self.CACHED_FOLDERS:
            # The parent was used just now, so it is never the one that goes.
            os.close(self.fds.pop(next(iter(self.fds))))
        self.fds[relative] = fd
        return fd

    def lstat(self, relative: str) -> os.stat_result | None:
        """The entry at `relative` itself (a link is not followed), None when not reachable."""
        if not relative:
            try:
                return os.stat(self.path)
            except (FileNotFoundError, NotADirectoryError):
                return None
        upper, name = posixpath.split(relative)
        parent = self.folder(upper)
        if parent is None:
            return None
        try:
            return os.stat(name, dir_fd=parent, follow_symlinks=False)
        except (FileNotFoundError, NotADirectoryError):
            return None

    def read(self, relative: str, limit: int) -> bytes | None:
        """The bytes of the regular file at `relative`; None for anything else or over `limit`."""
        upper, name = posixpath.split(relative)
        parent = self.folder(upper)
        if parent is None:
            return None
        try:
            fd = os.open(name, OPEN_FILE, dir_fd=parent)
        except OSError as error:
            if error.errno in NO_FILE_TO_READ:
                return None
            raise  # out of descriptors or memory, say: not a reason to take it for no file
        with os.fdopen(fd, "rb") as handle:
            info = os.fstat(handle.fileno())
            if not stat.S_ISREG(info.st_mode) or info.st_size > limit:
                return None
            # One byte more than the file holds tells a file that grew while being read.
            data = handle.read(info.st_size + 1)
            return data if len(data) <= info.st_size else None

    def head(self, relative: str, size: int) -> bytes:
        """The first `size` bytes of the regular file at `relative`; nothing for anything else."""
        upper, name = posixpath.split(relative)
        parent = self.folder(upper)
        if parent is None:
            return b""
        try:
            fd = os.open(name, OPEN_FILE, dir_fd=parent)
        except OSError:
            return b""
        try:
            return os.pread(fd, size, 0) if stat.S_ISREG(os.fstat(fd).st_mode) else b""
        except OSError:
            return b""
        finally:
            os.close(fd)

    def where(self, relative: str) -> tuple[int, str]:
        """(descriptor of the folder, name) of an entry whose folder is known to exist."""
        upper, name = posixpath.split(relative)
        parent = self.folder(upper)
        if parent is None:
            raise FileNotFoundError(errno.ENOENT, os.strerror(errno.ENOENT), self.shown_path(upper))
        return parent, name


# The record of what the last compile wrote


def read_record(outdir: str | OutputFolder, warn: bool = True) -> CompiledTree:
    """What the last compile into `outdir` wrote; empty when there is no usable record.

    Only relative paths below the folders a compile writes are taken, so a record that was
    edited by hand can never make a removal reach outside those folders. A record that is
    there but unusable (not a regular file, too large, not such a list) gives a RecordWarning
    unless `warn` is false.
    """
    if isinstance(outdir, str):
        with OutputFolder(normalized_outdir(outdir), outdir) as folder:
            return read_record(folder, warn)
    info = outdir.lstat(RECORD_NAME)
    if info is None:
        return CompiledTree((), ())
    problem = None
    data: Any = None
    if not stat.S_ISREG(info.st_mode):
        problem = f"not a regular file ({file_kind(info.st_mode)})"
    else:
        raw = outdir.read(RECORD_NAME, RECORD_MAX_BYTES)
        if raw is None:
            problem = "not readable, or larger than a record can be"
        else:
            try:
                data = json.loads(raw.decode("utf-8"))
            except (ValueError, RecursionError):
                problem = "not valid JSON, or nested too deeply"
    if problem is None and not (isinstance(data, dict) and data.get("format") == RECORD_FORMAT):
        problem = f'not of the format "{RECORD_FORMAT}"'
    if problem is not None:
        if warn:
            warnings.warn(
                RecordWarning(
                    f"{outdir.shown_path(RECORD_NAME)} is {problem}: it counts as no record, "
                    "so no file of an earlier compile is removed"
                ),
                stacklevel=3,
            )
        return CompiledTree((), ())

    def paths(key: str) -> tuple[str, ...]:
        value = data.get(key)
        if not isinstance(value, list):
            return ()
        return tuple(path for path in value if isinstance(path, str) and recordable(path))

    return CompiledTree(
        paths("files"), paths("directories"), interrupted=data.get("publishing") is True
    )


def recordable(path: str) -> bool:
    """A plain relative path below references/ or schemas/ that no component leads out of."""
    if not path or "\x00" in path or path.startswith("/") or posixpath.normpath(path) != path:
        return False
    parts = path.split("/")
    return parts[0] in TOP_FOLDERS and ".." not in parts


def record_bytes(tree: CompiledTree, *, publishing: bool = False) -> bytes:
    """The record's text: what json.dumps(record, indent=0) gives, built from the C encoder's
    string quoting (the indenting encoder is the pure-Python one). `publishing` marks the
    record a publish writes before it changes anything (see CompiledTree.interrupted)."""
    quote = json.encoder.encode_basestring_ascii  # type: ignore[attr-defined]

    def listed(paths: tuple[str, ...]) -> str:
        return "[\n" + ",\n".join(map(quote, paths)) + "\n]" if paths else "[]"

    marker = PUBLISHING_MARK.decode("ascii") + ",\n" if publishing else ""
    text = (
        f'{{\n"format": {quote(RECORD_FORMAT)},\n{marker}"files": {listed(tree.files)},\n'
        f'"directories": {listed(tree.directories)}\n}}'
    )
    return text.encode("utf-8")


def file_kind(mode: int) -> str:
    if stat.S_ISLNK(mode):
        return "a symbolic link"
    if stat.S_ISDIR(mode):
        return "a folder"
    if stat.S_ISFIFO(mode):
        return "a FIFO"
    if stat.S_ISSOCK(mode):
        return "a socket"
    if stat.S_ISCHR(mode):
        return "a character device"
    if stat.S_ISBLK(mode):
        return "a block device"
    return "a file"


# Comparing


def compare_tree(
    staging: str,
    tree: CompiledTree,
    *,
    folder: OutputFolder,
    record: CompiledTree,
    kept: Kept = Kept(),
) -> Changes:
    """What publishing the staged tree into the output folder would add, change and remove."""
    changes = Changes()
    for relative in tree.files:
        if relative in kept.files:
            changes.unchanged.append(relative)
            continue
        info = folder.lstat(relative)
        if info is None:
            changes.added.append(relative)
        elif same_bytes(os.path.join(staging, relative), folder, relative=relative, info=info):
            changes.unchanged.append(relative)
        else:
            changes.changed.append(relative)
    # A stale file where the new tree has a folder makes way for that folder (see publish_tree).
    kept = set(tree.files) | set(tree.directories)
    changes.removed = [
        relative
        for relative in record.files
        if relative not in kept and is_removable(folder, relative)
    ]
    return changes


def same_bytes(staged: str, folder: OutputFolder, *, relative: str, info: os.stat_result) -> bool:
    """Whether the entry `info` of `relative` is a regular file holding the staged bytes."""
    staged_size = os.path.getsize(staged)
    if not stat.S_ISREG(info.st_mode) or info.st_size != staged_size:
        return False
    with open(staged, "rb") as new:
        return folder.read(relative, staged_size) == new.read()


def is_removable(folder: OutputFolder, relative: str) -> bool:
    """A file or link that pruning may remove (reached without following a link)."""
    info = folder.lstat(relative)
    return info is not None and (stat.S_ISREG(info.st_mode) or stat.S_ISLNK(info.st_mode))


def refuse_obstacles(
    tree: CompiledTree, folder: OutputFolder, *, record: CompiledTree, kept: Kept = Kept()
) -> set[str]:
    """PublishError naming the first entry of the output folder the tree cannot replace.

    Returns the folders of the tree that are already there, as real folders.
    """
    info = folder.lstat("")
    if info is not None and not stat.S_ISDIR(info.st_mode):
        raise PublishError(f"{folder.shown} is not a directory; nothing was changed")
    info = folder.lstat(RECORD_NAME)
    if info is not None and stat.S_ISDIR(info.st_mode):
        raise PublishError(
            f"{folder.shown_path(RECORD_NAME)} is a folder where the record of the compile goes; "
            "nothing was changed"
        )
    new_files = set(tree.files)
    stale = {relative for relative in record.files if relative not in new_files}
    # Real folders (not links) now: a folder kept when the compile compared it may have been
    # swapped for a link since.
    present: set[str] = set()
    for relative in tree.directories:
        info = folder.lstat(relative)
        if info is None:
            continue
        if stat.S_ISDIR(info.st_mode):
            present.add(relative)
            continue
        if stat.S_ISLNK(info.st_mode):
            raise PublishError(
                f"{folder.shown_path(relative)} is a symbolic link where the compiled tree has a "
                "folder; publishing never writes through a link below the output directory: "
                "replace it by a real folder; nothing was changed"
            )
        if relative not in stale:
            raise obstacle(folder, relative)
    for relative in tree.files:
        if relative in kept.files:
            continue  # a regular file holding the compiled bytes, just now
        info = folder.lstat(relative)
        if info is None or stat.S_ISREG(info.st_mode) or stat.S_ISLNK(info.st_mode):
            continue
        if stat.S_ISDIR(info.st_mode):
            raise obstacle(folder, relative)
        # As compile_schema refuses them: a reader may be blocked on that FIFO or socket.
        raise PublishError(
            f"{folder.shown_path(relative)} is not a regular file ({file_kind(info.st_mode)}) "
            "where the compiled tree has a file; nothing was changed"
        )
    return present


def obstacle(folder: OutputFolder, relative: str) -> PublishError:
    return PublishError(
        f"{folder.shown_path(relative)} is in the way of the compiled tree "
        "(a file where a folder goes, or a folder where a file goes); nothing was changed"
    )


def unwritable_folders(folder: OutputFolder, changes: Changes) -> list[str]:
    """Existing folders a publish has to change and this process may not write into.

    Checked first, so that a folder without write permission stops the publish before any
    file moved instead of half way through.
    """
    touched = [
        posixpath.dirname(relative)
        for relative in changes.added + changes.changed + changes.removed
    ]
    locked = []
    for relative in dict.fromkeys(["", *touched]):
        # The nearest existing folder is the one a missing folder will be made in.
        while relative and folder.folder(relative) is None:
            relative = posixpath.dirname(relative)
        fd = folder.folder(relative)
        if fd is None:
            continue
        if not os.access(".", os.W_OK | os.X_OK, dir_fd=fd):
            locked.append(f"{folder.shown_path(relative)} ({unwritable_reason(fd)})")
    return list(dict.fromkeys(locked))


def unwritable_reason(fd: int) -> str:
    """Why the folder open at `fd`, which os.access calls unwritable, is: its file system, or
    its permissions."""
    try:
        read_only = bool(os.statvfs(fd).f_flag & os.ST_RDONLY)
    except OSError:
        read_only = False
    return "read-only file system" if read_only else "permission denied"


# Publishing


def publish_tree(
    staging: str, tree: CompiledTree, *, folder: OutputFolder, kept: Kept = Kept()
) -> Changes:
    """Move the staged tree into the output folder: new and changed files by rename, then prune.

    Every change is noted in a Journal as it is made; when a step fails, what was changed is put
    back (replaced and removed entries from hard links kept beside them until the end, made
    files and folders removed), so that the output folder is as it was, and the failure is a
    PublishError naming what could not be written.
    """
    journal = Journal(folder, verb="read")
    try:
        final_record = record_bytes(tree)
        # The record of an unchanged recompile is this compile's own: nothing to check in it.
        info = folder.lstat(RECORD_NAME)
        same_record = (
            info is not None
            and stat.S_ISREG(info.st_mode)
            and info.st_size == len(final_record)
            and folder.read(RECORD_NAME, RECORD_MAX_BYTES) == final_record
        )
        record = tree if same_record else read_record(folder)
        new_files = set(tree.files)
        stale = {relative for relative in record.files if relative not in new_files}
        present = refuse_obstacles(tree, folder, record=record, kept=kept)
        changes = compare_tree(staging, tree, folder=folder, record=record, kept=kept)
        locked = unwritable_folders(folder, changes)
        if locked:
            raise PublishError(f"cannot write into {locked[0]}; nothing was changed")
        if kept.files:
            moved = kept.moved()
            if moved:
                # Its compiled bytes were never staged: they were those of the file now gone.
                raise PublishError(
                    f"{folder.shown_path(sorted(moved)[0])} was changed or removed while the compile "
                    "ran; nothing was changed: compile again"
                )

        journal.verb = "write"
        # Record what may be there before anything is, so that an interrupted publish still
        # leaves a record naming every file it may have moved in, and saying that it may have
        # left kept old files beside them.
        if changes.added or changes.changed or changes.removed:
            journal.make_root()
            merged = CompiledTree(
                tuple(sorted(set(record.files) | new_files)),
                tuple(sorted(set(record.directories) | set(tree.directories))),
            )
            write_beside(
                folder,
                RECORD_NAME,
                record_bytes(merged, publishing=True),
                mode=None,
                journal=journal,
            )

        # Sorted order puts references/ before schemas/, so the files a schema refers to are in
        # place before it is.
        whole: set[str] = set()
        if changes.added or changes.changed:
            staged = OutputFolder(staging, folder.shown)
            journal.staged = staged
        if changes.added:
            whole = move_new_folders(
                tree, folder, staged=staged, present=present, kept=kept, journal=journal
            )
        make_directories(tree, folder, stale=stale, present=present, journal=journal, whole=whole)
        replaced = set(changes.changed)
        for relative in sorted(changes.added + changes.changed):
            if whole and below_any(relative, whole):
                continue
            move_into_place(
                os.path.join(staging, relative),
                folder,
                relative=relative,
                keep_mode=relative in replaced,
                journal=journal,
            )
        for relative in changes.removed:
            journal.set_aside(relative)
        if (
            not (same_record and changes.same)
            and folder.read(RECORD_NAME, RECORD_MAX_BYTES) != final_record
        ):
            write_beside(folder, RECORD_NAME, final_record, mode=None, journal=journal)
    except BaseException as error:
        try:
            journal.undo(error)
        finally:
            journal.close_staged()
    journal.close_staged()
    journal.commit()
    prune_folders(folder, recorded=record.directories, kept=set(tree.directories))
    return changes


def make_directories(
    tree: CompiledTree,
    folder: OutputFolder,
    *,
    stale: set[str],
    present: Collection[str] = (),
    journal: Journal | None = None,
    whole: Collection[str] = (),
) -> None:
    """The folders of the tree in the output folder, parents first (`present`: already there,
    `whole`: moved in with all they hold)."""
    journal = journal or Journal(folder)
    journal.make_root()
    for relative in tree.directories:
        if relative in present or (whole and below_any(relative, whole, itself=True)):
            continue
        info = folder.lstat(relative)
        if info is not None and not stat.S_ISDIR(info.st_mode):
            if relative not in stale:
                # Only a link or file put there after the checks gets here.
                raise PublishError(
                    f"{folder.shown_path(relative)} is not a folder; publishing stopped"
                )
            # A stale file standing where a folder of the new tree goes has to leave first.
            journal.set_aside(relative)
            info = None
        if info is None:
            journal.make_folder(relative)
        if folder.folder(relative) is None:
            raise PublishError(f"{folder.shown_path(relative)} is not a folder; publishing stopped")


def below_any(relative: str, folders: Collection[str], *, itself: bool = False) -> bool:
    """Whether `relative` lies below one of `folders` (or is one, with `itself`)."""
    if itself and relative in folders:
        return True
    upper = posixpath.dirname(relative)
    while upper:
        if upper in folders:
            return True
        upper = posixpath.dirname(upper)
    return False


def move_new_folders(
    tree: CompiledTree,
    folder: OutputFolder,
    *,
    staged: OutputFolder,
    present: Collection[str],
    kept: Kept,
    journal: Journal,
) -> set[str]:
    """Move each outermost folder of the tree that the output folder lacks in from staging
    with one rename, with everything in it; the folders so moved.

    Only a folder whose parent is there as a real folder and that holds no kept file is
    taken; it must not exist when it is moved (a folder made there meanwhile, even an empty
    one, is never replaced). What arrived is then listed, without following a link: anything
    but the compiled tree's own folders and regular files below it (a link, a FIFO, a file
    the compile did not write, one gone) stops the publish with PublishError, and like every
    other step the move is undone whole. Where staging and the output folder turn out to be
    on different file systems, the rest goes file by file.
    """
    journal.make_root()
    whole: set[str] = set()
    # Per parent: whether a folder made in staging is what mkdir would make in the output folder.
    alike: dict[str, bool] = {}
    for relative in tree.directories:
        if whole and below_any(relative, whole):
            continue
        upper = posixpath.dirname(relative)
        if relative in present or (upper and upper not in present):
            continue
        if folder.lstat(relative) is not None:
            continue
        if upper not in alike:
            alike[upper] = folders_made_alike(staged, folder, upper)
        if alike[upper]:
            whole.add(relative)
    for path in kept.files:
        upper = posixpath.dirname(path)
        while upper:
            whole.discard(upper)
            upper = posixpath.dirname(upper)
    if not whole:
        return whole
    # Each file and folder of the tree under the moved folder that holds it.
    files: dict[str, set[str]] = {top: set() for top in whole}
    folders: dict[str, set[str]] = {top: set() for top in whole}
    for paths, listing in ((tree.files, files), (tree.directories, folders)):
        for path in paths:
            upper = posixpath.dirname(path)
            while upper and upper not in whole:
                upper = posixpath.dirname(upper)
            if upper:
                listing[upper].add(path)
    moved: set[str] = set()
    for relative in sorted(whole):
        if not journal.move_in_whole(relative):
            break  # across file systems: file by file from here on
        moved.add(relative)
        unexpected = unexpected_entry(folder, relative, files[relative], folders[relative])
        if unexpected is not None:
            raise not_staged(folder, unexpected)
    return moved


DEFAULT_ACL = "system.posix_acl_default"


def folders_made_alike(staged: OutputFolder, folder: OutputFolder, relative: str) -> bool:
    """Whether a folder made in the staging folder `relative` gets the group, set-group-ID bit
    and default ACL that one made in the output folder `relative` would: only then may a
    folder move in whole instead of being made there."""
    source, target = staged.folder(relative), folder.folder(relative)
    if source is None or target is None:
        return False
    made_in = [os.fstat(source), os.fstat(target)]
    if made_in[1].st_mode & stat.S_ISGID:
        if not (made_in[0].st_mode & stat.S_ISGID and made_in[0].st_gid == made_in[1].st_gid):
            return False
    elif made_in[0].st_mode & stat.S_ISGID:
        return False
    for fd in (target, source):
        try:
            os.getxattr(fd, DEFAULT_ACL)
        except OSError as error:
            if error.errno in (errno.ENODATA, errno.ENOTSUP, errno.EOPNOTSUPP):
                continue
            return False
        return False  # a default ACL: mkdir there would give it
    return True


def unexpected_entry(
    folder: OutputFolder, relative: str, files: set[str], folders: set[str]
) -> str | None:
    """The first entry below the folder `relative` that is not one of `files` (regular files)
    or `folders` (real folders), or the first of them missing; None when it holds exactly
    those. Each folder is opened from its parent's descriptor without following a link, one
    descriptor held per level."""
    top = folder.folder(relative)
    if top is None:
        return relative
    found: set[str] = set()

    def walk(fd: int, upper: str) -> str | None:
        with os.scandir(fd) as entries:
            listed = [
                (
                    entry.name,
                    entry.is_dir(follow_symlinks=False),
                    entry.is_file(follow_symlinks=False),
                )
                for entry in entries
            ]
        for name, is_folder, is_file in listed:
            path = f"{upper}/{name}"
            found.add(path)
            if not is_folder:
                if not (is_file and path in files):
                    return path
                continue
            if path not in folders:
                return path
            try:
                child = os.open(name, OPEN_FOLDER, dir_fd=fd)
            except OSError as error:
                if error.errno in (errno.ELOOP, errno.ENOTDIR, errno.ENOENT):
                    return path  # swapped for a link or a file, or gone, since it was listed
                raise
            try:
                unexpected = walk(child, path)
            finally:
                os.close(child)
            if unexpected is not None:
                return unexpected
        return None

    unexpected = walk(top, relative)
    if unexpected is not None:
        return unexpected
    if len(found) != len(files) + len(folders):
        return min((files | folders) - found)
    return None


def prune_folders(folder: OutputFolder, *, recorded: tuple[str, ...], kept: set[str]) -> None:
    """Remove the recorded folders outside `kept` that are now empty, deepest first."""
    for relative in sorted(recorded, key=lambda path: path.count("/"), reverse=True):
        if relative in kept:
            continue
        info = folder.lstat(relative)
        if info is None or not stat.S_ISDIR(info.st_mode):
            continue
        folder.forget(relative)
        parent = folder.folder(posixpath.dirname(relative))
        if parent is None:
            continue
        try:
            os.rmdir(posixpath.basename(relative), dir_fd=parent)
        except OSError:
            pass  # not empty: something no compile wrote is still in it


def move_into_place(
    staged: str,
    folder: OutputFolder,
    *,
    relative: str,
    keep_mode: bool,
    journal: Journal | None = None,
) -> None:
    """Replace `relative` by the staged file in one rename (a copy beside it, across devices).

    With the journal's staging folder at hand, the staged file is reached through its
    descriptors without following a link, must be a regular file, and must be the entry that
    arrived: anything else stops the publish (not_staged)."""
    journal = journal or Journal(folder)
    journal.verb, journal.doing = "write", relative
    if journal.staged is None:
        move_by_path(staged, folder, relative=relative, keep_mode=keep_mode, journal=journal)
        return
    source, source_name = journal.staged.where(relative)
    try:
        info = os.stat(source_name, dir_fd=source, follow_symlinks=False)
    except FileNotFoundError:
        raise not_staged(folder, relative) from None
    if not stat.S_ISREG(info.st_mode):
        raise not_staged(folder, relative)
    mode = stat.S_IMODE(info.st_mode)
    if keep_mode:
        parent, name = folder.where(relative)
        try:
            old_mode = os.stat(name, dir_fd=parent, follow_symlinks=False).st_mode
        except OSError:
            old_mode = None
        if (
            old_mode is not None
            and stat.S_ISREG(old_mode)
            and stat.S_IMODE(old_mode) != stat.S_IMODE(info.st_mode)
        ):
            source, source_name = journal.staged.where(relative)
            fd = os.open(source_name, OPEN_FILE, dir_fd=source)
            try:
                if (os.fstat(fd).st_dev, os.fstat(fd).st_ino) != (info.st_dev, info.st_ino):
                    raise not_staged(folder, relative)
                mode = stat.S_IMODE(old_mode)
                os.fchmod(fd, mode)
            finally:
                os.close(fd)
        # A new file's place was empty when compared: only a replaced file has to be kept.
        journal.keep_old(relative)
    source, source_name = journal.staged.where(relative)
    parent, name = folder.where(relative)
    try:
        os.replace(source_name, name, src_dir_fd=source, dst_dir_fd=parent)
    except OSError as error:
        if error.errno != errno.EXDEV:
            raise
        data = journal.staged.read(relative, COMPILED_FILE_MAX_BYTES)
        if data is None:
            raise not_staged(folder, relative) from None
        write_beside(folder, relative, data, mode=mode, journal=journal)
        return
    journal.placed(relative)
    parent, name = folder.where(relative)
    arrived = os.stat(name, dir_fd=parent, follow_symlinks=False)
    if (arrived.st_dev, arrived.st_ino) != (info.st_dev, info.st_ino) or not stat.S_ISREG(
        arrived.st_mode
    ):
        raise not_staged(folder, relative)


def not_staged(folder: OutputFolder, relative: str) -> PublishError:
    return PublishError(
        f"{folder.shown_path(relative)} is not what the compile staged (a link, or an entry it "
        "did not write); nothing was changed: compile again"
    )


def move_by_path(
    staged: str, folder: OutputFolder, *, relative: str, keep_mode: bool, journal: Journal
) -> None:
    """move_into_place for a staged file known only by its path."""
    if keep_mode:
        parent, name = folder.where(relative)
        try:
            old_mode = os.stat(name, dir_fd=parent, follow_symlinks=False).st_mode
            if stat.S_ISREG(old_mode) and stat.S_IMODE(old_mode) != stat.S_IMODE(
                os.stat(staged).st_mode
            ):
                os.chmod(staged, stat.S_IMODE(old_mode))
        except OSError:
            pass
        journal.keep_old(relative)
    parent, name = folder.where(relative)
    try:
        os.replace(staged, name, dst_dir_fd=parent)
    except OSError as error:
        if error.errno != errno.EXDEV:
            raise
        mode = stat.S_IMODE(os.stat(staged).st_mode)
        with open(staged, "rb") as handle:
            data = handle.read()
        write_beside(folder, relative, data, mode=mode, journal=journal)
        return
    journal.placed(relative)


def write_beside(
    folder: OutputFolder, relative: str, data: bytes, *, mode: int | None, journal: Journal
) -> None:
    """Write `data` into a temporary file beside `relative`, then rename it onto it; the entry
    it replaces is kept in `journal` (see Journal.keep_old)."""
    journal.verb, journal.doing = "write", relative
    parent, name = folder.where(relative)
    temporary, handle = create_temporary(parent, name)
    try:
        with os.fdopen(handle, "wb") as stream:
            stream.write(data)
            os.fchmod(stream.fileno(), mode if mode is not None else 0o666 & ~current_umask())
        journal.keep_old(relative)
        parent, name = folder.where(relative)
        os.replace(temporary, name, src_dir_fd=parent, dst_dir_fd=parent)
    except BaseException:
        try:
            os.unlink(temporary, dir_fd=folder.where(relative)[0])
        except OSError:
            pass
        raise
    journal.placed(relative)


def create_temporary(parent: int, name: str) -> tuple[str, int]:
    """A new empty file of a fresh temporary name beside `name` in the folder open at `parent`:
    its name and a descriptor open for writing."""
    flags = os.O_WRONLY | os.O_CREAT | os.O_EXCL | os.O_NOFOLLOW | os.O_CLOEXEC
    while True:
        temporary = f".{name}.{secrets.token_hex(4)}.tmp"
        try:
            return temporary, os.open(temporary, flags, 0o600, dir_fd=parent)
        except FileExistsError:
            continue


class Journal:
    """What one publish changed in the output folder, so far, to be put back when it fails.

    Nothing is lost before the end: an entry that is replaced or removed is first hard-linked
    (a copy where the file system has no hard links) to a temporary name beside it, and those
    names are removed by `commit()` only once every step has succeeded. `undo()` puts each
    change back, latest first, and raises the PublishError that says so.
    """

    def __init__(self, folder: OutputFolder, verb: str = "write") -> None:
        self.folder = folder
        # What the step under way does, to which path: for the message when it fails.
        self.verb = verb
        self.doing = ""
        # ("made", relative) a folder made; ("placed", relative, kept name or None) a file moved
        # in, over the entry now kept under that name; ("aside", relative, kept name) a removed one.
        self.steps: list[tuple[str, str, str | None]] = []
        self.old: dict[str, str] = {}
        # The staging folder, where a folder moved in whole goes back to.
        self.staged: OutputFolder | None = None

    def close_staged(self) -> None:
        if self.staged is not None:
            self.staged.close()
            self.staged = None

    def move_in_whole(self, relative: str) -> bool:
        """Move the staged folder `relative` into the output folder with one rename, onto no
        existing entry; False where the two are on different file systems (nothing moved)."""
        assert self.staged is not None
        self.verb, self.doing = "write", relative
        if self.staged.folder(relative) is None:
            raise FileNotFoundError(errno.ENOENT, os.strerror(errno.ENOENT), relative)
        self.staged.forget(relative)
        source, name = self.staged.where(relative)
        target, _ = self.folder.where(relative)
        try:
            rename_new(name, source, target)
        except OSError as error:
            if error.errno == errno.EXDEV:
                return False
            raise
        self.folder.forget(relative)
        self.steps.append(("whole", relative, None))
        return True

    def make_root(self) -> None:
        if self.folder.folder("") is None:
            self.verb, self.doing = "write", ""
            # Its parent is there: the lock file beside it is.
            os.mkdir(self.folder.path)
            self.steps.append(("made", "", None))
            self.folder.missing = False
            if self.folder.folder("") is None:
                raise FileNotFoundError(errno.ENOENT, os.strerror(errno.ENOENT), self.folder.path)

    def make_folder(self, relative: str) -> None:
        self.verb, self.doing = "write", relative
        parent, name = self.folder.where(relative)
        os.mkdir(name, dir_fd=parent)
        self.steps.append(("made", relative, None))

    def keep_old(self, relative: str) -> None:
        """Before `relative` is replaced: keep what stands there under a temporary name."""
        if relative in self.old:
            return
        kept = self.keep(relative)
        if kept is not None:
            self.old[relative] = kept

    def placed(self, relative: str) -> None:
        self.steps.append(("placed", relative, self.old.pop(relative, None)))

    def set_aside(self, relative: str) -> None:
        """Remove the file or link `relative`, keeping it until the end."""
        self.verb, self.doing = "remove", relative
        kept = self.keep(relative)
        if kept is None:
            return
        parent, name = self.folder.where(relative)
        try:
            os.unlink(name, dir_fd=parent)
        except BaseException:
            self.discard(relative, kept)
            raise
        self.steps.append(("aside", relative, kept))

    def keep(self, relative: str) -> str | None:
        """A temporary name beside `relative` for the entry there (None: there is none)."""
        parent, name = self.folder.where(relative)
        try:
            info = os.stat(name, dir_fd=parent, follow_symlinks=False)
        except FileNotFoundError:
            return None
        if stat.S_ISDIR(info.st_mode):
            return None
        flags = os.O_WRONLY | os.O_CREAT | os.O_EXCL | os.O_NOFOLLOW | os.O_CLOEXEC
        while True:
            kept = f".{name}.{secrets.token_hex(4)}.tmp"
            try:
                os.link(name, kept, src_dir_fd=parent, dst_dir_fd=parent, follow_symlinks=False)
                return kept
            except FileExistsError:
                continue
            except OSError as error:
                if error.errno not in (errno.EPERM, errno.EMLINK, errno.ENOTSUP, errno.EXDEV):
                    raise
            # No hard link here: a copy of the link or of the file's bytes and mode.
            if stat.S_ISLNK(info.st_mode):
                try:
                    os.symlink(os.readlink(name, dir_fd=parent), kept, dir_fd=parent)
                except FileExistsError:
                    continue
                return kept
            source = os.open(name, OPEN_FILE, dir_fd=parent)
            try:
                target = os.open(kept, flags, stat.S_IMODE(info.st_mode), dir_fd=parent)
            except FileExistsError:
                os.close(source)
                continue
            except BaseException:
                os.close(source)
                raise
            try:
                with os.fdopen(source, "rb") as reader, os.fdopen(target, "wb") as writer:
                    shutil.copyfileobj(reader, writer)
                    writer.flush()
                    os.utime(writer.fileno(), ns=(info.st_atime_ns, info.st_mtime_ns))
            except BaseException:
                self.discard(relative, kept)
                raise
            return kept

    def discard(self, relative: str, kept: str) -> None:
        try:
            os.unlink(kept, dir_fd=self.folder.where(relative)[0])
        except OSError:
            pass

    def commit(self) -> None:
        """Every step succeeded: the kept entries go."""
        for _, relative, kept in self.steps:
            if kept is not None:
                self.discard(relative, kept)
        for relative, kept in self.old.items():
            self.discard(relative, kept)
        self.steps.clear()
        self.old.clear()

    def undo(self, error: BaseException) -> None:
        """Put back every change, latest first; raise the PublishError that names the step
        that failed (the error itself when it is a PublishError or no OSError)."""
        failed: list[str] = []
        # Kept for a replace that did not happen: what they keep is still in place.
        for relative, kept in self.old.items():
            self.discard(relative, kept)
        self.old.clear()
        # Every folder is reached afresh: one opened before may have been moved away since.
        self.folder.forget()
        for action, relative, kept in reversed(self.steps):
            try:
                if action == "whole":
                    # Back into staging as it came, with everything in it.
                    self.folder.forget(relative)
                    if self.staged is None:
                        raise FileNotFoundError(errno.ENOENT, "staging is gone", relative)
                    self.staged.forget(relative)
                    source, name = self.folder.where(relative)
                    target, _ = self.staged.where(relative)
                    rename_new(name, source, target)
                    continue
                if action == "made":
                    if relative:
                        self.folder.forget(relative)
                        parent, name = self.folder.where(relative)
                        os.rmdir(name, dir_fd=parent)
                    else:
                        self.folder.close()
                        os.rmdir(self.folder.path)
                    continue
                parent, name = self.folder.where(relative)
                if kept is not None:
                    os.replace(kept, name, src_dir_fd=parent, dst_dir_fd=parent)
                elif action == "placed":
                    os.unlink(name, dir_fd=parent)
            except OSError as problem:
                failed.append(f"{self.folder.shown_path(relative)} ({problem.strerror})")
        self.steps.clear()
        if failed:
            outcome = (
                f"putting back what was changed failed at {failed[0]}: the output directory "
                "is part old, part new: compile again"
            )
        else:
            outcome = "nothing was changed"
        if isinstance(error, PublishError):
            if failed:
                raise PublishError(f"{error}; {outcome}") from error
            raise error
        if not isinstance(error, OSError):
            raise error
        reason = error.strerror or one_line_error(error)
        raise PublishError(
            f"cannot {self.verb} {self.folder.shown_path(self.doing)}: {reason}; {outcome}"
        ) from error


RENAME_NOREPLACE = 1


def load_renameat2() -> Any:
    """libc's renameat2, or None where there is none."""
    try:
        function = ctypes.CDLL(None, use_errno=True).renameat2
    except (OSError, AttributeError):
        return None
    function.argtypes = [
        ctypes.c_int,
        ctypes.c_char_p,
        ctypes.c_int,
        ctypes.c_char_p,
        ctypes.c_uint,
    ]
    function.restype = ctypes.c_int
    return function


RENAMEAT2 = load_renameat2()


def rename_new(name: str, source: int, target: int) -> None:
    """Rename the entry `name` of the folder open at `source` to the same name in the folder
    open at `target`, where nothing may stand: a folder would replace an empty one there, so
    the kernel is asked not to replace anything (RENAME_NOREPLACE); where it cannot be asked,
    the name is looked at just before."""
    global RENAMEAT2
    if RENAMEAT2 is not None:
        encoded = os.fsencode(name)
        if RENAMEAT2(source, encoded, target, encoded, RENAME_NOREPLACE) == 0:
            return
        code = ctypes.get_errno() or errno.EIO
        if code not in (errno.ENOSYS, errno.EINVAL):
            raise OSError(code, os.strerror(code), name)
        RENAMEAT2 = None  # this kernel or file system cannot do it
    try:
        os.stat(name, dir_fd=target, follow_symlinks=False)
    except FileNotFoundError:
        os.rename(name, name, src_dir_fd=source, dst_dir_fd=target)
        return
    raise FileExistsError(errno.EEXIST, os.strerror(errno.EEXIST), name)


def one_line_error(error: BaseException) -> str:
    return " ".join(str(error).split()) or type(error).__name__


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


def describe_owners(
    library: Mapping[str, Any], mapping: Mapping[str, Any]
) -> dict[str, tuple[str, bool]]:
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


def file_owner(
    relative: str, owners: Mapping[str, tuple[str, bool]]
) -> tuple[str | None, str | None]:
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


def check_report(
    result: CheckResult, target: str, limit: int = REPORT_LINES, *, command: str | None = None
) -> list[str]:
    """The lines `compile --check` prints: a verdict, then the differences, at most `limit`.
    `command` is the compile that brings the tree up to date (default: with no option)."""
    changes = result.changes
    if changes.same:
        return [f"{result.outdir} is up to date with {target} ({len(result.files)} files)"]
    lines = [
        f"{result.outdir} is not up to date with {target}: {len(changes.added)} to add, "
        f"{len(changes.changed)} to change, {len(changes.removed)} to remove "
        f"(run: {command or f'kem-jsoneditor compile {target} {result.outdir}'})"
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
