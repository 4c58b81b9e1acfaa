"""The preview server: what it serves, where, and what it refuses to serve."""

from __future__ import annotations

import http.client
import json
import threading
from collections.abc import Iterator
from pathlib import Path

import pytest

from kem_compiler_jsoneditor import preview
from kem_compiler_jsoneditor.__main__ import main

ACTION_TEXT = '{\n  "type": "object",\n  "title": "Action: archive"\n}'


@pytest.fixture(scope="module")
def tree(tmp_path_factory: pytest.TempPathFactory) -> Path:
    """A small output tree beside a file that must never be served."""
    tmp_path = tmp_path_factory.mktemp("preview")
    out = tmp_path / "out"
    for variant in ("schema_modify", "schema_action", "custom_variant", "schema_list"):
        path = out / "schemas" / "notes" / f"{variant}.json"
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_text(json.dumps({"title": variant}))
    (out / "schemas" / "notes" / "actions").mkdir()
    (out / "schemas" / "notes" / "actions" / "zap.json").write_text("{}")
    (out / "schemas" / "notes" / "actions" / "archive.json").write_text(ACTION_TEXT)
    (out / "schemas" / "empty").mkdir()
    (out / "references" / "Note").mkdir(parents=True)
    (out / "references" / "Note" / "schema_action.json").write_text('{"title": "Note"}')
    (tmp_path / "secret.txt").write_text("secret")
    (out / "references" / "leak.json").symlink_to(tmp_path / "secret.txt")
    (tmp_path / "editor.js").write_text("window.JSONEditor = function () {};")
    return out


@pytest.fixture(scope="module")
def server(tree: Path) -> Iterator[http.client.HTTPConnection]:
    site = preview.open_site(tree, tree.parent / "editor.js", bootstrap_css=None)
    httpd = preview.make_server(site, "127.0.0.1", 0, quiet=True)
    thread = threading.Thread(target=httpd.serve_forever, daemon=True)
    thread.start()
    host, port = httpd.server_address[:2]
    connection = http.client.HTTPConnection(str(host), port, timeout=10)
    yield connection
    connection.close()
    httpd.shutdown()
    httpd.server_close()
    thread.join()


def fetch(connection: http.client.HTTPConnection, path: str, method: str = "GET") -> tuple[int, str, bytes]:
    connection.request(method, path)
    response = connection.getresponse()
    return response.status, response.getheader("Content-Type", ""), response.read()


@pytest.mark.parametrize(
    ("path", "content_type", "body"),
    [
        ("/static/schemas/notes/actions/archive.json", "application/json", ACTION_TEXT.encode()),
        ("/static/references/Note/schema_action.json?v=2", "application/json", b'{"title": "Note"}'),
        ("/jsoneditor.js", "text/javascript", b"window.JSONEditor = function () {};"),
        ("/", "text/html", preview.preview_page()),
        ("/index.html?schema=/static/x.json", "text/html", preview.preview_page()),
        ("/preview.js", "text/javascript", preview.package_file("preview_page.js")),
        ("/preview.css", "text/css", preview.package_file("preview_page.css")),
    ],
)
def test_serves_the_tree_under_static_the_page_and_the_editor(
    server: http.client.HTTPConnection, path: str, content_type: str, body: bytes
) -> None:
    status, served_type, served = fetch(server, path)
    assert (status, served) == (200, body)
    assert served_type.startswith(content_type)


def test_head_answers_headers_without_a_body(server: http.client.HTTPConnection) -> None:
    server.request("HEAD", "/static/schemas/notes/actions/archive.json")
    response = server.getresponse()
    assert response.status == 200
    assert response.getheader("Content-Length") == str(len(ACTION_TEXT))
    assert response.read() == b""


@pytest.mark.parametrize(
    "path",
    [
        "/static/../secret.txt",
        "/static/%2e%2e/secret.txt",
        "/static/schemas/../../secret.txt",
        "/static/schemas/%2E%2E/%2E%2E/secret.txt",
        "/static/..%2fsecret.txt",
        "/static//etc/passwd",
        "/static/%2fetc%2fpasswd",
        "/static/references/leak.json",
        "/static/schemas/notes",
        "/static/",
        "/static/schemas/notes/none.json",
        "/static/schemas/notes/schema_action.json%00.txt",
        "/secret.txt",
        "/out/schemas/notes/schema_action.json",
    ],
)
def test_nothing_outside_the_tree_is_served(server: http.client.HTTPConnection, path: str) -> None:
    status, _, body = fetch(server, path)
    assert status == 404
    assert b"secret" not in body


def test_resource_listing_names_every_form_in_compile_order(
    server: http.client.HTTPConnection, tree: Path
) -> None:
    status, _, body = fetch(server, "/resources.json")
    assert status == 200
    base = "/static/schemas/notes"
    assert json.loads(body) == {
        "outdir": "out",
        "resources": [
            {"name": "empty", "variants": [], "actions": []},
            {
                "name": "notes",
                "variants": [
                    {"name": name, "url": f"{base}/{name}.json"}
                    for name in ("schema_action", "schema_list", "schema_modify", "custom_variant")
                ],
                "actions": [
                    {"name": "archive", "url": f"{base}/actions/archive.json"},
                    {"name": "zap", "url": f"{base}/actions/zap.json"},
                ],
            },
        ],
    }


def test_preview_of_a_folder_without_compiled_output_says_so(
    tmp_path: Path, capsys: pytest.CaptureFixture[str]
) -> None:
    assert main(["preview", str(tmp_path / "nowhere")]) == 1
    (line,) = capsys.readouterr().err.splitlines()
    assert line.startswith("kem-jsoneditor preview: error: ")
    assert "run the compile command first" in line


@pytest.mark.parametrize("given", [False, True], ids=["default script", "--editor-js"])
def test_missing_editor_script_is_named_plainly(
    tree: Path, monkeypatch: pytest.MonkeyPatch, capsys: pytest.CaptureFixture[str], given: bool
) -> None:
    missing = tree.parent / "no-editor.js"
    monkeypatch.setattr(preview, "DEFAULT_EDITOR_JS", missing)
    argv = ["preview", str(tree), "--port", "0"]
    if given:
        argv += ["--editor-js", str(missing)]
    assert main(argv) == 1
    (line,) = capsys.readouterr().err.splitlines()
    assert str(missing) in line
    if given:
        assert "--editor-js" in line
    else:
        assert "libjs-json-editor" in line and "--editor-js PATH" in line
