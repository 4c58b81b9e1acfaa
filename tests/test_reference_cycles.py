"""Document classes that reach themselves again, long chains of classes, and the cycle guard."""

import json
import os
import subprocess
import sys
import textwrap
import threading
from pathlib import Path
from typing import Any, ClassVar

import pytest

import kem_compiler_jsoneditor
from helpers import GenerationLog, references_in
from kem_compiler_jsoneditor.compiler import KemCompilerJsoneditor
from kem_engine import Document, EmbeddedDocumentField, ExternalField, ListField, action
from kem_fields import BaseField, IntField, StringField

VARIANTS = ["schema_action", "schema_list", "schema_create", "schema_modify"]
MESSAGES = ["KemCollectionDeleteMsg", "KemDocumentDeleteMsg", "KemErrorMessage", "KemActionResult"]
REFERENCE_PREFIX = "/static/references/"


def add_field(document_class: type, name: str, field: BaseField) -> None:
    """Declares a field after the class exists, so that it can name the class itself."""
    setattr(document_class, name, field)


def compile_tree(
    mapping: dict[str, Any], out: Path, compiler: type = KemCompilerJsoneditor
) -> tuple[dict[str, Any], dict[str, Any]]:
    """Compiles, checks that every $ref of every written file names a written file, and returns
    the library and the parsed files."""
    library: dict[str, Any] = {}
    compiler.compile_schema(mapping, library, str(out))
    files = {
        path.relative_to(out).as_posix(): json.loads(path.read_text(encoding="utf-8"))
        for path in out.rglob("*.json")
    }
    for content in files.values():
        for url in references_in(content):
            assert url.startswith(REFERENCE_PREFIX)
            assert "references/" + url[len(REFERENCE_PREFIX) :] in files, url
    return library, files


class CountedSamples(Document):
    _sample_calls: ClassVar[int] = 0

    @classmethod
    def get_sample(cls) -> Any:
        cls._sample_calls += 1
        return super().get_sample()


# --- self-reference ------------------------------------------------------------------------------


class Node(CountedSamples):
    name = StringField(required=True, sample="root")


add_field(Node, "child", EmbeddedDocumentField(Node))
add_field(Node, "children", ListField(EmbeddedDocumentField(Node)))


def test_self_reference_through_embedded_fields(
    tmp_path: Path, generation_log: type[GenerationLog]
) -> None:
    Node._sample_calls = 0
    library, files = compile_tree({"nodes": Node}, tmp_path / "out", generation_log)
    assert list(library) == [*MESSAGES, "Node"]
    for variant in VARIANTS:
        assert files[f"schemas/nodes/{variant}.json"]["properties"] == {
            "name": {"type": "string", "options": {}},
            "child": {"$ref": f"/static/references/Node/{variant}.json", "options": {}},
            "children": {
                "type": "array",
                "items": {"$ref": f"/static/references/Node/{variant}.json"},
                "options": {},
            },
        }
    # The inner calls are made, once per reference and variant, and return at once.
    assert [cls for cls in generation_log.generated if cls is Node] == [Node] * 9
    assert Node._sample_calls == 1


class Rendering(KemCompilerJsoneditor):
    """Variants without the external option render external fields."""

    schema_types = {
        "schema_action": {"title": "{}"},
        "schema_list": {"title": "{} List", "list_member": True},
    }


class Person(Document):
    _key_fields = ["name"]
    name = StringField(required=True, sample="Ann")


add_field(Person, "manager", ExternalField(Person))
add_field(Person, "reports", ExternalField(Person, list_length=10))


def test_self_reference_through_external_fields_in_rendered_variants(tmp_path: Path) -> None:
    library, files = compile_tree({"people": Person}, tmp_path / "out", Rendering)
    assert list(library) == [*MESSAGES, "Person"]
    assert files["schemas/people/schema_list.json"]["properties"] == {
        "name": {"type": "string", "options": {}},
        "manager": {"$ref": "/static/references/Person/schema_list.json", "options": {}},
        "reports": {
            "type": "array",
            "items": {"$ref": "/static/references/Person/schema_list.json"},
            "format": "tabs-top",
            "options": {},
        },
    }
    assert files["schemas/people/schema_list.json"]["headerTemplate"] == "{{ self.name }}"


# --- mutual reference ----------------------------------------------------------------------------


class Author(Document):
    name = StringField(required=True)


class Book(Document):
    title = StringField(required=True)
    author = EmbeddedDocumentField(Author)


class Review(Document):
    text = StringField()
    book = ExternalField(Book)


add_field(Author, "books", ListField(EmbeddedDocumentField(Book)))
add_field(Book, "reviews", ListField(EmbeddedDocumentField(Review)))


def test_mutual_reference(tmp_path: Path, generation_log: type[GenerationLog]) -> None:
    library, files = compile_tree({"authors": Author}, tmp_path / "out", generation_log)
    # Referenced classes are stored before the classes that refer to them.
    assert list(library) == [*MESSAGES, "Review", "Book", "Author"]
    assert files["references/Book/schema_create.json"]["properties"]["author"] == {
        "$ref": "/static/references/Author/schema_create.json",
        "options": {},
    }
    assert files["schemas/authors/schema_create.json"]["properties"]["books"]["items"] == {
        "$ref": "/static/references/Book/schema_create.json"
    }
    assert files["references/Review/schema_list.json"]["title"] == "Review List"
    assert files["schemas/authors/schema_list.json"]["title"] == "Authors List"


def test_mutual_reference_from_either_side_gives_the_same_entries(tmp_path: Path) -> None:
    from_author, _ = compile_tree({"authors": Author}, tmp_path / "a")
    from_book, _ = compile_tree({"books": Book}, tmp_path / "b")
    assert from_author["Review"] == from_book["Review"]
    assert list(from_book) == [*MESSAGES, "Author", "Review", "Book"]
    # Only the titles differ: each mapping names its own class.
    book_properties = from_book["Book"]["schema_action"]["properties"]
    assert from_author["Book"]["schema_action"]["properties"] == book_properties


# --- cycles through action inputs ----------------------------------------------------------------


class Project(Document):
    name = StringField(required=True)


class Milestone(Document):
    due = StringField()
    project = EmbeddedDocumentField(Project)


def attach(self: Any, target: Any) -> None: ...


add_field(
    Project,
    "attach",
    action(description="Attach a milestone", inputs={"target": Milestone})(attach),
)


def test_cycle_through_predefined_action_inputs(
    tmp_path: Path, generation_log: type[GenerationLog]
) -> None:
    library, files = compile_tree({"projects": Project}, tmp_path / "out", generation_log)
    assert list(library) == [*MESSAGES, "Milestone", "Project"]
    assert files["references/Milestone/schema_action.json"]["properties"]["project"] == {
        "$ref": "/static/references/Project/schema_action.json",
        "options": {},
    }
    assert "schemas/projects/actions/attach.json" in files
    # Milestone is generated from the action input; inside it Project is reached again.
    assert generation_log.generated.count(Milestone) == 1
    assert generation_log.generated.count(Project) == 1 + 4


class Looping(Document):
    name = StringField()


def absorb(self: Any, other: Looping) -> None: ...


add_field(Looping, "absorb", action(description="Take in another")(absorb))


class Hub(Document):
    label = StringField()


class Spoke(Document):
    hub = EmbeddedDocumentField(Hub)


def connect(self: Any, spoke: Spoke, note: str) -> None: ...


add_field(Hub, "connect", action()(connect))


def test_self_reference_through_a_declared_action_input(
    tmp_path: Path, generation_log: type[GenerationLog]
) -> None:
    library, files = compile_tree({"loops": Looping}, tmp_path / "out", generation_log)
    assert list(library) == [*MESSAGES, "Looping"]
    assert files["schemas/loops/actions/absorb.json"] == {
        "type": "object",
        "title": "Action: absorb",
        "description": "Take in another",
        "properties": {"other": {"$ref": "/static/references/Looping/schema_action.json"}},
    }
    assert generation_log.generated.count(Looping) == 2


def test_mutual_reference_through_a_declared_action_input(
    tmp_path: Path, generation_log: type[GenerationLog]
) -> None:
    library, files = compile_tree({"hubs": Hub}, tmp_path / "out", generation_log)
    assert list(library) == [*MESSAGES, "Spoke", "Hub"]
    assert files["schemas/hubs/actions/connect.json"]["properties"] == {
        "spoke": {"$ref": "/static/references/Spoke/schema_action.json"},
        "note": {"type": "string"},
    }
    assert generation_log.generated.count(Hub) == 1 + 4


# --- the guard -----------------------------------------------------------------------------------


class FailsOnce(Document):
    _failures: ClassVar[list[Exception]] = []
    value = IntField()

    @classmethod
    def get_sample(cls) -> Any:
        if cls._failures:
            raise cls._failures.pop()
        return super().get_sample()


class Wrapper(Document):
    inner = EmbeddedDocumentField(FailsOnce)


add_field(FailsOnce, "wrapper", EmbeddedDocumentField(Wrapper))


def test_the_guard_is_restored_after_an_exception(tmp_path: Path) -> None:
    FailsOnce._failures = [LookupError("first time")]
    library: dict[str, Any] = {}
    with pytest.raises(LookupError):
        KemCompilerJsoneditor.compile_schema({"wrappers": Wrapper}, library, str(tmp_path / "a"))
    assert "Wrapper" not in library and "FailsOnce" not in library

    library, files = compile_tree({"wrappers": Wrapper}, tmp_path / "b")
    assert list(library) == [*MESSAGES, "FailsOnce", "Wrapper"]
    assert files["references/FailsOnce/schema_action.json"]["properties"]["wrapper"] == {
        "$ref": "/static/references/Wrapper/schema_action.json",
        "options": {},
    }


class Elsewhere(KemCompilerJsoneditor):
    """Generates Node into a second library on another thread while Node is being generated."""

    other_library: ClassVar[dict[str, Any]] = {}

    @classmethod
    def generate_document_model(
        cls, document_class, document_library, location, resource_mapping, editor_root
    ):
        if document_class is Node and document_library is not cls.other_library:
            worker = threading.Thread(
                target=KemCompilerJsoneditor.generate_document_model,
                args=(Node, cls.other_library, location, {}, editor_root),
            )
            worker.start()
            worker.join()
        super().generate_document_model(
            document_class, document_library, location, resource_mapping, editor_root
        )


def test_the_guard_belongs_to_the_thread() -> None:
    Elsewhere.other_library = {}
    library: dict[str, Any] = {}
    Elsewhere.generate_document_model(Node, library, "/site", {}, "/")
    assert list(Elsewhere.other_library) == ["Node"]
    assert list(library) == ["Node"]


# --- long chains ---------------------------------------------------------------------------------


def chain(length: int) -> type:
    """Class C0 embeds C1, which embeds C2, and so on; all distinct classes."""
    last: type = type(f"C{length - 1}", (Document,), {"value": IntField()})
    for index in range(length - 2, -1, -1):
        last = type(f"C{index}", (Document,), {"next": EmbeddedDocumentField(last)})
    return last


def test_a_short_chain_compiles(generation_log: type[GenerationLog]) -> None:
    library: dict[str, Any] = {}
    generation_log.generate_document_model(chain(6), library, "/site", {}, "/")
    assert list(library) == [f"C{index}" for index in range(5, -1, -1)]
    # Every class is generated once per reference and variant of every run of its referrer.
    assert [cls.__name__ for cls in generation_log.generated].count("C5") == 4**5


@pytest.mark.parametrize(
    ("length", "recursion_limit"),
    [(3000, None), (20000, 10**6)],
    ids=["default-limit", "limit-raised-past-the-stack"],
)
def test_a_chain_of_thousands_of_classes_ends_in_recursion_error(
    tmp_path: Path, length: int, recursion_limit: int | None
) -> None:
    script = textwrap.dedent(
        f"""
        import sys
        from kem_compiler_jsoneditor.compiler import KemCompilerJsoneditor
        from kem_engine import Document, EmbeddedDocumentField
        from kem_fields import IntField

        if {recursion_limit!r} is not None:
            sys.setrecursionlimit({recursion_limit!r})
        last = type("C{length - 1}", (Document,), {{"value": IntField()}})
        for index in range({length - 2}, -1, -1):
            last = type(f"C{{index}}", (Document,), {{"next": EmbeddedDocumentField(last)}})
        KemCompilerJsoneditor.compile_schema({{"chain": last}}, {{}}, "out")
        """
    )
    package_root = Path(kem_compiler_jsoneditor.__file__).resolve().parent.parent
    environment = {**os.environ, "PYTHONPATH": str(package_root)}
    done = subprocess.run(
        [sys.executable, "-c", script],
        cwd=tmp_path,
        env=environment,
        capture_output=True,
        text=True,
        timeout=240,
    )
    assert done.returncode == 1, done.stderr
    # The traceback ends with the error, then the notes that name where it happened.
    lines = done.stderr.splitlines()
    while lines and lines[-1].startswith("while "):
        lines.pop()
    assert lines[-1].startswith("RecursionError: "), done.stderr
    assert done.stderr.splitlines()[-1] == "while compiling resource 'chain'", done.stderr
    assert "Fatal Python error" not in done.stderr
