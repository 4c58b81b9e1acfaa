"""The preview server and headless Chromium for the browser tests.

The browser is Debian's chromium driven by Playwright; json-editor is Debian's
libjs-json-editor (1.3.2) and 2.x as scripts/install-json-editor-2.sh installs it: every test
that opens a page runs under both (the `editor` fixture). Without them the browser tests are
skipped, except in CI (CI=true), where a missing browser or editor fails them.
"""

from __future__ import annotations

import atexit
import functools
import os
import threading
from collections.abc import Iterator
from dataclasses import dataclass, field
from typing import Any

import pytest

# bootstrap_css is imported here too for test files that take it from this conftest rather than
# from browser_support.
from browser_support import (
    CHROMIUM,
    EDITOR_LINES,
    CompiledTree,
    bootstrap_css,  # noqa: F401
    compiled_tree,
    missing_browser_tools,
    missing_editor,
    open_site,
)
from helpers import references_in
from kem_compiler_jsoneditor import preview


@pytest.fixture(scope="session")
def browser() -> Iterator[Any]:
    """A headless Debian Chromium; never a downloaded browser."""
    missing = missing_browser_tools()
    if missing is not None:
        skip_or_fail(missing)
    from playwright.sync_api import sync_playwright

    # Chromium refuses to start its sandbox as root; only then do without it.
    arguments = ["--no-sandbox"] if os.geteuid() == 0 else []
    with sync_playwright() as playwright:
        chromium = playwright.chromium.launch(executable_path=str(CHROMIUM), args=arguments)
        yield chromium
        chromium.close()


def skip_or_fail(missing: str) -> None:
    if os.environ.get("CI") == "true":
        pytest.fail(f"browser tests cannot run in CI: {missing}")
    pytest.skip(missing)


@pytest.fixture(
    scope="session", params=EDITOR_LINES, ids=[f"editor{line}" for line in EDITOR_LINES]
)
def editor(request: pytest.FixtureRequest, browser: Any) -> str:
    """The json-editor line a test runs under ("1": Debian's 1.3.2, "2": 2.x)."""
    line: str = request.param
    missing = missing_editor(line)
    if missing is not None:
        skip_or_fail(missing)
    return line


@dataclass
class PreviewServer:
    base_url: str
    tree: CompiledTree


def start_server(site: preview.PreviewSite) -> tuple[Any, str]:
    """A preview server for `site` serving on a thread until `server.stop()`, or the end of
    the test run; (server, base URL)."""
    server = preview.make_server(site, "127.0.0.1", 0, quiet=True)
    thread = threading.Thread(target=server.serve_forever, daemon=True)
    thread.start()

    def stop() -> None:
        atexit.unregister(stop)
        server.shutdown()
        server.server_close()
        thread.join()

    atexit.register(stop)
    server.stop = stop
    return server, preview.server_url(server)


@pytest.fixture(scope="module")
def site_servers() -> Iterator[Any]:
    """serve(key, make_site): one preview server per key for the module's tests, stopped after
    them; returns its base URL."""
    running: dict[Any, tuple[Any, str]] = {}

    def serve(key: Any, make_site: Any) -> str:
        if key not in running:
            running[key] = start_server(make_site())
        return running[key][1]

    yield serve
    for server, _ in running.values():
        server.stop()


@functools.cache
def _running_server(name: str, editor: str) -> PreviewServer:
    tree = compiled_tree(name)
    _, base_url = start_server(open_site(tree.root, editor))
    return PreviewServer(base_url, tree)


@pytest.fixture(scope="session")
def preview_of(editor: str) -> Any:
    """preview_of(model name): the model's tree served the way the preview command serves it,
    in the test's json-editor line."""
    return functools.partial(_running_server, editor=editor)


@dataclass
class PageRecord:
    """Everything that went wrong while a page was open."""

    page_errors: list[str] = field(default_factory=list)
    console_errors: list[str] = field(default_factory=list)
    failed_requests: list[str] = field(default_factory=list)

    def problems(self) -> list[str]:
        return [
            *(f"page error: {text}" for text in self.page_errors),
            *(f"console error: {text}" for text in self.console_errors),
            *(f"failed request: {text}" for text in self.failed_requests),
        ]


@pytest.fixture
def open_page(browser: Any) -> Iterator[Any]:
    """Opens a page that records its errors; returns (page, record)."""
    contexts = []

    def open_at(url: str, viewport: dict[str, int] | None = None) -> tuple[Any, PageRecord]:
        context = browser.new_context(viewport=viewport or {"width": 1280, "height": 900})
        contexts.append(context)
        page = context.new_page()
        record = PageRecord()
        page.on("pageerror", lambda error: record.page_errors.append(str(error)))
        page.on(
            "console",
            lambda message: (
                record.console_errors.append(message.text) if message.type == "error" else None
            ),
        )
        page.on(
            "requestfailed",
            lambda request: record.failed_requests.append(f"{request.url}: {request.failure}"),
        )
        page.on(
            "response",
            lambda response: (
                record.failed_requests.append(f"{response.url}: HTTP {response.status}")
                if response.status >= 400
                else None
            ),
        )
        page.goto(url)
        return page, record

    yield open_at
    for context in contexts:
        context.close()


# json-editor 2.x cannot load a form whose reference URLs hold percent-encoded names: it stores a
# fetched schema under the URL as written and looks it up under the URL decoded. Those forms of
# the names model are expected to fail there, and must still fail, so that a 2.x that fixes
# this shows up.
EDITOR_2_ENCODED_NAMES = (
    "json-editor 2.x looks a fetched schema up by its URL decoded, but stores it under the URL "
    "as written, so no form with a percent-encoded reference loads"
)


def reaches_an_encoded_url(tree: CompiledTree, url: str) -> bool:
    """Whether the form at `url`, or a schema it refers to at any depth, has a URL with a
    percent-encoded name."""
    seen: set[str] = set()
    waiting = [url]
    while waiting:
        current = waiting.pop()
        if "%" in current:
            return True
        if current not in seen:
            seen.add(current)
            waiting.extend(references_in(tree.load(current)))
    return False


def fails_under_editor_2(item: pytest.Item) -> bool:
    callspec = getattr(item, "callspec", None)
    if callspec is None or callspec.params.get("editor") != "2":
        return False
    params = callspec.params
    if params.get("model") == "names":
        return True
    tree, relative = params.get("tree"), params.get("relative")
    if isinstance(tree, CompiledTree) and isinstance(relative, str):
        return reaches_an_encoded_url(tree, tree.url(relative))
    return False


def pytest_collection_modifyitems(items: list[pytest.Item]) -> None:
    for item in items:
        if fails_under_editor_2(item):
            item.add_marker(pytest.mark.xfail(reason=EDITOR_2_ENCODED_NAMES, strict=True))


def pytest_configure(config: pytest.Config) -> None:
    config.addinivalue_line(
        "markers", "model_text(text, wait=True): the model a watching preview starts with"
    )
