"""The compiler class: its tables, its operations as callables, derived compilers, the import."""

from __future__ import annotations

import ast
import inspect
import os
import subprocess
import sys
import textwrap
from pathlib import Path
from typing import Any

import pytest

import kem_api
import kem_compiler_jsoneditor
import kem_engine
import kem_fields
from field_types import FIELD_ROWS
from helpers import CallLog, DirectoryLog, Writer
from kem_compiler_jsoneditor.compiler import KemCompilerJsoneditor as K

PACKAGE_SOURCE = Path(__file__).resolve().parent.parent / "src" / "kem_compiler_jsoneditor"

TABLES = ["string_dict", "python_dict", "field_dict", "known_messages", "schema_types", "id_field"]

# Each operation with the parameters it takes after the class.
OPERATIONS = {
    "create_dir_if_not_exists": ["directory_name"],
    "_get_properties_from_simple_field": ["field", "schema_info"],
    "_get_properties_from_field": [
        "field",
        "document_library",
        "schema_type",
        "location",
        "resource_mapping",
        "editor_root",
    ],
    "_get_input_dict_from_action": ["document_class", "method_name"],
    "_get_schema_from_signature": ["document_class", "method_name", "location"],
    "generate_document_model": [
        "document_class",
        "document_library",
        "location",
        "resource_mapping",
        "editor_root",
    ],
    "compile_schema": ["resource_mapping", "document_library", "location", "editor_root"],
}


def typed(value: Any) -> Any:
    """value with the type of every scalar spelt out, so that False never equals 0."""
    if isinstance(value, dict):
        return ("dict", [(typed(k), typed(v)) for k, v in value.items()])
    if isinstance(value, list):
        return ("list", [typed(v) for v in value])
    return (type(value), value)


# The class


def test_class_is_an_ordinary_python_class() -> None:
    assert type(K) is type
    assert K.__bases__ == (object,)
    assert K.__module__ == "kem_compiler_jsoneditor.compiler"
    assert K.__name__ == K.__qualname__ == "KemCompilerJsoneditor"
    assert K.__doc__ == "Generate Json Editor Schema from data model"


def test_members_are_in_definition_order() -> None:
    members = [name for name in K.__dict__ if not (name.startswith("__") and name.endswith("__"))]
    assert members == TABLES + list(OPERATIONS)


@pytest.mark.parametrize("name", list(OPERATIONS))
def test_every_operation_is_a_classmethod(name: str) -> None:
    assert isinstance(K.__dict__[name], classmethod)
    assert getattr(K, name).__self__ is K
    assert getattr(K(), name).__self__ is K


# The tables


def test_string_dict() -> None:
    assert type(K.string_dict) is dict
    assert list(K.string_dict.items()) == [
        ("str", str),
        ("float", float),
        ("int", int),
        ("bool", bool),
        ("list", list),
        ("dict", dict),
    ]
    assert all(v is t for v, t in zip(K.string_dict.values(), [str, float, int, bool, list, dict]))


def test_python_dict() -> None:
    assert type(K.python_dict) is dict
    assert list(K.python_dict.items()) == [
        (int, "integer"),
        (float, "number"),
        (str, "string"),
        (bool, "boolean"),
        (list, "array"),
        (dict, "object"),
    ]
    assert all(k is t for k, t in zip(K.python_dict, [int, float, str, bool, list, dict]))


def test_field_dict_rows_in_order_with_the_framework_classes() -> None:
    assert type(K.field_dict) is dict
    rows = list(K.field_dict.items())
    assert len(rows) == 21
    for (field_class, fragment), (name, expected) in zip(rows, FIELD_ROWS):
        assert field_class is getattr(kem_fields, name)
        assert type(fragment) is dict
        # Key order matters: "type" always comes before "format".
        assert list(fragment.items()) == list(expected.items()), name


def test_field_dict_has_no_row_for_the_kinds_handled_elsewhere() -> None:
    for field_class in (
        kem_fields.BaseField,
        kem_engine.ListField,
        kem_engine.EmbeddedDocumentField,
        kem_engine.ExternalField,
    ):
        assert field_class not in K.field_dict


def test_known_messages() -> None:
    assert type(K.known_messages) is list
    expected = [
        kem_api.KemCollectionDeleteMsg,
        kem_api.KemDocumentDeleteMsg,
        kem_api.KemErrorMessage,
        kem_api.KemActionResult,
    ]
    assert len(K.known_messages) == 4
    assert all(m is e for m, e in zip(K.known_messages, expected))
    assert kem_api.KemFileMsg not in K.known_messages


def test_schema_types_with_options_in_order() -> None:
    assert type(K.schema_types) is dict
    assert typed(K.schema_types) == typed(
        {
            "schema_action": {"title": "{}", "show_hidden": False, "external": False},
            "schema_list": {
                "title": "{} List",
                "show_hidden": True,
                "external": False,
                "list_member": True,
            },
            "schema_create": {"title": "Create {}", "show_hidden": True, "external": False},
            "schema_modify": {
                "title": "Edit {}",
                "show_hidden": False,
                "external": False,
                "key_read_only": True,
            },
        }
    )
    for options in K.schema_types.values():
        assert type(options) is dict
        # Options that no built-in variant sets; readers fall back to their defaults.
        for absent in ("show_link", "no_required", "no_default"):
            assert absent not in options


def test_id_field() -> None:
    assert typed(K.id_field) == typed(
        {
            "title": "Document ID",
            "type": "string",
            "links": [{"rel": "Go to document", "href": "./_id/{{self}}"}],
        }
    )


def containers(value: Any) -> list[Any]:
    found = []
    if isinstance(value, (dict, list)):
        found.append(value)
        for item in value.values() if isinstance(value, dict) else value:
            found.extend(containers(item))
    return found


def test_no_two_tables_or_rows_share_a_dict_or_list() -> None:
    everything = [c for name in TABLES for c in containers(getattr(K, name))]
    assert len({id(c) for c in everything}) == len(everything)
    assert len({id(fragment) for fragment in K.field_dict.values()}) == 21


# The operations as callables


@pytest.mark.parametrize(("name", "parameters"), list(OPERATIONS.items()))
def test_signature(name: str, parameters: list[str]) -> None:
    signature = inspect.signature(getattr(K, name))
    assert list(signature.parameters) == parameters
    for parameter in signature.parameters.values():
        assert parameter.kind is inspect.Parameter.POSITIONAL_OR_KEYWORD
        if name == "compile_schema" and parameter.name == "editor_root":
            assert parameter.default == "/"
        else:
            assert parameter.default is inspect.Parameter.empty


DOCUMENTATION_LINES = {
    "_get_properties_from_field": "Get Properties from a field",
    "_get_schema_from_signature": "Get json schema from input signature",
    "generate_document_model": "Generate Open API specs",
    "compile_schema": "Compile Open API Document",
}


@pytest.mark.parametrize("name", list(OPERATIONS))
def test_doc_starts_with_the_documentation_line(name: str) -> None:
    doc = getattr(K, name).__doc__
    assert doc
    # The text signature is taken off the documentation, not left in front of it.
    assert not doc.startswith(name)
    assert "--\n" not in doc
    if name in DOCUMENTATION_LINES:
        assert doc.splitlines()[0] == DOCUMENTATION_LINES[name]


def test_field_operation_doc_states_its_result() -> None:
    doc = K._get_properties_from_field.__doc__
    assert "field properties dictionary. None means the item shouldn't be present" in doc


def test_signature_operation_doc_is_exact() -> None:
    assert K._get_schema_from_signature.__doc__ == (
        "Get json schema from input signature\n"
        "\n"
        "        Args:\n"
        "            document_class: Dict[class_name: class_definition]All document definition\n"
        "            method_name: method name\n"
        "            location: reference document location\n"
        "        "
    )


# Each operation's text signature and its whole documentation, as documented.
DOCUMENTED = {
    "create_dir_if_not_exists": (
        "($cls, directory_name)",
        "Create the directory, with its missing ancestors, unless something exists at the\n"
        "normalised path.",
    ),
    "_get_properties_from_simple_field": (
        "($cls, field, schema_info)",
        "Get the JSON Schema property of a scalar field.",
    ),
    "_get_properties_from_field": (
        "($cls, field, document_library, schema_type, location, resource_mapping, editor_root)",
        "Get Properties from a field\n"
        "\n"
        "        Args:\n"
        "            field: Field Object\n"
        "            document_library: Total document library\n"
        "            schema_type: Type of schema\n"
        "            location: reference document location\n"
        "            resource_mapping: full site resource mapping\n"
        "            editor_root: The root url of editor\n"
        "\n"
        "        Returns:\n"
        "            field properties dictionary. None means the item shouldn't be present\n"
        "        ",
    ),
    "_get_input_dict_from_action": (
        "($cls, document_class, method_name)",
        "Get the input dictionary of an action: parameter name to the class it takes.",
    ),
    "_get_schema_from_signature": (
        "($cls, document_class, method_name, location)",
        "Get json schema from input signature\n"
        "\n"
        "        Args:\n"
        "            document_class: Dict[class_name: class_definition]All document definition\n"
        "            method_name: method name\n"
        "            location: reference document location\n"
        "        ",
    ),
    "generate_document_model": (
        "($cls, document_class, document_library, location, resource_mapping, editor_root)",
        "Generate Open API specs",
    ),
    "compile_schema": (
        "($cls, resource_mapping, document_library, location, editor_root='/')",
        "Compile Open API Document\n"
        "\n"
        "        Args:\n"
        "            resource_mapping: URL map given by the application\n"
        "            document_library: All models will be saved here\n"
        "            location: file location to where all compiled files will be saved\n"
        "            editor_root: The root url of editor\n"
        "        ",
    ),
}


@pytest.mark.parametrize("name", list(OPERATIONS))
def test_text_signature_and_documentation_are_the_documented_ones(name: str) -> None:
    text_signature, doc = DOCUMENTED[name]
    assert getattr(K, name).__text_signature__ == text_signature
    assert getattr(K, name).__doc__ == doc


def test_keyword_calls(tmp_path: Path) -> None:
    target = tmp_path / "made"
    K.create_dir_if_not_exists(directory_name=str(target))
    assert target.is_dir()

    assert (
        K.generate_document_model(
            document_class=kem_api.KemErrorMessage,
            document_library={},
            location="/out",
            resource_mapping={},
            editor_root="/",
        )
        is None
    )

    out = tmp_path / "out"
    K.compile_schema({}, document_library={}, location=str(out))
    K.compile_schema(editor_root="/e/", location=str(out), document_library={}, resource_mapping={})
    assert (out / "references").is_dir() and (out / "schemas").is_dir()


@pytest.mark.parametrize(
    "call",
    [
        lambda: K.compile_schema(),
        lambda: K.compile_schema({}, {}),
        lambda: K.compile_schema({}, {}, "out", "/", "extra"),
        lambda: K.compile_schema({}, {}, "out", colour="red"),
        lambda: K.compile_schema({}, {}, "out", location="out"),
        lambda: K.create_dir_if_not_exists(),
        lambda: K.create_dir_if_not_exists("a", "b"),
        lambda: K.create_dir_if_not_exists(name="a"),
        lambda: K.generate_document_model(kem_api.KemErrorMessage, {}, "/out", {}),
        lambda: K._get_schema_from_signature(kem_api.KemErrorMessage, "act"),
        # The underlying function without the class it is bound to.
        lambda: K.__dict__["compile_schema"].__func__(),
    ],
)
def test_wrong_arguments_raise_type_error(call: Any) -> None:
    with pytest.raises(TypeError):
        call()


@pytest.mark.parametrize(
    ("call", "missing"),
    [
        (lambda: K.compile_schema({}, {}), "location"),
        (lambda: K.compile_schema({}, location="out"), "document_library"),
        (lambda: K.create_dir_if_not_exists(), "directory_name"),
    ],
)
def test_type_error_names_the_missing_argument(call: Any, missing: str) -> None:
    with pytest.raises(TypeError, match=missing):
        call()


# Derived compilers


def test_derived_known_messages_are_generated_first(tmp_path: Path) -> None:
    class First:
        pass

    class Second:
        pass

    class Resource:
        pass

    class Messages(CallLog):
        known_messages = [Second, First]
        calls: list[tuple[Any, ...]] = []

    Messages.compile_schema({"res": Resource}, {}, str(tmp_path / "out"))
    assert [args[0] for args in Messages.calls] == [Second, First, Resource]
    assert len(K.known_messages) == 4


def test_derived_schema_types_reach_generation_through_the_class(tmp_path: Path) -> None:
    class Doc:
        pass

    class OwnVariants(K):
        known_messages = []
        schema_types = {"schema_only": {"title": "Only {}"}}

        @classmethod
        def generate_document_model(cls, document_class: Any, library: Any, *rest: Any) -> None:
            library[document_class.__name__] = {
                variant: {"title": options["title"].format(document_class.__name__)}
                for variant, options in cls.schema_types.items()
            }

    out = tmp_path / "out"
    OwnVariants.compile_schema({"doc": Doc}, {}, str(out))
    assert sorted(p.relative_to(out).as_posix() for p in out.rglob("*.json")) == [
        "references/Doc/schema_only.json",
        "schemas/doc/schema_only.json",
    ]
    assert list(K.schema_types) == [
        "schema_action",
        "schema_list",
        "schema_create",
        "schema_modify",
    ]


def test_derived_create_dir_is_used_for_every_directory(tmp_path: Path) -> None:
    made: list[str] = []

    class Recording(Writer):
        @classmethod
        def create_dir_if_not_exists(cls, directory_name: str) -> None:
            made.append(directory_name)

    out = str(tmp_path / "out")
    Recording.compile_schema({}, {"Doc": {"_action": {}}}, out)
    assert made == [out, out + "/references", out + "/schemas", out + "/references/Doc"]
    # Nothing was created behind the override's back.
    assert list(tmp_path.iterdir()) == []


def test_derived_create_dir_calling_super(
    tmp_path: Path, directory_log: type[DirectoryLog]
) -> None:
    out = str(tmp_path / "out")
    directory_log.compile_schema({}, {"Doc": {"v": {}}}, out)
    assert directory_log.made == [
        out,
        out + "/references",
        out + "/schemas",
        out + "/references/Doc",
    ]
    assert (tmp_path / "out" / "references" / "Doc" / "v.json").read_text() == "{}"


def test_derived_generation_calling_super(tmp_path: Path) -> None:
    calls: list[tuple[Any, ...]] = []

    class Doc(kem_engine.Document):
        pass

    class Extending(K):
        known_messages = []

        @classmethod
        def generate_document_model(cls, *args: Any) -> None:
            calls.append(args)
            assert super().generate_document_model(*args) is None

    library: dict[str, Any] = {}
    Extending.compile_schema({"doc": Doc}, library, str(tmp_path / "out"))
    assert calls[0][0] is Doc
    # The base operation stored the entry that the walk then wrote.
    assert list(library) == ["Doc"]
    written = sorted(p.name for p in (tmp_path / "out/schemas/doc").glob("*.json"))
    assert written == sorted(f"{variant}.json" for variant in K.schema_types)


def test_overriding_compile_schema_and_calling_super_keeps_the_derived_class(
    tmp_path: Path,
) -> None:
    class Doc:
        pass

    class Outer(CallLog):
        calls: list[tuple[Any, ...]] = []

        @classmethod
        def compile_schema(cls, *args: Any, **kwargs: Any) -> None:
            super().compile_schema(*args, **kwargs)

    Outer.compile_schema({"doc": Doc}, {}, str(tmp_path / "out"), editor_root="/ed/")
    assert [(a[0], a[4]) for a in Outer.calls] == [(Doc, "/ed/")]


# The import


def run_python(code: str, path: list[str]) -> subprocess.CompletedProcess[str]:
    """Runs code in a fresh interpreter whose import path starts with path."""
    prelude = f"import sys\nsys.path[:0] = {path!r}\n"
    return subprocess.run(
        [sys.executable, "-P", "-c", prelude + textwrap.dedent(code)],
        capture_output=True,
        text=True,
        env={k: v for k, v in os.environ.items() if k != "PYTHONPATH"},
        check=False,
    )


INSTALLED_AT = str(Path(kem_compiler_jsoneditor.__file__).resolve().parent.parent)

BLOCK = """
    import importlib.abc

    class Block(importlib.abc.MetaPathFinder):
        def find_spec(self, name, path=None, target=None):
            if name.partition(".")[0] == {blocked!r}:
                raise ModuleNotFoundError(f"No module named {{name!r}}", name=name)
            return None

    sys.meta_path.insert(0, Block())
"""


@pytest.mark.parametrize("blocked", ["kem_fields", "kem_engine", "kem_api"])
def test_import_fails_without_a_framework_package(blocked: str) -> None:
    result = run_python(
        BLOCK.format(blocked=blocked)
        + """
    try:
        import kem_compiler_jsoneditor.compiler
    except ImportError as error:
        print("ImportError", error.name)
    else:
        print("imported")
    """,
        [INSTALLED_AT],
    )
    assert result.stdout.split() == ["ImportError", blocked], result.stderr


@pytest.mark.parametrize("package", ["kem_fields", "kem_engine", "kem_api"])
def test_import_fails_when_a_framework_package_lacks_its_names(
    tmp_path: Path, package: str
) -> None:
    (tmp_path / package).mkdir()
    (tmp_path / package / "__init__.py").write_text("")
    result = run_python(
        """
    try:
        import kem_compiler_jsoneditor.compiler
    except ImportError as error:
        print(type(error).__name__, str(error))
    else:
        print("imported")
    """,
        [str(tmp_path), INSTALLED_AT],
    )
    assert result.stdout.startswith("ImportError"), result.stdout + result.stderr
    assert package in result.stdout


def test_importing_the_package_does_not_import_the_framework() -> None:
    result = run_python(
        BLOCK.format(blocked="kem_api")
        + """
    import kem_compiler_jsoneditor
    print(sorted(m for m in ("kem_fields", "kem_engine", "kem_api") if m in sys.modules))
    print("kem_compiler_jsoneditor.compiler" in sys.modules)
    """,
        [INSTALLED_AT],
    )
    assert result.stdout.split("\n")[:2] == ["[]", "False"], result.stderr


# The type stub


def test_package_ships_a_stub_and_the_typed_marker() -> None:
    assert (PACKAGE_SOURCE / "compiler.pyi").is_file()
    assert (PACKAGE_SOURCE / "py.typed").is_file()


def stub_class() -> ast.ClassDef:
    tree = ast.parse((PACKAGE_SOURCE / "compiler.pyi").read_text())
    classes = [node for node in tree.body if isinstance(node, ast.ClassDef)]
    assert [c.name for c in classes] == ["KemCompilerJsoneditor"]
    return classes[0]


def test_stub_declares_the_runtime_members_in_order() -> None:
    runtime = [name for name in K.__dict__ if not (name.startswith("__") and name.endswith("__"))]
    declared = []
    for node in stub_class().body:
        if isinstance(node, ast.AnnAssign) and isinstance(node.target, ast.Name):
            declared.append(node.target.id)
        elif isinstance(node, ast.FunctionDef):
            declared.append(node.name)
    assert declared == runtime


def test_stub_operations_are_classmethods_with_the_runtime_parameters() -> None:
    for node in stub_class().body:
        if not isinstance(node, ast.FunctionDef):
            continue
        assert [ast.unparse(d) for d in node.decorator_list] == ["classmethod"], node.name
        names = [a.arg for a in node.args.args]
        assert names[0] == "cls"
        runtime = inspect.signature(getattr(K, node.name)).parameters
        assert names[1:] == list(runtime), node.name
        defaults = [ast.literal_eval(d) for d in node.args.defaults]
        runtime_defaults = [
            p.default for p in runtime.values() if p.default is not inspect.Parameter.empty
        ]
        assert defaults == runtime_defaults, node.name
        assert node.returns is not None, node.name
