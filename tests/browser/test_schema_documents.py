"""Every written file is a Draft 4 JSON Schema whose references all name written files.

Draft 4 is the draft json-editor follows; jsonschema checks the files on its own, without
a browser, as the second consumer of the output.
"""

from __future__ import annotations

import pytest
from jsonschema import Draft4Validator

from browser_support import CompiledTree, every_written_file
from helpers import references_in

CASES = every_written_file()
CASE_IDS = [f"{tree.name}/{relative}" for tree, relative in CASES]


@pytest.mark.parametrize(("tree", "relative"), CASES, ids=CASE_IDS)
def test_written_file_is_a_draft4_schema(tree: CompiledTree, relative: str) -> None:
    schema = tree.load(tree.url(relative))
    errors = [
        f"{'/'.join(map(str, error.absolute_path))}: {error.message}"
        for error in Draft4Validator(Draft4Validator.META_SCHEMA).iter_errors(schema)
    ]
    assert errors == []


@pytest.mark.parametrize(("tree", "relative"), CASES, ids=CASE_IDS)
def test_every_reference_names_a_written_reference_file(tree: CompiledTree, relative: str) -> None:
    written = {tree.url(path) for path in tree.files if path.startswith("references/")}
    missing = sorted(set(references_in(tree.load(tree.url(relative)))) - written)
    assert missing == []
