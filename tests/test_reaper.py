"""The reaper of a watched compile, on its own: how it finds its children and how it exits.

What it does for the watcher (every process a compile started ends before `run_compile`
returns) is tested through the watcher in tests/test_watch.py.
"""

from __future__ import annotations

import os
import signal
import subprocess
import sys
from collections.abc import Callable, Iterator

import pytest

from kem_compiler_jsoneditor import reaper

# A child whose name (the kernel's comm, which /proc/PID/stat shows in parentheses) holds what
# a naive reading of that file would take for its fields.
NAMED_CHILD = (
    "import ctypes, sys, time\n"
    "ctypes.CDLL(None).prctl(15, sys.argv[1].encode(), 0, 0, 0)\n"
    "print('named', flush=True)\n"
    "time.sleep(60)\n"
)


@pytest.fixture
def named_child(request: pytest.FixtureRequest) -> Iterator[int]:
    child = subprocess.Popen(
        [sys.executable, "-c", NAMED_CHILD, request.param], stdout=subprocess.PIPE
    )
    try:
        assert child.stdout is not None and child.stdout.readline() == b"named\n"
        yield child.pid
    finally:
        child.kill()
        child.wait()
        assert child.stdout is not None
        child.stdout.close()


FINDERS: dict[str, Callable[[], list[int] | None]] = {
    "children file": reaper.children,
    "stat files": lambda: reaper.children_by_parent(os.getpid()),
}


@pytest.mark.parametrize("named_child", ["plain", "a) 1 2 3", ") S 1 (", "x)"], indirect=True)
@pytest.mark.parametrize("finder", FINDERS)
def test_children_are_found_whatever_their_names(named_child: int, finder: str) -> None:
    found = FINDERS[finder]()
    assert found is not None and named_child in found
    assert os.getpid() not in found


@pytest.mark.parametrize(
    ("code", "returncode"),
    [
        ("pass", 0),
        ("raise SystemExit(7)", 7),
        ("import os, signal; os.kill(os.getpid(), signal.SIGTERM)", -signal.SIGTERM),
        ("import os, signal; os.kill(os.getpid(), signal.SIGKILL)", -signal.SIGKILL),
        # Python ignores SIGPIPE, the reaper too; it must still end by it.
        (
            "import os, signal; signal.signal(signal.SIGPIPE, signal.SIG_DFL); "
            "os.kill(os.getpid(), signal.SIGPIPE)",
            -signal.SIGPIPE,
        ),
        # Ended by a signal that writes a core file by default: the reaper writes none.
        ("import os, signal; os.kill(os.getpid(), signal.SIGABRT)", -signal.SIGABRT),
    ],
    ids=["ok", "exit status", "SIGTERM", "SIGKILL", "SIGPIPE", "SIGABRT"],
)
def test_the_reaper_ends_as_its_command_ended(
    tmp_path: os.PathLike[str], code: str, returncode: int
) -> None:
    ended = subprocess.run(
        reaper.reaper_command([sys.executable, "-c", code]), cwd=tmp_path, timeout=120
    )
    assert ended.returncode == returncode
    assert os.listdir(tmp_path) == []


def test_a_command_that_cannot_run_is_an_error_of_the_reaper() -> None:
    ended = subprocess.run(
        reaper.reaper_command(["/nonexistent/kem-compile"]), capture_output=True, timeout=120
    )
    assert ended.returncode == 127
    assert b"cannot run /nonexistent/kem-compile" in ended.stderr


def test_a_reaper_whose_watcher_is_gone_starts_nothing(tmp_path: os.PathLike[str]) -> None:
    marker = os.path.join(tmp_path, "ran")
    command = reaper.reaper_command([sys.executable, "-c", f"open({marker!r}, 'w')"])
    # Named as the watcher: a process that is not the reaper's parent.
    command[3] = "1"
    ended = subprocess.run(command, timeout=120)
    assert ended.returncode == 1
    assert not os.path.exists(marker)
