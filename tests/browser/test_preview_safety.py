"""The preview page against markup in the model and against schema URLs of other origins.

Descriptions reach the forms as text (json-editor itself would write them as HTML), the page
runs scripts of its own server only (no inline script, no inline event handler), and
`?schema=` shows schemas of the server's /static/ only.
"""

from __future__ import annotations

import threading
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from pathlib import Path
from typing import Any
from urllib.parse import quote

import pytest

from browser_support import bootstrap_css, compiled_tree, load_module_from, open_site
from kem_compiler_jsoneditor.compiler import KemCompilerJsoneditor

HOSTILE = load_module_from(Path(__file__).with_name("hostile_model.py"), "kem_browser_hostile")
THEMES = ["plain", "bootstrap"]

ALL_SETTLED = """() => {
  const state = window.kemPreview;
  return state.expected !== null
    && state.ready.length + state.failed.length === state.expected || state.errors.length > 0;
}"""

INJECTED_STATE = """() => ({
  injected: window.kemInjected === undefined ? null : window.kemInjected,
  images: document.querySelectorAll("main img, main script").length,
  texts: [...document.querySelectorAll("main .editor *")]
    .filter(element => element.children.length === 0)
    .map(element => element.textContent),
  state: window.kemPreview,
})"""


@pytest.fixture(scope="module")
def hostile(editor: str, site_servers: Any, tmp_path_factory: pytest.TempPathFactory) -> Any:
    """hostile(theme): the base URL of a preview of the hostile model in that theme, in the
    test's json-editor line."""
    root = tmp_path_factory.mktemp("hostile") / "hostile"
    KemCompilerJsoneditor.compile_schema(HOSTILE.resources, {}, str(root))

    def base_url(theme: str) -> str:
        css = bootstrap_css(theme)
        return site_servers((editor, theme), lambda: open_site(root, editor, css))

    return base_url


def settled(page: Any) -> dict[str, Any]:
    page.wait_for_function(ALL_SETTLED, timeout=30_000)
    return page.evaluate(INJECTED_STATE)


@pytest.mark.parametrize("theme", THEMES)
def test_descriptions_are_shown_as_text_and_run_nothing(
    open_page: Any, hostile: Any, theme: str
) -> None:
    page, record = open_page(f"{hostile(theme)}/")
    result = settled(page)
    state = result["state"]
    assert state["failed"] == [] and state["errors"] == [] and state["expected"] == 6
    assert sorted(state["ready"]) == sorted(
        [
            f"/static/schemas/visitors/{variant}.json"
            for variant in KemCompilerJsoneditor.schema_types
        ]
        + [
            "/static/schemas/visitors/actions/greet.json",
            "/static/schemas/visitors/actions/move.json",
        ]
    )
    assert state["theme"] == {"plain": "html", "bootstrap": "bootstrap3"}[theme]
    assert result["injected"] is None
    assert result["images"] == 0
    texts = result["texts"]
    for expected in (
        f"Name {HOSTILE.INJECTED}",
        f"City {HOSTILE.INJECTED}",
        f"Home {HOSTILE.INJECTED}",
        f"Tags {HOSTILE.INJECTED}",
        f"Greet {HOSTILE.INJECTED}",
        f"Move {HOSTILE.INJECTED}",
        "Plain text & <b>no markup</b>",
    ):
        assert expected in texts, expected
    assert record.problems() == []


def test_the_policy_refuses_an_inline_handler_that_gets_into_the_page(
    open_page: Any, hostile: Any
) -> None:
    page, record = open_page(f"{hostile('plain')}/")
    settled(page)
    # Markup put into the page past the form's own text handling: the image loads (and fails)
    # but the policy keeps its inline handler from running.
    page.evaluate(
        """html => {
          window.kemImageFailed = false;
          document.body.insertAdjacentHTML("beforeend", html);
          document.body.lastElementChild.addEventListener("error", () => { window.kemImageFailed = true; });
        }""",
        HOSTILE.INJECTED,
    )
    page.wait_for_function("() => window.kemImageFailed", timeout=10_000)
    assert page.evaluate("() => window.kemInjected === undefined")
    assert any("Content Security Policy" in text for text in record.console_errors), (
        record.problems()
    )


class OpenSchemaHandler(BaseHTTPRequestHandler):
    """Another origin that lets every origin read a schema whose description is markup."""

    hits: list[str] = []

    def do_GET(self) -> None:
        type(self).hits.append(self.path)
        body = (
            '{"type": "object", "title": "Elsewhere", "description": %s}'
            % __import__("json").dumps(HOSTILE.INJECTED)
        ).encode()
        self.send_response(200)
        self.send_header("Content-Type", "application/json")
        self.send_header("Access-Control-Allow-Origin", "*")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def log_message(self, format: str, *args: Any) -> None:
        pass


@pytest.fixture(scope="module")
def other_origin() -> Any:
    server = ThreadingHTTPServer(("127.0.0.1", 0), OpenSchemaHandler)
    thread = threading.Thread(target=server.serve_forever, daemon=True)
    thread.start()
    yield f"127.0.0.1:{server.server_address[1]}"
    server.shutdown()
    server.server_close()
    thread.join()


REFUSED = [
    pytest.param("http://{other}/static/schemas/visitors/schema_action.json", id="other origin"),
    pytest.param("//{other}/static/schemas/visitors/schema_action.json", id="protocol-relative"),
    pytest.param("/\\{other}/static/schemas/visitors/schema_action.json", id="backslash host"),
    pytest.param("javascript:window.kemInjected=1//.json", id="javascript"),
    pytest.param('data:application/json,{"description":"x"}', id="data"),
    pytest.param("/resources.json", id="outside static"),
    pytest.param("/static/../resources.json", id="dot-dot out of static"),
    pytest.param("static-like/schemas/x.json", id="relative"),
]


@pytest.mark.parametrize("given", REFUSED)
def test_schema_parameter_refuses_every_url_but_a_static_path_of_this_server(
    open_page: Any, hostile: Any, other_origin: str, given: str
) -> None:
    OpenSchemaHandler.hits.clear()
    schema = given.replace("{other}", other_origin)
    page, record = open_page(f"{hostile('plain')}/?schema={quote(schema, safe='')}")
    result = settled(page)
    assert result["state"]["refused"] == [schema]
    assert result["state"]["expected"] == 0 and result["state"]["editors"] == {}
    assert page.locator("article").count() == 0
    assert page.locator('a[href^="javascript:"], a[href^="data:"]').count() == 0
    assert "Refused ?schema=" in page.locator("#problems").inner_text()
    assert result["injected"] is None
    assert OpenSchemaHandler.hits == []
    assert record.problems() == []


@pytest.mark.parametrize(
    "given",
    [
        "{base}/static/schemas/visitors/schema_modify.json",
        "/static/schemas/visitors/schema_modify.json",
    ],
    ids=["absolute URL of this server", "path"],
)
def test_schema_parameter_shows_a_static_schema_of_this_server(
    open_page: Any, hostile: Any, given: str
) -> None:
    base = hostile("plain")
    page, record = open_page(f"{base}/?schema={quote(given.format(base=base), safe='')}")
    result = settled(page)
    url = "/static/schemas/visitors/schema_modify.json"
    assert result["state"]["ready"] == [url] and result["state"]["refused"] == []
    assert (
        page.locator(f'article[data-url="{url}"] a', has_text="JSON").get_attribute("href") == url
    )
    assert result["injected"] is None
    assert record.problems() == []


READ_ONLY_LOOK = """url => {
  const holder = document.querySelector(`article[data-url="${url}"] .editor`);
  const look = name => {
    const input = holder.querySelector(`[data-schemapath="root.${name}"] input`);
    const style = getComputedStyle(input);
    return { readOnly: input.readOnly, background: style.backgroundColor,
             border: style.borderTopStyle, cursor: style.cursor };
  };
  return { key: look("name"), other: look("email") };
}"""


@pytest.mark.parametrize("theme", THEMES)
def test_read_only_properties_look_read_only(open_page: Any, hostile: Any, theme: str) -> None:
    url = "/static/schemas/visitors/schema_modify.json"
    page, record = open_page(f"{hostile(theme)}/?schema={url}")
    settled(page)
    look = page.evaluate(READ_ONLY_LOOK, url)
    assert look["key"]["readOnly"] and not look["other"]["readOnly"]
    assert look["key"]["background"] != look["other"]["background"]
    assert look["key"]["cursor"] == "not-allowed" != look["other"]["cursor"]
    assert record.problems() == []


@pytest.mark.parametrize(("theme", "controls"), [("plain", 0), ("bootstrap", 1)])
def test_the_theme_follows_whether_bootstrap_is_there(
    open_page: Any, editor: str, site_servers: Any, theme: str, controls: int
) -> None:
    css = bootstrap_css(theme)
    root = compiled_tree("shop").root
    base_url = site_servers(("shop", editor, theme), lambda: open_site(root, editor, css))
    page, record = open_page(f"{base_url}/")
    settled(page)
    state = page.evaluate("() => window.kemPreview")
    assert state["failed"] == [] and state["errors"] == []
    assert len(state["ready"]) == state["expected"] > 0
    styled = page.locator("main .editor .form-group").count()
    assert (styled > 0) == bool(controls)
    sheets = page.evaluate(
        "() => [...document.styleSheets].map(sheet => new URL(sheet.href).pathname)"
    )
    assert ("/theme.css" in sheets) == bool(controls)
    assert record.problems() == []
