"""The preview server under a user's descriptor limit with thousands of idle connections.

    python3 benchmarks/run.py preview-connections                  # 3000 idle, limit 1024
    python3 benchmarks/run.py preview-connections --quick          # 1100 idle, one round

The server runs in a child process whose soft descriptor limit is `--limit` (a user's usual
1,024), serving a one-file tree. First the time of a normal request with nothing else
connected (the baseline, a median of `--rounds`); then `--idle` connections are opened and left
idle, and the first normal request after them is timed (it has to get through the backlog),
then `--rounds` more; then, with the idle connections still open, the server's CPU time over
`--window` seconds. A second child holds most of its descriptors with other files before it
serves (as the watcher's compiles might), so its accepts run short of descriptors.

Targets: the first normal request among the idle connections answers within 1 s, and the idle
server uses under 5 % of one CPU.
"""

from __future__ import annotations

import argparse
import errno
import http.client
import os
import resource
import select
import socket
import subprocess
import sys
import time
from pathlib import Path
from typing import Any

from common import Scratch, add_rounds_option, log, machine_description, machine_table, median

TITLE = "the preview server under a user's descriptor limit with thousands of idle connections"
FIRST_REQUEST_TARGET_SECONDS = 1.0
IDLE_CPU_TARGET = 0.05
BODY = b'{"title": "Note"}'
SERVED = "/static/references/Note/schema_action.json"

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


def add_options(parser: argparse.ArgumentParser) -> None:
    parser.add_argument("--idle", type=int, default=3000, help="idle connections (3000)")
    parser.add_argument("--limit", type=int, default=1024, help="the server's soft limit")
    parser.add_argument("--window", type=float, default=3.0, help="seconds of idle CPU time")
    add_rounds_option(parser, 21, "normal requests timed, with and without idle connections")


def quick(args: argparse.Namespace) -> None:
    args.idle, args.rounds, args.window = 1100, 1, 0.5


def run(args: argparse.Namespace) -> dict[str, Any]:
    machine = machine_description(args.tmp)
    scratch = Scratch(args.tmp, sync=False)
    try:
        tree = Path(scratch.fresh())
        (tree / "references" / "Note").mkdir(parents=True)
        (tree / "references" / "Note" / "schema_action.json").write_bytes(BODY)
        (tree / "schemas").mkdir()
        (tree / "editor.js").write_text("")
        results = []
        for taken in (0, args.limit - 124):
            log(f"preview connections: {args.idle} idle, limit {args.limit}, {taken} taken")
            results.append(measure(tree, args, taken))
        scratch.discard(str(tree))
    finally:
        scratch.close()
    report = {"machine": machine, "idle": args.idle, "limit": args.limit, "results": results}
    return {"results": report, "markdown": markdown(report, machine)}


def cpu_seconds(pid: int) -> float:
    fields = Path(f"/proc/{pid}/stat").read_text().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def timed_get(port: int) -> float:
    start = time.perf_counter()
    connection = http.client.HTTPConnection("127.0.0.1", port, timeout=120)
    try:
        connection.request("GET", SERVED)
        response = connection.getresponse()
        if (response.status, response.read()) != (200, BODY):
            raise SystemExit(f"the preview answered {response.status}")
    finally:
        connection.close()
    return time.perf_counter() - start


def measure(tree: Path, args: argparse.Namespace, taken: int) -> dict[str, Any]:
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    wanted = args.idle + 512
    if hard != resource.RLIM_INFINITY and hard < wanted:
        raise SystemExit(f"the hard descriptor limit {hard} is below {wanted}")
    server = subprocess.Popen(
        [sys.executable, "-c", SERVER, str(tree), str(args.limit), str(taken)],
        stdout=subprocess.PIPE,
        text=True,
    )
    clients: list[socket.socket] = []
    resource.setrlimit(resource.RLIMIT_NOFILE, (max(soft, wanted), hard))
    try:
        assert server.stdout is not None
        if not select.select([server.stdout], [], [], 120)[0]:
            raise SystemExit("the preview server did not start")
        line = server.stdout.readline()
        if not line.strip().isdigit():
            raise SystemExit(f"the preview server did not start (exit {server.wait()})")
        port = int(line)
        baseline = median([timed_get(port) for _ in range(args.rounds)])
        for _ in range(args.idle):
            client = socket.socket()
            client.setblocking(False)
            code = client.connect_ex(("127.0.0.1", port))
            if code not in (0, errno.EINPROGRESS):
                raise SystemExit(f"connecting failed: {os.strerror(code)}")
            clients.append(client)
        first = timed_get(port)
        among = median([timed_get(port) for _ in range(args.rounds)])
        before = cpu_seconds(server.pid)
        time.sleep(args.window)
        idle_cpu = (cpu_seconds(server.pid) - before) / args.window
    finally:
        for client in clients:
            client.close()
        resource.setrlimit(resource.RLIMIT_NOFILE, (soft, hard))
        server.kill()
        server.wait()
    return {
        "descriptors_taken": taken,
        "baseline_seconds": baseline,
        "first_among_idle_seconds": first,
        "median_among_idle_seconds": among,
        "among_idle_per_baseline": among / baseline,
        "idle_cpu_share": idle_cpu,
    }


def markdown(report: dict[str, Any], machine: dict[str, Any]) -> str:
    lines = [
        f"# Preview server: {report['idle']} idle connections, descriptor limit {report['limit']}",
        "",
        "`python3 benchmarks/run.py preview-connections`; medians of the same run.",
        "",
        "| descriptors taken | alone ms | first among idle ms | among idle ms "
        "| among idle / alone | idle CPU | targets |",
        "|---|---|---|---|---|---|---|",
    ]
    for result in report["results"]:
        met = (
            result["first_among_idle_seconds"] < FIRST_REQUEST_TARGET_SECONDS
            and result["idle_cpu_share"] < IDLE_CPU_TARGET
        )
        lines.append(
            f"| {result['descriptors_taken']} | {result['baseline_seconds'] * 1000:.2f} | "
            f"{result['first_among_idle_seconds'] * 1000:.1f} | "
            f"{result['median_among_idle_seconds'] * 1000:.2f} | "
            f"{result['among_idle_per_baseline']:.2f} | {result['idle_cpu_share']:.1%} | "
            f"{'met' if met else 'MISSED'} |"
        )
    lines += [
        "",
        f"Targets: first request among the idle ones under {FIRST_REQUEST_TARGET_SECONDS:.0f} s,"
        f" idle CPU under {IDLE_CPU_TARGET:.0%} of one CPU.",
        "",
        machine_table(machine),
    ]
    return "\n".join(lines) + "\n"
