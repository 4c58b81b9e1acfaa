"""The Flask and the Starlette app of docs/validate.md, through their frameworks' test clients:
what they serve under /static, and what they answer to valid and invalid posts. (In Chromium,
with json-editor: tests/browser/test_validate_round_trip.py.)"""

from __future__ import annotations

import json
import os
from collections.abc import Iterator
from pathlib import Path
from typing import Any

import pytest

from kem_compiler_jsoneditor import publish
from validate_web_apps import APPS, PAGE, block, join_worker_threads, set_up

BOOK = {
    "isbn": "978-0-441-47812-5",
    "title": "The Left Hand of Darkness",
    "author": {"name": "Ursula K. Le Guin", "born": 1929},
}


@pytest.fixture(scope="module")
def site(tmp_path_factory: pytest.TempPathFactory) -> Iterator[tuple[Path, dict[str, Any]]]:
    folder = tmp_path_factory.mktemp("docs-apps")
    (folder.parent / "secret.json").write_text("{}")
    previous = os.getcwd()
    os.chdir(folder)
    try:
        modules = set_up(folder)
    finally:
        os.chdir(previous)
    yield folder, modules
    join_worker_threads()


class Client:
    """One interface to Flask's and Starlette's test clients: (status, body)."""

    def __init__(self, name: str, module: Any) -> None:
        self.flask = name == "flask_app"
        if self.flask:
            self.client = module.app.test_client()
        else:
            from starlette.testclient import TestClient

            self.client = TestClient(module.app)

    def body(self, response: Any) -> bytes:
        return response.data if self.flask else response.content

    def get(self, url: str) -> tuple[int, bytes]:
        response = self.client.get(url)
        return response.status_code, self.body(response)

    def post(self, url: str, body: bytes) -> tuple[int, Any]:
        headers = {"Content-Type": "application/json"}
        if self.flask:
            response = self.client.post(url, data=body, headers=headers)
        else:
            response = self.client.post(url, content=body, headers=headers)
        return response.status_code, json.loads(self.body(response))


@pytest.fixture(params=APPS)
def client(request: pytest.FixtureRequest, site: tuple[Path, dict[str, Any]]) -> Iterator[Client]:
    made = Client(request.param, site[1][request.param])
    yield made
    # Starlette's client runs the app on a thread of its own until it is closed.
    if not made.flask:
        made.client.close()


POSTS = [
    (BOOK, 201, {"created": "978-0-441-47812-5"}),
    (
        {**BOOK, "title": ""},
        422,
        {"errors": [{"pointer": "/title", "message": "'' is no value: 'title' is required"}]},
    ),
    (
        {"isbn": "978-0-441-47812-5"},
        422,
        {"errors": [{"pointer": "", "message": "'title' is a required property"}]},
    ),
    (
        {**BOOK, "shelf": "B-12"},
        422,
        {"errors": [{"pointer": "", "message": "'shelf' is not a property of 'Create Books'"}]},
    ),
    (
        {**BOOK, "author": {"name": "U", "born": "1929"}},
        422,
        {"errors": [{"pointer": "/author/born", "message": "'1929' is not of type 'integer'"}]},
    ),
    ([BOOK], 422, {"errors": [{"pointer": "", "message": f"{[BOOK]!r} is not of type 'object'"}]}),
]


@pytest.mark.parametrize(("posted", "status", "answer"), POSTS)
def test_the_app_answers_a_post_with_the_errors_or_success(
    client: Client, posted: Any, status: int, answer: Any
) -> None:
    assert client.post("/books", json.dumps(posted).encode()) == (status, answer)


def test_a_body_that_is_not_json_is_422(client: Client) -> None:
    assert client.post("/books", b"{") == (
        422,
        {"errors": [{"pointer": "", "message": "the body is not JSON"}]},
    )


def test_the_app_serves_the_tree_but_no_dot_file_and_nothing_outside(
    client: Client, site: tuple[Path, dict[str, Any]]
) -> None:
    library = site[0] / "library"
    served = library / "schemas" / "books" / "schema_create.json"
    assert client.get("/static/schemas/books/schema_create.json") == (200, served.read_bytes())
    assert client.get("/")[0] == 200
    (library / "linked.json").symlink_to(site[0].parent / "secret.json")
    try:
        for url in (
            f"/static/{publish.RECORD_NAME}",
            "/static/../secret.json",
            "/static/%2e%2e/secret.json",
            "/static/linked.json",
            "/static/schemas/books",
        ):
            assert client.get(url)[0] == 404, url
    finally:
        (library / "linked.json").unlink()


def test_the_python_example_prints_what_it_says(
    site: tuple[Path, dict[str, Any]], monkeypatch: pytest.MonkeyPatch, capsys: Any
) -> None:
    source = block(PAGE, "python", "from kem_compiler_jsoneditor.validate import")
    shown = [line[2:] for line in source.splitlines() if line.startswith("# ")]
    monkeypatch.chdir(site[0])
    exec(compile(source, "example.py", "exec"), {"__name__": "docs_example"})
    assert capsys.readouterr().out.splitlines() == shown
