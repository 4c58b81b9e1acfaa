"""mkdocs hooks of the documentation site (mkdocs.yml names this file).

The pages under docs/ are written to be read on the repository too, so they link to
../README.md and to files outside docs/, which mkdocs cannot reach. Here index.md shows the
README, and every file outside docs/ that a page links to is added to the site under
`source/` (a Markdown file as a page, whose links are followed in turn; anything else as a
plain file). The links of each page are rewritten to those places before mkdocs checks them, so
a link to a file that does not exist still fails `mkdocs build --strict`.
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


def site_path(path: str, config: Any) -> str | None:
    """Where the file at `path` is on the site (a src_uri), or None when it is not the
    repository's."""
    root = repository_root(config)
    docs = os.path.abspath(config["docs_dir"])
    if path == os.path.join(root, README):
        return INDEX
    if path.startswith(docs + os.sep):
        return os.path.relpath(path, docs).replace(os.sep, "/")
    if path.startswith(root + os.sep):
        return posixpath.join(SOURCE_FOLDER, os.path.relpath(path, root).replace(os.sep, "/"))
    return None


def source_of(file: File, config: Any) -> str:
    """The file on disk whose text the page shows."""
    if file.src_uri == INDEX:
        return os.path.join(repository_root(config), README)
    assert file.abs_src_path is not None
    return os.path.abspath(file.abs_src_path)


def linked_files(markdown: str, source: str) -> list[tuple[str, str, str]]:
    """(target as written, the file it names, its anchor part) for every relative link outside
    fenced code."""
    found = []
    for part in outside_fences(markdown):
        for match in LINK.finditer(part):
            target = match.group(2)
            path, _, anchor = target.partition("#")
            if not path or ":" in path or path.startswith("/"):
                continue
            found.append(
                (
                    target,
                    os.path.normpath(os.path.join(os.path.dirname(source), unquote(path))),
                    anchor,
                )
            )
    return found


def outside_fences(markdown: str) -> list[str]:
    parts, start = [], 0
    for match in FENCE.finditer(markdown):
        parts.append(markdown[start : match.start()])
        start = match.end()
    parts.append(markdown[start:])
    return parts


def on_files(files: Files, *, config: Any) -> Files:
    pending = [source_of(file, config) for file in files.documentation_pages()]
    seen = set(pending)
    while pending:
        source = pending.pop()
        with open(source, encoding="utf-8") as stream:
            markdown = stream.read()
        for _, path, _ in linked_files(markdown, source):
            uri = site_path(path, config)
            if path in seen or uri is None or not uri.startswith(SOURCE_FOLDER + "/"):
                continue
            if not os.path.isfile(path):
                continue
            seen.add(path)
            # Reached from the pages that link to them, not from the navigation.
            files.append(
                File.generated(config, uri, abs_src_path=path, inclusion=InclusionLevel.NOT_IN_NAV)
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
    here = posixpath.dirname(page.file.src_uri)

    def rewritten(match: re.Match[str]) -> str:
        target = match.group(2)
        path, hash_, anchor = target.partition("#")
        if not path or ":" in path or path.startswith("/"):
            return match.group(0)
        named = os.path.normpath(os.path.join(os.path.dirname(source), unquote(path)))
        uri = site_path(named, config)
        if uri is None or not os.path.isfile(named):
            return match.group(0)
        return (
            match.group(1) + posixpath.relpath(uri, here or ".") + hash_ + anchor + match.group(3)
        )

    out, start = [], 0
    for match in FENCE.finditer(markdown):
        out.append(LINK.sub(rewritten, markdown[start : match.start()]))
        out.append(match.group(0))
        start = match.end()
    out.append(LINK.sub(rewritten, markdown[start:]))
    return "".join(out)
