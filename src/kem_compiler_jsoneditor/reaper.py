"""Runs one command and ends every process it starts: the middle process of a watched compile.

`preview --watch` runs each compile as `python -I reaper.py WATCHER_PID COMMAND...` (see
`reaper_command`). The reaper is a child subreaper (Linux's `PR_SET_CHILD_SUBREAPER`): a process
the compile starts that loses its parent, one that forked away into a session of its own
(`os.setsid()`) too, becomes the reaper's child instead of init's. So the reaper can end them
all, and it does, before it exits: when the command has ended (whatever it left running), on
SIGTERM (stop now), and when the watcher dies (`PR_SET_PDEATHSIG`). SIGINT is passed on to the
command's process group, the compile's Ctrl-C.

Only the reaper's own children are ever signalled (found in /proc by their parent's id): a child
is never reaped by anyone else, so its process id cannot pass to an unrelated process while the
reaper holds it. Killing a child makes its children the reaper's, which are killed in the next
round, until no child is left. The reaper then exits as the command did: with its exit status,
or killed by the same signal.

The flag is the reaper's alone, which is why it is a process of its own: set on the watcher, it
would make every orphan of the host application the host's to reap.
"""

from __future__ import annotations

import errno
import os
import resource
import signal
import sys

PR_SET_PDEATHSIG = 1
PR_SET_CHILD_SUBREAPER = 36

# Signals that end the reaper's wait; their handlers do nothing, the wake-up descriptor carries them.
HANDLED = (signal.SIGCHLD, signal.SIGINT, signal.SIGTERM, signal.SIGHUP)
# Back to their defaults in the command: Python ignores SIGPIPE and SIGXFSZ, and the reaper
# handles the others.
DEFAULTED = (*HANDLED, signal.SIGPIPE, signal.SIGXFSZ)


def reaper_command(command: list[str]) -> list[str]:
    """The command line that runs `command` under a reaper whose watcher is this process."""
    return [sys.executable, "-I", os.path.abspath(__file__), str(os.getpid()), *command]


def prctl(option: int, value: int) -> bool:
    import ctypes

    try:
        libc = ctypes.CDLL(None, use_errno=True)
        return bool(libc.prctl(option, ctypes.c_ulong(value), 0, 0, 0) == 0)
    except (OSError, AttributeError):
        return False


def children() -> list[int] | None:
    """This process's children, zombies included; None without /proc.

    The kernel's list of each thread's children where it has one, else every process's parent
    from its stat file. Either may miss a child that changes meanwhile; `Reaper.end_all` asks
    the kernel whether any is left before it believes none is."""
    own = os.getpid()
    try:
        tasks = os.listdir(f"/proc/{own}/task")
    except OSError:
        return None
    found: list[int] = []
    for task in tasks:
        try:
            with open(f"/proc/{own}/task/{task}/children", "rb") as handle:
                found.extend(int(pid) for pid in handle.read().split())
        except FileNotFoundError:
            if not os.path.exists(f"/proc/{own}/task/{task}"):
                continue
            return children_by_parent(own)
        except OSError:
            return children_by_parent(own)
    return found


def children_by_parent(own: int) -> list[int] | None:
    try:
        entries = os.listdir("/proc")
    except OSError:
        return None
    found = []
    for entry in entries:
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat", "rb") as handle:
                fields = handle.read().rsplit(b")", 1)[1].split()
        except (OSError, IndexError):
            continue
        if len(fields) > 1 and int(fields[1]) == own:
            found.append(int(entry))
    return found


def has_children() -> bool:
    """Whether this process has a child, ended or not, by the kernel's own count."""
    try:
        os.waitid(os.P_ALL, 0, os.WEXITED | os.WNOHANG | os.WNOWAIT)
    except ChildProcessError:
        return False
    return True


class Reaper:
    def __init__(self) -> None:
        self.command_pid = 0
        self.status: int | None = None
        self.ending = False

    def reap(self, pid: int, flags: int) -> bool:
        """Reaps `pid` (-1: any child); whether one was reaped."""
        while True:
            try:
                reaped, status = os.waitpid(pid, flags)
            except ChildProcessError:
                return False
            except InterruptedError:
                continue
            if reaped == 0:
                return False
            if reaped == self.command_pid:
                self.status = status
            return True

    def start(self, command: list[str]) -> None:
        self.command_pid = os.posix_spawnp(
            command[0], command, os.environ, setpgroup=0, setsigdef=DEFAULTED, setsigmask=()
        )

    def wait(self, wakeup: int) -> None:
        """Until the command has ended or the reaper is told to stop."""
        while self.status is None and not self.ending:
            for number in os.read(wakeup, 64):
                if number == signal.SIGCHLD:
                    while self.reap(-1, os.WNOHANG):
                        pass
                elif number == signal.SIGINT:
                    if self.status is None:
                        try:
                            os.killpg(self.command_pid, signal.SIGINT)
                        except OSError:
                            pass
                else:
                    self.ending = True

    def end_all(self) -> None:
        """Kills and reaps every child, and the children that makes the reaper's, until none is left."""
        unkillable: set[int] = set()
        while True:
            found = children()
            if found is None:
                # Without /proc, what is known: the command's group.
                if self.status is None:
                    try:
                        os.killpg(self.command_pid, signal.SIGKILL)
                    except OSError:
                        pass
                    self.reap(self.command_pid, 0)
                while self.reap(-1, os.WNOHANG):
                    pass
                return
            pending = [pid for pid in found if pid not in unkillable]
            if not pending:
                while self.reap(-1, os.WNOHANG):
                    pass
                if unkillable or not has_children():
                    return
                continue
            for pid in pending:
                try:
                    os.kill(pid, signal.SIGKILL)
                except PermissionError:
                    unkillable.add(pid)
                except ProcessLookupError:
                    pass
            for pid in pending:
                if pid not in unkillable:
                    self.reap(pid, 0)


def exit_as(status: int | None) -> None:
    """Ends this process as the command ended."""
    if status is None:
        os._exit(1)
    if os.WIFEXITED(status):
        os._exit(os.WEXITSTATUS(status))
    number = os.WTERMSIG(status)
    # The same end, without a core file of the reaper's.
    resource.setrlimit(resource.RLIMIT_CORE, (0, resource.getrlimit(resource.RLIMIT_CORE)[1]))
    if number not in (signal.SIGKILL, signal.SIGSTOP):
        signal.signal(number, signal.SIG_DFL)
    os.kill(os.getpid(), number)
    os._exit(128 + number)


def main(arguments: list[str]) -> None:
    watcher, command = int(arguments[0]), arguments[1:]
    reaper = Reaper()
    read_end, write_end = os.pipe()
    os.set_blocking(write_end, False)
    signal.set_wakeup_fd(write_end, warn_on_full_buffer=False)
    for number in HANDLED:
        signal.signal(number, lambda number, frame: None)
    if not prctl(PR_SET_CHILD_SUBREAPER, 1):
        print(
            "kem-jsoneditor: cannot become a child subreaper; a process the compile starts in a "
            "session of its own may outlive it",
            file=sys.stderr,
            flush=True,
        )
    prctl(PR_SET_PDEATHSIG, signal.SIGTERM)
    if os.getppid() != watcher:
        # The watcher ended before the reaper could notice.
        os._exit(1)
    try:
        reaper.start(command)
    except OSError as error:
        print(
            f"kem-jsoneditor: cannot run {command[0]}: {error.strerror}",
            file=sys.stderr,
            flush=True,
        )
        os._exit(127 if error.errno == errno.ENOENT else 126)
    try:
        reaper.wait(read_end)
    finally:
        reaper.end_all()
    exit_as(reaper.status)


if __name__ == "__main__":
    main(sys.argv[1:])
