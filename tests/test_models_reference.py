"""docs/models.md, checked against the compiler: every table row, every example and its files.

The tables are read from the page itself: a row is a field, option or annotation, compiled as
the page says, and the property in the cell must be the one written, key order included.
"""

from __future__ import annotations

import ast
import json
import os
import re
import subprocess
import sys
from pathlib import Path
from typing import Any

import pytest

import kem_compiler_jsoneditor
import kem_engine
import kem_fields
from kem_compiler_jsoneditor.compiler import KemCompilerJsoneditor
from kem_engine import Document, EmbeddedDocumentField
from kem_fields import BaseField, StringField
from kem_fields.base import OPTIONAL_OPTIONS

REPOSITORY = Path(__file__).resolve().parents[1]
PAGE = (REPOSITORY / "docs" / "models.md").read_text(encoding="utf-8")
VARIANTS = list(KemCompilerJsoneditor.schema_types)
PACKAGE_PARENT = Path(kem_compiler_jsoneditor.__file__).resolve().parents[1]


# Reading the page


def split_row(line: str) -> list[str]:
    cells = re.split(r"(?<!\\)\|", line.strip().strip("|"))
    return [cell.strip().replace("\\|", "|") for cell in cells]


def tables(header_start: list[str]) -> list[list[dict[str, str]]]:
    """Every table whose header begins with these cells, as rows of {header: cell}."""
    found = []
    lines = PAGE.splitlines()
    for number, line in enumerate(lines):
        if (
            not line.startswith("|")
            or number + 1 >= len(lines)
            or not lines[number + 1].startswith("|---")
        ):
            continue
        header = [cell.strip("`") for cell in split_row(line)]
        if header[: len(header_start)] != header_start:
            continue
        rows = []
        for row in lines[number + 2 :]:
            if not row.startswith("|"):
                break
            rows.append(dict(zip(header, split_row(row), strict=True)))
        found.append(rows)
    assert found, header_start
    return found


def code(cell: str) -> str:
    match = re.fullmatch(r"`(.*)`", cell)
    assert match, cell
    return match.group(1)


def python_block(first_line: str) -> str:
    blocks = re.findall(r"^```python\n(.*?)^```$", PAGE, re.S | re.M)
    (source,) = [block for block in blocks if block.startswith(first_line)]
    return source


def expected(cell: str) -> Any:
    """The property a cell shows, as JSON text with its key order, or None for "left out"."""
    return None if cell == "left out" else json.loads(code(cell))


def as_text(value: Any) -> str:
    """JSON text that keeps the key order, so that two values compare with it."""
    return json.dumps(value)


# A model to compile one field in


class Address(Document):
    street = StringField(sample="1 Main St")


class Tag(Document):
    _key_fields = ["name"]
    name = StringField(sample="red")


def field_namespace() -> dict[str, Any]:
    import datetime
    import decimal

    namespace: dict[str, Any] = {name: getattr(kem_fields, name) for name in kem_fields.__all__}
    namespace.update({name: getattr(kem_engine, name) for name in kem_engine.__all__})
    namespace.update(
        Address=Address,
        Tag=Tag,
        re=re,
        date=datetime.date,
        time=datetime.time,
        Decimal=decimal.Decimal,
    )
    return namespace


def properties_of(field: BaseField, compiler: type = KemCompilerJsoneditor) -> dict[str, Any]:
    """variant -> the property of `field` in it (None when left out), and the required lists."""
    holder = type("Holder", (Document,), {"__module__": __name__, "x": field})
    library: dict[str, Any] = {}
    compiler.generate_document_model(holder, library, "out", {}, "/")
    entry = library["Holder"]
    return {variant: entry[variant]["properties"].get("x") for variant in VARIANTS} | {
        "required": [entry[variant].get("required") for variant in VARIANTS]
    }


def with_external() -> type:
    namespace: dict[str, Any] = {}
    exec(
        python_block(
            "from kem_compiler_jsoneditor.compiler import KemCompilerJsoneditor\n\n\nclass WithExternal"
        ),
        namespace,
    )
    return namespace["WithExternal"]


BASE_FIELDS, EXTERNAL_FIELDS = tables(["field", "property in each variant"])


# Field classes


@pytest.mark.parametrize(
    ("compiler", "row"),
    [("base", row) for row in BASE_FIELDS] + [("external", row) for row in EXTERNAL_FIELDS],
    ids=[f"base-{row['field']}" for row in BASE_FIELDS]
    + [f"external-{row['field']}" for row in EXTERNAL_FIELDS],
)
def test_each_field_gives_the_property_shown_in_every_variant(
    compiler: str, row: dict[str, str]
) -> None:
    field = eval(code(row["field"]), field_namespace())
    found = properties_of(field, KemCompilerJsoneditor if compiler == "base" else with_external())
    for variant in VARIANTS:
        shown = expected(row["property in each variant"].replace("<variant>", variant))
        assert as_text(found[variant]) == as_text(shown), (row["field"], variant)


def test_the_field_table_names_every_field_class() -> None:
    named = {code(row["field"]).split("(")[0] for row in BASE_FIELDS}
    field_classes = {name for name in kem_fields.__all__ if name.endswith("Field")} - {"BaseField"}
    assert named == field_classes | {"ListField", "EmbeddedDocumentField", "ExternalField"}
    assert {row_class.__name__ for row_class in KemCompilerJsoneditor.field_dict} <= named
    # ExternalField with and without list_length, in both tables.
    for rows in (BASE_FIELDS, EXTERNAL_FIELDS):
        externals = [
            code(row["field"]) for row in rows if row["field"].startswith("`ExternalField")
        ]
        assert any("list_length" in field for field in externals)
        assert any("list_length" not in field for field in externals)


def test_a_field_of_no_listed_class_fails_and_a_derived_one_gives_its_base_s_property() -> None:
    with pytest.raises(Exception):  # noqa: B017 (which exception is the message tests' concern)
        properties_of(BaseField())

    class Name(StringField):
        pass

    assert properties_of(Name())["schema_action"] == {"type": "string", "options": {}}


def test_underscore_attributes_are_no_fields() -> None:
    holder = type("Private", (Document,), {"_secret": StringField(), "shown": StringField()})
    library: dict[str, Any] = {}
    KemCompilerJsoneditor.generate_document_model(holder, library, "out", {}, "/")
    assert list(library["Private"]["schema_action"]["properties"]) == ["shown"]


def test_the_imports_the_page_shows_work_and_name_every_field_class() -> None:
    source = python_block("from kem_engine import")
    namespace: dict[str, Any] = {}
    exec(source, namespace)
    imported = {
        name
        for node in ast.walk(ast.parse(source))
        if isinstance(node, ast.ImportFrom)
        for name in (alias.name for alias in node.names)
    }
    assert set(kem_fields.__all__) - {"BaseField"} <= imported
    assert set(kem_engine.__all__) <= imported
    assert {message.__name__ for message in KemCompilerJsoneditor.known_messages} <= imported


# Field options


(OPTIONS,) = tables(["option", "field", "property"])


@pytest.mark.parametrize("row", OPTIONS, ids=[code(row["field"]) for row in OPTIONS])
def test_each_option_gives_the_property_shown(row: dict[str, str]) -> None:
    option, source = code(row["option"]), code(row["field"])
    assert f"{option}=" in source
    field = eval(source, field_namespace())
    found = properties_of(field)
    assert as_text(found["schema_action"]) == as_text(expected(row["property"]))
    if option != "hidden":
        assert all(
            as_text(found[variant]) == as_text(found["schema_action"]) for variant in VARIANTS
        )
    assert found["required"] == [["x"] if option == "required" else None] * len(VARIANTS)


def test_the_option_table_names_every_option() -> None:
    assert {code(row["option"]) for row in OPTIONS} == {*OPTIONAL_OPTIONS, "required", "sample"}


def test_an_unknown_option_is_refused_by_name() -> None:
    with pytest.raises(TypeError, match="min_value"):
        field_namespace()["IntField"](min_value=0)


(BY_VARIANT,) = tables(["field", *VARIANTS])


def test_hidden_and_key_fields_differ_by_variant_as_shown() -> None:
    fields = {}
    for row in BY_VARIANT:
        name, _, source = code(row["field"]).partition(" = ")
        fields[name] = eval(source, field_namespace())
    memo = type("Memo", (Document,), {"_key_fields": ["code"], **fields})
    library: dict[str, Any] = {}
    KemCompilerJsoneditor.generate_document_model(memo, library, "out", {}, "/")
    for row in BY_VARIANT:
        name = code(row["field"]).partition(" = ")[0]
        for variant in VARIANTS:
            written = library["Memo"][variant]["properties"][name]
            assert as_text(written) == as_text(expected(row[variant])), (name, variant)
    assert library["Memo"]["schema_list"]["headerTemplate"] == "{{ self.code }}"
    assert all(
        "headerTemplate" not in library["Memo"][variant]
        for variant in VARIANTS
        if variant != "schema_list"
    )


# Actions


def run_in(folder: Path, source: str) -> subprocess.CompletedProcess[str]:
    script = folder / "run.py"
    script.write_text(source, encoding="utf-8")
    return subprocess.run(
        [sys.executable, "-P", str(script)],
        cwd=folder,
        capture_output=True,
        text=True,
        timeout=120,
        env={
            "PYTHONPATH": f"{PACKAGE_PARENT}:{folder}",
            "PATH": "/usr/bin:/bin",
            **SANITIZER_SETTINGS,
        },
    )


# A clean environment, but for the sanitized run's settings (its suppressions, the allocator it
# checks with), which a child interpreter of that run needs as much as the tests do.
SANITIZER_SETTINGS = {
    name: value
    for name, value in os.environ.items()
    if name.startswith(("ASAN_", "LSAN_", "UBSAN_", "KEM_SANITIZER")) or name == "PYTHONMALLOC"
}


@pytest.fixture(scope="module")
def actions_tree(tmp_path_factory: pytest.TempPathFactory) -> Path:
    folder = tmp_path_factory.mktemp("models-page")
    (folder / "actions_app.py").write_text(python_block("# actions_app.py"), encoding="utf-8")
    sys.path.insert(0, str(folder))
    try:
        import actions_app
    finally:
        sys.path.remove(str(folder))
        sys.modules.pop("actions_app", None)
    KemCompilerJsoneditor.compile_schema(actions_app.resources, {}, str(folder / "site"))
    return folder


def action_files() -> list[tuple[str, str]]:
    found = []
    for match in re.finditer(
        r"\(`(schemas/[\w/]+\.json)`\)[^`]*?```json\n(.*?)^```$", PAGE, re.S | re.M
    ):
        found.append((match.group(1), match.group(2)))
    return found


def test_the_page_shows_three_action_files() -> None:
    assert [path for path, _ in action_files()] == [
        "schemas/orders/actions/ship.json",
        "schemas/orders/actions/split_into.json",
        "schemas/orders/actions/import_orders.json",
    ]


@pytest.mark.parametrize(
    ("path", "shown"), action_files(), ids=[path for path, _ in action_files()]
)
def test_each_action_file_is_written_as_shown(actions_tree: Path, path: str, shown: str) -> None:
    # The whole file, byte for byte: the page shows it as written.
    assert (actions_tree / "site" / path).read_text(encoding="utf-8") == shown.rstrip("\n")


def test_the_library_example_prints_what_it_says(actions_tree: Path) -> None:
    source = python_block(
        "from kem_compiler_jsoneditor.compiler import KemCompilerJsoneditor\n\nfrom actions_app"
    )
    code_part, _, comment = source.partition("# {")
    shown = ast.literal_eval(
        "{" + "".join(line.lstrip("# ") + "\n" for line in comment.splitlines())
    )
    result = run_in(actions_tree, code_part)
    assert result.returncode == 0, result.stderr
    assert ast.literal_eval(result.stdout.strip()) == shown


def test_generate_document_model_keeps_action_and_the_first_entry_stays() -> None:
    namespace: dict[str, Any] = {}
    exec(python_block("# actions_app.py"), namespace)
    library: dict[str, Any] = {}
    KemCompilerJsoneditor.generate_document_model(namespace["Order"], library, "out", {}, "/")
    assert list(library) == ["Address", "Order"]
    assert list(library["Order"]) == [*VARIANTS, "_action"]
    assert list(library["Order"]["_action"]) == ["ship", "split_into", "import_orders"]
    # A second class of the same name is not stored; the library is written out again.
    other = type("Order", (Document,), {"other": StringField()})
    KemCompilerJsoneditor.generate_document_model(other, library, "out", {}, "/")
    assert list(library["Order"]["schema_action"]["properties"]) == ["number", "shipping_address"]


def test_an_input_that_names_no_parameter_adds_nothing_but_its_class() -> None:
    from kem_engine import action

    class Desk(Document):
        @action(inputs={"ghost": Address})
        def tidy(self, note: str): ...

    assert (
        "an input that names no parameter of the method adds no property"
        in " ".join(PAGE.split()).lower()
    )
    library: dict[str, Any] = {}
    KemCompilerJsoneditor.generate_document_model(Desk, library, "out", {}, "/")
    assert library["Desk"]["_action"]["tidy"]["properties"] == {"note": {"type": "string"}}
    assert "Address" in library


def test_a_static_method_action_lists_every_parameter() -> None:
    from kem_engine import action

    class Tool(Document):
        @action()
        @staticmethod
        def run(path: str, force: bool): ...

    library: dict[str, Any] = {}
    KemCompilerJsoneditor.generate_document_model(Tool, library, "out", {}, "/")
    assert library["Tool"]["_action"]["run"]["properties"] == {
        "path": {"type": "string"},
        "force": {"type": "boolean"},
    }


# Parameter annotations

ANNOTATION_PRELUDE = """\
{future}from datetime import date, datetime, time
from decimal import Decimal
from enum import Enum
from typing import Annotated, Literal, Optional

from kem_engine import Document, action
from kem_fields import StringField


class Person(Document):
    name = StringField(sample="Ann")


class Size(Enum):
    S = 1


class Shop:
    pass


class Holder(Document):
    @action()
    def act(self, {parameter}): ...
"""

(ANNOTATIONS,) = tables(["annotation", "parameter", "base compiler"])


def action_properties(
    parameter: str, future: bool = False, compiler: type = KemCompilerJsoneditor
) -> dict[str, Any]:
    source = ANNOTATION_PRELUDE.format(
        parameter=parameter, future="from __future__ import annotations\n" if future else ""
    )
    namespace: dict[str, Any] = {"__name__": "annotation_model"}
    exec(compile(source, "annotation_model.py", "exec", dont_inherit=True), namespace)
    library: dict[str, Any] = {}
    compiler.generate_document_model(namespace["Holder"], library, "out", {}, "/")
    return library["Holder"]["_action"]["act"]["properties"]


def parameter_name(parameter: str) -> str:
    return re.match(r"\**(\w+)", parameter).group(1)


@pytest.mark.parametrize("row", ANNOTATIONS, ids=[code(row["parameter"]) for row in ANNOTATIONS])
def test_each_annotation_gives_the_form_field_shown(row: dict[str, str]) -> None:
    parameter = code(row["parameter"])
    properties = action_properties(parameter)
    shown = expected(row["base compiler"])
    if shown is None:
        assert properties == {}, parameter
    else:
        assert as_text(properties) == as_text({parameter_name(parameter): shown})


@pytest.mark.parametrize("row", ANNOTATIONS, ids=[code(row["parameter"]) for row in ANNOTATIONS])
def test_each_annotation_gives_the_typed_form_field_shown(row: dict[str, str]) -> None:
    from kem_compiler_jsoneditor.typed_actions import TypedActionsCompiler

    parameter = code(row["parameter"])
    cell = row["TypedActionsCompiler"]
    shown = expected(row["base compiler"] if cell == "the same" else cell)
    for future in (False, True):
        properties = action_properties(parameter, future, TypedActionsCompiler)
        if shown is None:
            assert properties == {}, parameter
        else:
            assert as_text(properties) == as_text({parameter_name(parameter): shown})


def test_the_annotation_table_has_the_cases_people_write() -> None:
    parameters = {code(row["parameter"]) for row in ANNOTATIONS}
    for case in (
        "tags: list[str]",
        "people: list[Person]",
        "counts: dict[str, int]",
        'size: Literal["S", "M"]',
        "note: Optional[str]",
        "day: date",
        "owner: Person",
        "source",
    ):
        assert case in parameters


@pytest.mark.parametrize(
    ("parameter", "mapped"),
    [("owner: Person", False), ("day: date", False), ("count: int", True), ("rows: list", True)],
)
def test_under_postponed_annotations_only_the_six_type_names_are_mapped(
    parameter: str, mapped: bool
) -> None:
    assert "from __future__ import annotations" in PAGE
    for name in ("owner: Person", "day: date"):
        assert f"`{name}`" in PAGE.split("from __future__ import annotations", 1)[1]
    assert (parameter_name(parameter) in action_properties(parameter, future=True)) is mapped


def test_the_library_order_the_page_states(tmp_path: Path) -> None:
    class Leaf(Document):
        name = StringField(sample="x")

    class Middle(Document):
        leaf = EmbeddedDocumentField(Leaf)

    library: dict[str, Any] = {}
    KemCompilerJsoneditor.compile_schema({"middles": Middle}, library, str(tmp_path / "site"))
    messages = [message.__name__ for message in KemCompilerJsoneditor.known_messages]
    assert list(library) == [*messages, "Leaf", "Middle"]
    stated = re.search(r"first the four message\s+classes \((.*?)\)", PAGE, re.S)
    assert stated is not None
    assert re.findall(r"`(\w+)`", stated.group(1)) == messages
    for entry in library.values():
        assert list(entry) == VARIANTS
    written = json.loads(
        (tmp_path / "site" / "references" / "Leaf" / "schema_list.json").read_text(encoding="utf-8")
    )
    assert written == library["Leaf"]["schema_list"]


# Parameters that inputs= names

(NAMED_IN_INPUTS,) = tables(["parameter named in inputs", "base compiler"])


def named_input_properties(parameter: str, compiler: type) -> dict[str, Any]:
    source = ANNOTATION_PRELUDE.format(parameter=parameter, future="").replace(
        "@action()", '@action(inputs={"who": Person})'
    )
    namespace: dict[str, Any] = {"__name__": "inputs_model"}
    exec(compile(source, "inputs_model.py", "exec", dont_inherit=True), namespace)
    library: dict[str, Any] = {}
    compiler.generate_document_model(namespace["Holder"], library, "out", {}, "/")
    # The class is generated whether or not the parameter gets a property.
    assert "Person" in library
    return library["Holder"]["_action"]["act"]["properties"]


@pytest.mark.parametrize(
    "row", NAMED_IN_INPUTS, ids=[code(row["parameter named in inputs"]) for row in NAMED_IN_INPUTS]
)
@pytest.mark.parametrize("column", ["base compiler", "TypedActionsCompiler"])
def test_each_parameter_named_in_inputs_gives_the_form_field_shown(
    row: dict[str, str], column: str
) -> None:
    from kem_compiler_jsoneditor.once import EachClassOnceCompiler
    from kem_compiler_jsoneditor.typed_actions import TypedActionsCompiler

    parameter = code(row["parameter named in inputs"])
    cell = row[column]
    shown = expected(row["base compiler"] if cell == "the same" else cell)
    compilers = (
        [KemCompilerJsoneditor, EachClassOnceCompiler]
        if column == "base compiler"
        else [TypedActionsCompiler]
    )
    for compiler in compilers:
        properties = named_input_properties(parameter, compiler)
        if shown is None:
            assert properties == {}, parameter
        else:
            assert as_text(properties) == as_text({"who": shown})


# Cycles, the output files and their titles


@pytest.fixture(scope="module")
def cycles_tree(tmp_path_factory: pytest.TempPathFactory) -> Path:
    folder = tmp_path_factory.mktemp("cycles-page")
    namespace: dict[str, Any] = {"__name__": "cycles_app"}
    exec(python_block("# cycles_app.py"), namespace)
    KemCompilerJsoneditor.compile_schema(namespace["resources"], {}, str(folder))
    return folder


def test_the_cycle_example_refers_around_its_cycle(cycles_tree: Path) -> None:
    for variant in VARIANTS:
        employee = json.loads(
            (cycles_tree / "references" / "Employee" / f"{variant}.json").read_text()
        )
        assert employee["properties"]["team"]["$ref"] == f"/static/references/Team/{variant}.json"
        assert employee["properties"]["reports"]["items"] == {
            "$ref": f"/static/references/Employee/{variant}.json"
        }
        team = json.loads((cycles_tree / "schemas" / "teams" / f"{variant}.json").read_text())
        assert team["properties"]["lead"]["$ref"] == f"/static/references/Employee/{variant}.json"


def test_a_resource_s_files_and_its_class_s_references_hold_the_same_bytes(
    cycles_tree: Path,
) -> None:
    for variant in VARIANTS:
        schema = (cycles_tree / "schemas" / "teams" / f"{variant}.json").read_bytes()
        assert schema == (cycles_tree / "references" / "Team" / f"{variant}.json").read_bytes()
        # Every variant is one object, the list's too.
        assert json.loads(schema)["type"] == "object"


@pytest.mark.parametrize(
    ("resource", "titles"),
    [
        ("myEvents", ["Myevents", "Myevents List", "Create Myevents", "Edit Myevents"]),
        (
            "sales_orders",
            ["Sales_orders", "Sales_orders List", "Create Sales_orders", "Edit Sales_orders"],
        ),
    ],
)
def test_titles_capitalise_the_resource_name_as_the_page_says(
    resource: str, titles: list[str]
) -> None:
    assert f"`{resource}`" in PAGE and f'"{titles[0]}"' in PAGE
    library: dict[str, Any] = {}

    class Event(Document):
        name = StringField(sample="x")

    KemCompilerJsoneditor.generate_document_model(Event, library, "out", {resource: Event}, "/")
    assert [library["Event"][variant]["title"] for variant in VARIANTS] == titles


FORWARD_MODEL = """
from kem_engine import Document, action
from kem_fields import StringField


class Team(Document):
    @action()
    def merge(self, other: "Team", later: "Later"): ...


class Later(Document):
    x = StringField(sample="x")
"""


@pytest.mark.parametrize(
    ("compiler_name", "expected"),
    [
        ("KemCompilerJsoneditor", {}),
        (
            "TypedActionsCompiler",
            {
                "other": {"$ref": "/static/references/Team/schema_action.json"},
                "later": {"$ref": "/static/references/Later/schema_action.json"},
            },
        ),
    ],
)
def test_text_annotations_of_later_classes_as_the_page_says(
    compiler_name: str, expected: dict[str, Any]
) -> None:
    from kem_compiler_jsoneditor.typed_actions import TypedActionsCompiler

    assert "can be named only as a text annotation" in " ".join(PAGE.split())
    compiler = {
        "KemCompilerJsoneditor": KemCompilerJsoneditor,
        "TypedActionsCompiler": TypedActionsCompiler,
    }[compiler_name]
    namespace: dict[str, Any] = {"__name__": "forward_model"}
    exec(compile(FORWARD_MODEL, "forward_model.py", "exec", dont_inherit=True), namespace)
    library: dict[str, Any] = {}
    compiler.generate_document_model(namespace["Team"], library, "out", {}, "/")
    assert library["Team"]["_action"]["merge"]["properties"] == expected
    assert ("Later" in library) == bool(expected)
