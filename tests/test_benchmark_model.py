"""The benchmarks' model generator: the same size and seed give the same compiled tree, and the
model exercises what the benchmarks claim it does."""

import json
from pathlib import Path

import pytest

from kem_compiler_jsoneditor.compiler import KemCompilerJsoneditor
from model_generator import SCALAR_KINDS, build_model


def compiled_tree(size: int, seed: int, root: Path) -> dict[str, str]:
    model = build_model(size, seed)
    KemCompilerJsoneditor.compile_schema(model.resources, {}, str(root))
    return {
        str(path.relative_to(root)): path.read_text(encoding="utf-8")
        for path in sorted(root.rglob("*.json"))
    }


def test_same_size_and_seed_give_the_same_tree_and_another_seed_does_not(tmp_path):
    first = compiled_tree(40, 7, tmp_path / "first")
    again = compiled_tree(40, 7, tmp_path / "again")
    other = compiled_tree(40, 8, tmp_path / "other")
    assert first == again
    assert first != other


@pytest.fixture(scope="module")
def model_and_tree(tmp_path_factory):
    root = tmp_path_factory.mktemp("model")
    return build_model(60, 0), compiled_tree(60, 0, root)


def test_model_covers_every_field_kind_and_feature(model_and_tree):
    model, tree = model_and_tree
    assert len(model.classes) == len(model.resources) == 60
    assert (
        set(SCALAR_KINDS) | {"EmbeddedDocumentField", "ListField", "ExternalField"} <= model.kinds
    )
    assert all(10 <= len(cls._fields) <= 30 for cls in model.classes)

    schemas = [json.loads(text) for name, text in tree.items() if "/actions/" not in name]
    properties = [prop for schema in schemas for prop in schema["properties"].values()]
    assert any("headerTemplate" in schema for schema in schemas)
    assert any(schema.get("required") for schema in schemas)
    assert any(prop.get("readOnly") for prop in properties)
    assert any(prop["options"].get("hidden") is True for prop in properties)
    assert any(prop["options"].get("hidden") is False for prop in properties)
    for key in ("enum", "default", "minimum", "pattern", "maxLength", "description"):
        assert any(key in prop for prop in properties), key
    assert any(prop.get("format") == "textarea" for prop in properties)
    assert any(prop.get("items", {}).get("$ref") for prop in properties)
    assert any("$ref" in prop and "type" not in prop for prop in properties)


def test_actions_have_declared_predefined_and_payload_inputs(model_and_tree):
    _, tree = model_and_tree
    actions = [json.loads(text) for name, text in tree.items() if "/actions/" in name]
    inputs = [prop for action in actions for prop in action.get("properties", {}).values()]
    assert any("$ref" in action for action in actions)  # payload form
    assert {"string", "integer", "number", "boolean", "array", "object"} <= {
        prop.get("type") for prop in inputs
    }
    assert any(
        prop.get("type") == "array" and "items" in prop for prop in inputs
    )  # predefined list
    assert any(set(prop) == {"$ref"} for prop in inputs)
    assert any(not action.get("properties") and "$ref" not in action for action in actions)
