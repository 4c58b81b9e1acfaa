"""A pytest plugin of the sanitized run: appends the node id of every failed test (setup, call
or teardown) to the file that $KEM_FAILED_IDS names, one per line, and writes the session's own
exit status to that name + ".status" (the process may end with another one, the sanitizer's)."""

from __future__ import annotations

import os
from typing import Any


def pytest_runtest_logreport(report: Any) -> None:
    path = os.environ.get("KEM_FAILED_IDS")
    if path and report.failed:
        with open(path, "a", encoding="utf-8") as handle:
            handle.write(report.nodeid + "\n")


def pytest_sessionfinish(session: Any, exitstatus: Any) -> None:
    path = os.environ.get("KEM_FAILED_IDS")
    if path:
        with open(path + ".status", "w", encoding="utf-8") as handle:
            handle.write(f"{int(exitstatus)}\n")
