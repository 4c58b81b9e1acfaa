"""The parsed files of one compiled tree, by the URLs the page loads them by, kept per OUTDIR.

A page loads `OUTDIR/schemas/products/schema_create.json` as `/static/schemas/products/schema_create.json`
and follows every `$ref` (`/static/references/Address/schema_create.json`) the same way, each
name percent-encoded as the compiler writes it (url_text). `tree_for(outdir)` gives the tree of
`outdir` as last read: its files are read on first use, through `read_below`, and kept. A tree
is current while the folder, the record of the last compile and every file read from it are
the very ones that were read (device, inode, size and times): a recompile renames a new record
or a new file into place, so the next look sees it and reads the tree anew. A few trees are kept,
the least recently used dropped first; no descriptor is held between calls.
"""

from __future__ import annotations

import json
import os
import stat
import threading
from collections import OrderedDict
from collections.abc import Callable
from dataclasses import dataclass, field
from typing import Any
from urllib.parse import unquote

from kem_compiler_jsoneditor.publish import RECORD_FORMAT, RECORD_NAME
from kem_compiler_jsoneditor.url_text import url_path
from kem_compiler_jsoneditor.validate.tree_files import (
    OPEN_FILE,
    TreeFileError,
    read_below,
)

STATIC = "/static/"
# The folders a compile writes its schemas into.
SCHEMA_FOLDERS = ("schemas", "references")
# A schema file this large is not one a compile wrote (a class of a thousand fields takes
# a few hundred kB); the record may name a hundred thousand files.
MAX_SCHEMA_BYTES = 16 * 1024 * 1024
MAX_RECORD_BYTES = 64 * 1024 * 1024
# Trees kept at once: each holds what it parsed, and nothing else (no descriptor).
MAX_TREES = 16

Identity = tuple[int, int, int, int, int]


def identity(info: os.stat_result) -> Identity:
    return (info.st_dev, info.st_ino, info.st_size, info.st_mtime_ns, info.st_ctime_ns)


class TreeError(Exception):
    """A file the validator needs is not one it may use (missing, a link, a dot-file, ...)."""


def relative_of_url(url: str) -> str | None:
    """The path below OUTDIR that a /static URL path names, or None for any other URL."""
    if not url.startswith(STATIC) or "?" in url or "#" in url:
        return None
    parts = url[len(STATIC) :].split("/")
    names = [unquote(part, errors="surrogateescape") for part in parts]
    if any("/" in name for name in names):
        return None
    return "/".join(names)


def url_of(relative: str) -> str:
    return STATIC + url_path(relative)


@dataclass
class LoadedFile:
    contents: Any
    identity: Identity


@dataclass
class CompiledTree:
    """One OUTDIR as read: its folder's and record's identity, the files parsed so far."""

    path: str
    folder_identity: Identity
    record_identity: Identity | None
    record_files: frozenset[str] | None
    files: dict[str, LoadedFile] = field(default_factory=dict)
    # Whatever the validators built on this tree keep (key -> value), dropped with it.
    built: dict[Any, Any] = field(default_factory=dict)
    lock: threading.Lock = field(default_factory=threading.Lock)

    def load(self, relative: str) -> Any:
        """The parsed JSON of file `relative`, read once; TreeError when it cannot be used."""
        loaded = self.files.get(relative)
        if loaded is not None:
            return loaded.contents
        root = open_folder(self.path)
        try:
            try:
                raw, info = read_below(root, relative, MAX_SCHEMA_BYTES)
            except TreeFileError as error:
                raise TreeError(f"{shown(self.path, relative)}: {error.reason}") from error
            except OSError as error:
                raise TreeError(f"{shown(self.path, relative)}: {error.strerror}") from error
        finally:
            os.close(root)
        try:
            contents = json.loads(raw.decode("utf-8"))
        except (ValueError, RecursionError) as error:
            raise TreeError(
                f"{shown(self.path, relative)}: not valid JSON, or nested too deeply"
            ) from error
        self.files[relative] = LoadedFile(contents, identity(info))
        return contents

    def is_schema_file(self, relative: str) -> bool:
        """A file the compile wrote: below schemas/ or references/ (named in the record, if any)."""
        if relative.split("/")[0] not in SCHEMA_FOLDERS or not relative.endswith(".json"):
            return False
        return self.record_files is None or relative in self.record_files

    def current(self, used: Any) -> bool:
        """The folder, its record and the files `used` (relative paths) are the ones read."""
        try:
            root = open_folder(self.path)
        except OSError:
            return False
        try:
            if identity(os.fstat(root)) != self.folder_identity:
                return False
            if record_identity(root) != self.record_identity:
                return False
            for relative in used:
                loaded = self.files.get(relative)
                if loaded is None:
                    return False
                try:
                    info = os.stat(relative, dir_fd=root, follow_symlinks=False)
                except OSError:
                    return False
                if identity(info) != loaded.identity:
                    return False
            return True
        finally:
            os.close(root)


def shown(outdir: str, relative: str) -> str:
    return os.path.join(outdir, relative)


def open_folder(path: str) -> int:
    # OUTDIR itself is the caller's choice of folder, links and all; below it nothing is followed.
    return os.open(path, os.O_RDONLY | os.O_DIRECTORY | os.O_CLOEXEC)


def record_identity(root: int) -> Identity | None:
    try:
        return identity(os.stat(RECORD_NAME, dir_fd=root, follow_symlinks=False))
    except OSError:
        return None


def read_record(root: int) -> tuple[Identity | None, frozenset[str] | None]:
    """The record's identity and the files it names; None for the files when it is unusable."""
    try:
        info = os.stat(RECORD_NAME, dir_fd=root, follow_symlinks=False)
    except OSError:
        return None, None
    if not stat.S_ISREG(info.st_mode) or info.st_size > MAX_RECORD_BYTES:
        return identity(info), None
    try:
        fd = os.open(RECORD_NAME, OPEN_FILE, dir_fd=root)
    except OSError:
        return identity(info), None
    with os.fdopen(fd, "rb") as handle:
        opened = os.fstat(handle.fileno())
        if identity(opened) != identity(info):
            return None, None
        raw = handle.read(MAX_RECORD_BYTES + 1)
    try:
        data = json.loads(raw.decode("utf-8"))
    except (ValueError, RecursionError):
        return identity(info), None
    if not isinstance(data, dict) or data.get("format") != RECORD_FORMAT:
        return identity(info), None
    files = data.get("files")
    if not isinstance(files, list):
        return identity(info), None
    return identity(info), frozenset(path for path in files if isinstance(path, str))


_trees: OrderedDict[str, CompiledTree] = OrderedDict()
_trees_lock = threading.Lock()


def _forget_trees() -> None:
    """A forked child starts with no tree and a lock that no other thread of its holds."""
    global _trees_lock
    _trees_lock = threading.Lock()
    _trees.clear()


os.register_at_fork(after_in_child=_forget_trees)


def tree_for(
    outdir: str | os.PathLike[str], used: Callable[[CompiledTree], Any] = lambda _: ()
) -> CompiledTree:
    """The tree of `outdir`: the one kept while it is current (`used(tree)`: the files that must
    still be the ones read), else read anew. OSError when `outdir` is no folder."""
    path = os.path.abspath(os.fspath(outdir))
    with _trees_lock:
        tree = _trees.get(path)
        if tree is not None:
            _trees.move_to_end(path)
    if tree is not None and tree.current(used(tree)):
        return tree
    root = open_folder(path)
    try:
        folder = identity(os.fstat(root))
        record, files = read_record(root)
    finally:
        os.close(root)
    tree = CompiledTree(path, folder, record, files)
    with _trees_lock:
        _trees[path] = tree
        _trees.move_to_end(path)
        while len(_trees) > MAX_TREES:
            _trees.popitem(last=False)
    return tree
