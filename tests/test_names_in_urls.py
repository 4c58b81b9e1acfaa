"""Names in the URLs a compile writes: every `$ref`, every link and every URL of the preview's
listing holds a name percent-encoded where it is no valid URL path segment as it is, while the
files on disk keep the names themselves. A name that needs no encoding gives the URL it always
gave."""

from __future__ import annotations

import json
from pathlib import Path
from typing import Any

import pytest

import kem_fields as f
from kem_compiler_jsoneditor.compiler import KemCompilerJsoneditor
from kem_compiler_jsoneditor.preview import PreviewSite
from kem_compiler_jsoneditor.typed_actions import TypedActionsCompiler
from kem_engine import Document, EmbeddedDocumentField, action

# (name, the same name in a URL path): the bytes written are spelled out, not computed.
HOSTILE = [
    pytest.param("a b", "a%20b", id="space"),
    pytest.param("x#y", "x%23y", id="hash"),
    pytest.param("q?v=1", "q%3Fv=1", id="question mark"),
    pytest.param("50%", "50%25", id="percent"),
    pytest.param("100%25", "100%2525", id="percent-encoded look-alike"),
    pytest.param("Straße", "Stra%C3%9Fe", id="latin-1"),
    pytest.param("中文", "%E4%B8%AD%E6%96%87", id="CJK"),
    pytest.param("😀", "%F0%9F%98%80", id="outside the BMP"),
    pytest.param("{{self}}", "%7B%7Bself%7D%7D", id="template braces"),
    pytest.param('"<>\\^`|[]', "%22%3C%3E%5C%5E%60%7C%5B%5D", id="other ASCII"),
    pytest.param("tab\there\x7f", "tab%09here%7F", id="control characters"),
    pytest.param("dir/sub name", "dir/sub%20name", id="folder kept"),
    pytest.param("kept-._~!$&'()*+,;=:@", "kept-._~!$&'()*+,;=:@", id="segment characters kept"),
    pytest.param("Plain_Name09", "Plain_Name09", id="plain"),
]
# One folder each: a variant name or a preview listing entry.
HOSTILE_SEGMENTS = [case for case in HOSTILE if "/" not in case.values[0]]


class Linking(KemCompilerJsoneditor):
    """The built-in variants, one of them with the link to the document, and no messages."""

    known_messages: list[type] = []
    schema_types = {
        **KemCompilerJsoneditor.schema_types,
        "schema_modify": {**KemCompilerJsoneditor.schema_types["schema_modify"], "show_link": True},
    }


def hostile_model(name: str) -> tuple[type, type]:
    """(the class called `name`, a class embedding it with an action taking it)."""
    named = type(name, (Document,), {"label": f.StringField(sample="x")})

    def take(self: Any, item: Any) -> None: ...

    take.__annotations__ = {"item": named}
    holder = type(
        "Holder",
        (Document,),
        {
            "inner": EmbeddedDocumentField(named),
            "take": action()(take),
        },
    )
    return named, holder


def read_json(path: str) -> Any:
    return json.loads(Path(path).read_text(encoding="utf-8"))


@pytest.mark.parametrize(("name", "encoded"), HOSTILE)
def test_class_and_resource_names_are_encoded_in_refs_and_links(
    tmp_path: Path, monkeypatch: pytest.MonkeyPatch, name: str, encoded: str
) -> None:
    monkeypatch.chdir(tmp_path)
    _, holder = hostile_model(name)
    Linking.compile_schema({name: holder}, {}, "out")

    # The files are where the names themselves put them.
    assert Path(f"out/references/{name}/schema_modify.json").is_file()
    assert Path(f"out/schemas/{name}/schema_modify.json").is_file()
    reference = Path("out/references/Holder/schema_modify.json").read_bytes()
    assert f'"$ref": "/static/references/{encoded}/schema_modify.json"'.encode() in reference
    schema = read_json(f"out/schemas/{name}/schema_modify.json")
    assert schema["properties"]["_id"]["links"][0]["href"] == f"/{encoded}/_id/{{{{self}}}}"
    assert (
        schema["properties"]["inner"]["$ref"] == f"/static/references/{encoded}/schema_modify.json"
    )
    action_file = read_json(f"out/schemas/{name}/actions/take.json")
    assert action_file["properties"]["item"] == {
        "$ref": f"/static/references/{encoded}/schema_action.json"
    }


@pytest.mark.parametrize(("name", "encoded"), HOSTILE_SEGMENTS)
def test_variant_names_are_encoded_in_refs(
    tmp_path: Path, monkeypatch: pytest.MonkeyPatch, name: str, encoded: str
) -> None:
    class Variants(KemCompilerJsoneditor):
        known_messages: list[type] = []
        schema_types = {name: {"title": "{}"}}

    monkeypatch.chdir(tmp_path)
    _, holder = hostile_model("Inner")
    Variants.compile_schema({"holder": holder}, {}, "out")
    assert Path(f"out/references/Inner/{name}.json").is_file()
    text = Path(f"out/schemas/holder/{name}.json").read_bytes()
    assert f'"$ref": "/static/references/Inner/{encoded}.json"'.encode() in text


@pytest.mark.parametrize(("name", "encoded"), HOSTILE_SEGMENTS)
def test_preview_lists_encoded_urls_that_it_serves(
    tmp_path: Path, monkeypatch: pytest.MonkeyPatch, name: str, encoded: str
) -> None:
    monkeypatch.chdir(tmp_path)
    _, holder = hostile_model(name)
    KemCompilerJsoneditor.compile_schema({name: holder}, {}, "out")
    site = PreviewSite(outdir=tmp_path / "out", editor_js=tmp_path / "editor.js", page=b"")
    [resource] = site.resource_listing()["resources"]
    assert resource["name"] == name
    urls = {variant["name"]: variant["url"] for variant in resource["variants"]}
    assert urls["schema_modify"] == f"/static/schemas/{encoded}/schema_modify.json"
    assert resource["actions"] == [
        {"name": "take", "url": f"/static/schemas/{encoded}/actions/take.json"}
    ]
    for url in [
        *urls.values(),
        resource["actions"][0]["url"],
        f"/static/references/{encoded}/schema_modify.json",
    ]:
        served = site.static_file(url)
        assert served is not None and served.is_file(), url


@pytest.mark.parametrize(("name", "encoded"), HOSTILE)
def test_typed_actions_encode_the_names_they_refer_to(
    tmp_path: Path, monkeypatch: pytest.MonkeyPatch, name: str, encoded: str
) -> None:
    named, _ = hostile_model(name)

    def collect(self: Any, items: Any, one: Any) -> None: ...

    collect.__annotations__ = {"items": list[named], "one": named}  # type: ignore[valid-type]
    holder = type(
        "Holder", (Document,), {"label": f.StringField(sample="x"), "collect": action()(collect)}
    )
    monkeypatch.chdir(tmp_path)
    TypedActionsCompiler.compile_schema({"holder": holder}, {}, "out")
    properties = read_json("out/schemas/holder/actions/collect.json")["properties"]
    reference = f"/static/references/{encoded}/schema_action.json"
    assert properties["items"]["items"] == {"$ref": reference}
    assert properties["one"] == {"$ref": reference}
