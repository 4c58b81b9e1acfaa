"""What the two lines of json-editor do differently with the same compiled form, as the README
documents it: date and time fields left empty, read-only embedded documents and lists, and the
selects of enumerations."""

from __future__ import annotations

from pathlib import Path
from typing import Any

import pytest

from browser_support import load_module_from, open_site
from kem_compiler_jsoneditor.compiler import KemCompilerJsoneditor

MODEL = load_module_from(Path(__file__).with_name("editor_lines_model.py"), "kem_editor_lines")
FORMS = [
    f"/static/schemas/members/{variant}.json" for variant in ("schema_action", "schema_modify")
]

SETTLED = """url => {
  const state = window.kemPreview;
  return state.ready.includes(url) || state.failed.includes(url) || state.errors.length > 0;
}"""
ERRORS = """([url, value]) => {
  const editor = window.kemPreview.editors[url];
  return editor.validate(value === null ? editor.getValue() : value).map(e => [e.path, e.message]);
}"""
VALUE = "url => window.kemPreview.editors[url].getValue()"
# The enabled controls of a property: inputs, selects and buttons other than collapse.
ENABLED = """([url, name]) => {
  const holder = document.querySelector(`article[data-url="${url}"] .editor`);
  const property = holder.querySelector(`[data-schemapath="root.${name}"]`);
  return [...property.querySelectorAll("input, select, textarea, button")]
    .filter(control => !control.classList.contains("json-editor-btn-collapse"))
    .filter(control => control.offsetParent !== null)
    .filter(control => !control.disabled && !control.readOnly)
    .map(control => control.tagName.toLowerCase());
}"""
OPTIONS = """([url, name]) => [...document.querySelector(
  `article[data-url="${url}"] [data-schemapath="root.${name}"] select`).options].map(o => o.value)"""


@pytest.fixture(scope="module")
def members(editor: str, site_servers: Any, tmp_path_factory: pytest.TempPathFactory) -> Any:
    """form(url): (page, page record) of the members' form at `url`, ready, in the test's
    json-editor line."""
    root = tmp_path_factory.mktemp("editor-lines") / "out"
    KemCompilerJsoneditor.compile_schema(MODEL.resources, {}, str(root))
    base_url = site_servers(("editor-lines", editor), lambda: open_site(root, editor, None))

    def form(open_page: Any, url: str) -> tuple[Any, Any]:
        page, record = open_page(f"{base_url}/?schema={url}")
        page.wait_for_function(SETTLED, arg=url, timeout=15_000)
        assert page.evaluate("url => window.kemPreview.ready.includes(url)", url), record.problems()
        return page, record

    return form


@pytest.mark.parametrize("url", FORMS)
def test_untouched_date_and_time_fields_do_not_block_the_form(
    open_page: Any, members: Any, url: str
) -> None:
    page, record = members(open_page, url)
    value = page.evaluate(VALUE, url)
    assert (value["joined"], value["calls_after"], value["birthday"]) == ("", "", "")
    assert page.evaluate(ERRORS, [url, None]) == []
    assert record.problems() == []


# (field, a text typed into it, the paths json-editor names for it)
TYPED_IN = [
    ("joined", "4 March", ["root.joined"]),
    ("birthday", "1990/5/6", ["root.birthday"]),
    ("calls_after", "9am", ["root.calls_after"]),
    ("joined", "2021-03-04", []),
    ("calls_after", "09:00", []),
]


@pytest.mark.parametrize(("name", "text", "paths"), TYPED_IN)
def test_a_filled_in_date_or_time_is_still_checked(
    open_page: Any, members: Any, name: str, text: str, paths: list[str]
) -> None:
    url = FORMS[0]
    page, _ = members(open_page, url)
    value = {**page.evaluate(VALUE, url), name: text}
    assert [path for path, _ in page.evaluate(ERRORS, [url, value])] == paths


# (property, what stays editable in 1.3.2; 2.x locks every read-only property whole)
READ_ONLY = [
    ("code", []),
    ("home", ["button", "button", "input", "input"]),
    ("nicknames", ["button"]),
]


@pytest.mark.parametrize(("name", "editable_in_1"), READ_ONLY)
def test_read_only_documents_and_lists_are_locked_in_2_only(
    open_page: Any, members: Any, editor: str, name: str, editable_in_1: list[str]
) -> None:
    url = FORMS[1]
    page, record = members(open_page, url)
    enabled = page.evaluate(ENABLED, [url, name])
    assert sorted(enabled) == (editable_in_1 if editor == "1" else [])
    # The other fields stay editable in both.
    assert page.evaluate(ENABLED, [url, "name"]) == ["input"]
    assert record.problems() == []


# (enumeration, its options, where its untouched form starts)
ENUMERATIONS = [
    ("level", ["gold", "silver"], "gold"),
    ("tier", ["basic", "plus"], "plus"),
    ("rank", ["3", "1", "2"], 3),
]


@pytest.mark.parametrize(("name", "options", "start"), ENUMERATIONS)
def test_an_enumeration_starts_at_its_default_else_its_first_value(
    open_page: Any, members: Any, editor: str, name: str, options: list[str], start: Any
) -> None:
    url = FORMS[1]
    page, record = members(open_page, url)
    assert page.evaluate(VALUE, url)[name] == start
    # 1.3.2 also offers a blank choice, which leaves the property out of the value.
    assert page.evaluate(OPTIONS, [url, name]) == (["undefined"] if editor == "1" else []) + options
    assert record.problems() == []
