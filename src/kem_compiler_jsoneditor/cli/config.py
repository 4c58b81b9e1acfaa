"""The project's settings: `[tool.kem-jsoneditor]` in pyproject.toml.

The file is found as black and ruff find theirs: from the current folder upward, the first
pyproject.toml that holds the table. The walk stops at the project's root, the first folder
that holds `.git` or `.hg` (a pyproject.toml there is read, one above it never), so a
checkout never picks up the settings of a folder it happens to sit in. A pyproject.toml
without the table is passed over, as ruff passes it over.

Keys: `resources` ("MODULE:NAME"), `outdir` (relative to the file's folder), and the keys of
the options table (options.py: `editor-root`, `typed-actions`, `per-reference`, `compiler`).
An unknown key, a value of the wrong type or a file that is not TOML is a ConfigError naming
the file and the key (with "did you mean" for a near key).
"""

from __future__ import annotations

import difflib
import os
import stat
import tomllib
from dataclasses import dataclass, field
from typing import Any

from kem_compiler_jsoneditor.cli.options import option_keys

__all__ = ["TABLE", "Config", "ConfigError", "find_config", "load_config"]

TABLE = "kem-jsoneditor"
FILE_NAME = "pyproject.toml"
ROOT_MARKERS = (".git", ".hg")
# A pyproject.toml is a few kilobytes; one far larger is not read.
MAX_BYTES = 4 * 1024 * 1024
PATH_KEYS = {"resources": "MODULE:NAME", "outdir": "a folder"}


class ConfigError(Exception):
    """A pyproject.toml whose table cannot be used: reported as bad usage."""


@dataclass(frozen=True)
class Config:
    """The settings of one table; `path` is the file, `folder` the folder it is in."""

    path: str | None = None
    values: dict[str, Any] = field(default_factory=dict)

    @property
    def folder(self) -> str | None:
        return os.path.dirname(self.path) if self.path is not None else None

    def get(self, key: str) -> Any:
        return self.values.get(key)

    def outdir(self) -> str | None:
        """`outdir` as a path from the current folder (unchanged where the file is there)."""
        value = self.values.get("outdir")
        if value is None or self.folder is None:
            return value
        if os.path.isabs(value):
            return value
        base = os.path.relpath(self.folder)
        return value if base == "." else os.path.join(base, value)


def find_config(start: str | None = None) -> str | None:
    """The pyproject.toml whose table applies in `start` (the current folder), or None."""
    try:
        folder = os.path.abspath(start or os.getcwd())
    except OSError:  # the current folder was removed
        return None
    while True:
        candidate = os.path.join(folder, FILE_NAME)
        if os.path.isfile(candidate) and has_table(candidate):
            return candidate
        if any(os.path.exists(os.path.join(folder, marker)) for marker in ROOT_MARKERS):
            return None
        parent = os.path.dirname(folder)
        if parent == folder:
            return None
        folder = parent


def read_bytes(path: str) -> bytes:
    """The file's bytes, read without waiting: a FIFO or device put in its place is refused."""
    try:
        descriptor = os.open(path, os.O_RDONLY | os.O_NONBLOCK | os.O_CLOEXEC)
    except OSError as error:
        raise ConfigError(f"{path}: cannot be read: {error.strerror}") from error
    with os.fdopen(descriptor, "rb") as handle:
        if not stat.S_ISREG(os.fstat(handle.fileno()).st_mode):
            raise ConfigError(f"{path}: not a regular file")
        data = handle.read(MAX_BYTES + 1)
    if len(data) > MAX_BYTES:
        raise ConfigError(f"{path}: larger than {MAX_BYTES // (1024 * 1024)} MB")
    return data


def parse_toml(path: str, data: bytes) -> dict[str, Any]:
    try:
        return tomllib.loads(data.decode("utf-8"))
    except (UnicodeDecodeError, tomllib.TOMLDecodeError) as error:
        raise ConfigError(f"{path}: not valid TOML: {error}") from error


def read_toml(path: str) -> dict[str, Any]:
    return parse_toml(path, read_bytes(path))


def has_table(path: str) -> bool:
    """Whether the file holds [tool.kem-jsoneditor]. A file that cannot be read or parsed
    does not, unless its text names the table: then it is meant for us, and an error."""
    try:
        data = read_bytes(path)
    except ConfigError:
        return False
    try:
        document = parse_toml(path, data)
    except ConfigError:
        if TABLE.encode() in data:
            raise
        return False
    tool = document.get("tool")
    return isinstance(tool, dict) and TABLE in tool


def known_keys() -> list[str]:
    return [*PATH_KEYS, *option_keys()]


def load_config(start: str | None = None) -> Config:
    """The settings that apply in `start`; an empty Config where no file has the table."""
    path = find_config(start)
    if path is None:
        return Config()
    table = read_toml(path)["tool"][TABLE]
    where = f"{path}: [tool.{TABLE}]"
    if not isinstance(table, dict):
        raise ConfigError(f"{where} is not a table")
    options = option_keys()
    values: dict[str, Any] = {}
    for key, value in table.items():
        if key in PATH_KEYS:
            if not isinstance(value, str) or not value:
                raise ConfigError(f"{where}: {key} must be a text ({PATH_KEYS[key]})")
            module_name, colon, name = value.partition(":")
            if key == "resources" and not (module_name and colon and name):
                raise ConfigError(f"{where}: resources: expected MODULE:NAME, got {value!r}")
        elif key in options:
            option = options[key]
            if option.kind == "flag":
                if not isinstance(value, bool):
                    raise ConfigError(f"{where}: {key} must be true or false")
            elif not isinstance(value, str) or not value:
                raise ConfigError(f"{where}: {key} must be a text ({option.metavar})")
        else:
            close = difflib.get_close_matches(key, known_keys(), n=1, cutoff=0.6)
            hint = f" (did you mean {close[0]!r}?)" if close else ""
            raise ConfigError(
                f"{where}: unknown key {key!r}{hint}; the keys are {', '.join(known_keys())}"
            )
        values[key] = value
    return Config(path=path, values=values)
