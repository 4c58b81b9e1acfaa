"""Reading one file of a compiled tree: below the tree's folder, and nothing else.

`read_below(root_fd, relative, limit)` is the only way the validator reads the tree. It opens
`relative` from the descriptor of the tree's folder one component at a time, each with
O_NOFOLLOW, so no symbolic link is followed anywhere below the folder (a link in any component
is refused, wherever it points); it refuses names that leave the folder or name a dot-file, and
anything but a regular file: a FIFO or a device is looked at (fstatat) and never opened. The
file it checks is the file it reads: the descriptor opened is checked again with fstat.
"""

from __future__ import annotations

import errno
import os
import stat

OPEN_FOLDER = os.O_RDONLY | os.O_DIRECTORY | os.O_NOFOLLOW | os.O_CLOEXEC
# O_NONBLOCK: a FIFO swapped in between the look and the open does not block the open.
OPEN_FILE = os.O_RDONLY | os.O_NOFOLLOW | os.O_NONBLOCK | os.O_CLOEXEC


class TreeFileError(Exception):
    """A file of the tree that cannot be read; `reason` says why in a few words."""

    def __init__(self, relative: str, reason: str) -> None:
        super().__init__(f"{relative}: {reason}")
        self.relative = relative
        self.reason = reason


def refused_name(relative: str) -> str | None:
    """Why `relative` names no file below the tree's folder, or None when it may."""
    if not relative or "\x00" in relative:
        return "not a file name"
    if relative.startswith("/"):
        return "not a path inside the folder"
    for part in relative.split("/"):
        if part in ("", ".", ".."):
            return "not a path inside the folder"
        if part.startswith("."):
            return "a dot-file"
    return None


def read_below(root_fd: int, relative: str, limit: int) -> tuple[bytes, os.stat_result]:
    """The bytes of the regular file `relative` below the folder `root_fd` (at most `limit`),
    with the status of the file they were read from."""
    reason = refused_name(relative)
    if reason is not None:
        raise TreeFileError(relative, reason)
    *folders, name = relative.split("/")
    fd = os.dup(root_fd)
    try:
        for part in folders:
            try:
                below = os.open(part, OPEN_FOLDER, dir_fd=fd)
            except OSError as error:
                # O_NOFOLLOW with O_DIRECTORY says ENOTDIR for a link as for a file: look.
                try:
                    mode = os.stat(part, dir_fd=fd, follow_symlinks=False).st_mode
                except OSError:
                    mode = 0
                if stat.S_ISLNK(mode):
                    reason = "a symbolic link is in the way"
                else:
                    reason = _open_failure(error, folder=True)
                raise TreeFileError(relative, reason) from error
            os.close(fd)
            fd = below
        try:
            info = os.stat(name, dir_fd=fd, follow_symlinks=False)
        except OSError as error:
            raise TreeFileError(relative, _open_failure(error, folder=False)) from error
        if not stat.S_ISREG(info.st_mode):
            raise TreeFileError(relative, f"not a regular file ({_kind(info.st_mode)})")
        try:
            file_fd = os.open(name, OPEN_FILE, dir_fd=fd)
        except OSError as error:
            raise TreeFileError(relative, _open_failure(error, folder=False)) from error
    finally:
        os.close(fd)
    with os.fdopen(file_fd, "rb") as handle:
        info = os.fstat(handle.fileno())
        if not stat.S_ISREG(info.st_mode):
            raise TreeFileError(relative, f"not a regular file ({_kind(info.st_mode)})")
        if info.st_size > limit:
            raise TreeFileError(relative, f"larger than {limit} bytes")
        data = handle.read(limit + 1)
    if len(data) > limit:
        raise TreeFileError(relative, f"larger than {limit} bytes")
    return data, info


def _open_failure(error: OSError, *, folder: bool) -> str:
    if error.errno == errno.ELOOP:
        return "a symbolic link is in the way"
    if error.errno in (errno.ENOENT, errno.ENOTDIR):
        return "no such file" if not folder or error.errno == errno.ENOENT else "not a folder"
    return os.strerror(error.errno or errno.EIO).lower()


def _kind(mode: int) -> str:
    if stat.S_ISLNK(mode):
        return "a symbolic link"
    if stat.S_ISDIR(mode):
        return "a folder"
    if stat.S_ISFIFO(mode):
        return "a FIFO"
    if stat.S_ISSOCK(mode):
        return "a socket"
    if stat.S_ISCHR(mode) or stat.S_ISBLK(mode):
        return "a device"
    return "not a regular file"
