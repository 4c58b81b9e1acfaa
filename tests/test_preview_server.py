"""The preview server: what it serves, where, and what it refuses to serve."""

from __future__ import annotations

import contextlib
import http.client
import json
import os
import shutil
import socket
import threading
import time
from collections.abc import Iterator
from html.parser import HTMLParser
from pathlib import Path
from typing import Any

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
    (out / ".kem-jsoneditor-files.json").write_text('{"files": ["secret"]}')
    (out / "schemas" / ".hidden").mkdir()
    (out / "schemas" / ".hidden" / "schema_action.json").write_text('"secret"')
    (tmp_path / "editor.js").write_text("window.JSONEditor = function () {};")
    # A resource folder and a variant file that symbolic links lead out of the tree.
    (tmp_path / "elsewhere" / "actions").mkdir(parents=True)
    (tmp_path / "elsewhere" / "schema_action.json").write_text('{"title": "secret"}')
    (tmp_path / "elsewhere" / "actions" / "steal.json").write_text("{}")
    (out / "schemas" / "linked_out").symlink_to(tmp_path / "elsewhere")
    (out / "schemas" / "notes" / "schema_create.json").symlink_to(
        tmp_path / "elsewhere" / "schema_action.json"
    )
    # Links inside the tree that lead to its dot-names, and a FIFO a reader would block on.
    (out / ".git").mkdir()
    (out / ".git" / "config").write_text("[secret]")
    (out / ".git" / "schema_action.json").write_text('"secret"')
    (out / "references" / "record.json").symlink_to("../.kem-jsoneditor-files.json")
    (out / "references" / "git.json").symlink_to("../.git/config")
    (out / "schemas" / "notes" / "stolen.json").symlink_to("../../.kem-jsoneditor-files.json")
    (out / "schemas" / "dotted").symlink_to("../.git")
    # Links that stay inside the tree are no more followed than others.
    (out / "references" / "inner.json").symlink_to("Note/schema_action.json")
    (out / "references" / "Alias").symlink_to("Note")
    (out / "schemas" / "alias").symlink_to("notes")
    (out / "schemas" / "notes" / "alias.json").symlink_to("schema_action.json")
    os.mkfifo(out / "references" / "pipe.json")
    os.mkfifo(out / "schemas" / "notes" / "pipe.json")
    return out


@pytest.fixture(scope="module")
def server(tree: Path) -> Iterator[http.client.HTTPConnection]:
    site = preview.open_site(tree, tree.parent / "editor.js", bootstrap_css=None)
    with serving(site) as (host, port):
        connection = http.client.HTTPConnection(host, port, timeout=10)
        yield connection
        connection.close()


@contextlib.contextmanager
def serving(site: preview.PreviewSite, **options: Any) -> Iterator[tuple[str, int]]:
    """A preview server of `site` on a thread while the block runs: (host, port)."""
    httpd = preview.make_server(site, "127.0.0.1", 0, quiet=True, **options)
    thread = threading.Thread(target=httpd.serve_forever, daemon=True)
    thread.start()
    try:
        host, port = httpd.server_address[:2]
        yield str(host), port
    finally:
        httpd.shutdown()
        httpd.server_close()
        thread.join()


def fetch(
    connection: http.client.HTTPConnection, path: str, method: str = "GET"
) -> tuple[int, str, bytes]:
    connection.request(method, path)
    response = connection.getresponse()
    return response.status, response.getheader("Content-Type", ""), response.read()


@pytest.mark.parametrize(
    ("path", "content_type", "body"),
    [
        ("/static/schemas/notes/actions/archive.json", "application/json", ACTION_TEXT.encode()),
        (
            "/static/references/Note/schema_action.json?v=2",
            "application/json",
            b'{"title": "Note"}',
        ),
        ("/jsoneditor.js", "text/javascript", b"window.JSONEditor = function () {};"),
        ("/", "text/html", preview.preview_page(preview.EDITOR_LINES["1"])),
        (
            "/index.html?schema=/static/x.json",
            "text/html",
            preview.preview_page(preview.EDITOR_LINES["1"]),
        ),
        ("/editor-defaults.js", "text/javascript", preview.package_file("editor_defaults.js")),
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
        "/static/.kem-jsoneditor-files.json",
        "/static/%2ekem-jsoneditor-files.json",
        "/static/schemas/../.kem-jsoneditor-files.json",
        "/static/schemas/.hidden/schema_action.json",
        "/static/schemas/linked_out/schema_action.json",
        "/static/schemas/notes/schema_create.json",
        "/static/references/record.json",
        "/static/references/git.json",
        "/static/schemas/notes/stolen.json",
        "/static/schemas/dotted/schema_action.json",
        "/static/references/pipe.json",
        "/static/references/inner.json",
        "/static/references/Alias/schema_action.json",
        "/static/schemas/alias/schema_action.json",
        "/static/schemas/notes/alias.json",
        "/theme.css",
    ],
)
def test_nothing_outside_the_tree_is_served(server: http.client.HTTPConnection, path: str) -> None:
    status, _, body = fetch(server, path)
    assert status == 404
    assert b"secret" not in body


def test_resource_listing_shows_no_absolute_path(
    server: http.client.HTTPConnection, tree: Path
) -> None:
    _, _, body = fetch(server, "/resources.json")
    assert str(tree.parent).encode() not in body
    assert b"elsewhere" not in body and b"linked_out" not in body and b"steal" not in body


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


@pytest.mark.parametrize(
    ("extra", "named"),
    [
        ([], "apt-get install --no-install-recommends libjs-json-editor"),
        (["--editor", "1"], "apt-get install --no-install-recommends libjs-json-editor"),
        (["--editor", "2"], "scripts/install-json-editor-2.sh"),
        (["--editor-js", "{missing}"], "--editor-js"),
        (["--editor", "2", "--editor-js", "{missing}"], "--editor-js"),
    ],
    ids=["default script", "--editor 1", "--editor 2", "--editor-js", "--editor 2 --editor-js"],
)
def test_missing_editor_script_is_named_plainly(
    tree: Path,
    monkeypatch: pytest.MonkeyPatch,
    capsys: pytest.CaptureFixture[str],
    extra: list[str],
    named: str,
) -> None:
    missing = tree.parent / "no-editor.js"
    monkeypatch.setattr(preview, "DEFAULT_EDITOR_JS", missing)
    monkeypatch.setenv(preview.EDITOR_2_ENVIRONMENT, str(missing))
    argv = ["preview", str(tree), "--port", "0", *(a.format(missing=missing) for a in extra)]
    assert main(argv) == 1
    (line,) = capsys.readouterr().err.splitlines()
    assert str(missing) in line
    assert named in line
    if "--editor-js" not in extra:
        assert "--editor-js PATH" in line


def test_an_unknown_editor_line_is_bad_usage(
    tree: Path, capsys: pytest.CaptureFixture[str]
) -> None:
    with pytest.raises(SystemExit) as exit:
        main(["preview", str(tree), "--editor", "3"])
    assert exit.value.code == 2
    assert "--editor: invalid choice: '3'" in capsys.readouterr().err
    with pytest.raises(preview.PreviewError, match="no json-editor line '3'"):
        preview.open_site(tree, tree.parent / "editor.js", editor="3")


EDITOR_1_TEXT = "JSONEditor.defaults.themes.bootstrap4 = {};"
EDITOR_2_TEXT = "JSONEditor.defaults.themes.bootstrap5 = class {};"


@pytest.mark.parametrize(
    ("installed", "editor", "given", "line", "script"),
    [
        # Nothing chosen: 2.x where it is installed, else Debian's 1.3.2.
        ({"1", "2"}, None, None, "2", "editor-2.js"),
        ({"1"}, None, None, "1", "editor-1.js"),
        ({"1", "2"}, "1", None, "1", "editor-1.js"),
        ({"2"}, "2", None, "2", "editor-2.js"),
        # A script given is served; its line is the one chosen, else the script's own.
        ({"1", "2"}, None, "editor-1.js", "1", "editor-1.js"),
        ({"1"}, None, "editor-2.js", "2", "editor-2.js"),
        ({"1", "2"}, "1", "editor-2.js", "1", "editor-2.js"),
    ],
)
def test_the_editor_line_and_its_script(
    tree: Path,
    monkeypatch: pytest.MonkeyPatch,
    installed: set[str],
    editor: str | None,
    given: str | None,
    line: str,
    script: str,
) -> None:
    folder = tree.parent / "lines"
    folder.mkdir(exist_ok=True)
    (folder / "editor-1.js").write_text(EDITOR_1_TEXT)
    (folder / "editor-2.js").write_text(EDITOR_2_TEXT)
    monkeypatch.setattr(
        preview, "DEFAULT_EDITOR_JS", folder / ("editor-1.js" if "1" in installed else "none")
    )
    monkeypatch.setenv(
        preview.EDITOR_2_ENVIRONMENT, str(folder / ("editor-2.js" if "2" in installed else "none"))
    )
    site = preview.open_site(
        tree, None if given is None else folder / given, bootstrap_css=None, editor=editor
    )
    assert (site.editor.name, site.editor_js) == (line, folder / script)
    assert f'<meta name="kem-editor" content="{line}">'.encode() in site.page


def test_json_editor_2_is_looked_for_in_the_users_data_folder(
    tmp_path: Path, monkeypatch: pytest.MonkeyPatch
) -> None:
    monkeypatch.delenv(preview.EDITOR_2_ENVIRONMENT, raising=False)
    monkeypatch.setenv("XDG_DATA_HOME", str(tmp_path))
    expected = tmp_path / "kem-jsoneditor" / "json-editor-2" / "jsoneditor.js"
    assert preview.EDITOR_LINES["2"].default_script() == expected


@pytest.mark.parametrize(
    "path",
    [
        "/",
        "/?schema=/static/x.json",
        "/preview.js",
        "/preview.css",
        "/resources.json",
        "/static/references/Note/schema_action.json",
        "/jsoneditor.js",
        "/no/such/page",
    ],
)
def test_every_answer_carries_the_content_security_policy(
    server: http.client.HTTPConnection, path: str
) -> None:
    server.request("GET", path)
    response = server.getresponse()
    response.read()
    policy = response.getheader("Content-Security-Policy", "")
    assert policy == preview.CONTENT_SECURITY_POLICY
    directives = dict((part.split()[0], part.split()[1:]) for part in policy.split("; "))
    assert directives["default-src"] == ["'none'"]
    assert directives["script-src"] == ["'self'"]
    assert directives["connect-src"] == ["'self'"]
    assert directives["style-src"] == ["'self'"]
    assert response.getheader("X-Content-Type-Options") == "nosniff"


class PageScripts(HTMLParser):
    """The page's script elements and its inline event-handler attributes."""

    def __init__(self) -> None:
        super().__init__()
        self.sources: list[str | None] = []
        self.inline_text: list[str] = []
        self.handlers: list[str] = []
        self.in_script = False

    def handle_starttag(self, tag: str, attrs: list[tuple[str, str | None]]) -> None:
        self.handlers += [name for name, _ in attrs if name.startswith("on")]
        if tag == "script":
            self.sources.append(dict(attrs).get("src"))
            self.in_script = True

    def handle_endtag(self, tag: str) -> None:
        if tag == "script":
            self.in_script = False

    def handle_data(self, data: str) -> None:
        if self.in_script and data.strip():
            self.inline_text.append(data)


@pytest.mark.parametrize("theme", ["html", "bootstrap3"])
@pytest.mark.parametrize("editor", sorted(preview.EDITOR_LINES))
def test_the_page_has_no_inline_script(theme: str, editor: str) -> None:
    parser = PageScripts()
    parser.feed(preview.preview_page(preview.EDITOR_LINES[editor], theme).decode("utf-8"))
    assert parser.sources == ["/jsoneditor.js", "/editor-defaults.js", "/preview.js"]
    assert parser.inline_text == [] and parser.handlers == []


@pytest.mark.parametrize(
    ("editor", "banner", "theme"),
    [
        ("1", None, "html"),
        ("2", None, "html"),
        # Debian's libjs-bootstrap is Bootstrap 3; both lines have its theme.
        ("1", "/*!* Bootstrap v3.4.1(https://getbootstrap.com/) */", "bootstrap3"),
        ("2", "/*!* Bootstrap v3.4.1(https://getbootstrap.com/) */", "bootstrap3"),
        ("1", "/*! Bootstrap v4.6.2 */", "bootstrap4"),
        ("2", "/*! Bootstrap v5.3.3 */", "bootstrap5"),
        # 1.3.2 has no theme for Bootstrap 5: the plain one, without the sheet.
        ("1", "/*! Bootstrap v5.3.3 */", "html"),
        # A sheet without a banner is taken for Bootstrap 3.
        ("2", "", "bootstrap3"),
    ],
)
def test_the_page_uses_the_lines_theme_for_the_bootstrap_that_is_there(
    tree: Path, monkeypatch: pytest.MonkeyPatch, editor: str, banner: str | None, theme: str
) -> None:
    stylesheet = theme != "html"
    css = tree.parent / "bootstrap.min.css"
    css.write_text(f"{banner}\n.form-control {{ display: block; }}")
    monkeypatch.setattr(
        preview, "DEFAULT_BOOTSTRAP_CSS", css if banner is not None else tree.parent / "none.css"
    )
    site = preview.open_site(tree, tree.parent / "editor.js", editor=editor)
    assert site.theme == theme
    page = site.page.decode("utf-8")
    assert f'<meta name="kem-editor-theme" content="{theme}">' in page
    assert ('<link rel="stylesheet" href="/theme.css">' in page) is stylesheet
    with serving(site) as (host, port):
        connection = http.client.HTTPConnection(host, port, timeout=10)
        status, content_type, body = fetch(connection, "/theme.css")
        connection.close()
    if stylesheet:
        assert (status, body) == (200, css.read_bytes()) and content_type.startswith("text/css")
    else:
        assert status == 404


def test_a_missing_bootstrap_style_sheet_given_is_named(tree: Path) -> None:
    with pytest.raises(preview.PreviewError, match="Bootstrap style sheet is not a file"):
        preview.open_site(tree, tree.parent / "editor.js", tree.parent / "none.css")


def eventually(condition: Any, what: str, limit: float = 60.0) -> None:
    """Waits for `condition()` to hold; fails naming `what` if it does not within `limit` s."""
    deadline = time.monotonic() + limit
    while not condition():
        if time.monotonic() > deadline:
            pytest.fail(f"still not so after {limit} s: {what}")
        time.sleep(0.05)


@pytest.mark.parametrize(
    "sent", [b"", b"GET /static/refere"], ids=["nothing", "half a request line"]
)
def test_idle_connections_are_closed_and_release_their_threads(tree: Path, sent: bytes) -> None:
    site = preview.open_site(tree, tree.parent / "editor.js", bootstrap_css=None)
    before = threading.active_count()
    with serving(site, idle_timeout=0.5) as (host, port):
        clients = [socket.create_connection((host, port), timeout=30) for _ in range(60)]
        try:
            for client in clients:
                client.sendall(sent)
            # While they idle, the server still answers.
            connection = http.client.HTTPConnection(host, port, timeout=10)
            assert fetch(connection, "/static/references/Note/schema_action.json")[0] == 200
            connection.close()
            # Each idle client is disconnected by the server: it reads the end of the stream.
            for client in clients:
                assert client.recv(1024) == b""
        finally:
            for client in clients:
                client.close()
        # Serving thread plus the one accepting: nothing is left of the 60 clients.
        eventually(lambda: threading.active_count() <= before + 1, "threads released")


def test_the_preview_closes_idle_connections_by_default(tree: Path) -> None:
    site = preview.open_site(tree, tree.parent / "editor.js", bootstrap_css=None)
    server = preview.make_server(site, "127.0.0.1", 0, quiet=True)
    try:
        assert server.RequestHandlerClass.timeout == preview.IDLE_TIMEOUT_SECONDS
        assert 0 < preview.IDLE_TIMEOUT_SECONDS <= 120
        assert server.request_queue_size >= 300
    finally:
        server.server_close()


def closed_by_server(client: socket.socket) -> bool:
    try:
        return client.recv(1024) == b""
    except ConnectionResetError:
        return True


@pytest.mark.parametrize(
    "trickle",
    [b"GET /static/references/Note/schema_action.json HTTP/1.1\r\n", b"X-Slow: " + b"y" * 60],
    ids=["request line", "headers after a whole request line"],
)
def test_a_client_that_trickles_its_request_is_closed_within_the_limit(
    tree: Path, trickle: bytes
) -> None:
    site = preview.open_site(tree, tree.parent / "editor.js", bootstrap_css=None)
    with serving(site, idle_timeout=1.0) as (host, port):
        client = socket.create_connection((host, port), timeout=30)
        try:
            if trickle.startswith(b"X-"):
                client.sendall(b"GET / HTTP/1.1\r\nHost: x\r\n")
            sent = 0
            client.settimeout(0.25)
            # One byte each quarter second: every read gets a byte well within the limit.
            for byte in trickle:
                try:
                    client.send(bytes([byte]))
                except (BrokenPipeError, ConnectionResetError):
                    break
                sent += 1
                try:
                    if closed_by_server(client):
                        break
                except TimeoutError:
                    continue
            assert sent < len(trickle)
        finally:
            client.close()
        # The server still answers others.
        connection = http.client.HTTPConnection(host, port, timeout=10)
        assert fetch(connection, "/static/references/Note/schema_action.json")[0] == 200
        connection.close()


def test_a_burst_of_connections_is_queued_and_every_request_answered(tree: Path) -> None:
    site = preview.open_site(tree, tree.parent / "editor.js", bootstrap_css=None)
    with serving(site) as (host, port):
        clients = []
        try:
            for _ in range(300):
                client = socket.socket()
                client.setblocking(False)
                client.connect_ex((host, port))
                clients.append(client)
            for client in clients:
                client.setblocking(True)
                client.settimeout(30)
                client.sendall(b"GET /static/references/Note/schema_action.json HTTP/1.0\r\n\r\n")
            answers = [client.makefile("rb").readline() for client in clients]
        finally:
            for client in clients:
                client.close()
    assert answers == [b"HTTP/1.0 200 OK\r\n"] * 300


def test_the_listing_skips_entries_that_vanish_while_a_compile_prunes(tmp_path: Path) -> None:
    out = tmp_path / "out"
    (out / "schemas").mkdir(parents=True)
    (tmp_path / "editor.js").write_text("")
    site = preview.open_site(out, tmp_path / "editor.js", bootstrap_css=None)
    stop = threading.Event()

    def churn() -> None:
        while not stop.is_set():
            for number in range(20):
                folder = out / "schemas" / f"r{number}" / "actions"
                folder.mkdir(parents=True, exist_ok=True)
                (folder / "go.json").write_text("{}")
                (folder.parent / "schema_action.json").write_text("{}")
            shutil.rmtree(out / "schemas")
            (out / "schemas").mkdir()

    churner = threading.Thread(target=churn)
    churner.start()
    statuses = []
    try:
        with serving(site) as (host, port):
            connection = http.client.HTTPConnection(host, port, timeout=10)
            for _ in range(200):
                status, _, body = fetch(connection, "/resources.json")
                statuses.append(status)
                assert json.loads(body)["outdir"] == "out"
            connection.close()
    finally:
        stop.set()
        churner.join()
    assert statuses == [200] * 200


# The watching server: the same server, with the routes of watching answered from its state.


def test_a_watching_server_answers_from_its_state_and_its_page_loads_the_reload_script(
    tree: Path,
) -> None:
    site = preview.open_site(tree, tree.parent / "editor.js", bootstrap_css=None)
    state = preview.WatchState()
    state.failed("the first compile failed")
    with serving(site, watch_state=state) as (host, port):
        connection = http.client.HTTPConnection(host, port, timeout=10)
        status, content_type, script = fetch(connection, "/_watch/reload.js")
        assert (status, content_type) == (200, "text/javascript; charset=utf-8")
        assert script == preview.package_file("watch_reload.js")
        # The query, the fragment and the absolute form of a request target are no part of the
        # path, as on the preview's own routes.
        asked = [
            "/_watch/status.json",
            "/_watch/status.json?t=1",
            "/_watch/status.json#x",
            f"http://{host}:{port}/_watch/status.json",
        ]
        before = [json.loads(fetch(connection, path)[2]) for path in asked]
        state.published(changed=True)
        after = json.loads(fetch(connection, "/_watch/status.json")[2])
        assert fetch(connection, "/_watch/nothing.js")[0] == 404
        page = fetch(connection, "/")[2]
        kept = fetch(connection, "/static/references/Note/schema_action.json")[:2]
        connection.close()
    assert before == [{"version": 0, "error": "the first compile failed", "compiled": False}] * 4
    assert after == {"version": 1, "error": None, "compiled": True}
    assert page.count(b"<script") == site.page.count(b"<script") + 1
    assert page.count(b'<script src="/_watch/reload.js"></script>') == 1
    assert kept == (200, "application/json; charset=utf-8")


def test_a_plain_preview_has_no_routes_of_watching(server: http.client.HTTPConnection) -> None:
    assert fetch(server, "/_watch/status.json")[0] == 404
    assert fetch(server, "/_watch/reload.js")[0] == 404
    assert b"/_watch/" not in fetch(server, "/")[2]


def test_the_reload_script_asks_the_status_route_of_the_server() -> None:
    script = preview.package_file("watch_reload.js").decode("utf-8")
    assert f'const STATUS_URL = "{preview.STATUS_URL}";' in script
    assert "fetch(STATUS_URL," in script


@pytest.mark.parametrize(
    ("read", "expected"),
    [
        (lambda path: preview.editor_line_of(path).name, "1"),
        (preview.bootstrap_major_version, None),
    ],
    ids=["editor line", "Bootstrap version"],
)
def test_a_fifo_in_the_place_of_the_script_or_sheet_is_not_waited_on(
    tmp_path: Path, read: Any, expected: Any
) -> None:
    fifo = tmp_path / "jsoneditor.js"
    os.mkfifo(fifo)
    found: list[Any] = []
    reader = threading.Thread(target=lambda: found.append(read(fifo)), daemon=True)
    reader.start()
    reader.join(timeout=60)
    assert not reader.is_alive(), "the read waits for a writer"
    assert found == [expected]
