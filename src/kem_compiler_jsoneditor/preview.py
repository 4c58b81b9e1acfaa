"""Preview server: an output tree and live json-editor forms for it, over HTTP, for `preview`
and, with the routes of watching, for `preview --watch`.

Routes:

    /                 the preview page (one resource per section, every form live)
    /?schema=URL      the preview page with the single form of the schema at URL, a path
                      under /static/ of this server (the page refuses any other URL)
    /preview.js       the page's script
    /preview.css      the page's style sheet
    /theme.css        Bootstrap's style sheet, when the page uses json-editor's Bootstrap theme
    /resources.json   what the page shows: resources, their variant files and action files
    /jsoneditor.js    the json-editor script
    /editor-rules.css an empty style sheet that json-editor 2.x writes its theme's rules into
    /editor-defaults.js  the json-editor defaults the forms rely on (editor_defaults.js)
    /static/...       the files of the output tree, where the schemas' reference URLs point

and, on a watching server (a WatchState given to make_server):

    /_watch/reload.js      the script that reloads the page when a recompile published a
                           new tree (the page loads it too), and shows a failed one's error
    /_watch/status.json    the WatchState: the served tree's version, the last error

Nothing outside the output tree is served besides these, and no file or folder of it whose
name begins with "." (such as the compile's record of its files). Every answer carries a
Content-Security-Policy that lets the pages run scripts of this server only (no inline
script, no eval) and fetch from this server only, so text in a schema cannot run as script
nor make the page load schemas from elsewhere.
"""

from __future__ import annotations

import dataclasses
import io
import json
import os
import posixpath
import re
import shutil
import socket
import stat
import threading
import time
from dataclasses import dataclass
from http import HTTPStatus
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from importlib import resources
from pathlib import Path
from typing import Any
from urllib.parse import unquote, urlsplit

from kem_compiler_jsoneditor.url_text import url_path

DEFAULT_EDITOR_JS = Path("/usr/share/javascript/json-editor/jsoneditor.min.js")
EDITOR_PACKAGE = "libjs-json-editor"
# Where scripts/install-json-editor-2.sh puts json-editor 2.x (KEM_JSON_EDITOR_2_JS overrides).
EDITOR_2_ENVIRONMENT = "KEM_JSON_EDITOR_2_JS"
EDITOR_2_INSTALL = "scripts/install-json-editor-2.sh"
# Debian's Bootstrap (package libjs-bootstrap): when installed, the forms use the json-editor
# theme made for its major version; without it, json-editor's plain html theme.
DEFAULT_BOOTSTRAP_CSS = Path("/usr/share/javascript/bootstrap/css/bootstrap.min.css")
PLAIN_THEME = "html"
STATIC_PREFIX = "/static/"
WATCH_PREFIX = "/_watch/"
RELOAD_SCRIPT_URL = "/_watch/reload.js"
# The reload script (watch_reload.js) asks this URL.
STATUS_URL = "/_watch/status.json"
VARIANT_ORDER = ("schema_action", "schema_list", "schema_create", "schema_modify")
# A connection that has not sent a whole request within this long is closed, so idle or
# trickling clients do not hold a server thread each.
IDLE_TIMEOUT_SECONDS = 30.0
# Connections the kernel queues before the server accepts them: a burst from a page that
# loads every form at once, or from many clients, is not turned away.
LISTEN_BACKLOG = 1024

CONTENT_TYPES = {
    ".json": "application/json; charset=utf-8",
    ".js": "text/javascript; charset=utf-8",
    ".html": "text/html; charset=utf-8",
    ".css": "text/css; charset=utf-8",
    ".png": "image/png",
}

# Scripts, style sheets, fonts and fetches from this server only; no inline script and no
# eval (json-editor needs neither). Inline style attributes stay allowed: json-editor builds
# some of its layout from HTML text with style attributes; inline <style> elements do not.
CONTENT_SECURITY_POLICY = "; ".join(
    [
        "default-src 'none'",
        "script-src 'self'",
        "style-src 'self'",
        "style-src-attr 'unsafe-inline'",
        "img-src 'self' data:",
        "font-src 'self'",
        "connect-src 'self'",
        "base-uri 'none'",
        "form-action 'none'",
        "frame-ancestors 'none'",
    ]
)

# Marks in the page that the site fills in: the editor line, its theme and the theme's style sheet.
EDITOR_MARK = b'<meta name="kem-editor" content="">'
THEME_MARK = b'<meta name="kem-editor-theme" content="html">'
THEME_STYLESHEET_MARK = b"<!-- theme stylesheet -->"
EDITOR_RULES_MARK = b"<!-- editor rules -->"
# json-editor 2.x writes the CSS rules of its editors and theme into the style sheets of the
# elements with the ids theme-default and theme-THEME, making <style> elements where there are
# none; the policy refuses inline <style>, so the page links empty sheets of this server by
# those ids, and 2.x fills them through the CSS object model, which the policy allows.
EDITOR_RULES_URL = "/editor-rules.css"
EDITOR_RULES_CSS = b"/* filled in by json-editor 2.x */\n"
# The prefix of the theme preview_page.js derives from the chosen one (descriptions as text).
PAGE_THEME_PREFIX = "kem_text_"


@dataclass(frozen=True)
class EditorLine:
    """One line of json-editor that the preview runs and the tests load the forms in."""

    name: str
    label: str
    # json-editor's theme for each major version of Bootstrap that the line has one for.
    bootstrap_themes: dict[int, str]

    def default_script(self) -> Path:
        """Where the line's script is installed on this machine."""
        if self.name == "1":
            return DEFAULT_EDITOR_JS
        given = os.environ.get(EDITOR_2_ENVIRONMENT)
        if given:
            return Path(given)
        data_home = os.environ.get("XDG_DATA_HOME") or os.path.expanduser("~/.local/share")
        return Path(data_home, "kem-jsoneditor", "json-editor-2", "jsoneditor.js")

    def missing_script(self) -> str:
        """How to install the line's script, for a message that it is missing."""
        if self.name == "1":
            return (
                f"install the Debian package {EDITOR_PACKAGE} (apt-get install "
                f"--no-install-recommends {EDITOR_PACKAGE})"
            )
        return (
            f"run bash {EDITOR_2_INSTALL} from the compiler's checkout (or set "
            f"{EDITOR_2_ENVIRONMENT} to the script)"
        )


EDITOR_LINES = {
    "1": EditorLine("1", "json-editor 1.3.2", {3: "bootstrap3", 4: "bootstrap4"}),
    "2": EditorLine("2", "json-editor 2.x", {3: "bootstrap3", 4: "bootstrap4", 5: "bootstrap5"}),
}


def default_editor_line() -> EditorLine:
    """2.x where it is installed, else Debian's 1.3.2."""
    newest = EDITOR_LINES["2"]
    return newest if newest.default_script().is_file() else EDITOR_LINES["1"]


def read_start(path: Path, limit: int) -> bytes:
    """Up to `limit` bytes from the start of the regular file `path`; b"" for anything else
    (gone, a FIFO put in its place since it was checked, a folder)."""
    try:
        descriptor = os.open(path, os.O_RDONLY | os.O_NONBLOCK | os.O_CLOEXEC)
    except OSError:
        return b""
    with os.fdopen(descriptor, "rb") as handle:
        if not stat.S_ISREG(os.fstat(handle.fileno()).st_mode):
            return b""
        return handle.read(limit)


def editor_line_of(script: Path) -> EditorLine:
    """The line a json-editor script belongs to: 2.x has a Bootstrap 5 theme, 1.3.2 none."""
    text = read_start(script, 16 * 1024 * 1024)
    return EDITOR_LINES["2" if b"bootstrap5" in text else "1"]


def bootstrap_major_version(css: Path) -> int | None:
    """Bootstrap's major version from its style sheet's banner ("Bootstrap v3.4.1"), or None."""
    found = re.search(rb"Bootstrap v(\d+)\.", read_start(css, 512))
    return int(found.group(1)) if found else None


class PreviewError(Exception):
    """A preview that cannot start; the message says why, in one line."""


@dataclass(frozen=True)
class PreviewSite:
    """What one preview server serves."""

    outdir: Path
    editor_js: Path
    page: bytes
    theme_css: Path | None = None
    editor: EditorLine = EDITOR_LINES["1"]
    theme: str = PLAIN_THEME

    def contains(self, path: Path) -> bool:
        """Whether `path`, with its symbolic links followed, lies inside the output tree."""
        return served_relative(self.outdir, path) is not None

    def resource_listing(self) -> dict[str, Any]:
        """The resources of the output tree with the URLs of their forms, read anew each time.

        Only what would be served is listed: a resource folder or file that a symbolic link
        leads out of the tree or to a dot-name in it is left out, and so is an entry that
        vanishes while it is read (a compile pruning it). The output directory is given by
        its name only.
        """
        listed = []
        for resource in self.folders(self.outdir / "schemas"):
            variants = sorted((entry.stem for entry in self.files(resource)), key=variant_sort_key)
            actions = sorted(entry.stem for entry in self.files(resource / "actions"))
            base = f"{STATIC_PREFIX}schemas/{url_path(resource.name)}"
            listed.append(
                {
                    "name": resource.name,
                    "variants": [
                        {"name": name, "url": f"{base}/{url_path(name)}.json"} for name in variants
                    ],
                    "actions": [
                        {"name": name, "url": f"{base}/actions/{url_path(name)}.json"}
                        for name in actions
                    ],
                }
            )
        return {"outdir": self.outdir.name, "resources": listed}

    def folders(self, folder: Path) -> list[Path]:
        """The served folders in `folder`, sorted; none when it vanished or is not served."""
        return [entry for entry in entries(folder) if self.served(entry, folder=True) is not None]

    def files(self, folder: Path) -> list[Path]:
        """The served .json files in `folder`, sorted; none when it vanished or is not served."""
        if self.served(folder, folder=True) is None:
            return []
        return [
            entry
            for entry in entries(folder)
            if entry.suffix == ".json" and self.served(entry) is not None
        ]

    def is_served_file(self, path: Path) -> bool:
        return self.served(path) is not None

    def served(self, path: Path, folder: bool = False) -> Path | None:
        """The real path of `path` when it is served: inside the output tree once its links
        are followed, no dot-name on the way from the tree's root, and a regular file (or a
        folder, with `folder`). None otherwise, also when it is gone."""
        if path.name.startswith("."):
            return None
        relative = served_relative(self.outdir, path)
        if relative is None:
            return None
        real = Path(os.path.realpath(self.outdir), relative)
        try:
            mode = real.stat().st_mode
        except OSError:
            return None
        return real if (stat.S_ISDIR(mode) if folder else stat.S_ISREG(mode)) else None

    def static_file(self, url_path: str) -> Path | None:
        """The file of the output tree that a path below /static names, or None.

        The path is decoded and normalised before it is joined to the output directory, and
        the real path of the result must lie inside the real output directory, so neither
        ".." components nor symbolic links lead out of it. Names beginning with "." are
        refused, in the path asked for and in the path a link leads to.
        """
        relative = posixpath.normpath(
            unquote(url_path[len(STATIC_PREFIX) :], errors="surrogateescape")
        )
        if relative.startswith("/") or relative == ".." or relative.startswith("../"):
            return None
        if "\x00" in relative:
            return None
        # Dot-files and dot-folders are never served: the compile's record of its files is one.
        if any(part.startswith(".") for part in relative.split("/")):
            return None
        return self.served(Path(os.path.realpath(self.outdir), relative))


def served_relative(outdir: Path, path: Path) -> str | None:
    """The path of `path` inside the real `outdir` once its links are followed ("." for the
    root), or None where it leads outside or through a name beginning with "."."""
    root = os.path.realpath(outdir)
    real = os.path.realpath(path)
    if os.path.commonpath([root, real]) != root:
        return None
    relative = os.path.relpath(real, root)
    if relative != "." and any(part.startswith(".") for part in relative.split(os.sep)):
        return None
    return relative


def entries(folder: Path) -> list[Path]:
    """The entries of `folder`, sorted; none when it cannot be read (gone, not a folder)."""
    try:
        with os.scandir(folder) as found:
            return sorted(Path(entry.path) for entry in found)
    except OSError:
        return []


def variant_sort_key(name: str) -> tuple[int, str]:
    """The built-in variants in their compile order, any others after them by name."""
    if name in VARIANT_ORDER:
        return (VARIANT_ORDER.index(name), "")
    return (len(VARIANT_ORDER), name)


def package_file(name: str) -> bytes:
    """A file shipped with the package (the page, its scripts and style sheet)."""
    return resources.files("kem_compiler_jsoneditor").joinpath(name).read_bytes()


def preview_page(editor: EditorLine, theme: str = PLAIN_THEME) -> bytes:
    """The preview page for `editor` in json-editor's `theme` (its style sheet is /theme.css
    when the theme is not the plain one)."""
    page = package_file("preview_page.html")
    page = page.replace(EDITOR_MARK, f'<meta name="kem-editor" content="{editor.name}">'.encode())
    if editor.name == "2":
        links = "".join(
            f'<link rel="stylesheet" id="theme-{name}" href="{EDITOR_RULES_URL}">\n'
            for name in ("default", PAGE_THEME_PREFIX + theme)
        )
        page = page.replace(EDITOR_RULES_MARK + b"\n", links.encode(), 1)
    if theme != PLAIN_THEME:
        page = page.replace(
            THEME_MARK, f'<meta name="kem-editor-theme" content="{theme}">'.encode(), 1
        )
        page = page.replace(THEME_STYLESHEET_MARK, b'<link rel="stylesheet" href="/theme.css">', 1)
    return page


class _Default:
    """Marks an argument left to its default."""


DEFAULT = _Default()


def open_site(
    outdir: str | os.PathLike[str],
    editor_js: str | os.PathLike[str] | None,
    bootstrap_css: str | os.PathLike[str] | None | _Default = DEFAULT,
    require_tree: bool = True,
    editor: str | None = None,
) -> PreviewSite:
    """Check what a preview needs and describe it; PreviewError says what is missing.

    `editor` is the json-editor line, "1" (Debian's 1.3.2) or "2" (2.x); None means the line
    of `editor_js` when it is given, else 2.x where it is installed, else 1.3.2. Without
    `editor_js` the line's installed script is served. `bootstrap_css` is Bootstrap's style
    sheet, by default Debian's when it is installed; the theme is the line's one for its major
    version, and None (or a version the line has no theme for) makes the page use json-editor's
    plain theme. Without `require_tree` the output directory may hold no compiled tree yet (a
    watching preview whose first compile failed).
    """
    out = Path(outdir)
    if require_tree and not (out / "schemas").is_dir():
        raise PreviewError(
            f"{out} holds no compiled output (no {out / 'schemas'} directory); "
            "run the compile command first"
        )
    if editor is not None and editor not in EDITOR_LINES:
        raise PreviewError(
            f"no json-editor line {editor!r}: choose one of {', '.join(EDITOR_LINES)}"
        )
    if editor_js is None:
        line = EDITOR_LINES[editor] if editor is not None else default_editor_line()
        script = line.default_script()
        if not script.is_file():
            raise PreviewError(
                f"{line.label} is not installed at {script}: {line.missing_script()}, "
                "or pass --editor-js PATH"
            )
    else:
        script = Path(editor_js)
        if not script.is_file():
            raise PreviewError(
                f"the json-editor script given by --editor-js is not a file: {script}"
            )
        line = EDITOR_LINES[editor] if editor is not None else editor_line_of(script)
    if isinstance(bootstrap_css, _Default):
        theme_css = DEFAULT_BOOTSTRAP_CSS if DEFAULT_BOOTSTRAP_CSS.is_file() else None
    else:
        theme_css = None if bootstrap_css is None else Path(bootstrap_css)
        if theme_css is not None and not theme_css.is_file():
            raise PreviewError(f"the Bootstrap style sheet is not a file: {theme_css}")
    theme = PLAIN_THEME
    if theme_css is not None:
        major = bootstrap_major_version(theme_css)
        # A sheet without a banner is taken for Debian's Bootstrap 3.
        theme = line.bootstrap_themes.get(major if major is not None else 3, PLAIN_THEME)
        if theme == PLAIN_THEME:
            theme_css = None
    return PreviewSite(
        outdir=out.resolve(),
        editor_js=script,
        page=preview_page(line, theme),
        theme_css=theme_css,
        editor=line,
        theme=theme,
    )


class RequestReader(io.RawIOBase):
    """The connection's bytes, read so that a request must arrive whole by its deadline.

    The socket's own timeout counts per read, so a client sending one byte at a time would
    hold a thread for ever; here each read may only wait for what is left of the time the
    handler gave the request.
    """

    def __init__(self, connection: socket.socket, handler: PreviewHandler) -> None:
        self.connection = connection
        self.handler = handler

    def readable(self) -> bool:
        return True

    def readinto(self, buffer: Any) -> int:
        deadline = self.handler.request_deadline
        if deadline is not None:
            left = deadline - time.monotonic()
            if left <= 0:
                raise TimeoutError("the request did not arrive in time")
            self.connection.settimeout(left)
        return self.connection.recv_into(buffer)


class PreviewHandler(BaseHTTPRequestHandler):
    """Serves one PreviewSite; GET and HEAD only."""

    site: PreviewSite
    quiet: bool = False
    server_version = "kem-jsoneditor-preview"
    # The time a request line and its headers have to arrive in, in all (None: no limit); also
    # the socket timeout of every write of the answer.
    timeout: float | None = IDLE_TIMEOUT_SECONDS
    request_deadline: float | None = None

    def setup(self) -> None:
        super().setup()
        self.rfile = io.BufferedReader(RequestReader(self.connection, self))

    def handle_one_request(self) -> None:
        self.request_deadline = None if self.timeout is None else time.monotonic() + self.timeout
        super().handle_one_request()

    def parse_request(self) -> bool:
        # GET and HEAD have no body: with the headers read, the request is whole.
        parsed = super().parse_request()
        self.request_deadline = None
        self.connection.settimeout(self.timeout)
        return parsed

    def do_GET(self) -> None:
        self.respond(send_body=True)

    def do_HEAD(self) -> None:
        self.respond(send_body=False)

    def respond(self, send_body: bool) -> None:
        path = urlsplit(self.path).path
        if path in ("/", "/index.html"):
            self.send_bytes(self.site.page, CONTENT_TYPES[".html"], send_body)
        elif path == "/preview.js":
            self.send_bytes(package_file("preview_page.js"), CONTENT_TYPES[".js"], send_body)
        elif path == "/preview.css":
            self.send_bytes(package_file("preview_page.css"), CONTENT_TYPES[".css"], send_body)
        elif path == "/theme.css" and self.site.theme_css is not None:
            self.send_file(self.site.theme_css, send_body)
        elif path == "/resources.json":
            listing = json.dumps(self.site.resource_listing(), indent=2).encode("utf-8")
            self.send_bytes(listing, CONTENT_TYPES[".json"], send_body)
        elif path == "/jsoneditor.js":
            self.send_file(self.site.editor_js, send_body)
        elif path == EDITOR_RULES_URL:
            self.send_bytes(EDITOR_RULES_CSS, CONTENT_TYPES[".css"], send_body)
        elif path == "/editor-defaults.js":
            self.send_bytes(package_file("editor_defaults.js"), CONTENT_TYPES[".js"], send_body)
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
            # Without blocking: a FIFO put in the file's place since it was checked.
            handle = os.fdopen(os.open(path, os.O_RDONLY | os.O_NONBLOCK | os.O_CLOEXEC), "rb")
        except OSError:
            self.send_error(HTTPStatus.NOT_FOUND)
            return
        with handle:
            info = os.fstat(handle.fileno())
            if not stat.S_ISREG(info.st_mode):
                self.send_error(HTTPStatus.NOT_FOUND)
                return
            size = info.st_size
            self.send_response(HTTPStatus.OK)
            self.send_header("Content-Type", content_type)
            self.send_header("Content-Length", str(size))
            self.send_header("Cache-Control", "no-store")
            self.end_headers()
            if send_body:
                shutil.copyfileobj(handle, self.wfile)

    def end_headers(self) -> None:
        # Every answer, error pages included.
        self.send_header("Content-Security-Policy", CONTENT_SECURITY_POLICY)
        self.send_header("X-Content-Type-Options", "nosniff")
        self.send_header("Referrer-Policy", "no-referrer")
        super().end_headers()

    def log_message(self, format: str, *args: Any) -> None:
        if not self.quiet:
            super().log_message(format, *args)


class WatchState:
    """What the page of a watching server asks for: the served tree's version, the last
    compile's error, and whether any compile succeeded yet."""

    def __init__(self) -> None:
        self.lock = threading.Lock()
        self.version = 0
        self.error: str | None = None
        self.compiled = False

    def snapshot(self) -> dict[str, Any]:
        with self.lock:
            return {"version": self.version, "error": self.error, "compiled": self.compiled}

    def published(self, changed: bool) -> None:
        with self.lock:
            if changed:
                self.version += 1
            self.error = None
            self.compiled = True

    def failed(self, error: str) -> None:
        with self.lock:
            self.error = error


class WatchingHandler(PreviewHandler):
    """The preview routes and the two of watching."""

    state: WatchState

    def respond(self, send_body: bool) -> None:
        path = urlsplit(self.path).path
        if path == RELOAD_SCRIPT_URL:
            self.send_bytes(package_file("watch_reload.js"), CONTENT_TYPES[".js"], send_body)
        elif path == STATUS_URL:
            body = json.dumps(self.state.snapshot()).encode("utf-8")
            self.send_bytes(body, CONTENT_TYPES[".json"], send_body)
        elif path.startswith(WATCH_PREFIX):
            self.send_error(HTTPStatus.NOT_FOUND)
        else:
            super().respond(send_body)

    def log_message(self, format: str, *args: Any) -> None:
        # Every open page asks for the status twice a second; that is no news.
        if not getattr(self, "path", "").startswith(WATCH_PREFIX):
            super().log_message(format, *args)


def page_with_reload_script(page: bytes) -> bytes:
    """The preview page that also loads the reload script (from the server, not inline)."""
    tag = f'<script src="{RELOAD_SCRIPT_URL}"></script>\n'.encode("ascii")
    head_end = page.find(b"</head>")
    if head_end < 0:
        return page + tag
    return page[:head_end] + tag + page[head_end:]


class PreviewServer(ThreadingHTTPServer):
    """A threading HTTP server whose threads do not keep the process alive, with a listen
    backlog that fits a burst of connections."""

    daemon_threads = True
    request_queue_size = LISTEN_BACKLOG


def make_server(
    site: PreviewSite,
    host: str = "127.0.0.1",
    port: int = 8000,
    quiet: bool = False,
    idle_timeout: float | None = IDLE_TIMEOUT_SECONDS,
    watch_state: WatchState | None = None,
) -> PreviewServer:
    """A bound, not yet serving HTTP server for `site`; port 0 picks a free port.

    A connection that has not sent a whole request within `idle_timeout` seconds (from the
    start of the connection or the end of the last answer) is closed (None: never). With a
    `watch_state` the server is a watching one: it also answers the routes of watching from
    that state, and its page loads the reload script.
    """
    attributes: dict[str, Any] = {"site": site, "quiet": quiet, "timeout": idle_timeout}
    if watch_state is None:
        handler = type("BoundPreviewHandler", (PreviewHandler,), attributes)
    else:
        attributes["site"] = dataclasses.replace(site, page=page_with_reload_script(site.page))
        attributes["state"] = watch_state
        handler = type("BoundWatchingHandler", (WatchingHandler,), attributes)
    return PreviewServer((host, port), handler)


def server_url(server: ThreadingHTTPServer) -> str:
    """The base URL under which `server` answers."""
    host, port = server.server_address[:2]
    if ":" in str(host):
        host = f"[{host}]"
    return f"http://{host}:{port}"


def serve(site: PreviewSite, host: str, port: int) -> None:
    """Serve `site` until interrupted, after printing where."""
    with make_server(site, host, port) as server:
        print(f"previewing {site.outdir} at {server_url(server)}/ (Ctrl-C stops)", flush=True)
        try:
            server.serve_forever()
        except KeyboardInterrupt:
            pass
