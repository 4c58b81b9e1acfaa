"""Fixtures that several test files share.

Helpers that are no fixtures (probes, derived compilers, tables) are in helpers.py beside this
file: pytest puts this folder on the import path when it loads this file, so every test, the
browser tests too, imports them as `from helpers import ...`.
"""

from __future__ import annotations

import asyncio
import sys
from collections.abc import Iterator
from pathlib import Path

import pytest

from helpers import DirectoryLog, GenerationLog


@pytest.fixture
def cwd(tmp_path: Path, monkeypatch: pytest.MonkeyPatch) -> Path:
    """tmp_path as the working directory."""
    monkeypatch.chdir(tmp_path)
    return tmp_path


@pytest.fixture
def workdir(tmp_path: Path, monkeypatch: pytest.MonkeyPatch) -> Iterator[Path]:
    """An empty working directory; the import path is restored and its modules forgotten.
    Importing a model from it writes no bytecode cache into it, whatever the environment says
    (PYTHONDONTWRITEBYTECODE), so that a test sees only what a command made there."""
    monkeypatch.chdir(tmp_path)
    monkeypatch.setattr(sys, "path", list(sys.path))
    monkeypatch.setattr(sys, "dont_write_bytecode", True)
    before = set(sys.modules)
    yield tmp_path
    for name in set(sys.modules) - before:
        if str(getattr(sys.modules[name], "__file__", "")).startswith(str(tmp_path)):
            del sys.modules[name]


@pytest.fixture
def directory_log() -> type[DirectoryLog]:
    """DirectoryLog with nothing recorded yet."""
    DirectoryLog.made = []
    return DirectoryLog


@pytest.fixture
def generation_log() -> type[GenerationLog]:
    """GenerationLog with nothing recorded yet."""
    GenerationLog.generated = []
    return GenerationLog


@pytest.fixture
def no_running_loop() -> Iterator[None]:
    """No asyncio loop marked running in this thread during the test, so that it can run
    coroutines with asyncio.run as a host would in a thread without a loop. The browser tests'
    driver keeps a loop marked running in this thread between its own greenlet switches; it is
    set aside for the test and put back."""
    running = asyncio.events._get_running_loop()
    asyncio.events._set_running_loop(None)
    try:
        yield
    finally:
        asyncio.events._set_running_loop(running)
