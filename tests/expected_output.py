"""The output tree that compile_schema's rules give for a library and a resource mapping, worked
out here from the rules alone, for whole-tree comparisons; also the part of it that exists when
a step fails.

The library is the one generation leaves, `_action` keys included (compile_schema removes them).
Trees have the form of output_tree.read_tree: paths relative to location.
"""

from __future__ import annotations

from collections.abc import Callable, Iterable, Mapping
from typing import Any

from kem_compiler_jsoneditor.compiler import KemCompilerJsoneditor
from output_tree import directories, json_text

# ("dir", path, None) or ("file", path, value)
Step = tuple[str, str, Any]
Library = dict[str, dict[str, Any]]


def generated_library(
    compiler: type[KemCompilerJsoneditor],
    resource_mapping: Mapping[str, type],
    location: str = "out",
    editor_root: str = "/",
) -> Library:
    """The library that compile_schema has generation fill, generated the same way here."""
    library: Library = {}
    schema_location = location.lstrip(".")
    for document_class in [*compiler.known_messages, *resource_mapping.values()]:
        compiler.generate_document_model(
            document_class, library, schema_location, resource_mapping, editor_root
        )
    return library


def output_steps(
    library: Mapping[str, Mapping[str, Any]], resource_mapping: Mapping[str, type]
) -> list[Step]:
    """The directories and files compile_schema makes, in the order it makes them."""
    steps: list[Step] = [("dir", "references", None), ("dir", "schemas", None)]
    for doc_name, entry in library.items():
        steps.append(("dir", f"references/{doc_name}", None))
        actions = entry.get("_action", {})
        for schema_type, schema in entry.items():
            if schema_type == "_action":
                continue
            steps.append(("file", f"references/{doc_name}/{schema_type}.json", schema))
            for resource_name, document_class in resource_mapping.items():
                if document_class.__name__ != doc_name:
                    continue
                steps.append(("dir", f"schemas/{resource_name}", None))
                steps.append(("file", f"schemas/{resource_name}/{schema_type}.json", schema))
                steps.append(("dir", f"schemas/{resource_name}/actions", None))
                for method_name, method_schema in actions.items():
                    steps.append(
                        (
                            "file",
                            f"schemas/{resource_name}/actions/{method_name}.json",
                            method_schema,
                        )
                    )
    return steps


def file_text(value: Any) -> str:
    """The text of a file holding value; raises as the writer does for a value it refuses."""
    text = json_text(value)
    text.encode("utf-8")
    return text


def has_no_json_text(step: Step) -> bool:
    if step[0] != "file":
        return False
    try:
        file_text(step[2])
    except (TypeError, ValueError, RecursionError):
        return True
    return False


def steps_before(steps: Iterable[Step], failing: Callable[[Step], bool]) -> list[Step]:
    """The steps up to the first that fails, which itself leaves nothing."""
    done: list[Step] = []
    for step in steps:
        if failing(step):
            break
        done.append(step)
    return done


def tree_of(steps: Iterable[Step]) -> dict[str, str | None]:
    tree: dict[str, str | None] = {}
    for kind, path, value in steps:
        if kind == "dir":
            tree.update(directories(path))
        else:
            tree[path] = file_text(value)
    return tree


def expected_tree(
    library: Mapping[str, Mapping[str, Any]], resource_mapping: Mapping[str, type]
) -> dict[str, str | None]:
    return tree_of(output_steps(library, resource_mapping))
