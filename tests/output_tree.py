"""Reading an output directory back for whole-tree comparisons."""

from __future__ import annotations

import json
import os
from pathlib import Path
from typing import Any

# The value a directory has in a tree; files map to their text.
DIRECTORY = None


def read_tree(root: str | os.PathLike[str]) -> dict[str, str | None]:
    """Everything below root as {relative path: text}.

    A directory is "path/" -> None, a symbolic link "path@" -> its target (links are not
    followed), a regular file its text.
    """
    tree: dict[str, str | None] = {}
    for folder, subfolders, files in os.walk(root):
        for name in subfolders + files:
            path = Path(folder, name)
            relative = path.relative_to(root).as_posix()
            if path.is_symlink():
                tree[relative + "@"] = os.readlink(path)
            elif path.is_dir():
                tree[relative + "/"] = DIRECTORY
            elif path.is_file():
                tree[relative] = path.read_bytes().decode("utf-8")
            else:
                tree[relative + "|"] = "special"
    return dict(sorted(tree.items()))


def json_text(value: Any) -> str:
    """The text every written file holds for value."""
    return json.dumps(value, indent=2, ensure_ascii=False)


def directories(*paths: str) -> dict[str, None]:
    """Tree entries for the given directories and all their ancestors."""
    tree: dict[str, None] = {}
    for path in paths:
        parts = path.strip("/").split("/")
        for end in range(1, len(parts) + 1):
            tree["/".join(parts[:end]) + "/"] = DIRECTORY
    return tree
