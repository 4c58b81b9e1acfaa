"""The forms of typed actions (TypedActionsCompiler) in Chromium: each parameter gets a real
control, which takes the values its annotation allows and refuses the others."""

from __future__ import annotations

from pathlib import Path
from typing import Any
from urllib.parse import quote

import pytest

from browser_support import load_module_from, open_site
from kem_compiler_jsoneditor.typed_actions import TypedActionsCompiler

MODEL = Path(__file__).with_name("typed_actions_model.py")
ACTIONS = "/static/schemas/tasks/actions/"

SETTLED = """url => {
  const state = window.kemPreview;
  return state.ready.includes(url) || state.failed.includes(url) || state.errors.length > 0;
}"""
VALUE = "url => window.kemPreview.editors[url].getValue()"
ERRORS = """([url, value]) =>
  window.kemPreview.editors[url].validate(value).map(error => error.path).sort()"""


@pytest.fixture(scope="module")
def typed_site(editor: str, site_servers: Any, tmp_path_factory: pytest.TempPathFactory) -> str:
    module = load_module_from(MODEL, "kem_browser_typed_actions_model")
    root = tmp_path_factory.mktemp("typed-actions") / "out"
    TypedActionsCompiler.compile_schema(module.resources, {}, str(root))
    return site_servers(("typed-actions", editor), lambda: open_site(root, editor))


@pytest.fixture
def action_form(open_page: Any, typed_site: str) -> Any:
    """action_form(name): (page, url, the form's element, the page's error record)."""

    def open_action(name: str) -> tuple[Any, str, Any, Any]:
        url = f"{ACTIONS}{name}.json"
        page, record = open_page(f"{typed_site}/?schema={quote(url, safe='/')}")
        page.wait_for_function(SETTLED, arg=url, timeout=15_000)
        assert page.evaluate("url => window.kemPreview.ready.includes(url)", url), record.problems()
        return page, url, page.locator(f'article[data-url="{url}"] .editor'), record

    return open_action


def field(form: Any, path: str) -> Any:
    return form.locator(f'[data-schemapath="root.{path}"]')


# (action, parameter, the control json-editor makes for it)
CONTROLS = [
    ("set_tags", "tags", "button.json-editor-btn-add"),
    ("add_members", "members", "button.json-editor-btn-add"),
    ("set_priority", "priority", "select"),
    ("set_priority", "color", "select"),
    # Optional: a switch between None and the value's own control.
    ("set_priority", "until", ":scope > select"),
    ("estimate", "hours", ":scope > select"),
    ("bulk_create", "titles", "button.json-editor-btn-add"),
    ("bulk_create", "assignees", "button.json-editor-btn-add"),
    # json-editor-btn-edit in 1.3.2, json-editor-btn-edit_properties in 2.x.
    ("bulk_create", "labels", 'button:has-text("Object Properties")'),
    ("log_time", "day", 'input[type="date"]'),
]


@pytest.mark.parametrize(("action", "parameter", "control"), CONTROLS)
def test_each_parameter_has_its_control(
    action_form: Any, action: str, parameter: str, control: str
) -> None:
    page, url, form, record = action_form(action)
    assert field(form, parameter).locator(control).first.is_visible()
    assert record.problems() == []


# (action, a value the form accepts, values it refuses with the paths it names)
VALUES = [
    (
        "set_tags",
        {"tags": ["a", "b"]},
        [({"tags": ["a", 3]}, ["root.tags.1"]), ({"tags": "a"}, ["root.tags"])],
    ),
    (
        "add_members",
        {"members": [{"name": "Ann"}, {"name": "Bo"}]},
        [
            ({"members": [{"name": 5}]}, ["root.members.0.name"]),
            ({"members": {}}, ["root.members"]),
        ],
    ),
    (
        "set_priority",
        {"priority": "high", "color": "blue", "until": "2025-01-02T03:04:05Z"},
        [
            ({"priority": "urgent", "color": "blue", "until": ""}, ["root.priority"]),
            ({"priority": "low", "color": "green", "until": ""}, ["root.color"]),
            # A number is neither of the priority's type nor one of its values.
            (
                {"priority": 1, "color": "RED", "until": ""},
                ["root.color", "root.priority", "root.priority"],
            ),
        ],
    ),
    (
        "bulk_create",
        {"titles": ["x"], "assignees": [{"name": "Ann"}], "labels": {"hours": 3}},
        [
            ({"titles": [3], "assignees": [], "labels": {}}, ["root.titles.0"]),
            ({"titles": [], "assignees": [{"name": 1}], "labels": {}}, ["root.assignees.0.name"]),
            ({"titles": [], "assignees": [], "labels": {"hours": "x"}}, ["root.labels.hours"]),
        ],
    ),
    (
        "estimate",
        {"hours": 3},
        [
            # The value is neither of the two choices: json-editor names each.
            ({"hours": "3"}, ["root.hours", "root.hours.oneOf[0]", "root.hours.oneOf[1]"]),
            ({"hours": 2.5}, ["root.hours", "root.hours.oneOf[0]", "root.hours.oneOf[1]"]),
        ],
    ),
    (
        "log_time",
        {"day": "2024-05-01"},
        [({"day": "1 May 2024"}, ["root.day"]), ({"day": 5}, ["root.day", "root.day"])],
    ),
]


@pytest.mark.parametrize(("action", "good", "bad"), VALUES, ids=[case[0] for case in VALUES])
def test_each_form_accepts_and_refuses_values(
    action_form: Any, action: str, good: Any, bad: list[tuple[Any, list[str]]]
) -> None:
    page, url, form, record = action_form(action)
    assert page.evaluate(ERRORS, [url, good]) == []
    page.evaluate("([url, value]) => window.kemPreview.editors[url].setValue(value)", [url, good])
    assert page.evaluate(VALUE, url) == good
    for value, paths in bad:
        assert page.evaluate(ERRORS, [url, value]) == paths, value
    assert record.problems() == []


def test_list_editors_add_items_that_are_typed_in(action_form: Any) -> None:
    page, url, form, _ = action_form("bulk_create")
    field(form, "titles").locator("button.json-editor-btn-add").first.click()
    field(form, "titles.0").locator("input").fill("Plan")
    field(form, "assignees").locator("button.json-editor-btn-add").first.click()
    field(form, "assignees.0.name").locator("input").fill("Ann")
    labels = field(form, "labels")
    properties_button = labels.locator("button", has_text="Object Properties")
    properties_button.click()
    labels.locator('input[placeholder="Property name..."]').fill("hours")
    labels.locator("button.json-editor-btn-add", has_text="add").click()
    properties_button.click()
    field(form, "labels.hours").locator("input").fill("3")
    field(form, "labels.hours").locator("input").dispatch_event("change")

    assert page.evaluate(VALUE, url) == {
        "titles": ["Plan"],
        "assignees": [{"name": "Ann"}],
        "labels": {"hours": 3},
    }
    assert page.evaluate(ERRORS, [url, page.evaluate(VALUE, url)]) == []


def test_selects_offer_the_values_and_no_others(action_form: Any) -> None:
    page, url, form, _ = action_form("set_priority")
    priority = field(form, "priority").locator("select")
    color = field(form, "color").locator("select")
    offered = "select => [...select.options].map(o => o.value).filter(v => v !== 'undefined')"
    shown = """select => [...select.options].filter(o => o.value !== 'undefined')
      .map(o => o.textContent)"""
    assert priority.evaluate(offered) == ["low", "high"]
    assert color.evaluate(offered) == ["red", "blue"]
    # An Enum's select shows its members' names; a Literal's its values.
    assert priority.evaluate(shown) == ["low", "high"]
    assert color.evaluate(shown) == ["RED", "BLUE"]
    # Untouched, each select's value is its first option (in both lines of json-editor).
    assert page.evaluate(VALUE, url) == {"priority": "low", "color": "red", "until": None}
    priority.select_option("high")
    color.select_option("blue")
    assert page.evaluate(VALUE, url)["priority"] == "high"
    assert page.evaluate(VALUE, url)["color"] == "blue"
    with pytest.raises(Exception, match="did not find some options"):
        priority.select_option("urgent", timeout=1_000)


def test_the_date_picker_takes_dates_only(action_form: Any) -> None:
    page, url, form, _ = action_form("log_time")
    day = field(form, "day").locator("input")
    try:
        day.fill("yesterday", timeout=1_000)
    except Exception as error:
        assert "Malformed value" in str(error)
    assert page.evaluate(VALUE, url) == {"day": ""}
    day.fill("2024-05-01")
    day.dispatch_event("change")
    assert page.evaluate(VALUE, url) == {"day": "2024-05-01"}


# (action, parameter, the value's option in the switch, a text typed in, the value it gives)
OPTIONAL = [
    ("estimate", "hours", "integer", "5", 5),
    # json-editor names a choice by its format, else its type.
    ("set_priority", "until", "date-time", "2025-01-02T03:04:05Z", "2025-01-02T03:04:05Z"),
]


@pytest.mark.parametrize(("action", "parameter", "option", "typed", "value"), OPTIONAL)
def test_an_optional_parameter_starts_at_null_and_takes_a_value_or_null(
    action_form: Any, action: str, parameter: str, option: str, typed: str, value: Any
) -> None:
    page, url, form, record = action_form(action)
    assert page.evaluate(VALUE, url)[parameter] is None
    assert page.evaluate(ERRORS, [url, page.evaluate(VALUE, url)]) == []
    switch = field(form, parameter).locator(":scope > select")
    options = "select => [...select.options].map(o => o.textContent)"
    assert switch.evaluate(options) == ["None", option]

    switch.select_option(option)
    control = field(form, parameter).locator("input")
    control.fill(typed)
    control.dispatch_event("change")
    assert page.evaluate(VALUE, url)[parameter] == value
    assert page.evaluate(ERRORS, [url, page.evaluate(VALUE, url)]) == []

    switch.select_option("None")
    assert page.evaluate(VALUE, url)[parameter] is None
    assert record.problems() == []
