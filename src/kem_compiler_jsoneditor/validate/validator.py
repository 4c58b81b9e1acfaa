"""Validating the data a form posts back, with the compiled schemas of its tree.

    from kem_compiler_jsoneditor.validate import form_validator

    validator = form_validator("site/static", "schemas/orders/schema_create.json")
    errors = validator.errors(data)       # [FormError(pointer, message), ...]; [] when valid

The schema is named by its path in OUTDIR, as the page loads it below /static. Its references
resolve from the same tree by the URLs the page uses (compiled_tree), as Draft 4 schemas:
the draft json-editor applies. The answer is jsonschema's Draft4Validator's for the schema as
written, with each error as the JSON pointer of the value in the data and jsonschema's message.
`strict=True` adds what the schemas do not check (strict): unknown keys, changed read-only
values (given `stored`), missing action parameters, empty required texts, bounds written as
text. The validator of a schema is built once per tree and kept with it; a recompile of the tree
is noticed on the next call, which builds it anew.
"""

from __future__ import annotations

import inspect
import os
import threading
from collections.abc import Iterable, Mapping
from typing import TYPE_CHECKING, Any, NamedTuple
from urllib.parse import urldefrag, urljoin

from kem_compiler_jsoneditor.validate.compiled_tree import (
    CompiledTree,
    TreeError,
    relative_of_url,
    tree_for,
    url_of,
)
from kem_compiler_jsoneditor.validate.strict import MISSING, strict_errors
from kem_compiler_jsoneditor.validate.tree_files import refused_name

if TYPE_CHECKING:
    from kem_engine import Base

INSTALL_COMMAND = "pip install 'kem-compiler-jsoneditor[validate]'"
# A message longer than this (jsonschema's quote a whole value) is cut.
MAX_MESSAGE = 500
# Data nested deeper than this is refused before it is validated: jsonschema descends through
# several generator frames per level, which on 3.11 take C stack too: a host's thread of 64 KB
# holds about 36 levels there. A form's data is a few levels deep.
MAX_DATA_DEPTH = 24


class FormError(NamedTuple):
    """One error: the JSON pointer of the value in the data ("" the whole), and why."""

    pointer: str
    message: str


class FormSchemaError(Exception):
    """The schema cannot be used: outside OUTDIR, a dot-file, missing, not a schema of the tree,
    or one whose references do not resolve within it."""


class MissingDependency(ImportError):
    """jsonschema or referencing is not installed."""


def _libraries() -> tuple[Any, Any, Any]:
    try:
        import jsonschema
        import referencing
        import referencing.jsonschema
    except ImportError as error:
        raise MissingDependency(
            f"validating needs the packages jsonschema and referencing ({error.name or error} "
            f"is not installed): {INSTALL_COMMAND}"
        ) from error
    return jsonschema, referencing, referencing.jsonschema.DRAFT4


def json_pointer(path: Iterable[str | int]) -> str:
    return "".join("/" + str(part).replace("~", "~0").replace("/", "~1") for part in path)


def data_depth(data: Any, limit: int) -> int:
    """How deep `data` nests (a scalar 0), counted up to `limit + 1` without recursion."""
    deepest = 0
    pending = [(data, 0)]
    while pending:
        value, depth = pending.pop()
        if isinstance(value, dict | list):
            depth += 1
            deepest = max(deepest, depth)
            if deepest > limit:
                return deepest
            pending.extend(
                (item, depth) for item in (value.values() if isinstance(value, dict) else value)
            )
    return deepest


SUBSCHEMA_MAPS = ("properties", "patternProperties", "definitions", "dependencies")
SUBSCHEMA_LISTS = ("items", "allOf", "anyOf", "oneOf")
SUBSCHEMA_ONE = ("additionalProperties", "additionalItems", "items", "not")


def references_in(schema: Any) -> list[str]:
    """Every `$ref` of a Draft 4 schema, in its schema positions only (not inside a default)."""
    found = []
    pending = [schema]
    while pending:
        node = pending.pop()
        if not isinstance(node, dict):
            continue
        if isinstance(node.get("$ref"), str):
            found.append(node["$ref"])
        for key in SUBSCHEMA_MAPS:
            if isinstance(node.get(key), dict):
                pending.extend(node[key].values())
        for key in SUBSCHEMA_LISTS:
            if isinstance(node.get(key), list):
                pending.extend(node[key])
        for key in SUBSCHEMA_ONE:
            if isinstance(node.get(key), dict):
                pending.append(node[key])
    return found


class _Built(NamedTuple):
    """What one schema needs, built on one tree: kept with the tree."""

    validator: Any
    resolver: Any
    schema: Any
    files: tuple[str, ...]


def _build(tree: CompiledTree, relative: str) -> _Built:
    jsonschema, referencing, draft4 = _libraries()
    contents = _schema_contents(tree, relative)
    resources = {url_of(relative): contents}
    pending = [url_of(relative)]
    while pending:
        base = pending.pop()
        for reference in references_in(resources[base]):
            url, _ = urldefrag(urljoin(base, reference))
            if url in resources:
                continue
            below = relative_of_url(url)
            if below is None or refused_name(below) is not None:
                raise FormSchemaError(
                    f"{relative} refers to {reference}, which is no file of {tree.path}"
                )
            try:
                resources[url] = tree.load(below)
            except TreeError as error:
                raise FormSchemaError(f"{relative} refers to {reference}: {error}") from error
            pending.append(url)
    registry = referencing.Registry().with_resources(
        (url, draft4.create_resource(value)) for url, value in resources.items()
    )
    resolver = registry.resolver(base_uri=url_of(relative))
    # The schema's own URL as its base, where references relative to it resolve: Draft 4's "id"
    # (a compiled schema has none; one of its own is kept).
    root = contents if "id" in contents else {"id": url_of(relative), **contents}
    validator = jsonschema.Draft4Validator(root, registry=registry)
    files = tuple(relative_of_url(url) or "" for url in resources)
    return _Built(validator, resolver, contents, files)


def _schema_contents(tree: CompiledTree, relative: str) -> Any:
    reason = refused_name(relative)
    if reason is not None:
        where = "outside OUTDIR" if reason == "not a path inside the folder" else reason
        raise FormSchemaError(f"{relative}: {where}")
    try:
        contents = tree.load(relative)
    except TreeError as error:
        raise FormSchemaError(str(error)) from error
    if not tree.is_schema_file(relative) or not isinstance(contents, dict):
        raise FormSchemaError(
            f"{os.path.join(tree.path, relative)}: not a schema of the compiled tree (a file "
            "that a compile wrote below schemas/ or references/)"
        )
    return contents


def needed_parameters(
    model: Mapping[str, Any], relative: str, schema: Mapping[str, Any]
) -> list[str]:
    """The parameters of the action form `relative` that have no default, by the model."""
    parts = relative.split("/")
    resource, action = parts[1], parts[3][: -len(".json")]
    document_class = model.get(resource)
    if document_class is None:
        raise FormSchemaError(f"{relative}: the model has no resource {resource!r}")
    method = getattr(document_class, action, None)
    if method is None:
        raise FormSchemaError(f"{relative}: {document_class.__name__} has no action {action!r}")
    properties = schema.get("properties") or {}
    try:
        parameters = inspect.signature(method).parameters.values()
    except (TypeError, ValueError) as error:
        raise FormSchemaError(
            f"{relative}: the parameters of {document_class.__name__}.{action} cannot be read: "
            f"{error}"
        ) from error
    lacking = {
        parameter.name
        for parameter in parameters
        if parameter.default is inspect.Parameter.empty
        and parameter.kind not in (parameter.VAR_POSITIONAL, parameter.VAR_KEYWORD)
    }
    return [name for name in properties if name in lacking]


def is_action_form(relative: str) -> bool:
    parts = relative.split("/")
    return len(parts) == 4 and parts[0] == "schemas" and parts[2] == "actions"


class FormValidator:
    """The validator of one schema of one compiled tree (form_validator)."""

    def __init__(
        self,
        outdir: str | os.PathLike[str],
        schema: str,
        *,
        strict: bool = False,
        model: Mapping[str, type[Base]] | None = None,
    ) -> None:
        _libraries()
        self.outdir = os.fspath(outdir)
        self.schema = schema
        self.strict = strict
        self.model = model
        self._key = ("form", schema)
        self._needed: tuple[CompiledTree, list[str] | None] | None = None
        self._built()

    def _built(self) -> tuple[CompiledTree, _Built]:
        key = self._key

        def used(tree: CompiledTree) -> tuple[str, ...]:
            built = tree.built.get(key)
            return built.files if built is not None else ()

        try:
            tree = tree_for(self.outdir, used)
        except OSError as error:
            raise FormSchemaError(f"{self.outdir}: {error.strerror or error}") from error
        built = tree.built.get(key)
        if built is None:
            with tree.lock:
                built = tree.built.get(key)
                if built is None:
                    built = _build(tree, self.schema)
                    tree.built[key] = built
        return tree, built

    def _needed_on(self, tree: CompiledTree, built: _Built) -> list[str] | None:
        if not (self.strict and is_action_form(self.schema)):
            return None
        kept = self._needed
        if kept is not None and kept[0] is tree:
            return kept[1]
        schema = built.schema
        if self.model is not None:
            needed = needed_parameters(self.model, self.schema, schema)
        else:
            needed = list(schema.get("properties") or {})
        self._needed = (tree, needed)
        return needed

    def errors(self, data: Any, *, stored: Any = MISSING) -> list[FormError]:
        """Every error of `data` (parsed JSON), in the order found; [] when it is valid.

        `stored`: the document as stored, which strict mode compares the read-only values with.
        """
        _, referencing, _ = _libraries()
        tree, built = self._built()
        if data_depth(data, MAX_DATA_DEPTH) > MAX_DATA_DEPTH:
            return [FormError("", f"the data is nested deeper than {MAX_DATA_DEPTH} levels")]
        try:
            found = [
                FormError(json_pointer(error.absolute_path), cut(error.message))
                for error in built.validator.iter_errors(data)
            ]
            if self.strict:
                found.extend(
                    FormError(json_pointer(path), cut(message))
                    for path, message in strict_errors(
                        built.schema,
                        built.resolver,
                        data,
                        stored=stored,
                        needed=self._needed_on(tree, built),
                    )
                )
        except referencing.exceptions.Unresolvable as error:
            raise FormSchemaError(
                f"{self.schema}: a reference does not resolve: {error}"
            ) from error
        return found

    def is_valid(self, data: Any, *, stored: Any = MISSING) -> bool:
        return not self.errors(data, stored=stored)


def cut(message: str) -> str:
    return message if len(message) <= MAX_MESSAGE else message[: MAX_MESSAGE - 3] + "..."


_validators: dict[tuple[str, str, bool, int], FormValidator] = {}
_validators_lock = threading.Lock()
MAX_VALIDATORS = 256


def _forget_validators() -> None:
    """A forked child starts with a lock that no other thread of its holds."""
    global _validators_lock
    _validators_lock = threading.Lock()
    _validators.clear()


os.register_at_fork(after_in_child=_forget_validators)


def form_validator(
    outdir: str | os.PathLike[str],
    schema: str,
    *,
    strict: bool = False,
    model: Mapping[str, type[Base]] | None = None,
) -> FormValidator:
    """The validator of `schema` (its path in `outdir`, as `schemas/orders/schema_create.json`).

    FormSchemaError when the schema cannot be used; MissingDependency without jsonschema.
    """
    return FormValidator(outdir, schema, strict=strict, model=model)


def validate(
    outdir: str | os.PathLike[str],
    schema: str,
    data: Any,
    *,
    strict: bool = False,
    stored: Any = MISSING,
    model: Mapping[str, type[Base]] | None = None,
) -> list[FormError]:
    """The errors of `data` against `schema` of `outdir`; [] when it is valid."""
    key = (os.path.abspath(os.fspath(outdir)), schema, strict, id(model))
    with _validators_lock:
        validator = _validators.get(key)
    if validator is None or validator.model is not model:
        validator = FormValidator(outdir, schema, strict=strict, model=model)
        with _validators_lock:
            if len(_validators) >= MAX_VALIDATORS:
                _validators.clear()
            _validators[key] = validator
    return validator.errors(data, stored=stored)
