"""The connections the preview server holds: a bound, the idle ones closed first to make room,
and an accept loop that waits instead of spinning when the process is out of descriptors."""

from __future__ import annotations

import contextlib
import errno
import http.client
import os
import resource
import select
import socket
import socketserver
import subprocess
import sys
import threading
import time
from collections.abc import Iterator
from pathlib import Path

import pytest

from kem_compiler_jsoneditor import preview
from test_preview_server import eventually, serving

BODY = b'{"title": "Note"}'
SERVED = "/static/references/Note/schema_action.json"
USER_LIMIT = 1024
IDLE_CLIENTS = 3000

# The preview server in a process whose soft descriptor limit is a user's; with a number
# given, that many descriptors are taken first, as other parts of a process may hold them.
SERVER = r"""
import os, resource, sys
from kem_compiler_jsoneditor import preview
limit, taken = int(sys.argv[2]), int(sys.argv[3])
_, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
resource.setrlimit(resource.RLIMIT_NOFILE, (limit, hard))
held = [os.open(os.devnull, os.O_RDONLY) for _ in range(taken)]
site = preview.open_site(sys.argv[1], os.path.join(sys.argv[1], "editor.js"), bootstrap_css=None)
server = preview.make_server(site, "127.0.0.1", 0, quiet=True, idle_timeout=600)
print(server.server_address[1], flush=True)
server.serve_forever()
"""


@pytest.fixture
def tree(tmp_path: Path) -> Path:
    out = tmp_path / "out"
    (out / "references" / "Note").mkdir(parents=True)
    (out / "references" / "Note" / "schema_action.json").write_bytes(BODY)
    (out / "schemas").mkdir()
    (out / "editor.js").write_text("")
    return out


@contextlib.contextmanager
def descriptors_for_clients(count: int) -> Iterator[None]:
    """This process's soft descriptor limit raised for `count` clients while the block runs."""
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    wanted = count + 512
    if hard != resource.RLIM_INFINITY and hard < wanted:
        raise AssertionError(f"the hard descriptor limit {hard} leaves no room for the clients")
    resource.setrlimit(resource.RLIMIT_NOFILE, (max(soft, wanted), hard))
    try:
        yield
    finally:
        resource.setrlimit(resource.RLIMIT_NOFILE, (soft, hard))


def cpu_seconds(pid: int) -> float:
    """The user and system time the process `pid` has used."""
    fields = Path(f"/proc/{pid}/stat").read_text().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def closed_by_server(clients: list[socket.socket]) -> int:
    """How many of `clients` the server has closed (their end of stream is readable)."""
    poller = select.poll()
    for client in clients:
        poller.register(client, select.POLLIN | select.POLLHUP | select.POLLERR)
    return len(poller.poll(0))


def connect_idle(port: int, count: int) -> list[socket.socket]:
    clients = []
    for _ in range(count):
        client = socket.socket()
        client.setblocking(False)
        code = client.connect_ex(("127.0.0.1", port))
        assert code in (0, errno.EINPROGRESS), os.strerror(code)
        clients.append(client)
    return clients


def get(port: int, path: str = SERVED) -> tuple[int, bytes]:
    connection = http.client.HTTPConnection("127.0.0.1", port, timeout=60)
    try:
        connection.request("GET", path)
        response = connection.getresponse()
        return response.status, response.read()
    finally:
        connection.close()


@pytest.mark.parametrize("taken", [0, 900], ids=["a whole limit", "most descriptors taken"])
def test_thousands_of_idle_connections_under_a_users_limit(tree: Path, taken: int) -> None:
    server = subprocess.Popen(
        [sys.executable, "-c", SERVER, str(tree), str(USER_LIMIT), str(taken)],
        stdout=subprocess.PIPE,
        text=True,
    )
    clients: list[socket.socket] = []
    try:
        assert server.stdout is not None
        ready, _, _ = select.select([server.stdout], [], [], 120)
        assert ready, "the server did not start"
        port = int(server.stdout.readline())
        with descriptors_for_clients(IDLE_CLIENTS):
            try:
                clients = connect_idle(port, IDLE_CLIENTS)
                # A normal request among them is answered.
                assert get(port) == (200, BODY)
                # The idle ones are closed to make room: the process can hold at most its
                # limit, so all but that many are closed by the server.
                eventually(
                    lambda: closed_by_server(clients) >= IDLE_CLIENTS - USER_LIMIT,
                    "idle connections closed by the server",
                    limit=120,
                )
                # Holding what it may, the idle server waits without using the processor: a
                # loop that spun on a failing accept would use most of this second.
                before = cpu_seconds(server.pid)
                time.sleep(1.0)
                used = cpu_seconds(server.pid) - before
                assert used < 0.3, f"the idle server used {used:.2f} s of CPU in 1 s"
                assert server.poll() is None
                assert get(port) == (200, BODY)
            finally:
                for client in clients:
                    client.close()
    finally:
        server.kill()
        server.wait()


@pytest.mark.parametrize(
    "sent", [b"", b"GET / HTTP/1.1\r\n"], ids=["nothing yet", "half a request"]
)
def test_at_the_bound_the_connection_idle_longest_is_closed_first(tree: Path, sent: bytes) -> None:
    site = preview.open_site(tree, tree / "editor.js", bootstrap_css=None)
    server = preview.make_server(site, "127.0.0.1", 0, quiet=True, max_connections=2)
    thread = threading.Thread(target=server.serve_forever, daemon=True)
    thread.start()
    port = server.server_address[1]
    clients = []
    try:
        # Nothing or half a request is no request yet: this connection is idle, the oldest.
        first = socket.create_connection(("127.0.0.1", port), timeout=30)
        first.sendall(sent)
        clients.append(first)
        state = "idle" if sent else "waiting"
        eventually(lambda: list(server.held.values()) == [state], "the first connection held")
        second = socket.create_connection(("127.0.0.1", port), timeout=30)
        clients.append(second)
        eventually(lambda: len(server.held) == 2, "both connections held")
        third = socket.create_connection(("127.0.0.1", port), timeout=30)
        clients.append(third)
        third.sendall(f"GET {SERVED} HTTP/1.0\r\n\r\n".encode())
        assert third.makefile("rb").readline() == b"HTTP/1.0 200 OK\r\n"
        assert first.recv(4096) == b""
        second.sendall(f"GET {SERVED} HTTP/1.0\r\n\r\n".encode())
        assert second.makefile("rb").readline() == b"HTTP/1.0 200 OK\r\n"
        eventually(lambda: len(server.held) == 0, "every connection released")
    finally:
        for client in clients:
            client.close()
        server.shutdown()
        server.server_close()
        thread.join()


@pytest.mark.parametrize(
    "code", [errno.EMFILE, errno.ENFILE, errno.ENOBUFS, errno.ENOMEM, errno.ECONNABORTED]
)
def test_a_failing_accept_is_waited_out_and_a_shortage_lowers_the_bound(
    tmp_path: Path, monkeypatch: pytest.MonkeyPatch, code: int
) -> None:
    (tmp_path / "editor.js").write_text("")
    site = preview.open_site(
        tmp_path, tmp_path / "editor.js", bootstrap_css=None, require_tree=False
    )
    server = preview.make_server(site, "127.0.0.1", 0, quiet=True, max_connections=50)
    waits: list[float] = []
    monkeypatch.setattr(server.stopping, "wait", lambda seconds: waits.append(seconds))
    try:
        for number in range(10):
            server.held[socket.socket()] = "idle" if number % 2 else "busy"
        failures = [OSError(code, os.strerror(code))] * 4

        def accept() -> tuple[socket.socket, object]:
            if failures:
                raise failures.pop()
            return socket.socket(), ("127.0.0.1", 1)

        monkeypatch.setattr(socketserver.TCPServer, "get_request", lambda self: accept())
        shortage = code in preview.SHORTAGES
        with pytest.raises(OSError) as raised:
            server.get_request()
        assert raised.value.errno == code
        states = list(server.held.values())
        if shortage:
            # Ten held at the shortage: the bound falls below that, the idle ones are shut
            # down, the ones being answered are left to finish.
            assert server.max_connections == 10 - preview.SHORTAGE_MARGIN
            assert states == ["busy", "closing"] * 5
        else:
            assert server.max_connections == 50
            assert states == ["busy", "idle"] * 5
        # Their threads end. Each further failure waits longer, up to the last wait.
        for held in server.held:
            held.close()
        server.held.clear()
        for _ in range(3):
            with pytest.raises(OSError) as raised:
                server.get_request()
            assert raised.value.errno == code
        first, last = preview.ACCEPT_BACKOFF_SECONDS
        assert waits == ([first, first * 2, first * 4, first * 8] if shortage else [])
        assert max(waits, default=0) <= last
        server.get_request()[0].close()
        assert server.backoff == 0.0
        # The lowered bound is lifted once shortages have stopped for a while.
        assert server.max_connections == (1 if shortage else 50)
        monkeypatch.setattr(preview, "BOUND_RECOVERY_SECONDS", 0.0)
        server.get_request()[0].close()
        assert server.max_connections == 50
    finally:
        for held in server.held:
            held.close()
        server.server_close()


@pytest.mark.parametrize(
    ("soft", "requested", "bound"),
    [
        (1024, None, (1024 - preview.DESCRIPTOR_RESERVE) // 2),
        (20000, None, preview.MAX_CONNECTIONS),
        (256, None, (256 - preview.DESCRIPTOR_RESERVE) // 2),
        (64, None, 4),
        (20000, 3, 3),
        (1024, 5000, (1024 - preview.DESCRIPTOR_RESERVE) // 2),
    ],
)
def test_the_bound_fits_the_descriptor_limit(
    monkeypatch: pytest.MonkeyPatch, soft: int, requested: int | None, bound: int
) -> None:
    monkeypatch.setattr(resource, "getrlimit", lambda which: (soft, 1 << 20))
    assert preview.connection_bound(requested) == bound


def test_a_fault_while_answering_is_a_status_not_a_dropped_connection(
    tree: Path, monkeypatch: pytest.MonkeyPatch
) -> None:
    site = preview.open_site(tree, tree / "editor.js", bootstrap_css=None)
    faults = iter([OSError(errno.EINVAL, "mid-swap"), OSError(errno.EMFILE, "no descriptors")])

    def failing(self: preview.PreviewSite, url_path: str) -> None:
        raise next(faults)

    monkeypatch.setattr(preview.PreviewSite, "open_static", failing)
    with serving(site) as (host, port):
        assert get(port)[0] == 500
        assert get(port)[0] == 503
        assert get(port, "/resources.json")[0] == 200
