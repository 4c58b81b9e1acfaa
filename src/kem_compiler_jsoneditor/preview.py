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
name begins with "." (such as the compile's record of its files). Files of the tree are opened
below its descriptor with no symbolic link followed (kem_compiler_jsoneditor.beneath), and
what is sent is what was opened and checked. Every answer carries a
Content-Security-Policy that lets the pages run scripts of this server only (no inline
script, no eval) and fetch from this server only, so text in a schema cannot run as script
nor make the page load schemas from elsewhere.
"""

from __future__ import annotations

import contextlib
import dataclasses
import errno
import io
import json
import os
import posixpath
import re
import resource
import selectors
import socket
import stat
import threading
import time
from collections.abc import Iterator
from dataclasses import dataclass
from http import HTTPStatus
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from importlib import resources
from pathlib import Path
from typing import Any
from urllib.parse import unquote, urlsplit

from kem_compiler_jsoneditor.beneath import open_folder_beneath, open_regular_beneath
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
# The connections held at once: at most this many, and at most half the descriptors the
# process may open less a reserve for the files being served, the watcher and its compiles.
# When the bound is reached, the connection idle longest (waiting for a request) is closed
# to make room; while every held one is being answered, new ones wait in the backlog.
MAX_CONNECTIONS = 512
DESCRIPTOR_RESERVE = 64
# How long the accept loop waits before it tries again when accepting failed for want of
# descriptors or memory: doubling from the first to the last, back to the first on success.
ACCEPT_BACKOFF_SECONDS = (0.01, 0.5)
# Running out of these is the machine's state, not the request's fault: such errors are
# answered with 503 and make the accept loop back off.
SHORTAGES = frozenset({errno.EMFILE, errno.ENFILE, errno.ENOBUFS, errno.ENOMEM})
# After a shortage, the bound leaves this many descriptors to answering and to the rest of the
# process.
SHORTAGE_MARGIN = 8
# A bound lowered by a shortage is lifted again once this long has passed without another:
# what ran short may have been another part of the process, for a while.
BOUND_RECOVERY_SECONDS = 30.0
# How long the accept loop waits at once for a held connection to end when all are busy.
ROOM_WAIT_SECONDS = 0.5
# The size of each read of a file being sent.
SEND_CHUNK = 64 * 1024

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

    def resource_listing(self) -> dict[str, Any]:
        """The resources of the output tree with the URLs of their forms, read anew each time.

        Only what would be served is listed: no symbolic link is followed, so a resource
        folder or file that is a link (or lies below one) is left out, and so is a dot-name
        or an entry that vanishes while it is read (a compile pruning it). The output
        directory is given by its name only.
        """
        listed = []
        with self.opened_root() as root:
            if root is not None:
                listed = [resource_entry(root, name) for name in listing(root, "schemas")[0]]
        return {"outdir": self.outdir.name, "resources": listed}

    @contextlib.contextmanager
    def opened_root(self) -> Iterator[int | None]:
        """A descriptor of the output directory while the block runs; None where it is gone
        or has become a symbolic link (its path was resolved when the site was opened).

        Opened anew for each request, so a tree made after the server started is served.
        """
        try:
            flags = os.O_PATH | os.O_DIRECTORY | os.O_NOFOLLOW | os.O_CLOEXEC
            root = os.open(self.outdir, flags)
        except OSError as error:
            if error.errno in SHORTAGES:
                raise
            root = None
        try:
            yield root
        finally:
            if root is not None:
                os.close(root)

    def open_static(self, url_path: str) -> tuple[int, os.stat_result] | None:
        """The open file of the output tree that a path below /static names, with its stat,
        or None where nothing is served there. The descriptor is the caller's to close.

        The path is decoded and normalised, ".." may not lead above the tree, names that begin
        with "." are refused (the compile's record of its files is one), and the file is opened
        below the output directory's descriptor with no symbolic link followed in any
        component: only a regular file reached through real names inside the tree is served.
        Running out of descriptors or memory raises the OSError; every other failure is None.
        """
        relative = static_relative(url_path)
        if relative is None:
            return None
        with self.opened_root() as root:
            if root is None:
                return None
            try:
                return open_regular_beneath(root, relative)
            except OSError as error:
                if error.errno in SHORTAGES:
                    raise
                return None

    def static_file(self, url_path: str) -> Path | None:
        """The path of the file that a path below /static serves now (see open_static), or
        None. For a check only: what is served is the file open_static opens."""
        opened = self.open_static(url_path)
        if opened is None:
            return None
        os.close(opened[0])
        relative = static_relative(url_path)
        assert relative is not None
        return self.outdir / relative


def content_type(name: str) -> str:
    """The Content-Type of a file by its name's suffix."""
    return CONTENT_TYPES.get(posixpath.splitext(name)[1], "application/octet-stream")


def static_relative(url_path: str) -> str | None:
    """The name below the output tree that a path below /static asks for, or None where it
    leads above the tree, holds a NUL or a name beginning with "."."""
    relative = posixpath.normpath(unquote(url_path[len(STATIC_PREFIX) :], errors="surrogateescape"))
    if relative.startswith("/") or relative == ".." or relative.startswith("../"):
        return None
    if "\x00" in relative:
        return None
    if any(part.startswith(".") for part in relative.split("/")):
        return None
    return relative


def resource_entry(root: int, name: str) -> dict[str, Any]:
    """The listing of the resource `name`: its variant and action files with their URLs."""
    folder = f"schemas/{name}"
    folders, files = listing(root, folder)
    variants = sorted(files, key=variant_sort_key)
    actions = sorted(listing(root, f"{folder}/actions")[1]) if "actions" in folders else []
    base = f"{STATIC_PREFIX}schemas/{url_path(name)}"
    return {
        "name": name,
        "variants": [
            {"name": variant, "url": f"{base}/{url_path(variant)}.json"} for variant in variants
        ],
        "actions": [
            {"name": action, "url": f"{base}/actions/{url_path(action)}.json"} for action in actions
        ],
    }


def listing(root: int, relative: str) -> tuple[list[str], list[str]]:
    """The folders and the stems of the .json files in the folder `relative` below `root`,
    each sorted, links and dot-names left out; none when it is gone, a link or no folder."""
    try:
        folder = open_folder_beneath(root, relative)
    except OSError as error:
        if error.errno in SHORTAGES:
            raise
        return [], []
    folders, files = [], []
    try:
        with os.scandir(folder) as found:
            for entry in found:
                if entry.name.startswith("."):
                    continue
                if entry.is_dir(follow_symlinks=False):
                    folders.append(entry.name)
                elif entry.name.endswith(".json") and entry.is_file(follow_symlinks=False):
                    files.append(entry.name[: -len(".json")])
    except OSError as error:
        if error.errno in SHORTAGES:
            raise
        return [], []
    finally:
        os.close(folder)
    return sorted(folders), sorted(files)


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
    server: PreviewServer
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
        # Until its request is whole, the connection is idle: the first to close for room.
        self.server.mark(self.connection, idle=True)
        super().handle_one_request()

    def parse_request(self) -> bool:
        # GET and HEAD have no body: with the headers read, the request is whole.
        parsed = super().parse_request()
        self.server.mark(self.connection, idle=False)
        self.request_deadline = None
        self.connection.settimeout(self.timeout)
        return parsed

    def do_GET(self) -> None:
        self.answer(send_body=True)

    def do_HEAD(self) -> None:
        self.answer(send_body=False)

    def answer(self, send_body: bool) -> None:
        """Every request gets a status: a fault while answering is a 500 (503 where the
        process ran out of descriptors or memory) when nothing was sent yet, else the end of
        the connection, and never an exception out of the handler."""
        self.answer_started = False
        try:
            self.respond(send_body)
        except (BrokenPipeError, ConnectionResetError, TimeoutError):
            self.close_connection = True
        except Exception as error:
            self.close_connection = True
            if self.answer_started:
                return
            short = isinstance(error, OSError) and error.errno in SHORTAGES
            if not short:
                self.log_error("answering %r failed: %r", self.path, error)
            status = HTTPStatus.SERVICE_UNAVAILABLE if short else HTTPStatus.INTERNAL_SERVER_ERROR
            with contextlib.suppress(OSError):
                self.send_error(status)

    def respond(self, send_body: bool) -> None:
        path = urlsplit(self.path).path
        if path in ("/", "/index.html"):
            self.send_bytes(self.site.page, CONTENT_TYPES[".html"], send_body)
        elif path == "/preview.js":
            self.send_bytes(package_file("preview_page.js"), CONTENT_TYPES[".js"], send_body)
        elif path == "/preview.css":
            self.send_bytes(package_file("preview_page.css"), CONTENT_TYPES[".css"], send_body)
        elif path == "/theme.css" and self.site.theme_css is not None:
            self.send_path(self.site.theme_css, send_body)
        elif path == "/resources.json":
            listing = json.dumps(self.site.resource_listing(), indent=2).encode("utf-8")
            self.send_bytes(listing, CONTENT_TYPES[".json"], send_body)
        elif path == "/jsoneditor.js":
            self.send_path(self.site.editor_js, send_body)
        elif path == EDITOR_RULES_URL:
            self.send_bytes(EDITOR_RULES_CSS, CONTENT_TYPES[".css"], send_body)
        elif path == "/editor-defaults.js":
            self.send_bytes(package_file("editor_defaults.js"), CONTENT_TYPES[".js"], send_body)
        elif path.startswith(STATIC_PREFIX):
            opened = self.site.open_static(path)
            if opened is None:
                self.send_error(HTTPStatus.NOT_FOUND)
            else:
                self.send_opened(*opened, content_type(static_relative(path) or ""), send_body)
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

    def send_path(self, path: Path, send_body: bool) -> None:
        """A file the site names by path outside the tree (the editor, the theme)."""
        try:
            # Without blocking: a FIFO put in the file's place.
            fd = os.open(path, os.O_RDONLY | os.O_NONBLOCK | os.O_NOCTTY | os.O_CLOEXEC)
        except OSError as error:
            if error.errno in SHORTAGES:
                raise
            self.send_error(HTTPStatus.NOT_FOUND)
            return
        try:
            info = os.fstat(fd)
        except BaseException:
            os.close(fd)
            raise
        if not stat.S_ISREG(info.st_mode):
            os.close(fd)
            self.send_error(HTTPStatus.NOT_FOUND)
            return
        self.send_opened(fd, info, content_type(path.name), send_body)

    def send_opened(self, fd: int, info: os.stat_result, media_type: str, send_body: bool) -> None:
        """The open regular file `fd` (closed here) as the answer: exactly the size its stat
        gave, so a file that grows meanwhile cannot make the body longer than its
        Content-Length; one that shrinks ends the connection short of it."""
        with open(fd, "rb", buffering=0, closefd=True) as handle:
            self.send_response(HTTPStatus.OK)
            self.send_header("Content-Type", media_type)
            self.send_header("Content-Length", str(info.st_size))
            self.send_header("Cache-Control", "no-store")
            self.end_headers()
            if not send_body:
                return
            left = info.st_size
            while left > 0:
                chunk = handle.read(min(left, SEND_CHUNK))
                if not chunk:
                    self.close_connection = True
                    return
                self.wfile.write(chunk)
                left -= len(chunk)

    def send_response(self, code: int, message: str | None = None) -> None:
        self.answer_started = True
        super().send_response(code, message)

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
    backlog that fits a burst of connections and a bound on the connections it holds.

    A connection accepted waits in the accept loop's selector, with no thread, until its
    first bytes arrive (or it is closed: after IDLE_TIMEOUT_SECONDS, or to make room); only
    then does a thread take it. At the bound, the connection that has waited longest for a
    request is closed to make room for a new one; while every held connection is being
    answered, no new one is accepted (the kernel queues them) and the loop waits for one to
    end. When accepting fails for want of descriptors or memory, idle connections are closed,
    the bound is lowered for a while, and the loop waits (ACCEPT_BACKOFF_SECONDS) before it
    accepts again, instead of retrying at once for as long as the listening socket stays
    readable.
    """

    daemon_threads = True
    request_queue_size = LISTEN_BACKLOG

    def __init__(
        self,
        address: tuple[str, int],
        handler: type[BaseHTTPRequestHandler],
        max_connections: int | None = None,
    ) -> None:
        self.max_connections = self.full_bound = connection_bound(max_connections)
        self.shrunk_at: float | None = None
        self.room = threading.Condition()
        # Held connections, oldest first: "waiting" (accepted, no byte yet, no thread),
        # "idle" (a thread waits for its request), "busy" (being answered) or "closing"
        # (shut down to make room, its thread not yet ended).
        self.held: dict[socket.socket, str] = {}
        # The waiting ones: when each was accepted, and the selector of the loop serving them.
        self.waiting: dict[socket.socket, tuple[float, Any]] = {}
        self.selector: selectors.BaseSelector | None = None
        self.backoff = 0.0
        self.stopping = threading.Event()
        self.stopped = threading.Event()
        super().__init__(address, handler)

    def serve_forever(self, poll_interval: float = 0.5) -> None:
        """Accept, hold waiting connections without a thread, hand each to a thread when its
        request begins; until shutdown() (which it notices within `poll_interval`)."""
        self.stopped.clear()
        try:
            with selectors.DefaultSelector() as selector:
                self.selector = selector
                selector.register(self.socket, selectors.EVENT_READ)
                for connection in self.waiting:
                    selector.register(connection, selectors.EVENT_READ)
                while not self.stopping.is_set():
                    for key, _ in selector.select(self.wait_seconds(poll_interval)):
                        if key.fileobj is self.socket:
                            self.accept_one()
                        else:
                            self.start_answering(key.fileobj)  # type: ignore[arg-type]
                    self.close_expired()
                    self.service_actions()
        finally:
            self.selector = None
            self.stopping.clear()
            self.stopped.set()

    def shutdown(self) -> None:
        self.stopping.set()
        self.stopped.wait()

    def wait_seconds(self, poll_interval: float) -> float:
        """Until the oldest waiting connection's time is up, at most `poll_interval`."""
        timeout = self.RequestHandlerClass.timeout  # type: ignore[attr-defined]
        if not self.waiting or timeout is None:
            return poll_interval
        oldest = next(iter(self.waiting.values()))[0]
        return max(0.0, min(poll_interval, oldest + timeout - time.monotonic()))

    def accept_one(self) -> None:
        try:
            connection, address = self.get_request()
        except OSError:
            return
        if not self.verify_request(connection, address):
            self.shutdown_request(connection)
            return
        self.waiting[connection] = (time.monotonic(), address)
        with self.room:
            self.held[connection] = "waiting"
        assert self.selector is not None
        self.selector.register(connection, selectors.EVENT_READ)

    def start_answering(self, connection: socket.socket) -> None:
        """The connection's request has begun (or it ended): a thread takes it."""
        _, address = self.forget_waiting(connection)
        with self.room:
            self.held[connection] = "idle"
        try:
            self.process_request(connection, address)
        except Exception:
            self.handle_error(connection, address)
            self.shutdown_request(connection)

    def forget_waiting(self, connection: socket.socket) -> tuple[float, Any]:
        if self.selector is not None:
            self.selector.unregister(connection)
        return self.waiting.pop(connection)

    def close_expired(self) -> None:
        """Closes the waiting connections whose whole time for a request has passed."""
        timeout = self.RequestHandlerClass.timeout  # type: ignore[attr-defined]
        if timeout is None:
            return
        now = time.monotonic()
        while self.waiting:
            connection, (accepted, _) = next(iter(self.waiting.items()))
            if now - accepted < timeout:
                return
            self.forget_waiting(connection)
            self.shutdown_request(connection)

    def get_request(self) -> tuple[socket.socket, Any]:
        if not self.make_room():
            raise ConnectionsFull(errno.EAGAIN, "every held connection is being answered")
        try:
            connection, address = super().get_request()
        except OSError as error:
            if error.errno in SHORTAGES:
                self.shrink()
                first, last = ACCEPT_BACKOFF_SECONDS
                self.backoff = min(last, self.backoff * 2) if self.backoff else first
                self.stopping.wait(self.backoff)
            raise
        self.backoff = 0.0
        with self.room:
            if self.shrunk_at is not None:
                if time.monotonic() - self.shrunk_at >= BOUND_RECOVERY_SECONDS:
                    self.max_connections, self.shrunk_at = self.full_bound, None
        return connection, address

    def make_room(self) -> bool:
        """Whether a connection may be accepted now: at the bound, the oldest idle one is
        closed (a waiting one at once; one with a thread is shut down and its end waited
        for, a bounded wait)."""
        if len(self.held) >= self.max_connections:
            self.close_idle()
        with self.room:
            return self.room.wait_for(
                lambda: len(self.held) < self.max_connections, ROOM_WAIT_SECONDS
            )

    def shrink(self) -> None:
        """After accepting failed for want of descriptors or memory: what is held now is more
        than fits beside the rest of the process, so the bound becomes a little less than
        that (until BOUND_RECOVERY_SECONDS pass without another shortage) and the oldest idle
        connections are closed down to it."""
        with self.room:
            self.shrunk_at = time.monotonic()
            self.max_connections = max(
                1, min(self.max_connections, len(self.held) - SHORTAGE_MARGIN)
            )
            excess = len(self.held) - self.max_connections + 1
        for _ in range(excess):
            self.close_idle()

    def close_idle(self) -> None:
        """Closes the oldest idle connection, if any: a waiting one here; one a thread waits
        on is shut down (holding `room`, so it cannot be closed meanwhile) and its thread
        sees the end and closes it."""
        with self.room:
            for connection, state in self.held.items():
                if state == "waiting":
                    break
                if state == "idle":
                    self.held[connection] = "closing"
                    with contextlib.suppress(OSError):
                        connection.shutdown(socket.SHUT_RDWR)
                    return
            else:
                return
        self.forget_waiting(connection)
        self.shutdown_request(connection)

    def mark(self, connection: socket.socket, idle: bool) -> None:
        with self.room:
            if self.held.get(connection) in ("idle", "busy"):
                self.held[connection] = "idle" if idle else "busy"

    def shutdown_request(self, request: Any) -> None:
        with self.room:
            super().shutdown_request(request)
            self.held.pop(request, None)
            self.room.notify_all()

    def server_close(self) -> None:
        # The held connections end with the server: waiting ones are closed, the threads of
        # the others see the end and return.
        for connection in list(self.waiting):
            self.forget_waiting(connection)
            self.shutdown_request(connection)
        with self.room:
            for connection in self.held:
                with contextlib.suppress(OSError):
                    connection.shutdown(socket.SHUT_RDWR)
        super().server_close()


class ConnectionsFull(OSError):
    """No connection accepted: all the server may hold are being answered."""


def connection_bound(requested: int | None = None) -> int:
    """The connections a server may hold: `requested` (MAX_CONNECTIONS by default), at most
    half the descriptors left to the process by its soft limit less DESCRIPTOR_RESERVE."""
    soft, _ = resource.getrlimit(resource.RLIMIT_NOFILE)
    if soft == resource.RLIM_INFINITY:
        soft = 1 << 20
    room = max(4, (soft - DESCRIPTOR_RESERVE) // 2)
    return max(1, min(MAX_CONNECTIONS if requested is None else requested, room))


def make_server(
    site: PreviewSite,
    host: str = "127.0.0.1",
    port: int = 8000,
    quiet: bool = False,
    idle_timeout: float | None = IDLE_TIMEOUT_SECONDS,
    watch_state: WatchState | None = None,
    max_connections: int | None = None,
) -> PreviewServer:
    """A bound, not yet serving HTTP server for `site`; port 0 picks a free port.

    A connection that has not sent a whole request within `idle_timeout` seconds (from the
    start of the connection or the end of the last answer) is closed (None: never). With a
    `watch_state` the server is a watching one: it also answers the routes of watching from
    that state, and its page loads the reload script. At most `max_connections` are held
    at once (by default MAX_CONNECTIONS, fewer where the descriptor limit is low).
    """
    attributes: dict[str, Any] = {"site": site, "quiet": quiet, "timeout": idle_timeout}
    if watch_state is None:
        handler = type("BoundPreviewHandler", (PreviewHandler,), attributes)
    else:
        attributes["site"] = dataclasses.replace(site, page=page_with_reload_script(site.page))
        attributes["state"] = watch_state
        handler = type("BoundWatchingHandler", (WatchingHandler,), attributes)
    return PreviewServer((host, port), handler, max_connections)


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
