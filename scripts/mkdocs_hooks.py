"""mkdocs hooks of the documentation site (mkdocs.yml names this file).

The pages under docs/ are written to be read in the repository too, so they link to
../README.md and to files outside docs/, which mkdocs cannot reach. Here index.md shows the
README, and every file of the repository outside docs/ that a page links to is added to the
site under `source/` (a Markdown file as a page, whose links are followed in turn; anything
else as a plain file). The links of each page are rewritten to those places before mkdocs
checks them, and a link to no file is left as written, so `mkdocs build --strict` still fails
on it.
"""

from __future__ import annotations

import os
import posixpath
import re
from typing import Any
from urllib.parse import unquote

from mkdocs.structure.files import File, Files, InclusionLevel

INDEX = "index.md"
README = "README.md"
SOURCE_FOLDER = "source"
LINK = re.compile(r"(\]\()([^)\s]+)(\))")
FENCE = re.compile(r"^(```|~~~).*?^\1\s*$", re.S | re.M)


def repository_root(config: Any) -> str:
    return os.path.dirname(os.path.abspath(config["config_file_path"]))


def named_file(target: str, source: str) -> str | None:
    """The file that a relative link written in `source` names, or None for another link (to
    a heading of the same page, a URL, an absolute path)."""
    path = target.partition("#")[0]
    if not path or ":" in path or path.startswith("/"):
        return None
    return os.path.normpath(os.path.join(os.path.dirname(source), unquote(path)))


def site_path(path: str, config: Any) -> str | None:
    """Where the repository's regular file `path` is on the site (its src_uri), or None when
    `path` is no such file (missing, a folder, or outside the repository once links are
    followed)."""
    root = repository_root(config)
    docs = os.path.abspath(config["docs_dir"])
    real_root = os.path.realpath(root)
    if not os.path.isfile(path) or not os.path.realpath(path).startswith(real_root + os.sep):
        return None
    if path == os.path.join(root, README):
        return INDEX
    if path.startswith(docs + os.sep):
        return os.path.relpath(path, docs).replace(os.sep, "/")
    return posixpath.join(SOURCE_FOLDER, os.path.relpath(path, root).replace(os.sep, "/"))


def source_of(file: File, config: Any) -> str:
    """The file on disk whose text the page shows."""
    if file.src_uri == INDEX:
        return os.path.join(repository_root(config), README)
    assert file.abs_src_path is not None
    return os.path.abspath(file.abs_src_path)


def outside_fences(markdown: str) -> list[tuple[bool, str]]:
    """The text in order, each piece with whether it is prose (True) or a fenced block."""
    pieces, start = [], 0
    for match in FENCE.finditer(markdown):
        pieces.append((True, markdown[start : match.start()]))
        pieces.append((False, match.group(0)))
        start = match.end()
    pieces.append((True, markdown[start:]))
    return pieces


def on_files(files: Files, *, config: Any) -> Files:
    pending = [source_of(file, config) for file in files.documentation_pages()]
    seen = set(pending)
    while pending:
        source = pending.pop()
        with open(source, encoding="utf-8") as stream:
            markdown = stream.read()
        for prose, piece in outside_fences(markdown):
            for match in LINK.finditer(piece) if prose else ():
                path = named_file(match.group(2), source)
                uri = None if path is None or path in seen else site_path(path, config)
                if uri is None or not uri.startswith(SOURCE_FOLDER + "/"):
                    continue
                seen.add(path)
                # Reached from the pages that link to it, not from the navigation.
                files.append(
                    File.generated(
                        config, uri, abs_src_path=path, inclusion=InclusionLevel.NOT_IN_NAV
                    )
                )
                if path.endswith(".md"):
                    pending.append(path)
    return files


def on_page_read_source(page: Any, *, config: Any) -> str | None:
    if page.file.src_uri != INDEX:
        return None
    with open(source_of(page.file, config), encoding="utf-8") as stream:
        return stream.read()


def on_page_markdown(markdown: str, *, page: Any, config: Any, files: Files) -> str:
    source = source_of(page.file, config)
    here = posixpath.dirname(page.file.src_uri) or "."

    def rewritten(match: re.Match[str]) -> str:
        target = match.group(2)
        path = named_file(target, source)
        uri = None if path is None else site_path(path, config)
        if uri is None:
            return match.group(0)
        _, hash_, anchor = target.partition("#")
        return match.group(1) + posixpath.relpath(uri, here) + hash_ + anchor + match.group(3)

    return "".join(
        LINK.sub(rewritten, piece) if prose else piece for prose, piece in outside_fences(markdown)
    )
