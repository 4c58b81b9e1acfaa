"""The preview page of the example: every resource with its variants and actions as live forms;
the same for the model whose names need percent-encoding in URLs.

Set KEM_PREVIEW_SCREENSHOT=docs/preview.png to write the README's screenshot from this test.
"""

from __future__ import annotations

import os
from pathlib import Path
from typing import Any

import pytest

from browser_support import compiled_tree

ALL_SETTLED = """() => {
  const state = window.kemPreview;
  return state.expected !== null
    && state.ready.length + state.failed.length === state.expected || state.errors.length > 0;
}"""


@pytest.mark.parametrize("model", ["shop", "names"])
def test_preview_page_shows_every_form_of_the_example(
    open_page: Any, preview_of: Any, editor: str, tmp_path: Path, model: str
) -> None:
    tree = compiled_tree(model)
    server = preview_of(model)
    page, record = open_page(f"{server.base_url}/", viewport={"width": 1500, "height": 1000})
    page.wait_for_function(ALL_SETTLED, timeout=30_000)

    expected: dict[str, list[str]] = {}
    for path in tree.files:
        parts = path.split("/")
        if parts[0] == "schemas":
            expected.setdefault(parts[1], []).append(tree.url(path))
    shown = page.evaluate(
        """() => Object.fromEntries([...document.querySelectorAll("section[data-resource]")].map(
             section => [section.dataset.resource,
                         [...section.querySelectorAll("article[data-url]")].map(a => a.dataset.url)]))"""
    )
    assert {name: sorted(urls) for name, urls in shown.items()} == {
        name: sorted(urls) for name, urls in expected.items()
    }
    state = page.evaluate("() => window.kemPreview")
    assert sorted(state["ready"]) == sorted(url for urls in expected.values() for url in urls)
    assert state["failed"] == [] and state["errors"] == []
    # The page says which editor and theme it runs.
    label = {"1": "json-editor 1.3.2", "2": "json-editor 2.x"}[editor]
    assert state["editor"] == label
    assert page.locator("#editor").text_content() == f"Forms in {label}, theme {state['theme']}"
    assert record.problems() == []
    assert page.locator("#problems").is_hidden()

    page.screenshot(path=str(tmp_path / "preview.png"), full_page=False)
    target = os.environ.get("KEM_PREVIEW_SCREENSHOT")
    if target and model == "shop":
        page.screenshot(path=target, full_page=False)
