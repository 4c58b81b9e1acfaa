"""The round trip of docs/validate.md in Chromium, with the Flask app and with the Starlette
app: json-editor shows the create form of the README's books, a reader fills it in and saves,
the app validates the post and the page shows the errors, or that the book was saved."""

from __future__ import annotations

import os
import socket
import threading
import time
from collections.abc import Iterator
from typing import Any

import pytest

from validate_web_apps import APPS, join_worker_threads, set_up


def serve_flask(app: Any) -> tuple[str, Any]:
    from werkzeug.serving import make_server

    server = make_server("127.0.0.1", 0, app, threaded=True)
    thread = threading.Thread(target=server.serve_forever, daemon=True)
    thread.start()

    def stop() -> None:
        server.shutdown()
        server.server_close()
        thread.join(timeout=30)

    return f"http://127.0.0.1:{server.server_port}", stop


def serve_starlette(app: Any) -> tuple[str, Any]:
    import uvicorn

    listening = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listening.bind(("127.0.0.1", 0))
    server = uvicorn.Server(uvicorn.Config(app, log_level="warning", lifespan="off"))
    thread = threading.Thread(target=server.run, kwargs={"sockets": [listening]}, daemon=True)
    thread.start()
    deadline = time.monotonic() + 60
    while not server.started:
        assert thread.is_alive() and time.monotonic() < deadline, "uvicorn did not start"
        time.sleep(0.01)

    def stop() -> None:
        server.should_exit = True
        thread.join(timeout=30)
        listening.close()

    return f"http://127.0.0.1:{listening.getsockname()[1]}", stop


@pytest.fixture(scope="module")
def apps(browser: Any, tmp_path_factory: pytest.TempPathFactory) -> Iterator[dict[str, str]]:
    folder = tmp_path_factory.mktemp("round-trip")
    previous = os.getcwd()
    os.chdir(folder)
    try:
        modules = set_up(folder)
    finally:
        os.chdir(previous)
    running = {
        "flask_app": serve_flask(modules["flask_app"].app),
        "starlette_app": serve_starlette(modules["starlette_app"].app),
    }
    yield {name: url for name, (url, _) in running.items()}
    for _, stop in running.values():
        stop()
    join_worker_threads()


def saved(page: Any) -> tuple[str, list[str]]:
    page.click("#save")
    page.wait_for_function("document.getElementById('outcome').textContent !== ''", timeout=30_000)
    outcome = page.text_content("#outcome")
    errors = page.eval_on_selector_all("#errors li", "items => items.map(item => item.textContent)")
    page.evaluate("document.getElementById('outcome').textContent = ''")
    return outcome, errors


@pytest.mark.parametrize("app", APPS)
def test_a_form_filled_in_json_editor_is_validated_by_the_app(
    open_page: Any, apps: dict[str, str], app: str
) -> None:
    page, record = open_page(apps[app] + "/")
    isbn = page.locator("[name='root[isbn]']")
    isbn.wait_for(timeout=30_000)
    isbn.fill("978-0-441-47812-5")
    isbn.press("Tab")
    # json-editor posts the title it shows empty as "": the app's strict check refuses it.
    assert saved(page) == ("Not saved (422)", ["/title: '' is no value: 'title' is required"])
    title = page.locator("[name='root[title]']")
    title.fill("The Left Hand of Darkness")
    title.press("Tab")
    born = page.locator("[name='root[author][born]']")
    born.fill("1929")
    born.press("Tab")
    assert saved(page) == ("Saved", [])
    # The one answer of status 422, and the browser's own request of a favicon (404): nothing else.
    assert record.page_errors == []
    assert record.failed_requests == [f"{apps[app]}/books: HTTP 422"]
    assert all(
        text.startswith("Failed to load resource: the server responded with a status of 4")
        for text in record.console_errors
    ), record.console_errors
