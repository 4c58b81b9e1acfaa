"""The preview server while other processes swap files and folders of the served tree between
real ones and links leading out of it: no answer carries a byte from outside, every request
gets a status."""

from __future__ import annotations

import http.client
import json
import subprocess
import sys
import threading
from pathlib import Path

import pytest

from kem_compiler_jsoneditor import beneath, preview
from test_preview_server import serving

INSIDE = b'{"inside": true}'
OUTSIDE = b'{"outside": "OUTSIDE-SECRET"}'
CLIENTS = 8
REQUESTS_PER_CLIENT = 150
RACERS_PER_TARGET = 2

# A racer: swaps TARGET between the real entry and a link (to LINK_TARGET) until STOP
# exists, at most for LIMIT seconds. A file by renaming a fresh real file or a fresh link
# over it; a folder, which rename cannot replace by a link, by exchanging it with a link.
RACER = r"""
import ctypes, os, sys, time
kind, target, link_target, stop, tag = sys.argv[1:6]
inside = sys.argv[6].encode()
libc = ctypes.CDLL(None, use_errno=True)
folder, name = os.path.split(target)
stash = os.path.join(folder, f".{name}-link-{tag}")
deadline = time.monotonic() + float(sys.argv[7])
if kind == "folder":
    os.symlink(link_target, stash)
print("ready", flush=True)
turn = 0
while not os.path.exists(stop) and time.monotonic() < deadline:
    turn += 1
    try:
        if kind == "file":
            fresh = os.path.join(folder, f".{name}-{tag}")
            if turn % 2:
                with open(fresh, "wb") as handle:
                    handle.write(inside)
            else:
                os.symlink(link_target, fresh)
            os.replace(fresh, target)
        elif libc.renameat2(-100, stash.encode(), -100, target.encode(), 2) != 0:
            raise OSError(ctypes.get_errno(), "renameat2")
    except FileExistsError:
        os.unlink(fresh)
    except FileNotFoundError:
        pass
"""

TARGETS = [
    # (kind, served path below the tree, link target: relative or absolute)
    ("file", "schemas/r/race.json", "relative"),
    ("file", "schemas/r/absolute.json", "absolute"),
    ("folder", "schemas/d/race.json", "relative"),
    ("folder", "schemas/e/race.json", "absolute"),
]


def make_tree(tmp_path: Path) -> tuple[Path, list[tuple[str, str, str]]]:
    """The tree, the secret outside it, and each racer's (kind, target, link target)."""
    outside = tmp_path / "outside"
    (outside / "actions").mkdir(parents=True)
    for name in ("race.json", "absolute.json", "outside_only.json", "actions/race.json"):
        (outside / name).write_bytes(OUTSIDE)
    out = tmp_path / "out"
    racers = []
    for kind, served, link in TARGETS:
        path = out / served
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_bytes(INSIDE)
        (path.parent / "actions").mkdir(exist_ok=True)
        (path.parent / "actions" / "race.json").write_bytes(INSIDE)
        target = path if kind == "file" else path.parent
        if link == "absolute":
            link_target = str(outside / path.name) if kind == "file" else str(outside)
        else:
            # From the link's folder up to the one holding both the tree and the secret.
            up = "../" * (len(Path(served).parts) - (0 if kind == "file" else 1))
            link_target = f"{up}outside/{path.name}" if kind == "file" else f"{up}outside"
        racers.append((kind, str(target), link_target))
    (tmp_path / "editor.js").write_text("")
    return out, racers


def ask(host: str, port: int, paths: list[str], answers: list[tuple[str, object, bytes]]) -> None:
    """REQUESTS_PER_CLIENT requests over kept-alive connections, each outcome recorded: the
    status, or the exception where the request got none."""
    connection = http.client.HTTPConnection(host, port, timeout=30)
    for number in range(REQUESTS_PER_CLIENT):
        path = paths[number % len(paths)]
        try:
            connection.request("GET", path)
            response = connection.getresponse()
            answers.append((path, response.status, response.read()))
        except (OSError, http.client.HTTPException) as error:
            answers.append((path, repr(error), b""))
            connection.close()
            connection = http.client.HTTPConnection(host, port, timeout=30)
    connection.close()


@pytest.fixture(params=["openat2", "walk"])
def opener(request: pytest.FixtureRequest, monkeypatch: pytest.MonkeyPatch) -> None:
    """Each way of opening below the tree: openat2 where the kernel has it, and the walk a
    kernel without it (or a filter refusing it) gets."""
    if request.param == "walk":
        missing = beneath._Openat2()
        missing.checked = True
        monkeypatch.setattr(beneath, "OPENAT2", missing)


@pytest.mark.usefixtures("opener")
def test_links_swapped_in_by_other_processes_never_serve_outside_bytes(tmp_path: Path) -> None:
    out, targets = make_tree(tmp_path)
    stop = tmp_path / "stop"
    site = preview.open_site(out, tmp_path / "editor.js", bootstrap_css=None)
    paths = [f"/static/{served}" for _, served, _ in TARGETS]
    paths += [f"/static/{Path(served).parent}/actions/race.json" for _, served, _ in TARGETS]
    paths.append("/resources.json")
    racers = []
    answers: list[tuple[str, object, bytes]] = []
    try:
        for number, (kind, target, link_target) in enumerate(targets * RACERS_PER_TARGET):
            racer = subprocess.Popen(
                [sys.executable, "-c", RACER, kind, target, link_target, str(stop)]
                + [str(number), INSIDE.decode(), "300"],
                stdout=subprocess.PIPE,
                text=True,
            )
            racers.append(racer)
            assert racer.stdout is not None and racer.stdout.readline() == "ready\n"
        with serving(site) as (host, port):
            clients = [
                threading.Thread(target=ask, args=(host, port, paths, answers))
                for _ in range(CLIENTS)
            ]
            for client in clients:
                client.start()
            for client in clients:
                client.join()
    finally:
        stop.touch()
        for racer in racers:
            try:
                racer.wait(timeout=60)
            except subprocess.TimeoutExpired:
                racer.kill()
                racer.wait()
    assert [racer.returncode for racer in racers] == [0] * len(racers)
    assert len(answers) == CLIENTS * REQUESTS_PER_CLIENT
    unanswered = [(path, status) for path, status, _ in answers if not isinstance(status, int)]
    assert unanswered == []
    outside = [(path, body) for path, _, body in answers if b"OUTSIDE" in body]
    assert outside == []
    for path, status, body in answers:
        if path == "/resources.json":
            assert status == 200
            assert b"outside_only" not in body
            json.loads(body)
        else:
            assert (status, body) == (200, INSIDE) or status == 404, path
    # The real entries were there often enough to be served: the race was run, not lost.
    served = {path for path, status, _ in answers if status == 200}
    assert served == set(paths)


@pytest.mark.usefixtures("opener")
@pytest.mark.parametrize("kind", ["file", "folder", "output folder"])
def test_a_request_between_two_swaps_is_answered_from_what_is_there(
    tmp_path: Path, kind: str
) -> None:
    """One swap at a time: a link where the real entry was is refused, the real entry back in
    its place is served again. The output folder itself swapped for a link to another tree
    serves nothing of that tree."""
    out, targets = make_tree(tmp_path)
    if kind == "output folder":
        target, link_target = str(out), str(tmp_path / "other")
        (tmp_path / "other" / "schemas" / "r").mkdir(parents=True)
        (tmp_path / "other" / "schemas" / "r" / "race.json").write_bytes(OUTSIDE)
        served = "/static/schemas/r/race.json"
    else:
        _, target, link_target = next(entry for entry in targets if entry[0] == kind)
        served = f"/static/{Path(target).relative_to(out)}"
        served += "" if kind == "file" else "/race.json"
    site = preview.open_site(out, tmp_path / "editor.js", bootstrap_css=None)
    real = Path(target).with_name(".real")
    with serving(site) as (host, port):
        connection = http.client.HTTPConnection(host, port, timeout=30)
        outcomes = []
        for _ in range(2):
            connection.request("GET", served)
            response = connection.getresponse()
            outcomes.append((response.status, response.read()))
            Path(target).rename(real)
            Path(target).symlink_to(link_target)
            for path in (served, "/resources.json"):
                connection.request("GET", path)
                response = connection.getresponse()
                outcomes.append((response.status, b"OUTSIDE" in response.read()))
            Path(target).unlink()
            real.rename(target)
        connection.close()
    assert outcomes == [(200, INSIDE), (404, False), (200, False)] * 2
