"""Compiled output trees of the browser tests' models, and what the browser needs.

The trees are compiled when the test modules are collected, so that every written file can
be a test case of its own. Every form is loaded in each line of json-editor the preview runs:
Debian's 1.3.2 and 2.x (scripts/install-json-editor-2.sh).
"""

from __future__ import annotations

import atexit
import functools
import importlib.util
import json
import os
import shutil
import tempfile
from dataclasses import dataclass, field
from pathlib import Path
from types import ModuleType
from typing import Any
from urllib.parse import unquote

import pytest
from jsonschema import Draft4Validator
from referencing import Registry, Resource
from referencing.jsonschema import DRAFT4

from kem_compiler_jsoneditor import preview
from kem_compiler_jsoneditor.compiler import KemCompilerJsoneditor
from kem_compiler_jsoneditor.url_text import url_path

REPOSITORY = Path(__file__).resolve().parents[2]
CHROMIUM = Path(os.environ.get("KEM_CHROMIUM", "/usr/bin/chromium"))
# The json-editor lines every browser test runs under, as `preview --editor` names them.
EDITOR_LINES = sorted(preview.EDITOR_LINES)
STATIC = "/static/"


def load_module_from(path: Path, name: str) -> ModuleType:
    """Import a model file by its path (the repository root is not on the import path)."""
    spec = importlib.util.spec_from_file_location(name, path)
    assert spec is not None and spec.loader is not None
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


MODEL_FILES = {
    "shop": REPOSITORY / "examples" / "shop.py",
    "catalog": Path(__file__).with_name("catalog_model.py"),
    "names": Path(__file__).with_name("names_model.py"),
}


@dataclass
class CompiledTree:
    """One model compiled into a directory, with its files read back by URL."""

    name: str
    root: Path
    files: list[str] = field(default_factory=list)
    _loaded: dict[str, Any] = field(default_factory=dict, repr=False)

    def url(self, relative: str) -> str:
        """The URL of a written file, its names percent-encoded as the compiler writes them."""
        return STATIC + url_path(relative)

    def load(self, url: str) -> Any:
        """The JSON of the written file that a /static URL names."""
        assert url.startswith(STATIC), url
        if url not in self._loaded:
            text = (self.root / unquote(url[len(STATIC) :])).read_text(encoding="utf-8")
            self._loaded[url] = json.loads(text)
        return self._loaded[url]

    def expanded(self, schema: dict[str, Any]) -> dict[str, Any]:
        """`schema` with its `$ref` followed the way json-editor merges it: own keys win."""
        while "$ref" in schema:
            own = {key: value for key, value in schema.items() if key != "$ref"}
            schema = {**self.load(schema["$ref"]), **own}
        return schema

    def registry(self) -> Registry:
        """Resolves the schemas' reference URLs from the written tree, as Draft 4 schemas."""

        def retrieve(uri: str) -> Resource:
            return Resource.from_contents(self.load(uri), default_specification=DRAFT4)

        return Registry(retrieve=retrieve)

    def validator(self, url: str) -> Draft4Validator:
        return Draft4Validator(self.load(url), registry=self.registry())


_scratch = Path(tempfile.mkdtemp(prefix="kem-browser-tests-"))
atexit.register(shutil.rmtree, _scratch, ignore_errors=True)


@functools.cache
def compiled_tree(name: str) -> CompiledTree:
    """The output tree of model `name`, compiled once per test run."""
    module = load_module_from(MODEL_FILES[name], f"kem_browser_model_{name}")
    root = _scratch / name
    KemCompilerJsoneditor.compile_schema(module.resources, {}, str(root))
    tree = CompiledTree(name, root)
    tree.files = sorted(
        path.relative_to(root).as_posix() for path in root.rglob("*.json") if path.is_file()
    )
    return tree


def every_written_file() -> list[tuple[CompiledTree, str]]:
    """(tree, relative path) of every file of every model tree."""
    return [
        (compiled_tree(name), path) for name in MODEL_FILES for path in compiled_tree(name).files
    ]


def missing_browser_tools() -> str | None:
    """Why the browser tests cannot run here, or None."""
    try:
        import playwright.sync_api  # noqa: F401
    except ImportError:
        return "the Python package playwright is not installed (pip install '.[test]')"
    if not CHROMIUM.is_file():
        return f"no Chromium at {CHROMIUM} (apt-get install chromium)"
    return None


def missing_editor(editor: str) -> str | None:
    """Why json-editor's line `editor` cannot be loaded here, or None."""
    line = preview.EDITOR_LINES[editor]
    script = line.default_script()
    if not script.is_file():
        return f"no {line.label} at {script} ({line.missing_script()})"
    return None


def editor_js(editor: str) -> Path:
    """The installed script of json-editor's line `editor`."""
    return preview.EDITOR_LINES[editor].default_script()


def open_site(root: Path, editor: str, bootstrap: Any = preview.DEFAULT) -> preview.PreviewSite:
    """The preview of the tree at `root` in json-editor's line `editor`, as `preview --editor`
    opens it (`bootstrap` as open_site's `bootstrap_css`)."""
    return preview.open_site(root, None, bootstrap, editor=editor)


def bootstrap_css(theme: str) -> Any:
    """The `bootstrap_css` argument of open_site for a theme of the tests.

    "plain": none; "bootstrap": Debian's, which must be installed (skipped without it, failed
    in CI).
    """
    if theme == "plain":
        return None
    assert theme == "bootstrap", theme
    if not preview.DEFAULT_BOOTSTRAP_CSS.is_file():
        missing = (
            f"no Bootstrap at {preview.DEFAULT_BOOTSTRAP_CSS} (apt-get install libjs-bootstrap)"
        )
        if os.environ.get("CI") == "true":
            pytest.fail(f"browser tests cannot run in CI: {missing}")
        pytest.skip(missing)
    return preview.DEFAULT_BOOTSTRAP_CSS


def model_classes(tree: CompiledTree) -> dict[str, type]:
    """The document classes a tree's model compiled, by name (API message classes included)."""
    module = load_module_from(MODEL_FILES[tree.name], f"kem_browser_samples_{tree.name}")
    classes: dict[str, type] = {cls.__name__: cls for cls in KemCompilerJsoneditor.known_messages}
    for value in vars(module).values():
        if isinstance(value, type) and hasattr(value, "get_sample"):
            classes[value.__name__] = value
    return classes


def referenced_class_name(url: str) -> str:
    """Address for /static/references/Address/schema_list.json."""
    parts = url.split("/")
    assert url.startswith(STATIC + "references/") and len(parts) == 5, url
    return unquote(parts[3])


def file_class_name(tree: CompiledTree, relative: str) -> str | None:
    """The document class whose schema a written file is; None for an action file."""
    parts = relative.split("/")
    if parts[0] == "references":
        return parts[1]
    if len(parts) == 3:
        module = load_module_from(MODEL_FILES[tree.name], f"kem_browser_samples_{tree.name}")
        return module.resources[parts[1]].__name__
    return None


def sample_value(
    tree: CompiledTree, schema: dict[str, Any], class_name: str | None, classes: dict[str, type]
) -> dict[str, Any]:
    """A value for the form of `schema` made of the model's samples.

    Scalar properties take the display form of their field's sample, embedded documents the
    sample value of their own class; lists and properties without a sample are left to the
    editor's defaults.
    """
    if class_name is None and "$ref" in schema:
        class_name = referenced_class_name(schema["$ref"])
    schema = tree.expanded(schema)
    fields = getattr(classes.get(class_name or ""), "_fields", {})
    value: dict[str, Any] = {}
    for name, prop in schema.get("properties", {}).items():
        if "$ref" in prop:
            value[name] = sample_value(tree, prop, referenced_class_name(prop["$ref"]), classes)
            continue
        field = fields.get(name)
        if field is not None and field.sample is not None and prop.get("type") != "array":
            value[name] = field.to_display(field.sample)
    return value
