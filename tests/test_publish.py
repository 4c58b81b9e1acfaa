"""Publishing a compile into a served directory: all or nothing, only what changed, pruning.

Most tests compile a given library with a compiler that generates nothing (Writer), so each
case says exactly which files a compile writes.
"""

from __future__ import annotations

import errno
import json
import os
import shutil
import signal
import socket
import stat
import subprocess
import sys
import tempfile
import threading
from pathlib import Path
from typing import Any

import pytest

from helpers import Writer
from kem_compiler_jsoneditor import publish


def doc_class(name: str) -> type:
    return type(name, (), {})


A, B = doc_class("A"), doc_class("B")


def compile_into(
    out: Path, mapping: dict[str, Any], library: dict[str, Any], **options: Any
) -> publish.PublishResult:
    return publish.compile_site(mapping, out, document_library=library, compiler=Writer, **options)


def two_resources() -> tuple[dict[str, Any], dict[str, Any]]:
    mapping = {"a": A, "b": B}
    library = {
        "A": {"v": 1, "w": "a", "_action": {"go": {"x": 1}}},
        "B": {"v": 2, "_action": {"stop": {}}},
    }
    return mapping, library


def two_resources_files() -> tuple[str, ...]:
    return (
        "references/A/v.json",
        "references/A/w.json",
        "references/B/v.json",
        "schemas/a/actions/go.json",
        "schemas/a/v.json",
        "schemas/a/w.json",
        "schemas/b/actions/stop.json",
        "schemas/b/v.json",
    )


def snapshot(root: Path) -> dict[str, tuple[Any, ...]]:
    """Every entry below root (root included): kind, mode, inode, mtime and the bytes of files."""
    entries: dict[str, tuple[Any, ...]] = {}
    if not root.exists():
        return entries
    for path in [root, *sorted(root.rglob("*"))]:
        info = path.lstat()
        data = path.read_bytes() if stat.S_ISREG(info.st_mode) else None
        entries[path.relative_to(root).as_posix()] = (
            stat.S_IFMT(info.st_mode),
            stat.S_IMODE(info.st_mode),
            info.st_ino,
            info.st_mtime_ns,
            data,
        )
    return entries


def files_under(root: Path) -> list[str]:
    return sorted(path.relative_to(root).as_posix() for path in root.rglob("*") if path.is_file())


# Unchanged files stay as they are


def test_unchanged_recompile_touches_no_file(tmp_path: Path) -> None:
    out = tmp_path / "out"
    mapping, library = two_resources()
    first = compile_into(out, mapping, library)
    before = snapshot(out)

    mapping, library = two_resources()
    again = compile_into(out, mapping, library)
    assert snapshot(out) == before
    assert again.written == () and again.removed == ()
    assert again.unchanged == first.files == first.written
    assert first.files == (
        "references/A/v.json",
        "references/A/w.json",
        "references/B/v.json",
        "schemas/a/actions/go.json",
        "schemas/a/v.json",
        "schemas/a/w.json",
        "schemas/b/actions/stop.json",
        "schemas/b/v.json",
    )


def test_only_the_changed_file_gets_a_new_inode_and_keeps_its_mode(tmp_path: Path) -> None:
    out = tmp_path / "out"
    mapping, library = two_resources()
    compile_into(out, mapping, library)
    (out / "schemas/a/w.json").chmod(0o640)
    before = snapshot(out)

    mapping, library = two_resources()
    library["A"]["w"] = "changed"
    result = compile_into(out, mapping, library)
    after = snapshot(out)

    assert result.written == ("references/A/w.json", "schemas/a/w.json")
    assert (out / "schemas/a/w.json").read_text() == '"changed"'
    for path in before:
        if path in ("references/A/w.json", "schemas/a/w.json"):
            assert after[path][2] != before[path][2]  # replaced by a rename, not rewritten
        elif not path.startswith(".") and not after[path][0] == stat.S_IFDIR:
            assert after[path] == before[path]
    assert stat.S_IMODE((out / "schemas/a/w.json").stat().st_mode) == 0o640


def test_reader_never_sees_a_partial_or_missing_file(tmp_path: Path) -> None:
    out = tmp_path / "out"
    versions = [json.dumps("x" * 2_000_000), json.dumps("y" * 3_000_000)]
    target = out / "schemas/a/v.json"
    compile_into(out, {"a": A}, {"A": {"v": "x" * 2_000_000}})
    seen: list[str] = []
    stop = threading.Event()

    def read_all_the_time() -> None:
        while not stop.is_set():
            try:
                text = target.read_text()
            except FileNotFoundError:
                text = "<missing>"
            if text not in versions:
                seen.append(text[:40] + f"... ({len(text)} characters)")
            seen.append("ok")

    reader = threading.Thread(target=read_all_the_time)
    reader.start()
    try:
        for round_number in range(20):
            letter, size = ("y", 3_000_000) if round_number % 2 == 0 else ("x", 2_000_000)
            compile_into(out, {"a": A}, {"A": {"v": letter * size}})
    finally:
        stop.set()
        reader.join()
    assert "ok" in seen
    assert [text for text in seen if text != "ok"] == []


# Pruning


def test_dropped_resources_and_actions_go_and_files_no_compile_wrote_stay(tmp_path: Path) -> None:
    out = tmp_path / "out"
    mapping, library = two_resources()
    library["A"]["_action"]["later"] = {}
    compile_into(out, mapping, library)
    own = {
        "README.md": "mine",
        "favicon.ico": "icon",
        "schemas/b/notes.txt": "kept next to compiled files",
        "references/B/v.json.orig": "a backup",
    }
    for path, text in own.items():
        (out / path).write_text(text)

    result = compile_into(out, {"a": A}, {"A": {"v": 1, "w": "a", "_action": {"go": {"x": 1}}}})

    assert result.removed == (
        "references/B/v.json",
        "schemas/a/actions/later.json",
        "schemas/b/actions/stop.json",
        "schemas/b/v.json",
    )
    assert files_under(out) == sorted(
        [
            publish.RECORD_NAME,
            *own,
            "references/A/v.json",
            "references/A/w.json",
            "schemas/a/actions/go.json",
            "schemas/a/v.json",
            "schemas/a/w.json",
        ]
    )
    # Folders left empty go; those holding someone's file stay.
    assert not (out / "schemas/b/actions").exists()
    assert (out / "schemas/b").is_dir() and (out / "references/B").is_dir()
    for path, text in own.items():
        assert (out / path).read_text() == text


def test_empty_folders_a_compile_makes_are_kept_and_dropped_like_files(tmp_path: Path) -> None:
    out = tmp_path / "out"
    # A document without actions gets an empty actions folder for each of its resources.
    compile_into(out, {"a": A, "b": B}, {"A": {"v": 1}, "B": {"v": 2}})
    assert (out / "schemas/b/actions").is_dir()
    compile_into(out, {"a": A}, {"A": {"v": 1}})
    assert (out / "schemas/a/actions").is_dir()
    assert not (out / "schemas/b").exists() and not (out / "references/B").exists()


def test_directory_compiled_before_there_was_a_record_loses_nothing(tmp_path: Path) -> None:
    out = tmp_path / "out"
    Writer.compile_schema({"a": A, "b": B}, {"A": {"v": 1}, "B": {"v": 2}}, str(out))
    result = compile_into(out, {"a": A}, {"A": {"v": 1}})
    assert result.removed == () and result.unchanged == result.files
    assert (out / "schemas/b/v.json").is_file()
    # From now on the record knows what was written.
    record = json.loads((out / publish.RECORD_NAME).read_text())
    assert record["files"] == list(result.files)


@pytest.mark.parametrize(
    "entry",
    [
        "../victim.json",
        "/VICTIM",
        "references/../../victim.json",
        "references/./../../victim.json",
        "elsewhere/victim.json",
        "victim.json",
        "",
        "references//../../victim.json",
    ],
)
def test_record_edited_by_hand_cannot_remove_anything_outside_the_compiled_folders(
    tmp_path: Path, entry: str
) -> None:
    out = tmp_path / "out"
    compile_into(out, {"a": A}, {"A": {"v": 1}})
    victims = [tmp_path / "victim.json", out / "victim.json", out / "elsewhere/victim.json"]
    for victim in victims:
        victim.parent.mkdir(exist_ok=True)
        victim.write_text("keep")
    record_path = out / publish.RECORD_NAME
    record = json.loads(record_path.read_text())
    entry = entry.replace("/VICTIM", str(tmp_path / "victim.json"))
    record["files"].append(entry)
    record["directories"].append(entry.rpartition("/")[0] or entry)
    record_path.write_text(json.dumps(record))

    compile_into(out, {"a": A}, {"A": {"v": 1}})
    for victim in victims:
        assert victim.read_text() == "keep"


def test_record_is_a_dot_file_naming_every_file_and_folder(tmp_path: Path) -> None:
    out = tmp_path / "out"
    result = compile_into(out, {"a": A}, {"A": {"v": 1, "_action": {"go": {}}}})
    assert publish.RECORD_NAME.startswith(".")
    record = json.loads((out / publish.RECORD_NAME).read_text())
    assert record["files"] == list(result.files)
    assert record["directories"] == [
        "references",
        "references/A",
        "schemas",
        "schemas/a",
        "schemas/a/actions",
    ]


# A failing compile changes nothing


def failing_generation(cls: Any, document_class: Any, *args: Any) -> None:
    if document_class is B:
        raise LookupError("generation failed")


def interrupted_generation(cls: Any, document_class: Any, *args: Any) -> None:
    if document_class is B:
        raise KeyboardInterrupt


# The late entries come from a function, as each compile takes `_action` out of its entry.
FAILURES = [
    pytest.param(
        lambda: {"B": {"v": object()}}, None, TypeError, id="value without JSON form, written late"
    ),
    pytest.param(
        lambda: {"B": {"v": 2, "_action": {"stop": {1j: 2}}}}, None, TypeError, id="bad action"
    ),
    pytest.param(lambda: {"B": {"sub/v": 2}}, None, FileNotFoundError, id="write fails"),
    pytest.param(dict, failing_generation, LookupError, id="generation fails"),
    pytest.param(dict, interrupted_generation, KeyboardInterrupt, id="Ctrl-C"),
]


@pytest.mark.parametrize(("late_library", "generate", "error"), FAILURES)
@pytest.mark.parametrize("outdir_state", ["compiled before", "missing", "missing with parents"])
def test_failing_compile_leaves_the_directory_byte_for_byte_and_no_staging(
    tmp_path: Path,
    monkeypatch: pytest.MonkeyPatch,
    late_library: Any,
    generate: Any,
    error: type[BaseException],
    outdir_state: str,
) -> None:
    out = tmp_path / ("deep/er/out" if outdir_state == "missing with parents" else "out")
    if outdir_state == "compiled before":
        mapping, library = two_resources()
        compile_into(out, mapping, library)
        (out / "README.md").write_text("mine")
    # The parent's own mtime moves with the staging folder made and removed in it.
    before_out, before_parent = snapshot(out), snapshot(tmp_path)
    del before_parent["."]

    class Failing(Writer):
        pass

    if generate is not None:
        monkeypatch.setattr(Failing, "generate_document_model", classmethod(generate))
    library = {"A": {"v": 1, "w": "changed"}, **late_library()}
    with pytest.raises(error):
        publish.compile_site({"a": A, "b": B}, out, document_library=library, compiler=Failing)
    assert snapshot(out) == before_out
    after_parent = snapshot(tmp_path)
    del after_parent["."]
    assert after_parent == before_parent


@pytest.mark.parametrize("run", [publish.compile_site, publish.check_site])
def test_empty_output_path_is_refused_before_anything_is_made(
    tmp_path: Path, monkeypatch: pytest.MonkeyPatch, run: Any
) -> None:
    monkeypatch.chdir(tmp_path)
    with pytest.raises(ValueError, match="location must not be empty"):
        run({"a": A}, "", document_library={"A": {"v": 1}}, compiler=Writer)
    assert (
        list(tmp_path.iterdir()) == [] and list(tmp_path.parent.glob(f".{tmp_path.name}.*")) == []
    )


def test_failed_write_names_the_path_in_the_output_directory(tmp_path: Path) -> None:
    out = tmp_path / "out"
    with pytest.raises(FileNotFoundError) as raised:
        compile_into(out, {}, {"Doc": {"sub/v": 1}})
    assert raised.value.filename == f"{out}/references/Doc/sub/v.json"


@pytest.mark.parametrize("obstacle", ["folder where a file goes", "file where a folder goes"])
def test_obstacle_in_the_output_directory_fails_before_anything_changes(
    tmp_path: Path, obstacle: str
) -> None:
    out = tmp_path / "out"
    compile_into(out, {"a": A}, {"A": {"v": 1}})
    if obstacle == "folder where a file goes":
        (out / "references/A/w.json").mkdir()
    else:
        (out / "schemas/b").write_text("in the way")
    before = snapshot(out)
    with pytest.raises(publish.PublishError, match="in the way of the compiled tree"):
        compile_into(out, {"a": A, "b": B}, {"A": {"v": 2, "w": 3}, "B": {"v": 4}})
    assert snapshot(out) == before


def test_folder_without_write_permission_fails_before_anything_changes(
    tmp_path: Path, monkeypatch: pytest.MonkeyPatch
) -> None:
    out = tmp_path / "out"
    mapping, library = two_resources()
    compile_into(out, mapping, library)
    before = snapshot(out)
    locked = str(out / "schemas/b")
    locked_inode = os.stat(locked).st_ino
    original = os.access

    # Root may write anywhere, so the denial is the file system's answer made up here.
    def access(path: Any, mode: int, *, dir_fd: int | None = None, **options: Any) -> bool:
        inode = os.stat(path, dir_fd=dir_fd).st_ino
        return inode != locked_inode and original(path, mode, dir_fd=dir_fd, **options)

    monkeypatch.setattr(publish.os, "access", access)
    mapping, library = two_resources()
    library["A"]["v"] = library["B"]["v"] = 9
    with pytest.raises(publish.PublishError, match=f"cannot write into {locked} "):
        compile_into(out, mapping, library)
    assert snapshot(out) == before


def test_resource_whose_class_is_none_fails_and_changes_nothing(tmp_path: Path) -> None:
    from kem_engine import Document
    from kem_fields import StringField

    class Memo(Document):
        topic = StringField(sample="Lunch")

    out = tmp_path / "out"
    publish.compile_site({"memos": Memo}, out)
    before = snapshot(out)
    with pytest.raises(AttributeError):
        publish.compile_site({"memos": Memo, "broken": None}, out)
    assert snapshot(out) == before


def test_stale_file_where_a_folder_now_goes_is_replaced_by_the_folder(tmp_path: Path) -> None:
    out = tmp_path / "out"
    compile_into(out, {}, {"A": {"x": 1}})
    assert (out / "references/A/x.json").is_file()
    # A class named "A/x.json" now needs a folder where A's old file was.
    compile_into(out, {}, {"A/x.json": {"v": 2}})
    assert (out / "references/A/x.json/v.json").read_text() == "2"


def test_output_directory_on_another_file_system_gets_copies_renamed_into_place(
    tmp_path: Path, monkeypatch: pytest.MonkeyPatch
) -> None:
    out = tmp_path / "out"
    mapping, library = two_resources()
    compile_into(out, mapping, library)
    (out / "schemas/a/v.json").chmod(0o600)
    staging_renames: list[str] = []
    original = os.replace

    def replace_across_devices(source: Any, target: Any, **dir_fds: Any) -> None:
        # The staged file is named in the folder open at src_dir_fd.
        folder = dir_fds.get("src_dir_fd")
        where = os.readlink(f"/proc/self/fd/{folder}") if folder is not None else ""
        if ".staging-" in os.path.join(where, str(source)):
            staging_renames.append(str(target))
            raise OSError(errno.EXDEV, "Invalid cross-device link")
        original(source, target, **dir_fds)

    monkeypatch.setattr(publish.os, "replace", replace_across_devices)
    mapping, library = two_resources()
    library["A"]["v"] = 7
    result = compile_into(out, mapping, library)
    assert result.written == ("references/A/v.json", "schemas/a/v.json")
    assert len(staging_renames) == 2
    assert (out / "schemas/a/v.json").read_text() == "7"
    assert stat.S_IMODE((out / "schemas/a/v.json").stat().st_mode) == 0o600
    assert sorted(path.name for path in out.rglob(".*")) == [publish.RECORD_NAME]


def test_ctrl_c_during_publishing_lets_it_finish_first(
    tmp_path: Path, monkeypatch: pytest.MonkeyPatch
) -> None:
    out = tmp_path / "out"
    mapping, library = two_resources()
    compile_into(out, mapping, library)
    moved: list[str] = []
    original = publish.move_into_place

    def move_then_interrupt(staged: str, folder: Any, *, relative: str, **options: Any) -> None:
        if not moved:
            os.kill(os.getpid(), signal.SIGINT)
        moved.append(relative)
        original(staged, folder, relative=relative, **options)

    monkeypatch.setattr(publish, "move_into_place", move_then_interrupt)
    mapping, library = two_resources()
    library["A"]["v"] = library["B"]["v"] = 5
    with pytest.raises(KeyboardInterrupt):
        compile_into(out, {"a": A}, library)
    assert len(moved) == 3
    assert (out / "schemas/a/v.json").read_text() == "5"
    assert not (out / "schemas/b").exists()
    assert signal.getsignal(signal.SIGINT) is signal.default_int_handler


# Checking


def test_check_lists_what_a_compile_would_change_and_changes_nothing(tmp_path: Path) -> None:
    out = tmp_path / "out"
    mapping, library = two_resources()
    compile_into(out, mapping, library)
    (out / "README.md").write_text("mine")
    before = snapshot(out)

    mapping, library = two_resources()
    assert publish.check_site(mapping, out, document_library=library, compiler=Writer).same

    library = {"A": {"v": 1, "w": "new", "u": 0, "_action": {"go": {"x": 1}}}}
    result = publish.check_site({"a": A}, out, document_library=library, compiler=Writer)
    assert snapshot(out) == before
    assert not result.same
    assert result.changes.added == ["references/A/u.json", "schemas/a/u.json"]
    assert result.changes.changed == ["references/A/w.json", "schemas/a/w.json"]
    assert result.changes.removed == [
        "references/B/v.json",
        "schemas/b/actions/stop.json",
        "schemas/b/v.json",
    ]
    assert [entry.name for entry in tmp_path.iterdir()] == ["out"]


def test_check_report_fits_a_screen(tmp_path: Path) -> None:
    out = tmp_path / "missing/out"
    library = {f"D{number:02}": {"v": number} for number in range(30)}
    result = publish.check_site({}, out, document_library=library, compiler=Writer)
    lines = publish.check_report(result, "model:resources")
    assert lines[0] == (
        f"{out} is not up to date with model:resources: 30 to add, 0 to change, "
        f"0 to remove (run: kem-jsoneditor compile model:resources {out})"
    )
    assert len(lines) == 1 + publish.REPORT_LINES
    assert lines[1] == "  added    references/D00/v.json"
    assert lines[-1] == f"  ... and {30 - publish.REPORT_LINES + 1} more"
    assert list(tmp_path.iterdir()) == []


# A hostile tree: links, FIFOs and broken records below the output directory


def planted_victim(tmp_path: Path) -> tuple[Path, dict[str, tuple[Any, ...]]]:
    victim = tmp_path / "victim"
    (victim / "A").mkdir(parents=True)
    (victim / "precious.txt").write_text("precious")
    (victim / "A" / "v.json").write_text("theirs")
    return victim, snapshot(victim)


def add_to_record(out: Path, files: list[str], directories: list[str]) -> None:
    record_path = out / publish.RECORD_NAME
    record = json.loads(record_path.read_text())
    record["files"] += files
    record["directories"] += directories
    record_path.write_text(json.dumps(record))


@pytest.mark.parametrize("run", ["compile", "check"])
@pytest.mark.parametrize("linked", ["references", "schemas", "schemas/a/actions", "references/A"])
def test_a_linked_folder_where_the_tree_has_one_stops_before_anything_changes(
    tmp_path: Path, linked: str, run: str
) -> None:
    out = tmp_path / "out"
    mapping, library = two_resources()
    compile_into(out, mapping, library)
    victim, victim_before = planted_victim(tmp_path)
    shutil.rmtree(out / linked)
    (out / linked).symlink_to(victim)
    add_to_record(out, [f"{linked}/precious.txt"], [f"{linked}/A"])
    before = snapshot(out)

    mapping, library = two_resources()
    library["A"]["v"] = 9
    call = publish.compile_site if run == "compile" else publish.check_site
    with pytest.raises(publish.PublishError, match=f"{out / linked} is a symbolic link"):
        call(mapping, out, document_library=library, compiler=Writer)
    assert snapshot(victim) == victim_before
    assert snapshot(out) == before
    assert sorted(entry.name for entry in tmp_path.iterdir()) == ["out", "victim"]


def test_a_link_where_the_last_compile_had_a_folder_is_left_with_what_it_points_to(
    tmp_path: Path,
) -> None:
    out = tmp_path / "out"
    compile_into(out, {"a": A}, {"A": {"v": 1}, "Gone": {"v": 2}})
    victim, victim_before = planted_victim(tmp_path)
    shutil.rmtree(out / "references/Gone")
    (out / "references/Gone").symlink_to(victim)
    add_to_record(
        out, ["references/Gone/precious.txt", "references/Gone/A/v.json"], ["references/Gone/A"]
    )

    assert publish.check_site({"a": A}, out, document_library={"A": {"v": 1}}, compiler=Writer).same
    result = compile_into(out, {"a": A}, {"A": {"v": 1}})
    assert result.removed == ()
    assert snapshot(victim) == victim_before
    assert (out / "references/Gone").is_symlink()


def test_a_linked_file_in_the_tree_is_replaced_and_what_it_pointed_to_is_kept(
    tmp_path: Path,
) -> None:
    out = tmp_path / "out"
    compile_into(out, {"a": A}, {"A": {"v": 1}})
    victim, victim_before = planted_victim(tmp_path)
    (out / "schemas/a/v.json").unlink()
    (out / "schemas/a/v.json").symlink_to(victim / "precious.txt")
    result = compile_into(out, {"a": A}, {"A": {"v": 1}})
    assert result.written == ("schemas/a/v.json",)
    assert not (out / "schemas/a/v.json").is_symlink()
    assert snapshot(victim) == victim_before


def make_fifo(path: Path) -> None:
    os.mkfifo(path)


def make_socket(path: Path) -> None:
    server = socket.socket(socket.AF_UNIX)
    server.bind(str(path))
    server.close()


def run_bounded(function: Any, seconds: float = 60) -> Any:
    """Runs `function` on a thread; fails (instead of hanging the suite) when it blocks."""
    outcome: list[Any] = []

    def target() -> None:
        try:
            outcome.append(("value", function()))
        except BaseException as error:
            outcome.append(("error", error))

    thread = threading.Thread(target=target, daemon=True)
    thread.start()
    thread.join(seconds)
    assert not thread.is_alive(), "blocked"
    kind, value = outcome[0]
    if kind == "error":
        raise value
    return value


@pytest.mark.parametrize("make", [make_fifo, make_socket], ids=["FIFO", "socket"])
def test_a_fifo_or_socket_at_a_target_path_is_refused_and_stays(tmp_path: Path, make: Any) -> None:
    out = tmp_path / "out"
    compile_into(out, {"a": A}, {"A": {"v": 1}})
    (out / "schemas/a/v.json").unlink()
    make(out / "schemas/a/v.json")
    before = snapshot(out)
    kind = "FIFO" if make is make_fifo else "socket"
    for call in (publish.compile_site, publish.check_site):
        with pytest.raises(
            publish.PublishError, match=rf"v\.json is not a regular file \(a {kind}\)"
        ):
            run_bounded(
                lambda: call({"a": A}, out, document_library={"A": {"v": 2}}, compiler=Writer)
            )
    assert snapshot(out) == before


def record_fifo(path: Path) -> str:
    os.mkfifo(path)
    return "a FIFO"


def record_link(path: Path) -> str:
    path.symlink_to("/dev/zero")
    return "a symbolic link"


def record_too_large(path: Path) -> str:
    with open(path, "wb") as handle:
        handle.truncate(publish.RECORD_MAX_BYTES + 1)
    return "larger than a record can be"


def record_deep(path: Path) -> str:
    path.write_text("[" * 100_000)
    return "nested too deeply"


def record_other_format(path: Path) -> str:
    path.write_text('{"format": "something else", "files": ["references/B/v.json"]}')
    return "not of the format"


@pytest.mark.parametrize(
    "plant", [record_fifo, record_link, record_too_large, record_deep, record_other_format]
)
def test_an_unusable_record_counts_as_none_with_a_warning(tmp_path: Path, plant: Any) -> None:
    out = tmp_path / "out"
    compile_into(out, {"a": A, "b": B}, {"A": {"v": 1}, "B": {"v": 2}})
    (out / publish.RECORD_NAME).unlink()
    problem = plant(out / publish.RECORD_NAME)

    for call in (publish.check_site, publish.compile_site):
        with pytest.warns(publish.RecordWarning, match=problem) as caught:
            result = run_bounded(
                lambda: call({"a": A}, out, document_library={"A": {"v": 1}}, compiler=Writer)
            )
        assert str(out / publish.RECORD_NAME) in str(caught[0].message)
    # With no usable record nothing is pruned; the record a compile can use is back.
    assert isinstance(result, publish.PublishResult) and result.removed == ()
    assert (out / "schemas/b/v.json").is_file()
    assert json.loads((out / publish.RECORD_NAME).read_text())["files"] == list(result.files)


def test_a_folder_where_the_record_goes_is_refused(tmp_path: Path) -> None:
    out = tmp_path / "out"
    compile_into(out, {"a": A}, {"A": {"v": 1}})
    (out / publish.RECORD_NAME).unlink()
    (out / publish.RECORD_NAME).mkdir()
    before = snapshot(out)
    for call in (publish.compile_site, publish.check_site):
        with (
            pytest.warns(publish.RecordWarning, match="is not a regular file"),
            pytest.raises(publish.PublishError, match="is a folder where the record"),
        ):
            call({"a": A}, out, document_library={"A": {"v": 2}}, compiler=Writer)
    assert snapshot(out) == before


# One publisher at a time, nothing left behind


def test_two_publishers_at_once_then_one_compile_leave_exactly_its_tree(tmp_path: Path) -> None:
    out = tmp_path / "out"
    models = [
        ({"a": A}, lambda: {"A": {"v": 1, "w": 2, "_action": {"go": {}}}}),
        ({"b": B}, lambda: {"B": {"x": 3, "_action": {"stop": {}}}, "C": {"y": 4}}),
    ]
    errors: list[BaseException] = []

    def publisher(mapping: dict[str, Any], library: Any) -> None:
        try:
            for _ in range(40):
                compile_into(out, mapping, library())
        except BaseException as error:
            errors.append(error)

    threads = [threading.Thread(target=publisher, args=model) for model in models]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    assert errors == []

    compile_into(out, {"a": A}, {"A": {"v": 5}})
    assert files_under(out) == [publish.RECORD_NAME, "references/A/v.json", "schemas/a/v.json"]
    assert sorted(path.relative_to(out).as_posix() for path in out.rglob("*") if path.is_dir()) == [
        "references",
        "references/A",
        "schemas",
        "schemas/a",
        "schemas/a/actions",
    ]
    assert [entry.name for entry in tmp_path.iterdir()] == ["out"]


HOLD_LOCK = """
import os, sys, time
from kem_compiler_jsoneditor import publish
lock = publish.PublishLock(sys.argv[1], sys.argv[2], shown=sys.argv[2], made=[])
lock.acquire(10, print)
print("held", flush=True)
if sys.argv[3] == "die":
    os.kill(os.getpid(), 9)
time.sleep(float(sys.argv[3]))
lock.release()
"""


def hold_lock(out: Path, how: str) -> subprocess.Popen[str]:
    process = subprocess.Popen(
        [sys.executable, "-c", HOLD_LOCK, str(out.parent), out.name, how],
        stdout=subprocess.PIPE,
        text=True,
    )
    assert process.stdout is not None and process.stdout.readline() == "held\n"
    return process


def test_a_second_compile_waits_saying_so_and_gives_up_after_its_limit(tmp_path: Path) -> None:
    out = tmp_path / "out"
    holder = hold_lock(out, "30")
    try:
        told: list[str] = []
        with pytest.raises(
            publish.PublishError,
            match=rf"another compile into {out} \(process {holder.pid}\) still runs after 0.5 s",
        ):
            compile_into(out, {"a": A}, {"A": {"v": 1}}, lock_timeout=0.5, on_wait=told.append)
        assert told == [f"waiting for another compile into {out} (process {holder.pid}) to finish"]
        assert not out.exists()
    finally:
        holder.kill()
        holder.wait()


def test_a_check_waits_for_a_running_compile_and_writes_nothing_beside_the_output(
    tmp_path: Path,
) -> None:
    out = tmp_path / "out"
    compile_into(out, {"a": A}, {"A": {"v": 1}})
    holder = hold_lock(out, "0.5")
    told: list[str] = []
    check = publish.check_site(
        {"a": A}, out, document_library={"A": {"v": 1}}, compiler=Writer, on_wait=told.append
    )
    assert holder.wait() == 0 and check.same
    assert told == [f"waiting for another compile into {out} (process {holder.pid}) to finish"]
    assert [entry.name for entry in tmp_path.iterdir()] == ["out"]
    # Without a compile running, a check makes no lock file.
    (tmp_path).chmod(0o555)
    try:
        assert publish.check_site(
            {"a": A}, out, document_library={"A": {"v": 1}}, compiler=Writer
        ).same
    finally:
        tmp_path.chmod(0o755)


def test_a_second_compile_goes_on_once_the_first_is_done(tmp_path: Path) -> None:
    out = tmp_path / "out"
    holder = hold_lock(out, "0.5")
    told: list[str] = []
    compile_into(out, {"a": A}, {"A": {"v": 1}}, on_wait=told.append)
    assert holder.wait() == 0
    assert len(told) == 1 and (out / "schemas/a/v.json").read_text() == "1"
    assert [entry.name for entry in tmp_path.iterdir()] == ["out"]


def test_a_holder_that_died_never_blocks_the_next_compile(tmp_path: Path) -> None:
    out = tmp_path / "out"
    holder = hold_lock(out, "die")
    assert holder.wait() == -signal.SIGKILL
    assert (tmp_path / ".out.lock").exists()
    told: list[str] = []
    compile_into(out, {"a": A}, {"A": {"v": 1}}, lock_timeout=5, on_wait=told.append)
    assert told == []
    assert [entry.name for entry in tmp_path.iterdir()] == ["out"]


KILLED_COMPILE = """
import os, sys
from kem_compiler_jsoneditor import publish
from kem_compiler_jsoneditor.compiler import KemCompilerJsoneditor

step = sys.argv[2]

class Dying(KemCompilerJsoneditor):
    known_messages = []

    @classmethod
    def generate_document_model(cls, *args):
        if step == "compile":
            os.kill(os.getpid(), int(sys.argv[3]))

original = publish.move_into_place

def move_then_die(*args, **kwargs):
    original(*args, **kwargs)
    if step == "publish":
        os.kill(os.getpid(), int(sys.argv[3]))

publish.move_into_place = move_then_die
library = {"A": {"v": 2, "w": 3}, "B": {"v": 4}}
publish.compile_site({"a": type("A", (), {}), "b": type("B", (), {})}, sys.argv[1],
                     document_library=library, compiler=Dying)
"""


@pytest.mark.parametrize("number", [signal.SIGKILL, signal.SIGTERM], ids=["SIGKILL", "SIGTERM"])
@pytest.mark.parametrize("step", ["compile", "publish"])
def test_what_a_killed_compile_left_is_removed_by_the_next(
    tmp_path: Path, step: str, number: int
) -> None:
    out = tmp_path / "out"
    compile_into(out, {"a": A}, {"A": {"v": 1}})
    killed = subprocess.run(
        [sys.executable, "-c", KILLED_COMPILE, str(out), step, str(int(number))]
    )
    assert killed.returncode == -number
    leftovers = [entry.name for entry in tmp_path.iterdir() if entry.name != "out"]
    assert any(".out.staging-" in name for name in leftovers)
    # What a killed publish leaves in the output directory, made up where the kill left none.
    (out / f".{publish.RECORD_NAME}.abcd1234.tmp").write_text("{")
    # Names of the same look that no compile of out made stay.
    mine = [
        tmp_path / ".out.staging-mine",
        tmp_path / ".out.staging-x.staging-abcd1234",
        out / f".{publish.RECORD_NAME}.mine.tmp",
        # Named as a publish keeps an old file, but beside no file of the record.
        out / "references/A/.mine.json.abcd1234.tmp",
    ]
    for path in mine:
        path.write_text("mine")
    victim, victim_before = planted_victim(tmp_path)
    (tmp_path / ".out.staging-zzzz9999").symlink_to(victim)

    compile_into(out, {"a": A}, {"A": {"v": 1}})
    assert sorted(entry.name for entry in tmp_path.iterdir()) == sorted(
        ["out", "victim", ".out.staging-zzzz9999", *(path.name for path in mine[:2])]
    )
    # Also the old files the killed publish kept beside the files it replaced.
    assert sorted(path.name for path in out.rglob(".*")) == sorted(
        [publish.RECORD_NAME, mine[2].name, mine[3].name]
    )
    assert snapshot(victim) == victim_before
    assert files_under(out / "schemas") == ["a/v.json"]


def test_ctrl_c_while_staging_is_removed_waits_until_it_is_gone(
    tmp_path: Path, monkeypatch: pytest.MonkeyPatch
) -> None:
    out = tmp_path / "out"
    original = publish.shutil.rmtree
    removed: list[str] = []

    def interrupt_then_remove(path: Any, *args: Any, **kwargs: Any) -> None:
        os.kill(os.getpid(), signal.SIGINT)
        removed.append(str(path))
        original(path, *args, **kwargs)

    monkeypatch.setattr(publish.shutil, "rmtree", interrupt_then_remove)
    with pytest.raises(KeyboardInterrupt):
        compile_into(out, {"a": A}, {"A": {"v": 1}})
    assert len(removed) == 1 and ".out.staging-" in removed[0]
    assert [entry.name for entry in tmp_path.iterdir()] == ["out"]
    assert (out / "schemas/a/v.json").read_text() == "1"
    assert signal.getsignal(signal.SIGINT) is signal.default_int_handler


@pytest.mark.parametrize("written", ["nosuch/..", "site/../site/", "./site", "link", "sub/../link"])
def test_an_output_path_is_normalised_once_for_staging_comparing_and_publishing(
    tmp_path: Path, monkeypatch: pytest.MonkeyPatch, written: str
) -> None:
    workdir = tmp_path / "site"
    workdir.mkdir()
    (tmp_path / "sub").mkdir()
    # An output directory given by a link to it: published through the link, staged beside it.
    (tmp_path / "link").symlink_to("site")
    monkeypatch.chdir(workdir if written == "nosuch/.." else tmp_path)
    mapping, library = two_resources()
    compile_into(workdir, mapping, library)
    (workdir / "schemas/a/v.json").chmod(0o600)
    before = snapshot(workdir)

    mapping, library = two_resources()
    assert publish.check_site(mapping, written, document_library=library, compiler=Writer).same
    mapping, library = two_resources()
    result = publish.compile_site(mapping, written, document_library=library, compiler=Writer)
    assert result.written == () and result.outdir == written
    assert snapshot(workdir) == before
    assert not (workdir / "nosuch").exists() and not (tmp_path / "nosuch").exists()
    assert sorted(entry.name for entry in tmp_path.iterdir()) == ["link", "site", "sub"]


@pytest.mark.parametrize("plant", ["FIFO", "link"])
def test_a_lock_file_that_is_no_regular_file_is_refused(tmp_path: Path, plant: str) -> None:
    out = tmp_path / "out"
    compile_into(out, {"a": A}, {"A": {"v": 1}})
    victim, victim_before = planted_victim(tmp_path)
    if plant == "FIFO":
        os.mkfifo(tmp_path / ".out.lock")
    else:
        (tmp_path / ".out.lock").symlink_to(victim / "precious.txt")
    before = snapshot(out)
    with pytest.raises(publish.PublishError, match=f"cannot lock {tmp_path / '.out.lock'}"):
        run_bounded(lambda: compile_into(out, {"a": A}, {"A": {"v": 2}}))
    # A check takes no lock of its own: it only waits for one a compile holds.
    result = run_bounded(
        lambda: publish.check_site({"a": A}, out, document_library={"A": {"v": 2}}, compiler=Writer)
    )
    assert result.changes.changed == ["references/A/v.json", "schemas/a/v.json"]
    assert snapshot(out) == before and snapshot(victim) == victim_before


# Through the command line and the watcher

CLI_MODEL = """
from kem_engine import Document
from kem_fields import StringField

class Note(Document):
    title = StringField(sample="Hello")

resources = {"notes": Note}
"""


def test_the_command_line_warns_of_an_unusable_record_and_names_a_linked_folder(
    tmp_path: Path, monkeypatch: pytest.MonkeyPatch, capsys: pytest.CaptureFixture[str]
) -> None:
    from kem_compiler_jsoneditor.__main__ import main

    monkeypatch.chdir(tmp_path)
    monkeypatch.setattr(sys, "path", list(sys.path))
    monkeypatch.setattr(sys, "modules", dict(sys.modules))
    (tmp_path / "publish_cli_model.py").write_text(CLI_MODEL)
    assert main(["compile", "publish_cli_model:resources", "out"]) == 0
    (tmp_path / "out" / publish.RECORD_NAME).unlink()
    os.mkfifo(tmp_path / "out" / publish.RECORD_NAME)
    capsys.readouterr()

    assert run_bounded(lambda: main(["compile", "publish_cli_model:resources", "out"])) == 0
    assert capsys.readouterr().err == (
        f"warning: out/{publish.RECORD_NAME} is not a regular file (a FIFO): it counts as no "
        "record, so no file of an earlier compile is removed\n"
    )

    shutil.move(tmp_path / "out" / "references", tmp_path / "elsewhere")
    (tmp_path / "out" / "references").symlink_to(tmp_path / "elsewhere")
    # No verdict: the tree could not be published.
    assert main(["compile", "--check", "publish_cli_model:resources", "out"]) == 3
    err = capsys.readouterr().err
    assert (
        "would fail: out/references is a symbolic link where the compiled tree has a folder" in err
    )


def test_the_watcher_reads_a_fifo_record_without_blocking(tmp_path: Path) -> None:
    from kem_compiler_jsoneditor import watch

    out = tmp_path / "out"
    compile_into(out, {"a": A}, {"A": {"v": 1}})
    (out / publish.RECORD_NAME).unlink()
    os.mkfifo(out / publish.RECORD_NAME)
    assert run_bounded(lambda: watch.tree_fingerprint(str(out)), 30) == ()


# Leftovers: only a dead writer's staging folder of this very output directory


class Waiting(Writer):
    """Writes as Writer does, halfway waiting for `go`; says it waits by setting `started`."""

    started: threading.Event
    go: threading.Event

    @classmethod
    def create_dir_if_not_exists(cls, directory_name: str) -> None:
        if directory_name.endswith("/schemas/b"):
            cls.started.set()
            assert cls.go.wait(60)
        super().create_dir_if_not_exists(directory_name)


@pytest.mark.parametrize(
    "checked",
    [["project/out"], ["a/out", "b/out", "c/out"], ["tmp/out"], ["tmp/out", "project/out"]],
    ids=["another out", "three other outs", "the same out", "the same and another"],
)
def test_a_compile_removes_no_staging_folder_of_a_check_at_work(
    tmp_path: Path, monkeypatch: pytest.MonkeyPatch, checked: list[str]
) -> None:
    shared = tmp_path / "tmp"
    shared.mkdir()
    monkeypatch.setattr(tempfile, "tempdir", str(shared))
    # A staging folder of shared/out that a killed compile left: that one goes.
    dead = shared / ".out.staging-dead0000"
    (dead / "schemas").mkdir(parents=True)
    outcomes: dict[str, Any] = {}
    threads = []
    for name in checked:
        waiting = type("W", (Waiting,), {"started": threading.Event(), "go": threading.Event()})

        def work(name: str = name, waiting: type = waiting) -> None:
            mapping, library = two_resources()
            try:
                outcomes[name] = publish.check_site(
                    mapping, tmp_path / name, document_library=library, compiler=waiting
                )
            except BaseException as error:
                outcomes[name] = error

        thread = threading.Thread(target=work)
        thread.start()
        assert waiting.started.wait(60)
        threads.append((thread, waiting))
    # The checks are in the middle of their compiles, each with its staging folder in place.
    mapping, library = two_resources()
    compile_into(shared / "out", mapping, library)
    for thread, waiting in threads:
        waiting.go.set()
        thread.join(60)
    compiled = list(two_resources_files())
    for name in checked:
        outcome = outcomes[name]
        assert isinstance(outcome, publish.CheckResult), outcome
        # A check of shared/out itself compares with what the compile has published meanwhile.
        assert outcome.changes.added == ([] if name == "tmp/out" else compiled)
        assert outcome.changes.unchanged == (compiled if name == "tmp/out" else [])
    assert not dead.exists()
    assert [path.name for path in shared.iterdir() if path.name.startswith(".")] == []


def counted_model() -> tuple[dict[str, Any], list[str]]:
    """A mapping whose class Leaf is embedded three times, and the list that each of Leaf's
    get_sample calls appends to."""
    from kem_engine import Document, EmbeddedDocumentField
    from kem_fields import StringField

    asked: list[str] = []

    class Leaf(Document):
        name = StringField(sample="leaf")

        @classmethod
        def get_sample(cls) -> Any:
            asked.append(cls.__name__)
            return super().get_sample()

    class Root(Document):
        first = EmbeddedDocumentField(Leaf)
        second = EmbeddedDocumentField(Leaf)

    return {"roots": Root, "leaves": Leaf}, asked


def each_class_once() -> type:
    from kem_compiler_jsoneditor.once import EachClassOnceCompiler

    return EachClassOnceCompiler


def per_reference() -> type:
    from kem_compiler_jsoneditor.compiler import KemCompilerJsoneditor

    return KemCompilerJsoneditor


@pytest.mark.parametrize("call", [publish.compile_site, publish.check_site])
@pytest.mark.parametrize(
    ("compiler", "generations"),
    [(lambda: None, 1), (each_class_once, 1), (per_reference, 9)],
    ids=["default", "each-class-once", "per-reference"],
)
def test_publishing_generates_each_class_once_unless_told_otherwise(
    tmp_path: Path, call: Any, compiler: Any, generations: int
) -> None:
    mapping, asked = counted_model()
    out = tmp_path / "out"
    call(mapping, out, compiler=compiler())
    assert asked == ["Leaf"] * generations
