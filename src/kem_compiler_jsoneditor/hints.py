"""What a failure message of the command line adds, to name the place and the fix.

- `model_place(error)`: the model's own file and line that the error passed through;
- `module_hint`, `attribute_hint`, `import_hint`: "did you mean" for a mistyped module,
  attribute or framework import;
- `file_error_cause(error)`: what is really in the way of a file operation (a file where a
  folder is needed, a read-only file system), in words.

Each returns text to append to a one-line message, or "" (None) when it has nothing to add.
`one_line(error)` is the error itself in one line: its type, its message and its notes (where
the compiler adds the resource, class, field or action it was generating).
"""

from __future__ import annotations

import difflib
import errno
import importlib
import os
import pkgutil
import re
import stat
import sys
import sysconfig
import traceback
from collections.abc import Mapping
from typing import Any

FRAMEWORK_PACKAGES = ("kem_fields", "kem_engine", "kem_api")


def exception_text(error: BaseException) -> str:
    """str(error), or a stand-in naming the failure when the exception's own __str__ fails."""
    try:
        return str(error)
    except KeyboardInterrupt:
        raise
    except BaseException as failure:
        return f"<its message could not be read: {type(failure).__name__} in __str__>"


def exception_notes(error: BaseException) -> list[str]:
    """The text notes of `error` (add_note), each on one line; none when they cannot be read."""
    try:
        notes = getattr(error, "__notes__", None)
    except Exception:
        return []
    if not isinstance(notes, list):
        return []
    return [" ".join(note.split()) for note in notes if isinstance(note, str) and note.strip()]


def one_line(error: BaseException) -> str:
    """ "Type: message (note; note)" on one line, whatever the exception's own methods do."""
    message = " ".join(exception_text(error).split())
    text = f"{type(error).__name__}: {message}" if message else type(error).__name__
    notes = exception_notes(error)
    return f"{text} ({'; '.join(notes)})" if notes else text


def module_hint(missing: str) -> str:
    """ " (did you mean 'x'?)" for a module of the same folder with a near name, or ""."""
    parent, _, last = missing.rpartition(".")
    if parent:
        package = sys.modules.get(parent)
        folders = list(getattr(package, "__path__", []))
    else:
        folders = [os.getcwd()]
    try:
        names = [module.name for module in pkgutil.iter_modules(folders)]
    except OSError:
        return ""
    close = difflib.get_close_matches(last, names, n=1, cutoff=0.6)
    if not close:
        return ""
    return f" (did you mean {'.'.join(filter(None, [parent, close[0]]))!r}?)"


def attribute_hint(value: Any, missing: str) -> str:
    """ " (did you mean 'x'?)" for a near name of `value`, else the mappings it offers, or ""."""
    names = [name for name in dir(value) if not name.startswith("_")]
    close = [name for name in names if name.lower() == missing.lower()]
    close = close or difflib.get_close_matches(missing, names, n=1, cutoff=0.6)
    if close:
        return f" (did you mean {close[0]!r}?)"
    mappings = [name for name in names if isinstance(getattr(value, name, None), Mapping)]
    if mappings:
        return f" (its mappings: {', '.join(mappings[:5])}{', ...' if len(mappings) > 5 else ''})"
    return ""


IMPORT_NAME = re.compile(r"cannot import name '(\w+)' from '([\w.]+)'")


def import_hint(error: BaseException) -> str:
    """Where a name the model imports from the framework really is, or a near name."""
    if not isinstance(error, ImportError) or isinstance(error, ModuleNotFoundError):
        return ""
    match = IMPORT_NAME.match(exception_text(error))
    if match is None:
        return ""
    name, module_name = match.groups()
    for package in FRAMEWORK_PACKAGES:
        if package == module_name:
            continue
        try:
            found = hasattr(importlib.import_module(package), name)
        except Exception:
            found = False
        if found:
            return f"; {name} is in {package} (from {package} import {name})"
    module = sys.modules.get(module_name)
    if module is not None:
        close = difflib.get_close_matches(
            name, [n for n in dir(module) if not n.startswith("_")], n=1
        )
        if close:
            return f" (did you mean {close[0]!r}?)"
    return ""


def library_folders() -> tuple[list[str], list[str]]:
    """(folders whose code is never the model's, folders of installed packages).

    Never the model's: the standard library, this package and the framework. A frame in an
    installed package counts only when no frame of a file outside them is found (a model
    installed as a package).
    """
    paths = sysconfig.get_paths()
    never = [paths["stdlib"], paths["platstdlib"], os.path.dirname(os.path.abspath(__file__))]
    for package in FRAMEWORK_PACKAGES:
        module = sys.modules.get(package)
        if module is not None and getattr(module, "__file__", None):
            never.append(os.path.dirname(os.path.abspath(module.__file__)))
    installed = [paths["purelib"], paths["platlib"]]
    return [os.path.realpath(path) for path in never], [
        os.path.realpath(path) for path in installed
    ]


def model_place(error: BaseException) -> str:
    """ " (file, line N)" of the innermost frame of the model's own code that `error` passed."""
    if isinstance(error, SyntaxError):
        return ""  # its text names the file and line already
    never, installed = library_folders()

    def within(path: str, folders: list[str]) -> bool:
        return any(path == folder or path.startswith(folder + os.sep) for folder in folders)

    own = packaged = None
    for frame in traceback.extract_tb(error.__traceback__):
        if frame.filename.startswith("<") or frame.lineno is None:
            continue
        path = os.path.realpath(frame.filename)
        if within(path, never):
            continue
        if within(path, installed):
            packaged = (frame.filename, frame.lineno)
        else:
            own = (frame.filename, frame.lineno)
    place = own or packaged
    if place is None:
        return ""
    filename, line = place
    relative = os.path.relpath(filename)
    return f" ({filename if relative.startswith('..') else relative}, line {line})"


def file_kind(path: str) -> str:
    """ "a file", "a FIFO", ... for what is at `path` (not a folder)."""
    try:
        mode = os.stat(path).st_mode
    except OSError:
        return "a broken symbolic link"
    for test, kind in (
        (stat.S_ISREG, "a file"),
        (stat.S_ISFIFO, "a FIFO"),
        (stat.S_ISSOCK, "a socket"),
        (stat.S_ISCHR, "a device"),
        (stat.S_ISBLK, "a device"),
    ):
        if test(mode):
            return kind
    return "not a folder"


def file_error_cause(error: OSError) -> str | None:
    """What really stands in the way of a file operation, in words, or None to keep the error.

    A path below a file fails with "File exists" (making a folder) or "Not a directory"; a
    read-only file system with a bare errno 30.
    """
    path = error.filename if isinstance(error.filename, str) else None
    if path is None:
        return None
    if error.errno in (errno.EEXIST, errno.ENOTDIR):
        current = path
        while current and current != os.path.dirname(current):
            if os.path.lexists(current) and not os.path.isdir(current):
                return f"{current} is {file_kind(current)}, not a folder: no folder can be made below it"
            current = os.path.dirname(current)
        return None
    if error.errno == errno.EROFS:
        # The folder to write into, not the temporary or staged name inside it.
        folder = path
        while not os.path.isdir(folder) and folder != os.path.dirname(folder):
            folder = os.path.dirname(folder)
        return f"{folder}: read-only file system (nothing can be written there)"
    return None
