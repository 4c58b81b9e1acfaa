"""Opening a file or folder below a folder's descriptor without following any link.

    open_beneath(root, "schemas/notes/schema_action.json")    -> a new descriptor
    open_regular_beneath(root, relative)                       -> (descriptor, its stat)

The contract, for every caller:

- `root` is an open descriptor of a folder (O_PATH is enough); it is never closed here.
- `relative` names an entry below it: components separated by "/", none empty, "." or "..",
  no NUL, not absolute. Any other name is refused with OSError(EINVAL) before anything is
  opened.
- No symbolic link is followed in any component, the last one included: a link anywhere on
  the way is refused with an OSError (ELOOP, ENOTDIR or EXDEV, as the kernel reports it), so
  what is opened was reached through real names below `root` at the moment of each step, and
  a link swapped in by another process leads nowhere.
- The descriptor returned is the object to use: check it with fstat, never the name again.
  It is close-on-exec and belongs to the caller.
- Where the kernel has openat2 (Linux 5.6), one call resolves the whole name with
  RESOLVE_BENEATH|RESOLVE_NO_SYMLINKS|RESOLVE_NO_MAGICLINKS. Where it has not, or a seccomp
  filter refuses it (ENOSYS or EPERM, found once by a probe that cannot otherwise fail), the
  name is walked one folder at a time with O_NOFOLLOW|O_DIRECTORY, each step relative to the
  descriptor of the step before, holding at most two descriptors at once.
- Every other failure of the open (ENOENT, EACCES, EMFILE ...) is the OSError the kernel gave.
"""

from __future__ import annotations

import ctypes
import errno
import os
import platform
import stat
import threading

# openat2's number where the architecture uses the common table of new system calls.
OPENAT2_SYSCALL = 437
OPENAT2_MACHINES = frozenset(
    {"x86_64", "amd64", "i386", "i486", "i586", "i686", "aarch64", "arm64", "armv7l", "armv8l",
     "riscv64", "ppc64le", "ppc64", "s390x", "loongarch64"}
)  # fmt: skip
RESOLVE_NO_MAGICLINKS = 0x02
RESOLVE_NO_SYMLINKS = 0x04
RESOLVE_BENEATH = 0x08
RESOLVE = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS
# The kernel asks for a retry when a rename raced the lookup; a few are enough.
RACE_RETRIES = 8
# The open(2) flags this module adds to every open and the ones it decides itself.
ALWAYS = os.O_CLOEXEC | os.O_NOFOLLOW
FILE_FLAGS = os.O_RDONLY | os.O_NONBLOCK | os.O_NOCTTY


class OpenHow(ctypes.Structure):
    _fields_ = [
        ("flags", ctypes.c_uint64),
        ("mode", ctypes.c_uint64),
        ("resolve", ctypes.c_uint64),
    ]


class _Openat2:
    """The openat2 system call through libc's syscall(), once it is known to work."""

    def __init__(self) -> None:
        self.lock = threading.Lock()
        self.checked = False
        self.call: ctypes._CFuncPtr | None = None  # type: ignore[name-defined]

    def available(self) -> bool:
        if not self.checked:
            with self.lock:
                if not self.checked:
                    self.call = self.probe()
                    self.checked = True
        return self.call is not None

    @staticmethod
    def probe() -> ctypes._CFuncPtr | None:  # type: ignore[name-defined]
        if platform.system() != "Linux" or platform.machine() not in OPENAT2_MACHINES:
            return None
        try:
            syscall = ctypes.CDLL(None, use_errno=True).syscall
        except (OSError, AttributeError):
            return None
        syscall.restype = ctypes.c_long
        # The root folder with no resolve flags: only a missing or filtered call fails here.
        fd = invoke(syscall, -100, b"/", os.O_PATH | os.O_DIRECTORY | os.O_CLOEXEC, 0)
        if fd < 0:
            return None
        os.close(fd)
        return syscall

    def open(self, root: int, relative: str, flags: int) -> int:
        assert self.call is not None
        name = os.fsencode(relative)
        for _ in range(RACE_RETRIES):
            fd = invoke(self.call, root, name, flags | ALWAYS, RESOLVE)
            if fd >= 0:
                return fd
            code = -fd
            if code != errno.EAGAIN:
                raise OSError(code, os.strerror(code), relative)
        raise OSError(errno.EAGAIN, os.strerror(errno.EAGAIN), relative)


def invoke(syscall: ctypes._CFuncPtr, root: int, name: bytes, flags: int, resolve: int) -> int:  # type: ignore[name-defined]
    """openat2's descriptor, or minus its errno."""
    how = OpenHow(flags, 0, resolve)
    result = syscall(
        ctypes.c_long(OPENAT2_SYSCALL),
        ctypes.c_int(root),
        ctypes.c_char_p(name),
        ctypes.byref(how),
        ctypes.c_size_t(ctypes.sizeof(how)),
    )
    if result < 0:
        return -(ctypes.get_errno() or errno.EIO)
    return int(result)


OPENAT2 = _Openat2()


def components(relative: str) -> list[str]:
    """The names of `relative`, or OSError(EINVAL) where it is no plain relative name."""
    parts = relative.split("/")
    if "\x00" in relative or any(part in ("", ".", "..") for part in parts):
        raise OSError(errno.EINVAL, "not a plain relative name", relative)
    return parts


def walk_open(root: int, parts: list[str], flags: int) -> int:
    """The component-by-component open: each folder with O_NOFOLLOW|O_DIRECTORY."""
    folder = root
    try:
        for part in parts[:-1]:
            step = os.open(part, os.O_PATH | os.O_DIRECTORY | ALWAYS, dir_fd=folder)
            if folder != root:
                os.close(folder)
            folder = step
        return os.open(parts[-1], flags | ALWAYS, dir_fd=folder)
    finally:
        if folder != root:
            os.close(folder)


def open_beneath(root: int, relative: str, flags: int = os.O_RDONLY, walk: bool = False) -> int:
    """A descriptor of `relative` below the folder `root`, opened with `flags` and no link
    followed anywhere; `walk` forces the component-by-component open (for its tests)."""
    parts = components(relative)
    if not walk and OPENAT2.available():
        return OPENAT2.open(root, relative, flags)
    return walk_open(root, parts, flags)


def open_regular_beneath(
    root: int, relative: str, walk: bool = False
) -> tuple[int, os.stat_result]:
    """A read-only descriptor of the regular file `relative` below `root`, with its stat.

    Opened without blocking (a FIFO in its place neither blocks nor is returned) and without
    becoming a controlling terminal; anything but a regular file is refused with
    OSError(ENOENT) after its descriptor is closed.
    """
    fd = open_beneath(root, relative, FILE_FLAGS, walk=walk)
    try:
        info = os.fstat(fd)
    except BaseException:
        os.close(fd)
        raise
    if not stat.S_ISREG(info.st_mode):
        os.close(fd)
        raise OSError(errno.ENOENT, "not a regular file", relative)
    return fd, info


def open_folder_beneath(root: int, relative: str, walk: bool = False) -> int:
    """A read-only descriptor of the folder `relative` below `root`: a `root` for further
    opens, and listed by os.scandir (which reads a duplicate of it)."""
    return open_beneath(root, relative, os.O_RDONLY | os.O_DIRECTORY, walk=walk)
