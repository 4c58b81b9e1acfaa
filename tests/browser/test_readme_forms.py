"""What the README says json-editor does with the forms of its library example.

The model is the README's own (read from README.md), compiled and served as `preview` does.
"""

from __future__ import annotations

import json
import re
from typing import Any

import pytest

from browser_support import REPOSITORY, bootstrap_css, load_module_from, open_site
from kem_compiler_jsoneditor.compiler import KemCompilerJsoneditor

THEMES = ["plain", "bootstrap"]

FORM_SETTLED = """() => {
  const state = window.kemPreview;
  return state.ready.length + state.failed.length === 1 || state.errors.length > 0;
}"""

SHOWN = """() => {
  const holder = document.querySelector("article .editor");
  const children = [...holder.querySelectorAll("[data-schemapath]")]
    .map(element => element.dataset.schemapath)
    .filter(path => /^root\\.[^.]+$/.test(path));
  const author = holder.querySelector('[data-schemapath="root.author"]');
  // The form's heading: a span of its h3 in 1.3.2, of its .je-object__title in 2.x (where the
  // collapse button, a span inside, comes first).
  const heading = author.querySelector(":scope > h3 > span, :scope > .je-object__title > span");
  return { order: children.map(path => path.slice(5)), authorHeading: heading.textContent.trim() };
}"""


@pytest.fixture(scope="module")
def library(editor: str, site_servers: Any, tmp_path_factory: pytest.TempPathFactory) -> Any:
    """(base URL of a preview of the README's library in a theme, the compiled tree)."""
    scratch = tmp_path_factory.mktemp("readme-library")
    readme = (REPOSITORY / "README.md").read_text(encoding="utf-8")
    (source,) = re.findall(r"^```python\n(# library_app\.py\n.*?)^```$", readme, re.S | re.M)
    model_file = scratch / "library_app.py"
    model_file.write_text(source, encoding="utf-8")
    model = load_module_from(model_file, "kem_browser_readme_library")
    root = scratch / "library"
    KemCompilerJsoneditor.compile_schema(model.resources, {}, str(root))

    def base_url(theme: str) -> str:
        css = bootstrap_css(theme)
        return site_servers((editor, theme), lambda: open_site(root, editor, css))

    return base_url, root


@pytest.mark.parametrize("theme", THEMES)
@pytest.mark.parametrize(
    ("variant", "heading"), [("schema_action", "Author"), ("schema_modify", "Edit Author")]
)
def test_grid_reorders_fields_and_the_embedded_form_has_its_class_title(
    open_page: Any, library: Any, theme: str, variant: str, heading: str
) -> None:
    server, tree = library
    url = f"/static/schemas/books/{variant}.json"
    page, record = open_page(f"{server(theme)}/?schema={url}")
    page.wait_for_function(FORM_SETTLED, timeout=30_000)
    shown = page.evaluate(SHOWN)
    in_file = list(
        json.loads((tree / url[len("/static/") :]).read_text(encoding="utf-8"))["properties"]
    )
    assert in_file == ["isbn", "author", "title"]
    # On screen the short title comes before the tall embedded author.
    assert shown["order"] == ["isbn", "title", "author"]
    assert shown["authorHeading"] == heading
    assert record.problems() == []
