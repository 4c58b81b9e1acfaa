"""Every written schema, reference and action file as a live json-editor form in Chromium.

Each file is loaded through its URL on the preview server (json-editor fetches it and every
`$ref` in it over HTTP itself, with ajax on), and the form json-editor builds must match the
file: one control per property, hidden where the file hides, read-only where it says so, and
a value that jsonschema accepts against the same file.
"""

from __future__ import annotations

import re
from collections import Counter
from typing import Any
from urllib.parse import quote

import pytest

from browser_support import (
    CompiledTree,
    every_written_file,
    file_class_name,
    model_classes,
    sample_value,
)

CASES = every_written_file()
CASE_IDS = [f"{tree.name}/{relative}" for tree, relative in CASES]

SETTLED = """url => {
  const state = window.kemPreview;
  return state.ready.includes(url) || state.failed.includes(url) || state.errors.length > 0;
}"""

FORM_STATE = """url => {
  const state = window.kemPreview;
  const holder = document.querySelector(`article[data-url="${url}"] .editor`);
  const ready = state.ready.includes(url);
  return {
    ready: ready,
    errors: state.errors,
    paths: [...holder.querySelectorAll("[data-schemapath]")].map(e => e.dataset.schemapath),
    value: ready ? state.editors[url].getValue() : null,
  };
}"""


def open_form(open_page: Any, preview_of: Any, tree: CompiledTree, url: str) -> tuple[Any, Any]:
    """The single-form preview page of `url`, once its editor is ready (or has failed)."""
    server = preview_of(tree.name)
    page, record = open_page(f"{server.base_url}/?schema={quote(url, safe='/')}")
    page.wait_for_function(SETTLED, arg=url, timeout=15_000)
    return page, record


def property_selector(name: str) -> str:
    return f'[data-schemapath="root.{name}"]'


def controls_of(container: Any) -> list[Any]:
    controls = container.locator("input, select, textarea")
    return [controls.nth(index) for index in range(controls.count())]


@pytest.mark.parametrize(("tree", "relative"), CASES, ids=CASE_IDS)
def test_json_editor_builds_the_form_the_file_describes(
    open_page: Any, preview_of: Any, tree: CompiledTree, relative: str
) -> None:
    url = tree.url(relative)
    page, record = open_form(open_page, preview_of, tree, url)
    state = page.evaluate(FORM_STATE, url)
    assert state["ready"], record.problems() or state["errors"]
    assert record.problems() == []

    schema = tree.expanded(tree.load(url))
    properties: dict[str, Any] = schema.get("properties", {})
    children = Counter(
        path[len("root.") :] for path in state["paths"] if re.fullmatch(r"root\.[^.]+", path)
    )
    assert children == Counter(list(properties))

    holder = page.locator(f'article[data-url="{url}"] .editor')
    for name, prop in properties.items():
        container = holder.locator(property_selector(name))
        hidden = bool(prop.get("options", {}).get("hidden"))
        assert container.is_visible() is not hidden, f"{name}: hidden is {hidden}"
        if prop.get("readOnly"):
            controls = controls_of(container)
            assert controls, f"{name}: read-only property without a control"
            assert not any(control.is_editable() for control in controls), f"{name} is editable"


def error_paths(tree: CompiledTree, url: str, value: Any) -> set[str]:
    """Where jsonschema finds `value` invalid, written as json-editor writes paths."""
    return {
        ".".join(["root", *map(str, error.absolute_path)])
        for error in tree.validator(url).iter_errors(value)
    }


def merged(base: Any, over: Any) -> Any:
    """`over` laid onto `base`, objects merged member by member."""
    if isinstance(base, dict) and isinstance(over, dict):
        return {**base, **{key: merged(base.get(key), value) for key, value in over.items()}}
    return over


EDITOR_VALUE = """([url, value]) => {
  const editor = window.kemPreview.editors[url];
  if (value !== null) editor.setValue(value);
  const current = editor.getValue();
  return { value: current, errorPaths: [...new Set(editor.validate(current).map(error => error.path))] };
}"""


@pytest.mark.parametrize(("tree", "relative"), CASES, ids=CASE_IDS)
def test_jsonschema_and_json_editor_agree_on_the_forms_value(
    open_page: Any, preview_of: Any, tree: CompiledTree, relative: str
) -> None:
    url = tree.url(relative)
    page, record = open_form(open_page, preview_of, tree, url)
    assert page.evaluate(FORM_STATE, url)["ready"], record.problems()
    properties = list(tree.expanded(tree.load(url)).get("properties", {}))

    # The empty form: both validators find the same places wrong (often none).
    empty = page.evaluate(EDITOR_VALUE, [url, None])
    if properties:
        assert list(empty["value"]) == properties
    assert error_paths(tree, url, empty["value"]) == set(empty["errorPaths"]), empty["value"]

    # The form filled with the model's samples: valid for both. The editor drops a property
    # missing from a value it is given, so the samples go over its own full empty value.
    sample = sample_value(
        tree, tree.load(url), file_class_name(tree, relative), model_classes(tree)
    )
    filled = page.evaluate(EDITOR_VALUE, [url, merged(empty["value"], sample)])
    assert filled["errorPaths"] == [], filled["value"]
    assert error_paths(tree, url, filled["value"]) == set(), filled["value"]
    if properties:
        assert list(filled["value"]) == properties
    assert record.problems() == []


def header_template_cases() -> list[tuple[CompiledTree, str, str]]:
    """(tree, file, array property) where the array's items carry a header template."""
    cases = []
    for tree, relative in CASES:
        schema = tree.expanded(tree.load(tree.url(relative)))
        for name, prop in schema.get("properties", {}).items():
            items = prop.get("items", {})
            if prop.get("type") == "array" and "$ref" in items:
                if "headerTemplate" in tree.expanded(items):
                    cases.append((tree, relative, name))
    return cases


HEADER_CASES = header_template_cases()


def sample_key_value(prop: dict[str, Any], row: int) -> Any:
    kind = prop.get("type")
    if kind == "integer":
        return 7000 + row
    if kind == "number":
        return 70.5 + row
    return f"key-{row}"


def test_some_list_items_have_a_header_template() -> None:
    assert {tree.name for tree, _, _ in HEADER_CASES} == {"shop", "catalog"}


@pytest.mark.parametrize(
    ("tree", "relative", "name"),
    HEADER_CASES,
    ids=[f"{tree.name}/{relative}:{name}" for tree, relative, name in HEADER_CASES],
)
def test_list_items_are_titled_by_the_header_template(
    open_page: Any, preview_of: Any, tree: CompiledTree, relative: str, name: str
) -> None:
    url = tree.url(relative)
    page, record = open_form(open_page, preview_of, tree, url)
    item_schema = tree.expanded(tree.load(url)["properties"][name]["items"])
    template: str = item_schema["headerTemplate"]
    keys = re.findall(r"\{\{ self\.([^ ]+) \}\}", template)
    assert keys

    items = [
        {key: sample_key_value(item_schema["properties"][key], row) for key in keys}
        for row in (1, 2)
    ]
    page.evaluate(
        "([url, name, items]) => window.kemPreview.editors[url].getEditor('root.' + name).setValue(items)",
        [url, name, items],
    )
    from playwright.sync_api import expect

    container = page.locator(f'article[data-url="{url}"] .editor').locator(property_selector(name))
    for item in items:
        title = template
        for key in keys:
            title = title.replace(f"{{{{ self.{key} }}}}", str(item[key]))
        # A tabbed list shows the title twice: on the item's tab and above the item itself.
        expect(container.get_by_text(title, exact=True).first).to_be_visible()
    assert record.problems() == []
