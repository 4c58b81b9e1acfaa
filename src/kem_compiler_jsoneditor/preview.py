"""Preview server: an output tree and live json-editor forms for it, over HTTP.

Routes:

    /                 the preview page (one resource per section, every form live)
    /?schema=URL      the preview page with the single form of the schema at URL
    /resources.json   what the page shows: resources, their variant files and action files
    /jsoneditor.js    the json-editor script
    /static/...       the files of the output tree, where the schemas' reference URLs point

Nothing outside the output tree is served besides the page and the editor script, and no
file or folder of it whose name begins with "." (such as the compile's record of its files).
"""

from __future__ import annotations

import json
import os
import posixpath
import shutil
from dataclasses import dataclass
from http import HTTPStatus
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from importlib import resources
from pathlib import Path
from typing import Any
from urllib.parse import unquote, urlsplit

DEFAULT_EDITOR_JS = Path("/usr/share/javascript/json-editor/jsoneditor.min.js")
EDITOR_PACKAGE = "libjs-json-editor"
STATIC_PREFIX = "/static/"
VARIANT_ORDER = ("schema_action", "schema_list", "schema_create", "schema_modify")

CONTENT_TYPES = {
    ".json": "application/json; charset=utf-8",
    ".js": "text/javascript; charset=utf-8",
    ".html": "text/html; charset=utf-8",
    ".css": "text/css; charset=utf-8",
    ".png": "image/png",
}


class PreviewError(Exception):
    """A preview that cannot start; the message says why, in one line."""


@dataclass(frozen=True)
class PreviewSite:
    """What one preview server serves."""

    outdir: Path
    editor_js: Path
    page: bytes

    def resource_listing(self) -> dict[str, Any]:
        """The resources of the output tree with the URLs of their forms, read anew each time."""
        schemas = self.outdir / "schemas"
        listed = []
        found = schemas.iterdir() if schemas.is_dir() else iter(())
        for resource in sorted(entry for entry in found if servable(entry) and entry.is_dir()):
            variants = sorted(
                (entry.stem for entry in resource.glob("*.json") if servable(entry) and entry.is_file()),
                key=variant_sort_key,
            )
            actions_dir = resource / "actions"
            actions = sorted(
                entry.stem for entry in actions_dir.glob("*.json") if servable(entry) and entry.is_file()
            ) if actions_dir.is_dir() else []
            base = f"{STATIC_PREFIX}schemas/{resource.name}"
            listed.append(
                {
                    "name": resource.name,
                    "variants": [
                        {"name": name, "url": f"{base}/{name}.json"} for name in variants
                    ],
                    "actions": [
                        {"name": name, "url": f"{base}/actions/{name}.json"} for name in actions
                    ],
                }
            )
        return {"outdir": str(self.outdir), "resources": listed}

    def static_file(self, url_path: str) -> Path | None:
        """The file of the output tree that a path below /static names, or None.

        The path is decoded and normalised before it is joined to the output directory, and
        the real path of the result must lie inside the real output directory, so neither
        ".." components nor symbolic links lead out of it. Names beginning with "." are refused.
        """
        relative = posixpath.normpath(unquote(url_path[len(STATIC_PREFIX):]))
        if relative.startswith("/") or relative == ".." or relative.startswith("../"):
            return None
        if "\x00" in relative:
            return None
        # Dot-files and dot-folders are never served: the compile's record of its files is one.
        if any(part.startswith(".") for part in relative.split("/")):
            return None
        root = os.path.realpath(self.outdir)
        candidate = os.path.realpath(os.path.join(root, relative))
        if os.path.commonpath([root, candidate]) != root or not os.path.isfile(candidate):
            return None
        return Path(candidate)


def servable(entry: Path) -> bool:
    """Whether static_file would serve an entry of this name (no dot-files or dot-folders)."""
    return not entry.name.startswith(".")


def variant_sort_key(name: str) -> tuple[int, str]:
    """The built-in variants in their compile order, any others after them by name."""
    if name in VARIANT_ORDER:
        return (VARIANT_ORDER.index(name), "")
    return (len(VARIANT_ORDER), name)


def preview_page() -> bytes:
    """The preview page shipped with the package."""
    return resources.files("kem_compiler_jsoneditor").joinpath("preview_page.html").read_bytes()


def open_site(
    outdir: str | os.PathLike[str],
    editor_js: str | os.PathLike[str] | None,
    require_tree: bool = True,
) -> PreviewSite:
    """Check what a preview needs and describe it; PreviewError says what is missing.

    Without `require_tree` the output directory may hold no compiled tree yet (a watching
    preview whose first compile failed).
    """
    out = Path(outdir)
    if require_tree and not (out / "schemas").is_dir():
        raise PreviewError(
            f"{out} holds no compiled output (no {out / 'schemas'} directory); "
            "run the compile command first"
        )
    if editor_js is None:
        script = DEFAULT_EDITOR_JS
        if not script.is_file():
            raise PreviewError(
                f"the json-editor script is not installed at {script}: install the Debian "
                f"package {EDITOR_PACKAGE} (apt-get install {EDITOR_PACKAGE}) "
                "or pass --editor-js PATH"
            )
    else:
        script = Path(editor_js)
        if not script.is_file():
            raise PreviewError(f"the json-editor script given by --editor-js is not a file: {script}")
    return PreviewSite(outdir=out.resolve(), editor_js=script, page=preview_page())


class PreviewHandler(BaseHTTPRequestHandler):
    """Serves one PreviewSite; GET and HEAD only."""

    site: PreviewSite
    quiet: bool = False
    server_version = "kem-jsoneditor-preview"

    def do_GET(self) -> None:
        self.respond(send_body=True)

    def do_HEAD(self) -> None:
        self.respond(send_body=False)

    def respond(self, send_body: bool) -> None:
        path = urlsplit(self.path).path
        if path in ("/", "/index.html"):
            self.send_bytes(self.site.page, CONTENT_TYPES[".html"], send_body)
        elif path == "/resources.json":
            listing = json.dumps(self.site.resource_listing(), indent=2).encode("utf-8")
            self.send_bytes(listing, CONTENT_TYPES[".json"], send_body)
        elif path == "/jsoneditor.js":
            self.send_file(self.site.editor_js, send_body)
        elif path.startswith(STATIC_PREFIX):
            found = self.site.static_file(path)
            if found is None:
                self.send_error(HTTPStatus.NOT_FOUND)
            else:
                self.send_file(found, send_body)
        else:
            self.send_error(HTTPStatus.NOT_FOUND)

    def send_bytes(self, body: bytes, content_type: str, send_body: bool) -> None:
        self.send_response(HTTPStatus.OK)
        self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(len(body)))
        self.send_header("Cache-Control", "no-store")
        self.end_headers()
        if send_body:
            self.wfile.write(body)

    def send_file(self, path: Path, send_body: bool) -> None:
        content_type = CONTENT_TYPES.get(path.suffix, "application/octet-stream")
        try:
            handle = path.open("rb")
        except OSError:
            self.send_error(HTTPStatus.NOT_FOUND)
            return
        with handle:
            size = os.fstat(handle.fileno()).st_size
            self.send_response(HTTPStatus.OK)
            self.send_header("Content-Type", content_type)
            self.send_header("Content-Length", str(size))
            self.send_header("Cache-Control", "no-store")
            self.end_headers()
            if send_body:
                shutil.copyfileobj(handle, self.wfile)

    def log_message(self, format: str, *args: Any) -> None:
        if not self.quiet:
            super().log_message(format, *args)


def make_server(
    site: PreviewSite, host: str = "127.0.0.1", port: int = 8000, quiet: bool = False
) -> ThreadingHTTPServer:
    """A bound, not yet serving HTTP server for `site`; port 0 picks a free port."""
    handler = type("BoundPreviewHandler", (PreviewHandler,), {"site": site, "quiet": quiet})
    server = ThreadingHTTPServer((host, port), handler)
    server.daemon_threads = True
    return server


def server_url(server: ThreadingHTTPServer) -> str:
    """The base URL under which `server` answers."""
    host, port = server.server_address[:2]
    if ":" in str(host):
        host = f"[{host}]"
    return f"http://{host}:{port}"


def run(site: PreviewSite, host: str, port: int) -> None:
    """Serve `site` until interrupted, after printing where."""
    with make_server(site, host, port) as server:
        print(f"previewing {site.outdir} at {server_url(server)}/ (Ctrl-C stops)", flush=True)
        try:
            server.serve_forever()
        except KeyboardInterrupt:
            pass
