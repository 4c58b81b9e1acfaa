"""The README's web app, in a browser: json-editor, created as the README says, loads a form and
every schema it refers to through the app's /static.

The app and the model are the README's own (read from README.md). A page of the test's own (the
README leaves the page to the reader's app) holds the editor, created with the README's script.
"""

from __future__ import annotations

import re
import threading
from collections.abc import Iterator
from typing import Any
from wsgiref.simple_server import WSGIRequestHandler, make_server

import pytest

from browser_support import REPOSITORY, editor_js
from kem_compiler_jsoneditor.compiler import KemCompilerJsoneditor

README = (REPOSITORY / "README.md").read_text(encoding="utf-8")


def block(language: str, first_line: str) -> str:
    (source,) = [
        text
        for text in re.findall(rf"^```{language}\n(.*?)^```$", README, re.S | re.M)
        if text.startswith(first_line)
    ]
    return source


PAGE = """<!doctype html>
<html><head><meta charset="utf-8"><script src="/jsoneditor.js"></script>
<script>{defaults}</script></head>
<body><div id="form"></div><div id="dates"></div><script>
const element = document.getElementById("form");
window.editor = {script}
window.editor.on("ready", () => {{ window.formReady = true; }});
// A form with an optional date and time, as the compiler writes them.
window.dates = new JSONEditor(document.getElementById("dates"), {{schema: {{
  type: "object",
  properties: {{day: {{type: "string", format: "date"}}, at: {{type: "string", format: "time"}}}},
}}}});
window.dates.on("ready", () => {{ window.datesReady = true; }});
</script></body></html>
"""


def test_the_readme_gives_the_editor_defaults_the_package_ships() -> None:
    shipped = (REPOSITORY / "src" / "kem_compiler_jsoneditor" / "editor_defaults.js").read_text()
    assert block("js", '"use strict";') == shipped


class Quiet(WSGIRequestHandler):
    def log_message(self, *args: Any) -> None:
        pass


@pytest.fixture(scope="module")
def web_app(editor: str, tmp_path_factory: pytest.TempPathFactory) -> Iterator[str]:
    folder = tmp_path_factory.mktemp("web-app")
    (folder / "library_app.py").write_text(block("python", "# library_app.py"), encoding="utf-8")
    namespace: dict[str, Any] = {"__name__": "readme_library_app"}
    exec(compile(block("python", "# library_app.py"), "library_app.py", "exec"), namespace)
    KemCompilerJsoneditor.compile_schema(namespace["resources"], {}, str(folder / "library"))

    source = block("python", "# webapp.py")
    app_namespace: dict[str, Any] = {"__name__": "readme_webapp"}
    exec(compile(source, "webapp.py", "exec"), app_namespace)
    # The app reads OUTDIR on every request: the folder it serves, as run beside `library`.
    app_namespace["OUTDIR"] = (folder / "library").resolve()
    readme_app = app_namespace["app"]
    script = block("js", "new JSONEditor(").strip()
    page = PAGE.format(script=script, defaults=block("js", '"use strict";')).encode()
    script_text = editor_js(editor).read_bytes()

    def site(environ: dict[str, Any], start_response: Any) -> list[bytes]:
        """The reader's own app: its page and the editor script, the README's app for the rest."""
        path = environ.get("PATH_INFO", "")
        if path == "/":
            start_response("200 OK", [("Content-Type", "text/html; charset=utf-8")])
            return [page]
        if path == "/jsoneditor.js":
            start_response("200 OK", [("Content-Type", "text/javascript")])
            return [script_text]
        if path == "/favicon.ico":
            start_response("204 No Content", [])
            return []
        return readme_app(environ, start_response)

    server = make_server("127.0.0.1", 0, site, handler_class=Quiet)
    thread = threading.Thread(target=server.serve_forever, daemon=True)
    thread.start()
    try:
        yield f"http://127.0.0.1:{server.server_port}"
    finally:
        server.shutdown()
        server.server_close()
        thread.join(timeout=10)


def test_json_editor_loads_the_form_and_its_references_through_the_app(
    open_page: Any, web_app: str
) -> None:
    page, record = open_page(f"{web_app}/")
    page.wait_for_function("window.formReady === true", timeout=30_000)
    value = page.evaluate("window.editor.getValue()")
    # The edit form of books, with the embedded Author's form fetched through /static/references.
    assert set(value) == {"isbn", "author", "title"}
    assert set(value["author"]) == {"name", "born"}
    # With the README's defaults, a date and a time left empty do not block the form.
    page.wait_for_function("window.datesReady === true", timeout=30_000)
    assert page.evaluate("window.dates.getValue()") == {"day": "", "at": ""}
    assert page.evaluate("window.dates.validate()") == []
    assert page.evaluate("window.dates.validate({day: '4 March', at: ''})") != []
    assert record.problems() == []
