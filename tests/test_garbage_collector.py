"""A compile and the cyclic garbage collector: the host's collector settings are as they were
after the call however it ended, and the garbage made during a compile (cycles through the
library's entries included) is collected once the call is over, also when it failed or was
interrupted."""

from __future__ import annotations

import gc
import weakref
from collections.abc import Callable, Iterator
from pathlib import Path
from typing import Any

import pytest

from full_model import RESOURCES
from kem_compiler_jsoneditor.compiler import KemCompilerJsoneditor
from kem_compiler_jsoneditor.once import EachClassOnceCompiler
from kem_engine import Document
from kem_fields import StringField


class Marker(str):
    """A text in a schema that also points back at the schema holding it: a cycle the JSON
    writer does not see."""

    back: Any


class Stop(Exception):
    pass


class Pet(Document):
    name = StringField(required=True)


def marking(base: type, ending: str) -> tuple[type, list[weakref.ref[Marker]]]:
    """A compiler whose property dictionaries each sit in a cycle with a marker; it ends the
    compile as `ending` says once the first marker is in the library."""
    markers: list[weakref.ref[Marker]] = []

    class Marking(base):  # type: ignore[misc, valid-type]
        @classmethod
        def _get_properties_from_field(cls, field: Any, *args: Any) -> Any:
            found = super()._get_properties_from_field(field, *args)
            if isinstance(found, dict):
                marker = Marker("marked")
                marker.back = found
                found["description"] = marker
                markers.append(weakref.ref(marker))
            return found

        @classmethod
        def create_dir_if_not_exists(cls, directory_name: str) -> None:
            super().create_dir_if_not_exists(directory_name)
            if markers and "/references/" in directory_name:
                if ending == "error":
                    raise Stop("stopped while writing")
                if ending == "interrupt":
                    raise KeyboardInterrupt
                if ending == "system exit":
                    raise SystemExit(0)

    return Marking, markers


ENDINGS = ["normal", "error", "interrupt", "system exit"]
RAISED: dict[str, type[BaseException] | None] = {
    "normal": None,
    "error": Stop,
    "interrupt": KeyboardInterrupt,
    "system exit": SystemExit,
}


def run(compiler: type, ending: str, library: dict[str, Any], out: Path) -> None:
    raised = RAISED[ending]
    if raised is None:
        compiler.compile_schema({"pets": Pet, **RESOURCES}, library, str(out))
    else:
        with pytest.raises(raised):
            compiler.compile_schema({"pets": Pet, **RESOURCES}, library, str(out))


@pytest.fixture
def host_collector() -> Iterator[Callable[[], tuple[Any, ...]]]:
    """The collector set as a host might have it, given back afterwards."""
    enabled, thresholds = gc.isenabled(), gc.get_threshold()

    def callback(phase: str, info: dict[str, Any]) -> None:
        pass

    gc.set_threshold(500, 7, 3)
    gc.callbacks.append(callback)
    try:
        yield lambda: (gc.isenabled(), gc.get_threshold(), list(gc.callbacks))
    finally:
        gc.callbacks.remove(callback)
        gc.set_threshold(*thresholds)
        (gc.enable if enabled else gc.disable)()


@pytest.mark.parametrize(
    "base", [KemCompilerJsoneditor, EachClassOnceCompiler], ids=["base", "once"]
)
@pytest.mark.parametrize("ending", ENDINGS)
@pytest.mark.parametrize("enabled", [True, False], ids=["collector on", "collector off"])
def test_host_collector_settings_stay(
    tmp_path: Path, host_collector: Callable[[], Any], base: type, ending: str, enabled: bool
) -> None:
    (gc.enable if enabled else gc.disable)()
    before = host_collector()
    compiler, _ = marking(base, ending)
    run(compiler, ending, library={}, out=tmp_path / "out")
    assert host_collector() == before


@pytest.mark.parametrize(
    "base", [KemCompilerJsoneditor, EachClassOnceCompiler], ids=["base", "once"]
)
@pytest.mark.parametrize("ending", ENDINGS)
def test_cycles_through_the_library_are_collected_after_the_call(
    tmp_path: Path, base: type, ending: str
) -> None:
    compiler, markers = marking(base, ending)
    library: dict[str, Any] = {}
    run(compiler, ending, library=library, out=tmp_path / "out")
    assert markers
    # Every container of the library is back in the collector's sight.
    pending: list[Any] = list(library.values())
    while pending:
        value = pending.pop()
        if isinstance(value, dict):
            if any(isinstance(item, (dict, list, Marker)) for item in value.values()):
                assert gc.is_tracked(value)
            pending.extend(value.values())
        elif isinstance(value, list):
            assert gc.is_tracked(value)
            pending.extend(value)
    del library
    gc.collect()
    assert [marker for marker in markers if marker() is not None] == []


def test_entries_taken_out_of_the_library_during_the_call_are_collected(tmp_path: Path) -> None:
    markers: list[weakref.ref[Marker]] = []

    class Dropping(EachClassOnceCompiler):
        """Marks Pet's entry once it is stored, and takes it out of the library while the next
        resource is generated."""

        @classmethod
        def generate_document_model(
            cls, document_class: type, library: dict[str, Any], *args: Any
        ) -> None:
            if document_class is not Pet and "Pet" in library:
                del library["Pet"]
            super().generate_document_model(document_class, library, *args)
            if document_class is Pet and not markers:
                marker = Marker("dropped")
                marker.back = library["Pet"]
                library["Pet"]["schema_list"]["description"] = marker
                markers.append(weakref.ref(marker))

    library: dict[str, Any] = {}
    Dropping.compile_schema(
        {"pets": Pet, "places": RESOURCES["places"]}, library, str(tmp_path / "out")
    )
    assert "Pet" not in library and len(markers) == 1
    gc.collect()
    assert markers[0]() is None


def test_a_library_that_is_not_a_dict_is_left_alone(tmp_path: Path) -> None:
    class Library(dict):  # type: ignore[type-arg]
        pass

    library = Library()
    KemCompilerJsoneditor.compile_schema({"pets": Pet}, library, str(tmp_path / "out"))
    assert gc.is_tracked(library["Pet"])
    assert (tmp_path / "out" / "schemas" / "pets" / "schema_list.json").is_file()
