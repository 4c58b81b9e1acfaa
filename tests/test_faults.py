"""Faults and bad input: a failing framework, table or file system, unsafe names, cycles, very deep
input. Each ends in the host's exception of the right type (or a normal result), leaves the tree
the output rules describe up to the failure and never a truncated file, and leaves the process
able to compile again. What could take the interpreter down runs in a child process."""

import copy
import errno
import json
import os
import subprocess
import sys
import textwrap
from collections.abc import Callable, Iterator
from pathlib import Path
from typing import Any

import pytest

import kem_fields as f
from expected_output import (
    Library,
    Step,
    expected_tree,
    generated_library,
    has_no_json_text,
    output_steps,
    steps_before,
    tree_of,
)
from full_model import RESOURCES, Address, EveryOption, Tag
from helpers import references_in
from kem_compiler_jsoneditor.compiler import KemCompilerJsoneditor
from kem_engine import Base, Document, EmbeddedDocumentField, ExternalField, ListField, action
from output_tree import directories, read_tree

Compiler = KemCompilerJsoneditor
MESSAGE_NAMES = [message.__name__ for message in Compiler.known_messages]
TESTS = Path(__file__).parent


class Boom(Exception):
    """Raised by the framework objects below; must reach the caller unchanged."""


def boom(*args: Any, **kwargs: Any) -> Any:
    raise Boom("framework failure")


def assert_no_truncated_file(root: Path) -> None:
    for path in root.rglob("*.json"):
        if path.is_file():
            json.loads(path.read_text(encoding="utf-8"))


class Good(Document):
    """Generated and stored before the class that fails."""

    name = f.StringField(required=True, sample="good")
    address = EmbeddedDocumentField(Address)


class Small(Document):
    name = f.StringField(required=True, sample="small")

    @action(inputs={"tag": Tag})
    def touch(self, tag) -> None: ...


@pytest.fixture(autouse=True)
def process_still_compiles(tmp_path_factory: pytest.TempPathFactory) -> Iterator[None]:
    """After every fault the same process compiles a model exactly as before."""
    yield
    mapping = {"small": Small}
    location = tmp_path_factory.mktemp("afterwards")
    expected = expected_tree(generated_library(Compiler, mapping), mapping)
    Compiler.compile_schema(mapping, {}, str(location))
    assert read_tree(location) == expected


def start_tree() -> dict[str, str | None]:
    return directories("references", "schemas")


# Framework objects and tables that fail while the model is generated. Each case gives the class
# that fails (mapped after Good, so that the failure comes mid-compile), the compiler, the
# exception type, and the names the library holds afterwards.


class Uncovered(f.BaseField):
    """A field class that no row of field_dict covers."""


def with_attribute_removed(field: f.BaseField, name: str) -> f.BaseField:
    delattr(field, name)
    return field


class Raising:
    """A value whose truth test, iteration and text form all raise."""

    __bool__ = __iter__ = __str__ = boom


class TruthyRaisingIteration:
    def __bool__(self) -> bool:
        return True

    __iter__ = boom


class RaisingDisplay(f.StringField):
    to_display = boom


class RaisingDescription(f.StringField):
    description = property(boom)


class RaisingSampleClass(Document):
    get_sample = classmethod(boom)


def document(class_name: str, **attributes: Any) -> type:
    return type(class_name, (Document,), attributes)


class NoSample:
    """Neither derived from Base nor offering get_sample."""


class DataAction(Document):
    name = f.StringField(sample="x")
    report = 5

    @classmethod
    def get_actions(cls) -> dict[str, Any]:
        return {"report": {}}


class RaisingMember:
    def __get__(self, instance: object, owner: type) -> Any:
        raise Boom("member read")


class RaisingMemberAction(Document):
    report = RaisingMember()

    @classmethod
    def get_actions(cls) -> dict[str, Any]:
        return {"report": {}}


def actions_class(name: str, actions: Any, **attributes: Any) -> type:
    return document(name, get_actions=classmethod(lambda cls: actions), **attributes)


def act(self: Any, x: Any = None) -> None: ...


def payload_action(self: Any, payload: int) -> None: ...


class WithAction(Document):
    @action()
    def go(self, x: int) -> None: ...


class RaisingAttribute(Document):
    name = f.StringField(sample="x")
    broken = property(boom)


class MissingKeyFields(Document):
    name = f.StringField(sample="x")

    def get_meta_data(self) -> dict[str, Any]:
        return {}


class ExternalKey(Document):
    _key_fields = ["tag"]
    tag = ExternalField(Tag)


class NonTextKey(Base):
    _key_fields = [5]
    name = f.StringField(sample="x")


class RaisingKeyFieldsMeta(type):
    @property
    def _key_fields(cls) -> Any:
        raise Boom("key fields")


class RaisingKeyFields(Document, metaclass=RaisingKeyFieldsMeta):
    name = f.StringField(sample="x")


def compiler_with(**tables: Any) -> type[Compiler]:
    return type("Derived", (Compiler,), tables)


def variants_with(name: str, **options: Any) -> dict[str, dict[str, Any]]:
    variants = copy.deepcopy(Compiler.schema_types)
    variants[name] = options
    return variants


LINKED = compiler_with(schema_types=variants_with("schema_linked", show_link=True))

BEFORE = [*MESSAGE_NAMES, "Address", "Good"]

GENERATION_FAULTS = [
    # One field in one variant.
    pytest.param(
        document("Uncovered1", odd=Uncovered(sample="x")),
        Compiler,
        KeyError,
        BEFORE,
        id="field-class-without-row",
    ),
    pytest.param(
        document("NoItem", items=with_attribute_removed(ListField(f.IntField()), "field")),
        Compiler,
        AttributeError,
        BEFORE,
        id="list-field-without-item-field",
    ),
    pytest.param(
        document("BadRegex", name=f.StringField(regex=5, sample="x")),
        Compiler,
        AttributeError,
        BEFORE,
        id="regex-without-pattern",
    ),
    pytest.param(
        document("NoSampleAttr", name=with_attribute_removed(f.StringField(), "sample")),
        Compiler,
        AttributeError,
        BEFORE,
        id="string-field-without-sample",
    ),
    pytest.param(
        document("DisplayRaises", name=RaisingDisplay(default="x", sample="x")),
        Compiler,
        Boom,
        BEFORE,
        id="to_display-raises",
    ),
    pytest.param(
        document("DescriptionRaises", name=RaisingDescription(sample="x")),
        Compiler,
        Boom,
        BEFORE,
        id="field-attribute-read-raises",
    ),
    pytest.param(
        document("ChoicesIterate", name=f.StringField(choices=TruthyRaisingIteration())),
        Compiler,
        Boom,
        BEFORE,
        id="choices-iteration-raises",
    ),
    pytest.param(
        document("ChoicesTruth", name=f.StringField(choices=Raising())),
        Compiler,
        Boom,
        BEFORE,
        id="choices-truth-raises",
    ),
    pytest.param(
        document("HiddenTruth", name=f.StringField(hidden=Raising(), sample="x")),
        Compiler,
        Boom,
        BEFORE,
        id="hidden-truth-raises",
    ),
    pytest.param(
        document("SampleText", name=f.StringField(sample=Raising())),
        Compiler,
        Boom,
        BEFORE,
        id="sample-text-raises",
    ),
    pytest.param(
        document(
            "NoTarget", to=with_attribute_removed(EmbeddedDocumentField(Tag), "document_type_class")
        ),
        Compiler,
        AttributeError,
        BEFORE,
        id="embedded-without-class",
    ),
    pytest.param(
        document(
            "NoExternalTarget", to=with_attribute_removed(ExternalField(Tag), "document_type_class")
        ),
        EveryOption,
        AttributeError,
        BEFORE,
        id="external-without-class",
    ),
    pytest.param(
        document("NoLength", to=with_attribute_removed(ExternalField(Tag), "list_length")),
        EveryOption,
        AttributeError,
        BEFORE,
        id="external-without-list-length",
    ),
    pytest.param(
        document("DisplayList", name=f.StringField(display=[1], sample="x")),
        Compiler,
        AttributeError,
        BEFORE,
        id="display-without-get",
    ),
    pytest.param(
        document("ExternalItems", tags=ListField(ExternalField(Tag))),
        Compiler,
        KeyError,
        BEFORE,
        id="list-of-external-items",
    ),
    pytest.param(
        document("EmbedsFailing", to=EmbeddedDocumentField(RaisingSampleClass)),
        Compiler,
        Boom,
        BEFORE,
        id="referenced-class-fails",
    ),
    # Actions and their inputs.
    pytest.param(DataAction, Compiler, TypeError, BEFORE, id="action-member-not-callable"),
    pytest.param(RaisingMemberAction, Compiler, Boom, BEFORE, id="action-member-read-raises"),
    pytest.param(
        WithAction,
        compiler_with(schema_types={}),
        IndexError,
        [*MESSAGE_NAMES, "Good"],
        id="no-variant-for-references",
    ),
    pytest.param(
        document("ActionsRaise", get_actions=classmethod(boom)),
        Compiler,
        Boom,
        BEFORE,
        id="get_actions-raises",
    ),
    pytest.param(
        document("ActionsNone", get_actions=None),
        Compiler,
        TypeError,
        BEFORE,
        id="get_actions-not-callable",
    ),
    pytest.param(
        actions_class("ActionsList", ["go"]),
        Compiler,
        AttributeError,
        BEFORE,
        id="get_actions-not-a-mapping",
    ),
    pytest.param(
        actions_class("DescriptionInt", {"act": 5}, act=act),
        Compiler,
        AttributeError,
        BEFORE,
        id="action-description-not-a-mapping",
    ),
    pytest.param(
        actions_class("Ghost", {"ghost": {}}),
        Compiler,
        AttributeError,
        BEFORE,
        id="action-without-member",
    ),
    pytest.param(
        actions_class("NamelessInput", {"act": {"in": {"x": 5}}}, act=act),
        Compiler,
        AttributeError,
        BEFORE,
        id="predefined-input-not-a-class",
    ),
    pytest.param(
        actions_class("PlainInput", {"act": {"in": {"x": int}}}, act=act),
        Compiler,
        AttributeError,
        BEFORE,
        id="predefined-input-not-a-document",
    ),
    pytest.param(
        actions_class("Payload", {"payload_action": {}}, payload_action=payload_action),
        Compiler,
        KeyError,
        BEFORE,
        id="payload-without-ref",
    ),
    # The document model itself.
    pytest.param(NoSample, Compiler, AttributeError, BEFORE, id="get_sample-missing"),
    pytest.param(RaisingSampleClass, Compiler, Boom, BEFORE, id="get_sample-raises"),
    pytest.param(RaisingAttribute, Compiler, Boom, BEFORE, id="sample-attribute-read-raises"),
    pytest.param(
        document("NoRequired", name=with_attribute_removed(f.StringField(), "required")),
        Compiler,
        AttributeError,
        BEFORE,
        id="field-without-required",
    ),
    pytest.param(
        document("Linked"),
        compiler_with(schema_types=LINKED.schema_types, id_field={"title": "Document ID"}),
        KeyError,
        MESSAGE_NAMES,
        id="id_field-without-links",
    ),
    pytest.param(
        document("LinkedEmpty"),
        compiler_with(schema_types=LINKED.schema_types, id_field={"links": []}),
        IndexError,
        MESSAGE_NAMES,
        id="id_field-with-no-link",
    ),
    pytest.param(MissingKeyFields, Compiler, KeyError, BEFORE, id="meta-data-without-key-fields"),
    pytest.param(ExternalKey, Compiler, KeyError, BEFORE, id="key-field-without-property"),
    pytest.param(
        document("Titled", name=f.StringField(sample="x")),
        compiler_with(schema_types=variants_with("schema_two", title="{} {}")),
        IndexError,
        MESSAGE_NAMES[:1],
        id="title-with-two-places",
    ),
    pytest.param(
        NonTextKey, Compiler, TypeError, [*BEFORE, "NonTextKey"], id="key-field-name-not-text"
    ),
    pytest.param(RaisingKeyFields, Compiler, Boom, BEFORE, id="key-fields-read-raises"),
]


@pytest.mark.parametrize(("failing", "compiler", "error", "stored"), GENERATION_FAULTS)
def test_failure_in_generation(
    tmp_path: Path,
    failing: type,
    compiler: type[Compiler],
    error: type[BaseException],
    stored: list[str],
) -> None:
    library: Library = {}
    with pytest.raises(BaseException) as raised:
        compiler.compile_schema({"good": Good, "failing": failing}, library, str(tmp_path))
    assert type(raised.value) is error
    assert list(library) == stored
    # Nothing is written before every model is generated.
    assert read_tree(tmp_path) == start_tree()


def test_finishing_keeps_the_variants_stored_before_it_failed(tmp_path: Path) -> None:
    library: Library = {}
    with pytest.raises(TypeError):
        Compiler.compile_schema({"failing": NonTextKey}, library, str(tmp_path))
    # The header template of the list variant fails after the variant itself was stored.
    assert list(library["NonTextKey"]) == ["schema_action", "schema_list"]
    assert "headerTemplate" not in library["NonTextKey"]["schema_list"]


def test_attribute_read_as_absent_when_it_raises_attribute_error(tmp_path: Path) -> None:
    class Described(f.StringField):
        description = property(lambda self: getattr(self, "missing"))

    model = document("Described", name=Described(sample="x"))
    library: Library = {}
    Compiler.compile_schema({"described": model}, library, str(tmp_path))
    assert library["Described"]["schema_action"]["properties"]["name"] == {
        "type": "string",
        "options": {},
    }


def test_dir_that_raises_mid_compile(tmp_path: Path) -> None:
    class Listing(Document):
        name = f.StringField(sample="x")

        def __dir__(self) -> list[str]:
            raise Boom("dir")

    library: Library = {}
    with pytest.raises(Boom):
        Compiler.compile_schema({"good": Good, "listing": Listing}, library, str(tmp_path))
    assert list(library) == [*MESSAGE_NAMES, "Address", "Good"]
    assert read_tree(tmp_path) == start_tree()


# Failures while the library is written out.

OPAQUE = object()


class Opaque(f.StringField):
    """Its display form has no JSON text."""

    def to_display(self, value: Any) -> Any:
        return OPAQUE


def circular() -> list[Any]:
    value: list[Any] = [1]
    value.append(value)
    return value


def late(**options: Any) -> type:
    """A class whose entry the walk cannot write; it has an action, so that its entry loses
    `_action` before the walk fails on it."""
    model = document("Late", name=options.pop("field", f.StringField)(sample="x", **options))
    model.touch = action()(act)
    return model


WRITER_FAULTS = [
    pytest.param(late(field=Opaque, default="x"), TypeError, id="display-form-without-json-form"),
    pytest.param(late(description=circular()), ValueError, id="circular-description"),
    pytest.param(late(description="lone \udcff"), UnicodeEncodeError, id="lone-surrogate"),
]


@pytest.mark.parametrize(("late_class", "error"), WRITER_FAULTS)
def test_value_without_json_text(
    tmp_path: Path, late_class: type, error: type[BaseException]
) -> None:
    mapping = {"good": GoodWithAction, "late": late_class, "also": late_class, "after": Small}
    expected_library = generated_library(Compiler, mapping)
    library: Library = {}
    with pytest.raises(error):
        Compiler.compile_schema(mapping, library, str(tmp_path))
    steps = output_steps(expected_library, mapping)
    assert read_tree(tmp_path) == tree_of(steps_before(steps, has_no_json_text))
    assert_no_truncated_file(tmp_path)
    # Nothing is rolled back: every entry stays, and those the walk reached lost their actions.
    assert list(library) == list(expected_library)
    reached = list(library).index("Late")
    for index, (name, entry) in enumerate(library.items()):
        expected_entry = dict(expected_library[name])
        if index <= reached:
            expected_entry.pop("_action", None)
        assert entry == expected_entry
    assert "_action" not in library["Good"] and "_action" in library["Small"]


def makedirs_error(path: Path) -> OSError:
    """What os.makedirs raises for the same situation."""
    try:
        os.makedirs(path)
    except OSError as error:
        return error
    raise AssertionError(f"os.makedirs({path}) did not fail")


def open_error(path: Path) -> OSError:
    try:
        with open(path, "w"):
            pass
    except OSError as error:
        return error
    raise AssertionError(f"open({path}) did not fail")


def assert_same_os_error(raised: BaseException, expected: OSError) -> None:
    assert (type(raised), raised.errno, raised.filename) == (
        type(expected),
        expected.errno,
        expected.filename,
    )


# Something in the way of the output, placed at a path of the tree; the error is the one that
# os.makedirs (for a directory) or open (for a file) raises there.
def regular_file(path: Path) -> None:
    path.write_text("in the way")


def dangling_link(path: Path) -> None:
    path.symlink_to(path.parent / "nowhere")


def directory(path: Path) -> None:
    path.mkdir()


OBSTACLES = [
    pytest.param("references/Good", regular_file, id="file-at-class-folder"),
    pytest.param("references/Good", dangling_link, id="dangling-link-at-class-folder"),
    pytest.param("schemas/good", regular_file, id="file-at-resource-folder"),
    pytest.param("schemas/good/actions", dangling_link, id="dangling-link-at-actions"),
    pytest.param("references/Good/schema_list.json", directory, id="directory-at-reference-file"),
    pytest.param("schemas/good/actions/touch.json", directory, id="directory-at-action-file"),
]


class GoodWithAction(Good):
    @action(inputs={"tag": Tag})
    def touch(self, tag) -> None: ...


GoodWithAction.__name__ = "Good"


@pytest.mark.parametrize(("relative", "obstacle"), OBSTACLES)
def test_obstacle_in_the_tree(
    tmp_path: Path, relative: str, obstacle: Callable[[Path], None]
) -> None:
    mapping = {"good": GoodWithAction}
    steps = output_steps(generated_library(Compiler, mapping), mapping)
    location = tmp_path / "out"
    for kind, path, _ in steps_before(steps, lambda step: step[1] == relative):
        if kind == "dir":
            (location / path).mkdir(parents=True, exist_ok=True)
    blocked = location / relative
    obstacle(blocked)

    def fails(step: Step) -> bool:
        kind, path, _ = step
        if path != relative and not path.startswith(relative + "/"):
            return False
        # An existing entry of any kind counts as the directory; what goes below it fails.
        return not (kind == "dir" and path == relative and not blocked.is_symlink())

    done = steps_before(steps, fails)
    failing_kind, failing_path, _ = steps[len(done)]
    target = location / failing_path
    expected_error = makedirs_error(target) if failing_kind == "dir" else open_error(target)
    obstacle_tree = read_tree(location)

    with pytest.raises(OSError) as raised:
        Compiler.compile_schema(mapping, {}, str(location))
    assert_same_os_error(raised.value, expected_error)
    expected = tree_of(done)
    expected.pop(relative + "/", None)
    expected.update(
        {path: text for path, text in obstacle_tree.items() if path.startswith(relative)}
    )
    assert read_tree(location) == expected
    assert_no_truncated_file(location)


@pytest.mark.parametrize(
    "location_fault", ["regular-file", "dangling-link", "link-to-nowhere-as-parent"]
)
def test_location_that_cannot_be_made(tmp_path: Path, location_fault: str) -> None:
    if location_fault == "regular-file":
        location = tmp_path / "out"
        location.write_text("")
        blocked = location / "references"
    elif location_fault == "dangling-link":
        location = tmp_path / "out"
        location.symlink_to(tmp_path / "nowhere")
        blocked = location
    else:
        (tmp_path / "parent").symlink_to(tmp_path / "nowhere")
        location = tmp_path / "parent" / "out"
        blocked = location
    expected_error = makedirs_error(blocked)
    before = read_tree(tmp_path)
    library: Library = {}
    with pytest.raises(OSError) as raised:
        Compiler.compile_schema({"good": Good}, library, str(location))
    assert_same_os_error(raised.value, expected_error)
    assert read_tree(tmp_path) == before
    assert library == {}


def test_missing_ancestors_of_the_location_are_made(tmp_path: Path) -> None:
    location = tmp_path / "missing" / "parents" / "out"
    mapping = {"good": GoodWithAction}
    Compiler.compile_schema(mapping, {}, str(location))
    assert read_tree(location) == expected_tree(generated_library(Compiler, mapping), mapping)


@pytest.mark.parametrize("too_long", ["name", "path"])
def test_path_too_long(tmp_path: Path, too_long: str) -> None:
    name_max = os.pathconf(tmp_path, "PC_NAME_MAX")
    if too_long == "name":
        resource = "r" * (name_max + 1)
    else:
        # Every component fits; the whole path does not.
        depth = os.pathconf(tmp_path, "PC_PATH_MAX") // name_max + 1
        resource = "/".join(["r" * name_max] * depth)
    mapping = {"good": Good, resource: Small}
    expected_library = generated_library(Compiler, mapping)
    steps = output_steps(expected_library, mapping)
    with pytest.raises(OSError) as raised:
        Compiler.compile_schema(mapping, {}, str(tmp_path))
    assert type(raised.value) is OSError
    assert raised.value.errno == errno.ENAMETOOLONG
    written = read_tree(tmp_path)
    assert_no_truncated_file(tmp_path)
    # What is there is what the steps before the long path made, and a folder of its first
    # components that fitted.
    done = tree_of(steps_before(steps, lambda step: step[1].startswith(f"schemas/{resource}")))
    extra = {path for path in written.keys() - done.keys()}
    assert written.items() >= done.items()
    assert all(path.startswith("schemas/r") and path.endswith("/") for path in extra)


def mount_tmpfs(mount_point: Path, options: str) -> bool:
    mount_point.mkdir()
    result = subprocess.run(
        ["mount", "-t", "tmpfs", "-o", options, "tmpfs", str(mount_point)], capture_output=True
    )
    return result.returncode == 0


@pytest.fixture
def small_disk(tmp_path: Path, request: pytest.FixtureRequest) -> Iterator[Path]:
    mount_point = tmp_path / "disk"
    if os.geteuid() != 0 or not mount_tmpfs(mount_point, request.param):
        pytest.skip("mounting a tmpfs needs root and a system that allows it")
    try:
        yield mount_point
    finally:
        subprocess.run(["umount", str(mount_point)], check=True)


@pytest.mark.parametrize(
    "small_disk", ["size=64k", "size=1m,nr_inodes=40"], indirect=True, ids=["no-space", "no-inodes"]
)
def test_full_disk(small_disk: Path) -> None:
    location = small_disk / "out"
    expected_library = generated_library(EveryOption, RESOURCES)
    steps = output_steps(expected_library, RESOURCES)
    library: Library = {}
    with pytest.raises(OSError) as raised:
        EveryOption.compile_schema(RESOURCES, library, str(location))
    assert type(raised.value) is OSError
    assert raised.value.errno == errno.ENOSPC
    failed = os.path.relpath(raised.value.filename, location)
    # The steps ran in order up to the one that found the disk full; a file that could not be
    # written completely is gone.
    done = tree_of(steps_before(steps, lambda step: step[1] == failed))
    assert read_tree(location) == done
    assert_no_truncated_file(location)


@pytest.mark.skipif(not os.path.exists("/dev/full"), reason="this system has no /dev/full")
def test_device_at_a_target_path(tmp_path: Path) -> None:
    mapping = {"good": GoodWithAction}
    expected_library = generated_library(Compiler, mapping)
    steps = output_steps(expected_library, mapping)
    target = "schemas/good/schema_create.json"
    (tmp_path / "schemas" / "good").mkdir(parents=True)
    (tmp_path / target).symlink_to("/dev/full")
    with pytest.raises(OSError) as raised:
        Compiler.compile_schema(mapping, {}, str(tmp_path))
    assert (type(raised.value), raised.value.errno) == (OSError, errno.EINVAL)
    assert raised.value.filename == str(tmp_path / target)
    assert read_tree(tmp_path) == {
        **tree_of(steps_before(steps, lambda step: step[1] == target)),
        f"{target}@": "/dev/full",
    }


# Names that would lead out of the location, coming from the model itself.


def action_named(name: str) -> type:
    model = actions_class("Acting", {name: {}})
    setattr(model, name, act)
    return model


def class_named(name: str) -> type:
    """A class that reports name as its name (the host itself refuses a NUL in __name__)."""

    class Named(type):
        __name__ = property(lambda cls: name)

    return Named("Placeholder", (Document,), {"name": f.StringField(sample="x")})


UNSAFE_NAMES = ["../escape", "/absolute", "inside/../../escape", "nul\x00inside"]


def unsafe_case(kind: str, name: str) -> tuple[type[Compiler], dict[str, type], str]:
    """The compiler, the mapping and the path of the first step that uses the name."""
    if kind == "class name":
        return Compiler, {"good": Good, "bad": class_named(name)}, f"references/{name}"
    if kind == "resource name":
        return Compiler, {"good": Good, name: Small}, f"schemas/{name}"
    if kind == "schema name":
        compiler = compiler_with(schema_types=variants_with(name))
        return compiler, {"good": Good}, f"references/{MESSAGE_NAMES[0]}/{name}.json"
    return (
        Compiler,
        {"good": Good, "acting": action_named(name)},
        f"schemas/acting/actions/{name}.json",
    )


@pytest.mark.parametrize("name", UNSAFE_NAMES)
@pytest.mark.parametrize("kind", ["class name", "resource name", "schema name", "action name"])
def test_unsafe_name_from_the_model(
    tmp_path: Path, monkeypatch: pytest.MonkeyPatch, kind: str, name: str
) -> None:
    compiler, mapping, first_use = unsafe_case(kind, name)
    expected_library = generated_library(compiler, mapping)
    steps = output_steps(expected_library, mapping)
    monkeypatch.chdir(tmp_path)
    (tmp_path / "cwd" / "deeper").mkdir(parents=True)
    monkeypatch.chdir(tmp_path / "cwd" / "deeper")
    with pytest.raises(ValueError, match=kind):
        compiler.compile_schema(mapping, {}, "out")
    assert read_tree(tmp_path) == {
        **directories("cwd/deeper/out"),
        **{
            f"cwd/deeper/out/{path}": text
            for path, text in tree_of(
                steps_before(steps, lambda step: step[1].startswith(first_use))
            ).items()
        },
    }


# Cycles: a class that reaches itself through fields or action inputs is generated once per
# chain and the compile ends with every class stored and every reference resolvable.


class SelfReferring(Document):
    name = f.StringField(sample="x")


SelfReferring.me = EmbeddedDocumentField(SelfReferring)
SelfReferring.us = ListField(EmbeddedDocumentField(SelfReferring))
SelfReferring.them = ExternalField(SelfReferring, list_length=2)
SelfReferring._fields = {
    **SelfReferring._fields,
    "me": SelfReferring.me,
    "us": SelfReferring.us,
    "them": SelfReferring.them,
}


class Ping(Document):
    name = f.StringField(sample="x")


class Pong(Document):
    ping = EmbeddedDocumentField(Ping)

    @action(inputs={"back": Ping})
    def serve(self, back, again: "Pong" = None, me: Ping = None) -> None: ...


Ping.pong = EmbeddedDocumentField(Pong)
Ping._fields = {**Ping._fields, "pong": Ping.pong}


class Asker(Document):
    @action(inputs={"nobody": None})
    def ask(self, answerer: "Answerer" = None) -> None: ...


class Answerer(Document):
    @action(inputs={"asker": Asker})
    def answer(self, asker) -> None: ...


Asker.ask.__annotations__["answerer"] = Answerer


def self_action(self: Any, me: Any = None) -> None: ...


class SelfAction(Document):
    pass


SelfAction.self_action = action(inputs={"me": SelfAction})(self_action)

CYCLES = [
    pytest.param({"self": SelfReferring}, EveryOption, id="self-through-fields"),
    pytest.param({"ping": Ping, "pong": Pong}, Compiler, id="mutual-through-fields-and-actions"),
    pytest.param({"asker": Asker}, Compiler, id="mutual-through-action-inputs"),
    pytest.param({"self": SelfAction}, Compiler, id="self-through-action-input"),
]


@pytest.mark.parametrize(("mapping", "compiler"), CYCLES)
def test_cycle(tmp_path: Path, mapping: dict[str, type], compiler: type[Compiler]) -> None:
    expected_library = generated_library(compiler, mapping)
    compiler.compile_schema(mapping, {}, str(tmp_path))
    tree = read_tree(tmp_path)
    assert tree == expected_tree(expected_library, mapping)
    for path, text in tree.items():
        if text is not None:
            for url in references_in(json.loads(text)):
                assert url.removeprefix("/static/") in tree, (path, url)


def run_isolated(code: str, tmp_path: Path) -> str:
    """Runs code in a child interpreter, so that a crash fails the test instead of the run."""
    environment = dict(os.environ)
    environment["PYTHONPATH"] = os.pathsep.join(
        [str(TESTS), *filter(None, [environment.get("PYTHONPATH")])]
    )
    result = subprocess.run(
        [sys.executable, "-P", "-c", textwrap.dedent(code)],
        cwd=tmp_path,
        env=environment,
        capture_output=True,
        text=True,
        timeout=600,
    )
    assert result.returncode == 0, result.stderr[-4000:]
    return result.stdout.strip()


OUTCOME = """
    import json, pathlib, sys
    from kem_compiler_jsoneditor.compiler import KemCompilerJsoneditor
    def outcome(run):
        try:
            run()
        except RecursionError:
            result = "RecursionError"
        else:
            result = "done"
        for path in pathlib.Path("out").rglob("*.json"):
            json.loads(path.read_text())
        print(result)
"""


@pytest.mark.parametrize("through", ["fields", "action-inputs"])
def test_chain_of_ten_thousand_classes(tmp_path: Path, through: str) -> None:
    result = run_isolated(
        OUTCOME
        + f"""
    import kem_fields
    from kem_engine import Document, EmbeddedDocumentField, action
    chain = [type("Last", (Document,), {{}})]
    for index in range(10_000):
        if {through == "fields"}:
            members = {{"next": EmbeddedDocumentField(chain[-1])}}
        else:
            def go(self, next=None):
                pass
            members = {{"go": action(inputs={{"next": chain[-1]}})(go)}}
        chain.append(type(f"Link{{index}}", (Document,), members))
    outcome(lambda: KemCompilerJsoneditor.compile_schema({{"chain": chain[-1]}}, {{}}, "out"))
    """,
        tmp_path,
    )
    assert result in ("RecursionError", "done")


@pytest.mark.parametrize("where", ["description", "default", "choices", "sample", "id_field"])
def test_value_nested_a_hundred_thousand_deep(tmp_path: Path, where: str) -> None:
    result = run_isolated(
        OUTCOME
        + f"""
    import copy
    import kem_fields
    from kem_engine import Document
    deep = []
    for _ in range(100_000):
        deep = [deep]
    where = {where!r}
    compiler = KemCompilerJsoneditor
    if where == "id_field":
        variants = copy.deepcopy(compiler.schema_types)
        variants["schema_linked"] = {{"show_link": True}}
        compiler = type("Linked", (compiler,), {{"schema_types": variants,
                                                 "id_field": {{"deep": deep, "links": [{{}}]}}}})
        field = kem_fields.StringField(sample="x")
    elif where == "choices":
        field = kem_fields.StringField(choices=deep, sample="x")
    else:
        field = kem_fields.StringField(**{{where: deep}}, **({{}} if where == "sample" else {{"sample": "x"}}))
    model = type("Deep", (Document,), {{"name": field}})
    outcome(lambda: compiler.compile_schema({{"deep": model}}, {{}}, "out"))
    """,
        tmp_path,
    )
    assert result in ("RecursionError", "done")


# Thread stacks of 32 kB (the least CPython 3.11 to 3.13 start a thread with; 3.14 asks for
# 52 kB, and gets that wherever less is asked), a little more, and about what a host's worker
# threads get.
SMALL_STACKS_KIB = [32, 40, 48, 64]
# AddressSanitizer takes a few kB of the stack for every allocation it records, in the
# interpreter's own calls too: in the sanitized run a stack of less than 96 kB overflows in the
# sanitizer's runtime before any code of the module runs out of it, so the stacks there are
# three times as large.
STACK_FACTOR = 3 if "ASAN_OPTIONS" in os.environ else 1


def small_stack_code(stack_kib: int) -> str:
    """Child code that makes threads started from then on get a stack of `stack_kib` kB, or of
    the least this interpreter allows where that is more."""
    return f"""
    import threading
    size = {stack_kib * STACK_FACTOR * 1024}
    while True:
        try:
            threading.stack_size(size)
            break
        except ValueError:
            size += 4096
    """


SMALL_STACK_CALLS = {
    "compile_schema": """
        KemCompilerJsoneditor.compile_schema(RESOURCES, {}, "out")
        KemCompilerJsoneditor.compile_schema(RESOURCES, {}, "out")
    """,
    # Once into a new folder, then over the same tree (every file compared and kept), then over a
    # tree that differs (files compared, replaced and copied into the staging folder).
    "compile_site": """
        compile_site(RESOURCES, "out")
        compile_site(RESOURCES, "out")
        for path in sorted(pathlib.Path("out").rglob("*.json"))[::3]:
            path.write_text(path.read_text() + " ")
        compile_site(RESOURCES, "out")
        assert check_site(RESOURCES, "out").changes.same
    """,
}


@pytest.mark.parametrize("call", SMALL_STACK_CALLS)
@pytest.mark.parametrize("stack_kib", SMALL_STACKS_KIB)
def test_compile_on_a_thread_with_a_small_stack(tmp_path: Path, call: str, stack_kib: int) -> None:
    # Works, or raises: on 3.14 the interpreter's own stack check may end the Python code of a
    # publish with an exception of its choosing (it drops a RecursionError raised while an
    # exception is matched and goes on with the one matched). Never a crash.
    result = run_isolated(
        small_stack_code(stack_kib)
        + f"""
    import json, pathlib
    from full_model import RESOURCES
    from kem_compiler_jsoneditor.compiler import KemCompilerJsoneditor
    from kem_compiler_jsoneditor.publish import check_site, compile_site
    def calls():
        {textwrap.indent(textwrap.dedent(SMALL_STACK_CALLS[call]), "        ").strip()}
    def outcome():
        try:
            calls()
        except Exception as error:
            result = f"raised {{type(error).__name__}}"
        else:
            result = "done"
        for path in pathlib.Path("out").rglob("*.json"):
            json.loads(path.read_text())
        print(result)
    thread = threading.Thread(target=outcome)
    thread.start()
    thread.join()
    """,
        tmp_path,
    )
    assert result == "done" or result.startswith("raised "), result
    if sys.version_info < (3, 14):
        assert result in ("done", "raised RecursionError"), result


SMALL_STACK_MODELS = {
    "chain-through-fields": """
        chain = [type("Last", (Document,), {})]
        for index in range(10_000):
            chain.append(type(f"Link{index}", (Document,),
                              {"next": EmbeddedDocumentField(chain[-1])}))
        mapping = {"chain": chain[-1]}
    """,
    "chain-through-action-inputs": """
        chain = [type("Last", (Document,), {})]
        for index in range(10_000):
            def go(self, next=None):
                pass
            chain.append(type(f"Link{index}", (Document,),
                              {"go": action(inputs={"next": chain[-1]})(go)}))
        mapping = {"chain": chain[-1]}
    """,
    "deep-description": """
        deep = []
        for _ in range(100_000):
            deep = [deep]
        mapping = {"deep": type("Deep", (Document,),
                                {"name": kem_fields.StringField(description=deep, sample="x")})}
    """,
}


@pytest.mark.parametrize("model", SMALL_STACK_MODELS)
@pytest.mark.parametrize("stack_kib", [*SMALL_STACKS_KIB, 256, 512])
def test_deep_model_on_a_thread_with_a_small_stack(
    tmp_path: Path, model: str, stack_kib: int
) -> None:
    # The recursion limit alone would let these reach far deeper than such a stack holds.
    result = run_isolated(
        OUTCOME
        + small_stack_code(stack_kib)
        + f"""
    import kem_fields
    from kem_engine import Document, EmbeddedDocumentField, action
    {textwrap.indent(textwrap.dedent(SMALL_STACK_MODELS[model]), "    ").strip()}
    thread = threading.Thread(target=outcome, args=(
        lambda: KemCompilerJsoneditor.compile_schema(mapping, {{}}, "out"),))
    thread.start()
    thread.join()
    """,
        tmp_path,
    )
    assert result == "RecursionError"
