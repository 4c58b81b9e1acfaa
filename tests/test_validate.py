"""Validating a form's data with the compiled schemas: the answers, the strict checks, the
equality with an independent Draft 4 validation, and what the tree on disk may hold."""

from __future__ import annotations

import importlib.util
import json
import os
import shutil
import sys
import textwrap
import threading
from pathlib import Path
from typing import Any
from urllib.parse import unquote

import pytest
from jsonschema import Draft4Validator
from referencing import Registry, Resource
from referencing.jsonschema import DRAFT4

from kem_compiler_jsoneditor import publish
from kem_compiler_jsoneditor.validate import (
    FormSchemaError,
    compiled_tree,
    form_validator,
    validate,
)
from schema_instances import mutations, valid_instance

REPOSITORY = Path(__file__).resolve().parents[1]


def load_file_module(path: Path, name: str) -> Any:
    spec = importlib.util.spec_from_file_location(name, path)
    assert spec is not None and spec.loader is not None
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


SHOP = load_file_module(REPOSITORY / "examples" / "shop.py", "kem_validate_shop")


@pytest.fixture(scope="module")
def shop(tmp_path_factory: pytest.TempPathFactory) -> Path:
    outdir = tmp_path_factory.mktemp("validate") / "out"
    publish.compile_site(SHOP.resources, str(outdir))
    return outdir


ADDRESS = {"street": "1 Main Street", "postcode": "12345", "city": "Springfield", "country": "US"}
LINE = {"sku": "TSH-0001", "quantity": 2, "unit_price": 19.9, "gift_wrap": False}
ORDER = {
    "number": "SO-000123",
    "year": 2024,
    "ordered_on": "2024-05-17",
    "created_at": "2024-05-17T09:30:00",
    "delivery_window": "09:00:00",
    "status": "open",
    "lines": [LINE],
    "shipping_address": ADDRESS,
    "note": "Ring twice.",
}


def changed(base: dict[str, Any], **values: Any) -> dict[str, Any]:
    """`base` with `values` set; a value of None drops the key."""
    result = {**base, **values}
    return {key: value for key, value in result.items() if value is not None}


def schema_of(name: str) -> str:
    """The path of an orders form ("schema_create", "actions/cancel"), or of another resource's."""
    return f"{name}.json" if name.startswith("schemas/") else f"schemas/orders/{name}.json"


PAYLOADS = [
    ("schema_create", ORDER, []),
    (
        "schema_create",
        changed(ORDER, lines=[changed(LINE, quantity=-1)]),
        [("/lines/0/quantity", "-1 is less than the minimum of 1")],
    ),
    ("schema_create", changed(ORDER, number=None), [("", "'number' is a required property")]),
    ("schema_create", changed(ORDER, year="2024"), [("/year", "'2024' is not of type 'integer'")]),
    # The schemas set no additionalProperties: an unknown key is the schemas' own "valid".
    ("schema_create", changed(ORDER, colour="red"), []),
    (
        "schema_list",
        changed(ORDER, shipping_address={"street": "1 Main Street"}),
        [
            ("/shipping_address", "'postcode' is a required property"),
            ("/shipping_address", "'city' is a required property"),
        ],
    ),
    (
        "schema_action",
        changed(ORDER, fraud_score=1.5),
        [("/fraud_score", "1.5 is greater than the maximum of 1.0")],
    ),
    ("schema_modify", ORDER, []),
    (
        "schema_modify",
        changed(ORDER, number="SO-1"),
        [("/number", "'SO-1' does not match '^SO-[0-9]{6}$'")],
    ),
    (
        "schema_modify",
        changed(ORDER, status="lost"),
        [("/status", "'lost' is not one of ['open', 'paid', 'shipped', 'cancelled']")],
    ),
    # A time's bound is text, which Draft 4 never compares: the schemas' answer is "valid".
    ("schema_modify", changed(ORDER, delivery_window="any time"), []),
    ("schema_create", [ORDER], [("", f"{[ORDER]!r} is not of type 'object'")]),
    ("actions/cancel", {"reason": "late", "refund": True}, []),
    ("actions/cancel", {}, []),
    ("actions/cancel", {"refund": "yes"}, [("/refund", "'yes' is not of type 'boolean'")]),
    ("actions/ship", ADDRESS, []),
    (
        "actions/ship",
        {"street": "1 Main Street", "postcode": "1"},
        [
            ("/postcode", "'1' does not match '^[0-9A-Z -]{3,10}$'"),
            ("", "'city' is a required property"),
        ],
    ),
    (
        "actions/add_products",
        {
            "products": [{"sku": "TSH-0001", "name": "T", "category": "shoes", "price": 2.5}],
            "note": "n",
        },
        [],
    ),
    (
        "actions/add_products",
        {"products": [{"sku": "TSH-0001", "name": "T", "price": -1}]},
        [
            ("/products/0/price", "-1 is less than the minimum of 0.0"),
            ("/products/0", "'category' is a required property"),
        ],
    ),
    (
        "actions/reassign",
        {"customer": {"email": "nobody", "name": "N"}, "notify": 1},
        [
            ("/customer/email", "'nobody' does not match '^[^@\\\\s]+@[^@\\\\s]+$'"),
            ("/notify", "1 is not of type 'boolean'"),
        ],
    ),
]


@pytest.mark.parametrize(("variant", "data", "expected"), PAYLOADS)
def test_the_answer_is_the_compiled_schemas(
    shop: Path, variant: str, data: Any, expected: list[tuple[str, str]]
) -> None:
    assert validate(shop, schema_of(variant), data) == expected
    assert form_validator(shop, schema_of(variant)).is_valid(data) is not expected


STORED = ORDER
STRICT = [
    # (schema, data, keyword arguments, what strict mode adds)
    (
        "schema_create",
        changed(ORDER, colour="red"),
        {},
        [("", "'colour' is not a property of 'Create Orders'")],
    ),
    (
        "schema_create",
        changed(ORDER, lines=[changed(LINE, size="L")]),
        {},
        [("/lines/0", "'size' is not a property of 'Create LineItem'")],
    ),
    (
        "schema_modify",
        changed(ORDER, number="SO-000999"),
        {"stored": STORED},
        [("/number", "'SO-000999' is not the stored 'SO-000123': 'number' is read-only")],
    ),
    (
        "schema_modify",
        changed(ORDER, lines=[changed(LINE, sku="TSH-0002")]),
        {"stored": STORED},
        [("/lines/0/sku", "'TSH-0002' is not the stored 'TSH-0001': 'sku' is read-only")],
    ),
    (
        "schema_modify",
        changed(ORDER, created_at="2025-01-01T00:00:00"),
        {"stored": STORED},
        [
            (
                "/created_at",
                "'2025-01-01T00:00:00' is not the stored '2024-05-17T09:30:00': "
                "'created_at' is read-only",
            )
        ],
    ),
    # 2024.0 is the JSON number 2024; a line that the stored document lacks has nothing to keep.
    (
        "schema_modify",
        changed(ORDER, year=2024.0, lines=[LINE, changed(LINE, sku="X")]),
        {"stored": STORED},
        [],
    ),
    ("schema_modify", changed(ORDER, number="SO-000999"), {}, []),
    (
        "schema_create",
        changed(ORDER, shipping_address=changed(ADDRESS, street="")),
        {},
        [("/shipping_address/street", "'' is no value: 'street' is required")],
    ),
    ("schema_create", changed(ORDER, note=""), {}, []),
    (
        "schema_create",
        changed(ORDER, ordered_on="17.05.2024"),
        {},
        [("/ordered_on", "'17.05.2024' is not a date")],
    ),
    (
        "schema_create",
        changed(ORDER, delivery_window="9am"),
        {},
        [("/delivery_window", "'9am' is not a time")],
    ),
    (
        "actions/cancel",
        {},
        {},
        [("", "'reason' is a required property"), ("", "'refund' is a required property")],
    ),
    ("actions/cancel", {}, {"model": SHOP.resources}, [("", "'reason' is a required property")]),
    (
        "actions/cancel",
        {"reason": ""},
        {"model": SHOP.resources},
        [("/reason", "'' is no value: 'reason' is required")],
    ),
    (
        "actions/cancel",
        {"reason": "late", "refund": True, "when": 1},
        {"model": SHOP.resources},
        [("", "'when' is not a property of 'Action: cancel'")],
    ),
    (
        "actions/ship",
        changed(ADDRESS, floor=3),
        {"model": SHOP.resources},
        [("", "'floor' is not a property of 'Address'")],
    ),
    ("schema_create", ORDER, {}, []),
    # A class-level action lists no receiver; collected keywords are never needed.
    (
        "schemas/products/actions/import_price_list",
        {"mapping": {}},
        {"model": SHOP.resources},
        [
            ("", "'rows' is a required property"),
            ("", "'currency' is a required property"),
            ("", "'source' is a required property"),
        ],
    ),
]


@pytest.mark.parametrize(("variant", "data", "options", "added"), STRICT)
def test_strict_mode_adds_what_the_schemas_leave_open(
    shop: Path, variant: str, data: Any, options: dict[str, Any], added: list[tuple[str, str]]
) -> None:
    model = options.pop("model", None)
    plain = validate(shop, schema_of(variant), data)
    strict = form_validator(shop, schema_of(variant), strict=True, model=model)
    assert strict.errors(data, **options) == plain + added


BOUNDS_MODEL = """
from datetime import date, time
from decimal import Decimal

from kem_engine import Document
from kem_fields import DateField, DecimalField, TimeField


class Slot(Document):
    starts = TimeField(value_min=time(9, 0), value_max=time(17, 0), sample=time(10, 0))
    day = DateField(value_min=date(2024, 1, 1), sample=date(2024, 2, 1))
    price = DecimalField(value_min=Decimal("0.50"), sample=Decimal("1.00"))


resources = {"slots": Slot}
"""


@pytest.fixture(scope="module")
def bounds_tree(tmp_path_factory: pytest.TempPathFactory) -> Path:
    folder = tmp_path_factory.mktemp("bounds")
    (folder / "kem_bounds_model.py").write_text(BOUNDS_MODEL, encoding="utf-8")
    model = load_file_module(folder / "kem_bounds_model.py", "kem_bounds_model")
    publish.compile_site(model.resources, str(folder / "out"))
    return folder / "out"


@pytest.mark.parametrize(
    ("data", "found"),
    [
        ({"starts": "09:00", "day": "2024-01-01", "price": "0.50"}, []),
        (
            {"starts": "08:59:59"},
            [("/starts", "'08:59:59' is less than the minimum of '09:00:00'")],
        ),
        ({"starts": "17:30"}, [("/starts", "'17:30' is greater than the maximum of '17:00:00'")]),
        ({"starts": "noon"}, [("/starts", "'noon' is not a time")]),
        (
            {"day": "2023-12-31"},
            [("/day", "'2023-12-31' is less than the minimum of '2024-01-01'")],
        ),
        ({"price": "0.49"}, [("/price", "'0.49' is less than the minimum of '0.50'")]),
        (
            {"price": "cheap"},
            [("/price", "'cheap' is not a decimal number, to compare with the minimum of '0.50'")],
        ),
    ],
)
def test_bounds_written_as_text_are_compared_in_strict_mode(
    bounds_tree: Path, data: dict[str, str], found: list[tuple[str, str]]
) -> None:
    schema = "schemas/slots/schema_create.json"
    assert json.loads((bounds_tree / schema).read_text())["properties"]["starts"]["minimum"] == (
        "09:00:00"
    )
    assert validate(bounds_tree, schema, data) == []
    assert validate(bounds_tree, schema, data, strict=True) == found


# The equality with an independent Draft 4 validation


def reference_validator(outdir: Path, relative: str) -> Draft4Validator:
    """Draft4Validator with a plain retrieve that reads the files a /static URL names."""

    def retrieve(uri: str) -> Resource:
        path = outdir / unquote(uri.removeprefix("/static/"))
        return Resource.from_contents(
            json.loads(path.read_text(encoding="utf-8")), default_specification=DRAFT4
        )

    schema = json.loads((outdir / relative).read_text(encoding="utf-8"))
    return Draft4Validator(schema, registry=Registry(retrieve=retrieve))


def reference_errors(validator: Draft4Validator, data: Any) -> list[tuple[str, str]]:
    return [
        ("".join(f"/{part}" for part in error.absolute_path), error.message)
        for error in validator.iter_errors(data)
    ]


def every_schema(outdir: Path) -> list[str]:
    return sorted(
        path.relative_to(outdir).as_posix()
        for folder in ("schemas", "references")
        for path in (outdir / folder).rglob("*.json")
    )


def test_every_schema_of_the_example_answers_as_an_independent_draft_4_validation(
    shop: Path,
) -> None:
    schemas = every_schema(shop)
    assert len(schemas) == 58

    def load(url: str) -> Any:
        return json.loads((shop / unquote(url.removeprefix("/static/"))).read_text("utf-8"))

    invalid = 0
    for relative in schemas:
        reference = reference_validator(shop, relative)
        instance = valid_instance(reference.schema, load)
        assert validate(shop, relative, instance) == [], relative
        assert reference_errors(reference, instance) == [], relative
        for what, mutated in mutations(instance):
            ours = validate(shop, relative, mutated)
            assert ours == reference_errors(reference, mutated), (relative, what)
            invalid += bool(ours)
    # Most mutations break the schema (an action form without "type" takes an array).
    assert invalid > 300


# What the tree may hold


@pytest.fixture
def tree(tmp_path: Path, shop: Path) -> Path:
    """A copy of the example's tree of the test's own."""
    outdir = tmp_path / "out"
    shutil.copytree(shop, outdir, symlinks=True)
    return outdir


def test_the_schema_is_named_inside_outdir_and_by_no_dot_name(tree: Path, tmp_path: Path) -> None:
    (tmp_path / "outside.json").write_text("{}")
    (tree / "notes.json").write_text("{}")
    (tree / "schemas" / "orders" / "extra.json").write_text("{}")
    cases = {
        "../outside.json": "../outside.json: outside OUTDIR",
        str(tmp_path / "outside.json"): f"{tmp_path / 'outside.json'}: outside OUTDIR",
        "schemas/../../outside.json": "schemas/../../outside.json: outside OUTDIR",
        "./schemas/orders/schema_create.json": "./schemas/orders/schema_create.json: outside OUTDIR",
        publish.RECORD_NAME: f"{publish.RECORD_NAME}: a dot-file",
        "schemas/.orders/schema_create.json": "schemas/.orders/schema_create.json: a dot-file",
        "schemas/orders/nothing.json": f"{tree}/schemas/orders/nothing.json: no such file",
        "schemas/orders": f"{tree}/schemas/orders: not a regular file (a folder)",
        "notes.json": f"{tree}/notes.json: not a schema of the compiled tree",
        "schemas/orders/extra.json": f"{tree}/schemas/orders/extra.json: not a schema of the "
        "compiled tree",
    }
    for schema, message in cases.items():
        with pytest.raises(FormSchemaError) as raised:
            form_validator(tree, schema)
        assert str(raised.value).startswith(message), schema


@pytest.mark.parametrize(
    ("make", "reason"),
    [
        ("file link", "not a regular file (a symbolic link)"),
        ("folder link", "a symbolic link is in the way"),
        ("fifo", "not a regular file (a FIFO)"),
        ("too large", "larger than the limit"),
        ("missing", "no such file"),
        ("not json", "not valid JSON"),
    ],
)
def test_a_reference_that_is_no_plain_file_of_the_tree_is_refused(
    tree: Path, tmp_path: Path, make: str, reason: str, monkeypatch: pytest.MonkeyPatch
) -> None:
    address = tree / "references" / "Address"
    outside = tmp_path / "elsewhere"
    shutil.copytree(address, outside)
    target = address / "schema_create.json"
    if make == "file link":
        target.unlink()
        target.symlink_to(outside / "schema_create.json")
    elif make == "folder link":
        shutil.rmtree(address)
        address.symlink_to(outside)
    elif make == "fifo":
        target.unlink()
        os.mkfifo(target)
    elif make == "too large":
        limit = (tree / "schemas" / "orders" / "schema_create.json").stat().st_size
        monkeypatch.setattr(compiled_tree, "MAX_SCHEMA_BYTES", limit)
        target.write_text(json.dumps({"description": "x" * limit}))
        reason = f"larger than {limit} bytes"
    elif make == "missing":
        target.unlink()
    else:
        target.write_text("{")
    outcome: list[BaseException] = []

    def build() -> None:
        try:
            form_validator(tree, "schemas/orders/schema_create.json")
        except BaseException as error:
            outcome.append(error)

    # A FIFO that were opened would block the open: the call runs where a wait can end.
    thread = threading.Thread(target=build, daemon=True)
    thread.start()
    thread.join(timeout=60)
    assert not thread.is_alive()
    (error,) = outcome
    assert isinstance(error, FormSchemaError)
    assert str(error) == (
        "schemas/orders/schema_create.json refers to /static/references/Address/schema_create.json: "
        f"{tree}/references/Address/schema_create.json: {reason}"
    ) or (make == "not json" and reason in str(error))


def test_a_link_swapped_in_after_the_first_call_is_refused_on_the_next(
    tree: Path, tmp_path: Path
) -> None:
    schema = "schemas/orders/schema_create.json"
    data = changed(ORDER, shipping_address={"street": "x"})
    validator = form_validator(tree, schema)
    assert len(validator.errors(data)) == 2
    lenient = tmp_path / "lenient.json"
    lenient.write_text(json.dumps({"type": "object"}))
    address = tree / "references" / "Address" / "schema_create.json"
    swapped = address.with_name("swapped")
    swapped.symlink_to(lenient)
    os.replace(swapped, address)
    with pytest.raises(FormSchemaError, match="a symbolic link"):
        validator.errors(data)


NOTE_MODEL = """
from kem_engine import Document
from kem_fields import StringField


class Note(Document):
    title = StringField(required=True, max_length={length}, sample="Hi")
{more}

resources = {{"notes": Note{resources}}}
"""


def compile_notes(outdir: Path, tmp_path: Path, length: int, more: bool = False) -> None:
    source = NOTE_MODEL.format(
        length=length,
        more="class Tag(Document):\n    label = StringField(max_length=3, sample='a')\n"
        if more
        else "",
        resources=', "tags": Tag' if more else "",
    )
    name = f"kem_notes_{length}_{int(more)}"
    (tmp_path / f"{name}.py").write_text(source, encoding="utf-8")
    publish.compile_site(load_file_module(tmp_path / f"{name}.py", name).resources, str(outdir))


def test_a_recompile_is_noticed_on_the_next_call(tmp_path: Path) -> None:
    outdir = tmp_path / "out"
    compile_notes(outdir, tmp_path, 3)
    validator = form_validator(outdir, "schemas/notes/schema_create.json")
    assert validator.errors({"title": "long"}) == [("/title", "'long' is too long")]
    # Only the files' texts change: each file read is checked, whether or not the record is
    # written again.
    compile_notes(outdir, tmp_path, 10)
    assert validator.errors({"title": "long"}) == []
    assert validate(outdir, "schemas/notes/schema_create.json", {"title": "long"}) == []
    # A compile that adds files renames a new record into place.
    with pytest.raises(FormSchemaError):
        form_validator(outdir, "schemas/tags/schema_create.json")
    compile_notes(outdir, tmp_path, 10, more=True)
    assert validate(outdir, "schemas/tags/schema_create.json", {"label": "long"}) == [
        ("/label", "'long' is too long")
    ]


def test_threads_validating_at_once_get_the_answers_of_one(shop: Path) -> None:
    cases = [(variant, data, expected) for variant, data, expected in PAYLOADS]
    wrong: list[Any] = []

    def check() -> None:
        for _ in range(20):
            for variant, data, expected in cases:
                found = validate(shop, schema_of(variant), data, strict=False)
                if found != expected:
                    wrong.append((variant, found))

    threads = [threading.Thread(target=check) for _ in range(8)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join(timeout=120)
    assert not any(thread.is_alive() for thread in threads)
    assert wrong == []


CYCLE_MODEL = """
from kem_engine import Document, EmbeddedDocumentField
from kem_fields import StringField


class Person(Document):
    name = StringField(sample="Ann")


Person.friend = EmbeddedDocumentField(Person)
resources = {"people": Person}
"""


SMALL_STACK_SCRIPT = """
import json, sys, threading
from kem_compiler_jsoneditor.validate import validate
from kem_compiler_jsoneditor.validate.validator import MAX_DATA_DEPTH

shop, people, order, stack = sys.argv[1], sys.argv[2], json.loads(sys.argv[3]), int(sys.argv[4])
deep = 1
for _ in range(MAX_DATA_DEPTH + 1):
    deep = [deep]
friends = {"name": 1}
for _ in range(MAX_DATA_DEPTH - 1):
    friends = {"name": "x", "friend": friends}
calls = {
    "deep": lambda: validate(shop, "schemas/orders/actions/mark_paid.json", {"reference": deep}),
    "order": lambda: validate(shop, "schemas/orders/schema_create.json", order, strict=True),
    "friends": lambda: validate(people, "schemas/people/schema_create.json", friends, strict=True),
}
results = {}

def run():
    for name, call in calls.items():
        try:
            results[name] = call()
        except RecursionError:
            results[name] = "RecursionError"

threading.stack_size(stack * 1024)
thread = threading.Thread(target=run)
thread.start()
thread.join()
print(json.dumps(results))
"""


@pytest.mark.parametrize("stack_kib", [64, 256])
def test_deep_data_is_refused_and_what_is_accepted_fits_a_small_thread_stack(
    tmp_path: Path, shop: Path, stack_kib: int
) -> None:
    """Data as deep as is accepted, through a cycle of references, on a host's thread with a
    small stack (in a process of its own: a crash fails this test)."""
    import subprocess

    from kem_compiler_jsoneditor.validate.validator import MAX_DATA_DEPTH

    (tmp_path / "kem_cycle_model.py").write_text(CYCLE_MODEL, encoding="utf-8")
    model = load_file_module(tmp_path / "kem_cycle_model.py", "kem_cycle_model")
    publish.compile_site(model.resources, str(tmp_path / "people"))
    done = subprocess.run(
        [
            sys.executable,
            "-P",
            "-c",
            SMALL_STACK_SCRIPT,
            str(shop),
            str(tmp_path / "people"),
            json.dumps(ORDER),
            str(stack_kib),
        ],
        capture_output=True,
        text=True,
        timeout=120,
    )
    assert done.returncode == 0, done.stderr
    pointer = "/friend" * (MAX_DATA_DEPTH - 1) + "/name"
    expected = {
        "deep": [["", f"the data is nested deeper than {MAX_DATA_DEPTH} levels"]],
        "order": [],
        "friends": [[pointer, "1 is not of type 'string'"]],
    }
    found = json.loads(done.stdout)
    if stack_kib < 96 and sys.version_info >= (3, 14):
        # From 3.14 on the interpreter keeps about 36 kB of a thread's stack for itself and
        # refuses a deeper call with RecursionError: on 64 kB even a shallow validation, and on
        # 3.15 the thread's own start (nothing recorded). What matters there: no crash.
        assert found.keys() <= expected.keys()
        for name, value in found.items():
            assert value in (expected[name], "RecursionError"), name
    else:
        assert found == expected


def test_without_jsonschema_the_interface_says_how_to_install(tmp_path: Path, shop: Path) -> None:
    import subprocess

    script = textwrap.dedent(
        f"""
        import sys
        sys.modules["jsonschema"] = None
        from kem_compiler_jsoneditor.validate import MissingDependency, form_validator
        try:
            form_validator({str(shop)!r}, "schemas/orders/schema_create.json")
        except MissingDependency as error:
            print(error)
        """
    )
    done = subprocess.run(
        [sys.executable, "-P", "-c", script], capture_output=True, text=True, timeout=120
    )
    assert done.returncode == 0, done.stderr
    assert done.stdout.strip() == (
        "validating needs the packages jsonschema and referencing (jsonschema is not "
        "installed): pip install 'kem-compiler-jsoneditor[validate]'"
    )


FORK_SCRIPT = """
import os, sys, threading, time
from kem_compiler_jsoneditor.validate import compiled_tree, validate, validator

outdir = sys.argv[1]
held, release = threading.Event(), threading.Event()

def hold():
    with compiled_tree._trees_lock, validator._validators_lock:
        held.set()
        release.wait()

holder = threading.Thread(target=hold)
holder.start()
held.wait()
pid = os.fork()
if pid == 0:
    found = validate(outdir, "schemas/orders/schema_create.json", [])
    os._exit(0 if found else 3)
deadline = time.monotonic() + 60
while time.monotonic() < deadline:
    done, status = os.waitpid(pid, os.WNOHANG)
    if done:
        print(os.waitstatus_to_exitcode(status))
        break
    time.sleep(0.05)
else:
    os.kill(pid, 9)
    os.waitpid(pid, 0)
    print("hung")
release.set()
holder.join()
"""


def test_a_child_forked_while_a_thread_holds_the_caches_validates(shop: Path) -> None:
    import subprocess

    done = subprocess.run(
        [sys.executable, "-P", "-c", FORK_SCRIPT, str(shop)],
        capture_output=True,
        text=True,
        timeout=120,
    )
    assert (done.returncode, done.stdout.strip()) == (0, "0"), done.stderr


@pytest.mark.parametrize(
    ("reference", "outcome"),
    [
        (
            "../../references/Inner/schema_create.json",
            [("/inner/n", "'1' is not of type 'integer'")],
        ),
        (
            "/static/references/Inner/schema_create.json",
            [("/inner/n", "'1' is not of type 'integer'")],
        ),
        (
            "/static/references/Inner/schema_create.json#/properties/n",
            [("/inner", "{'n': '1'} is not of type 'integer'")],
        ),
        ("http://example.com/references/Inner/schema_create.json", "which is no file of"),
        ("/elsewhere/Inner.json", "which is no file of"),
        ("/static/references/.Inner/schema_create.json", "which is no file of"),
        ("/static/references/Missing/schema_create.json", "no such file"),
    ],
)
def test_references_resolve_against_the_schema_s_own_url_and_only_inside_the_tree(
    tmp_path: Path, reference: str, outcome: Any
) -> None:
    """A tree written without a record (compile_schema itself), with references of its own."""
    inner = {"type": "object", "properties": {"n": {"type": "integer"}}}
    outer = {"type": "object", "properties": {"inner": {"$ref": reference}}}
    for relative, value in (
        ("references/Inner/schema_create.json", inner),
        ("references/.Inner/schema_create.json", inner),
        ("schemas/outer/schema_create.json", outer),
    ):
        (tmp_path / relative).parent.mkdir(parents=True, exist_ok=True)
        (tmp_path / relative).write_text(json.dumps(value))
    schema = "schemas/outer/schema_create.json"
    if isinstance(outcome, list):
        assert validate(tmp_path, schema, {"inner": {"n": "1"}}) == outcome
    else:
        with pytest.raises(FormSchemaError, match=outcome):
            form_validator(tmp_path, schema)
