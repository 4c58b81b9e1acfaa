"""Publishing on a user's machine: a small descriptor limit, and a step of publishing failing.

A publish that fails at any step leaves the output directory as it was (an output directory
that did not exist does not exist afterwards) and says what could not be written.
"""

from __future__ import annotations

import errno
import json
import os
import re
import stat
import subprocess
import sys
import textwrap
from collections.abc import Iterator
from contextlib import contextmanager
from pathlib import Path
from typing import Any

import pytest

from helpers import TESTS_ON_PATH, Writer
from kem_compiler_jsoneditor import __main__ as command_line
from kem_compiler_jsoneditor import publish


def big_model(resources: int, value: int = 1) -> tuple[dict[str, Any], dict[str, Any]]:
    """`resources` resources with a document and an action each: three folders apiece."""
    mapping = {f"r{index}": type(f"D{index}", (), {}) for index in range(resources)}
    library = {
        f"D{index}": {"v": value, "_action": {"go": {"n": index + value}}}
        for index in range(resources)
    }
    return mapping, library


def tree_of(root: Path) -> dict[str, tuple[Any, ...]]:
    """Every entry below root (root included): kind, mode, and for files inode, mtime, bytes.

    A folder's modification time is left out: a publish that was put back has added and
    removed names in it."""
    entries: dict[str, tuple[Any, ...]] = {}
    if not os.path.lexists(root):
        return entries
    for path in [root, *sorted(root.rglob("*"))]:
        info = path.lstat()
        kind = stat.S_IFMT(info.st_mode)
        entry: tuple[Any, ...] = (kind, stat.S_IMODE(info.st_mode))
        if stat.S_ISREG(info.st_mode):
            entry += (info.st_ino, info.st_mtime_ns, path.read_bytes())
        elif stat.S_ISLNK(info.st_mode):
            entry += (os.readlink(path),)
        entries[path.relative_to(root).as_posix()] = entry
    return entries


# A descriptor limit as a user's machine has it

UNDER_LIMIT = TESTS_ON_PATH + textwrap.dedent(
    """
    import json, os, resource, sys
    from pathlib import Path
    from helpers import Writer
    from kem_compiler_jsoneditor import publish
    from test_publish_failures import big_model

    limit, out = int(sys.argv[1]), Path(sys.argv[2])
    resource.setrlimit(resource.RLIMIT_NOFILE, (limit, limit))
    steps = [(400, 1), (400, 2), (200, 2), (450, 3)]
    for resources, value in steps:
        mapping, library = big_model(resources, value)
        handed: list[str] = []
        result = publish.compile_site(
            mapping, out, document_library=library, compiler=Writer,
            on_file=lambda relative, data: handed.append(relative),
        )
        assert handed == list(result.files)
        schemas = sorted(path.name for path in (out / "schemas").iterdir())
        assert schemas == sorted(mapping), (resources, len(schemas))
        for name in mapping:
            document = mapping[name].__name__
            action = json.loads((out / "schemas" / name / "actions" / "go.json").read_text())
            assert action == {"n": int(document[1:]) + value}, (name, action)
        print(resources, len(result.written), len(result.removed))
    mapping, library = big_model(450, 3)
    check = publish.check_site(mapping, out, document_library=library, compiler=Writer)
    assert check.same and len(check.files) == 1350, check.changes
    """
)


@pytest.mark.parametrize("limit", [1024, 256])
def test_a_large_tree_publishes_and_republishes_under_a_small_descriptor_limit(
    tmp_path: Path, limit: int
) -> None:
    out = tmp_path / "out"
    env = dict(os.environ, PYTHONPATH=str(Path(__file__).resolve().parent))
    done = subprocess.run(
        [sys.executable, "-c", UNDER_LIMIT, str(limit), str(out)],
        capture_output=True,
        text=True,
        timeout=600,
        env=env,
    )
    assert done.returncode == 0, done.stderr[-3000:]
    # Every file of 400 resources, then every one changed, then half dropped, then 450 again.
    assert done.stdout.split("\n")[:4] == ["400 1200 0", "400 1200 0", "200 0 600", "450 1350 0"]
    assert sorted(path.name for path in tmp_path.iterdir()) == ["out"]


def test_the_folder_cache_stays_small_and_never_follows_a_link(tmp_path: Path) -> None:
    out = tmp_path / "out"
    mapping, library = big_model(60)
    publish.compile_site(mapping, out, document_library=library, compiler=Writer)
    with publish.OutputFolder(str(out), str(out)) as folder:
        for name in mapping:
            assert folder.folder(f"schemas/{name}/actions") is not None
            assert len(folder.fds) <= publish.OutputFolder.CACHED_FOLDERS
        # A folder closed by the cache and swapped for a link meanwhile is not reached again.
        (out / "schemas/r0").rename(tmp_path / "away")
        (out / "schemas/r0").symlink_to(tmp_path / "away")
        assert folder.folder("schemas/r0/actions") is None
        assert folder.lstat("schemas/r0/actions/go.json") is None


# A step of publishing failing


class Injected:
    """Makes the `nth` call of the os function `name` (or of publish's own `rename_new`) that
    publishing makes fail with `code`."""

    def __init__(self, name: str, nth: int, code: int = errno.ENOSPC) -> None:
        self.name, self.nth, self.code = name, nth, code
        self.calls = 0
        self.active = False

    def failing(self, original: Any) -> Any:
        def call(*args: Any, **kwargs: Any) -> Any:
            if self.active:
                self.calls += 1
                if self.calls == self.nth:
                    raise OSError(self.code, os.strerror(self.code))
            return original(*args, **kwargs)

        return call

    @property
    def fired(self) -> bool:
        return self.calls >= self.nth


@contextmanager
def injected(
    monkeypatch: pytest.MonkeyPatch, injection: Injected, *, links: bool
) -> Iterator[None]:
    """The injection, active while publish_tree runs; without `links` no hard link works."""
    with monkeypatch.context() as patch:
        where = publish if injection.name == "rename_new" else os
        patch.setattr(where, injection.name, injection.failing(getattr(where, injection.name)))
        if not links:

            def no_link(*args: Any, **kwargs: Any) -> None:
                raise OSError(errno.EPERM, os.strerror(errno.EPERM))

            patch.setattr(os, "link", no_link)
        original = publish.publish_tree

        def publishing(*args: Any, **kwargs: Any) -> Any:
            injection.active = True
            try:
                return original(*args, **kwargs)
            finally:
                injection.active = False

        patch.setattr(publish, "publish_tree", publishing)
        yield


def earlier_tree(out: Path) -> None:
    """A published tree that the next compile changes, extends and prunes, with a file and a
    link no compile wrote."""
    mapping, library = big_model(3)
    library["D2"]["_action"]["stop"] = {"s": 1}
    publish.compile_site(mapping, out, document_library=library, compiler=Writer)
    (out / "schemas/r0/v.json").chmod(0o640)
    (out / "README").write_text("mine")
    (out / "schemas/r1/mine.json").symlink_to("../r0/v.json")


OUTDIR_STATES = {
    "compiled before": earlier_tree,
    "missing": lambda out: None,
    "missing with parents": lambda out: None,
}
STEPS = ["mkdir", "open", "link", "replace", "unlink", "fchmod", "symlink", "rename_new"]


@pytest.mark.parametrize("links", [True, False], ids=["hard links", "no hard links"])
@pytest.mark.parametrize("step", STEPS)
@pytest.mark.parametrize("state", list(OUTDIR_STATES))
def test_a_failing_step_of_publishing_puts_everything_back_and_names_what_failed(
    tmp_path: Path, monkeypatch: pytest.MonkeyPatch, state: str, step: str, links: bool
) -> None:
    failures = 0
    for nth in range(1, 500):
        place = tmp_path / str(nth)
        out = place / "site" / "deep" / "out" if state.endswith("parents") else place / "out"
        place.mkdir()
        OUTDIR_STATES[state](out)
        before, around = tree_of(out), sorted(place.iterdir())
        mapping, library = big_model(4, value=2)
        injection = Injected(step, nth)
        with injected(monkeypatch, injection, links=links):
            try:
                result = publish.compile_site(
                    mapping, out, document_library=library, compiler=Writer
                )
            except publish.PublishError as error:
                assert injection.fired
                failures += 1
                message = str(error)
                assert re.match(f"cannot (read|write|remove) {re.escape(str(out))}", message)
                assert message.endswith("No space left on device; nothing was changed"), message
                if not links:
                    # Without hard links a file is put back as a copy: the same bytes, mode
                    # and modification time in a new inode.
                    before = {path: entry[:2] + entry[3:] for path, entry in before.items()}
                    after = {path: entry[:2] + entry[3:] for path, entry in tree_of(out).items()}
                else:
                    after = tree_of(out)
                assert after == before, (nth, message)
                assert sorted(place.iterdir()) == around
                continue
        # Published, whether the failing call was one publishing can do without or none was made.
        assert len(result.files) == 4 * 3
        assert json.loads((out / "schemas/r3/actions/go.json").read_text()) == {"n": 5}
        left = [path.name for path in out.rglob(".*") if path.name != publish.RECORD_NAME]
        if injection.fired:
            # Removing what was kept for putting back failed once all was published: it stays,
            # under a temporary name.
            assert all(re.fullmatch(r"\..+\.[0-9a-f]{8}\.tmp", name) for name in left), left
        else:
            assert left == []
        if before:
            assert (out / "README").read_text() == "mine"
            assert not (out / "schemas/r2/actions/stop.json").exists()
            assert stat.S_IMODE((out / "schemas/r0/v.json").stat().st_mode) == 0o640
        if not injection.fired:
            break
    else:
        pytest.fail("publishing never got through")
    # A folder that the output directory lacks moves in whole: into one that has been
    # compiled before, no folder is made.
    if step in ("open", "replace", "rename_new") or (
        step == "mkdir" and state != "compiled before"
    ):
        assert failures > 0


def test_a_full_disk_while_publishing_names_the_file_and_says_nothing_changed(
    workdir: Path, monkeypatch: pytest.MonkeyPatch, capsys: pytest.CaptureFixture[str]
) -> None:
    (workdir / "notes_model.py").write_text(
        "from kem_engine import Document\n"
        "from kem_fields import FloatField\n"
        "class Note(Document):\n"
        "    weight = FloatField()\n"
        "resources = {'notes': Note}\n"
    )
    # The folders move in whole; the second replace is the record's, once they are in.
    injection = Injected("replace", 2)
    with injected(monkeypatch, injection, links=True):
        status = command_line.main(["compile", "notes_model:resources", "out"])
    err = capsys.readouterr().err
    assert injection.fired
    assert status == command_line.EXIT_FAILED
    assert "Traceback" not in err
    assert re.fullmatch(
        "kem-jsoneditor compile: error: publishing into out failed: cannot write "
        f"out/{re.escape(publish.RECORD_NAME)}: No space left on device; nothing was changed\n",
        err,
    ), err
    assert sorted(workdir.iterdir()) == [workdir / "notes_model.py"]


# Folders that the output directory lacks move in whole


def staging_of(out: Path) -> Path:
    (staging,) = out.parent.glob(f".{out.name}{publish.STAGING_INFIX}*")
    return staging


def plant_link_file(staging: Path, elsewhere: Path) -> None:
    (staging / "schemas/r1/v.json").unlink()
    (staging / "schemas/r1/v.json").symlink_to(elsewhere / "secret")


def plant_extra_link(staging: Path, elsewhere: Path) -> None:
    (staging / "schemas/r1/actions/more.json").symlink_to(elsewhere / "secret")


def plant_linked_folder(staging: Path, elsewhere: Path) -> None:
    (staging / "schemas/r1/actions").rename(elsewhere / "actions")
    (staging / "schemas/r1/actions").symlink_to(elsewhere / "actions")


def plant_fifo(staging: Path, elsewhere: Path) -> None:
    os.mkfifo(staging / "references/D0/pipe.json")


def plant_unwritten_file(staging: Path, elsewhere: Path) -> None:
    (staging / "references/D1/extra.json").write_text("{}")


def take_a_file(staging: Path, elsewhere: Path) -> None:
    (staging / "schemas/r1/actions/go.json").unlink()


PLANTED = {
    "a staged file swapped for a link": (plant_link_file, "schemas/r1/v.json"),
    "a link added": (plant_extra_link, "schemas/r1/actions/more.json"),
    "a staged folder swapped for a link": (plant_linked_folder, "schemas/r1/actions"),
    "a FIFO added": (plant_fifo, "references/D0/pipe.json"),
    "a file the compile did not write": (plant_unwritten_file, "references/D1/extra.json"),
    "a staged file gone": (take_a_file, "schemas/r1/actions/go.json"),
}


@pytest.mark.parametrize("compiled_before", [False, True], ids=["missing", "compiled before"])
@pytest.mark.parametrize("planted", list(PLANTED))
def test_what_is_planted_in_staging_is_never_moved_into_the_output_directory(
    tmp_path: Path, planted: str, compiled_before: bool
) -> None:
    out, elsewhere = tmp_path / "out", tmp_path / "elsewhere"
    elsewhere.mkdir()
    (elsewhere / "secret").write_text("not to be served")
    if compiled_before:
        # references/D0 is there; D1, schemas/r1 and what is in them are new.
        mapping, library = big_model(1)
        publish.compile_site(mapping, out, document_library=library, compiler=Writer)
        (out / "references/D0/v.json").write_text("old")
    before = tree_of(out)
    plant, where = PLANTED[planted]
    if compiled_before and where.startswith("references/D0"):
        where = "references/D1/pipe.json"
        plant = lambda staging, _: os.mkfifo(staging / where)  # noqa: E731

    def on_file(relative: str, data: bytes) -> None:
        # After the last file is handed over, before anything is published.
        if relative == "schemas/r1/v.json":
            plant(staging_of(out), elsewhere)

    mapping, library = big_model(2, value=2)
    with pytest.raises(publish.PublishError) as raised:
        publish.compile_site(
            mapping, out, document_library=library, compiler=Writer, on_file=on_file
        )
    assert str(raised.value) == (
        f"{out / where} is not what the compile staged (a link, or an entry it did not write); "
        "nothing was changed: compile again"
    )
    assert tree_of(out) == before
    assert sorted(path.name for path in tmp_path.iterdir()) == (
        ["elsewhere", "out"] if compiled_before else ["elsewhere"]
    )
    assert (elsewhere / "secret").read_text() == "not to be served"


RENAME_TARGETS = {
    "nothing": lambda target: None,
    "an empty folder": lambda target: target.mkdir(),
    "a file": lambda target: target.write_text("mine"),
    "a link": lambda target: target.symlink_to("nowhere"),
}


@pytest.mark.parametrize("renameat2", [True, False], ids=["renameat2", "looked at first"])
@pytest.mark.parametrize("standing", list(RENAME_TARGETS))
def test_a_folder_moved_in_whole_never_replaces_what_stands_there(
    tmp_path: Path, monkeypatch: pytest.MonkeyPatch, standing: str, renameat2: bool
) -> None:
    if not renameat2:
        monkeypatch.setattr(publish, "RENAMEAT2", None)
    source, target = tmp_path / "source", tmp_path / "target"
    (source / "moved").mkdir(parents=True)
    (source / "moved/file.json").write_text("{}")
    target.mkdir()
    RENAME_TARGETS[standing](target / "moved")
    before = tree_of(target)
    source_fd = os.open(source, os.O_RDONLY | os.O_DIRECTORY)
    target_fd = os.open(target, os.O_RDONLY | os.O_DIRECTORY)
    try:
        if standing == "nothing":
            publish.rename_new("moved", source_fd, target_fd)
            assert (target / "moved/file.json").read_text() == "{}"
            assert not (source / "moved").exists()
        else:
            with pytest.raises(FileExistsError):
                publish.rename_new("moved", source_fd, target_fd)
            assert tree_of(target) == before
            assert (source / "moved/file.json").read_text() == "{}"
    finally:
        os.close(source_fd)
        os.close(target_fd)


@pytest.mark.parametrize("across", [False, True], ids=["one file system", "across file systems"])
def test_new_folders_move_in_whole_and_file_by_file_across_file_systems(
    tmp_path: Path, monkeypatch: pytest.MonkeyPatch, across: bool
) -> None:
    out = tmp_path / "out"
    mapping, library = big_model(2)
    publish.compile_site(mapping, out, document_library=library, compiler=Writer)
    made: list[str] = []
    original_mkdir = os.mkdir
    if across:

        def other_device(name: str, source: int, target: int) -> None:
            raise OSError(errno.EXDEV, os.strerror(errno.EXDEV))

        monkeypatch.setattr(publish, "rename_new", other_device)

    def mkdir(path: Any, *args: Any, **kwargs: Any) -> None:
        made.append(os.fspath(path))
        original_mkdir(path, *args, **kwargs)

    original_publish = publish.publish_tree

    def publishing(*args: Any, **kwargs: Any) -> Any:
        with monkeypatch.context() as patch:
            patch.setattr(os, "mkdir", mkdir)
            return original_publish(*args, **kwargs)

    monkeypatch.setattr(publish, "publish_tree", publishing)
    mapping, library = big_model(4)
    result = publish.compile_site(mapping, out, document_library=library, compiler=Writer)
    assert result.written == tuple(
        path for path in result.files if path.split("/")[1] in ("D2", "D3", "r2", "r3")
    )
    for index in range(4):
        assert json.loads((out / f"schemas/r{index}/actions/go.json").read_text()) == {
            "n": index + 1
        }
    # Moved in whole, no folder is made; file by file, each new one is.
    assert sorted(made) == (["D2", "D3", "actions", "actions", "r2", "r3"] if across else [])
    assert [path.name for path in tmp_path.iterdir()] == ["out"]


KILLED_AFTER_MOVE = TESTS_ON_PATH + textwrap.dedent(
    """
    import os, signal, sys
    from helpers import Writer
    from kem_compiler_jsoneditor import publish
    from test_publish_failures import big_model

    out, nth = sys.argv[1], int(sys.argv[2])
    original, calls = publish.rename_new, []

    def rename_new(*args):
        original(*args)
        calls.append(args)
        if len(calls) == nth:
            os.kill(os.getpid(), signal.SIGKILL)

    publish.rename_new = rename_new
    mapping, library = big_model(4, value=2)
    publish.compile_site(mapping, out, document_library=library, compiler=Writer)
    """
)


@pytest.mark.parametrize("nth", [1, 2])
@pytest.mark.parametrize("compiled_before", [False, True], ids=["missing", "compiled before"])
def test_a_publish_killed_after_a_folder_moved_in_whole_is_finished_by_the_next(
    tmp_path: Path, nth: int, compiled_before: bool
) -> None:
    out, expected = tmp_path / "out", tmp_path / "expected"
    mapping, library = big_model(4, value=2)
    publish.compile_site(mapping, expected, document_library=library, compiler=Writer)
    if compiled_before:
        # Two new resources: references/D2, D3 and schemas/r2, r3 move in whole.
        mapping, library = big_model(2)
        publish.compile_site(mapping, out, document_library=library, compiler=Writer)
    env = dict(os.environ, PYTHONPATH=str(Path(__file__).resolve().parent))
    killed = subprocess.run(
        [sys.executable, "-c", KILLED_AFTER_MOVE, str(out), str(nth)], env=env, timeout=600
    )
    assert killed.returncode == -9
    mapping, library = big_model(4, value=2)
    publish.compile_site(mapping, out, document_library=library, compiler=Writer)

    def contents(root: Path) -> dict[str, bytes]:
        return {
            path.relative_to(root).as_posix(): path.read_bytes()
            for path in root.rglob("*")
            if path.is_file()
        }

    assert contents(out) == contents(expected)
    assert sorted(path.name for path in tmp_path.iterdir()) == ["expected", "out"]


def swap_staged_file(staging: Path, elsewhere: Path) -> None:
    (staging / "schemas/r1/v.json").unlink()
    (staging / "schemas/r1/v.json").symlink_to(elsewhere / "secret")


def swap_staged_folder(staging: Path, elsewhere: Path) -> None:
    (staging / "schemas/r1").rename(elsewhere / "r1")
    (staging / "schemas/r1").symlink_to(elsewhere / "r1")


@pytest.mark.parametrize(
    "plant", [swap_staged_file, swap_staged_folder], ids=["a file", "a folder"]
)
def test_a_changed_file_is_never_moved_through_or_as_a_link_planted_in_staging(
    tmp_path: Path, plant: Any
) -> None:
    out, elsewhere = tmp_path / "out", tmp_path / "elsewhere"
    elsewhere.mkdir()
    (elsewhere / "secret").write_text("not to be served")
    (elsewhere / "secret").chmod(0o604)
    mapping, library = big_model(2)
    publish.compile_site(mapping, out, document_library=library, compiler=Writer)
    # A changed file keeps its permission bits: the chmod must not reach through a link.
    (out / "schemas/r1/v.json").chmod(0o640)
    before = tree_of(out)

    def on_file(relative: str, data: bytes) -> None:
        if relative == "schemas/r1/v.json":
            plant(staging_of(out), elsewhere)

    mapping, library = big_model(2, value=2)
    with pytest.raises(publish.PublishError) as raised:
        publish.compile_site(
            mapping, out, document_library=library, compiler=Writer, on_file=on_file
        )
    assert "nothing was changed" in str(raised.value)
    assert tree_of(out) == before
    assert (elsewhere / "secret").read_text() == "not to be served"
    assert stat.S_IMODE((elsewhere / "secret").stat().st_mode) == 0o604


@pytest.mark.parametrize("setgid", ["output folder", "staging", "neither"])
def test_a_new_folder_gets_the_group_and_set_group_id_bit_that_making_it_there_gives(
    tmp_path: Path, setgid: str
) -> None:
    out = tmp_path / "out"
    mapping, library = big_model(1)
    publish.compile_site(mapping, out, document_library=library, compiler=Writer)
    group = os.getgid() + 1 if os.getuid() == 0 else os.getgid()
    if setgid == "output folder":
        os.chown(out / "schemas", -1, group)
        (out / "schemas").chmod(0o2775)
    elif setgid == "staging":
        # The staging folder is made beside the output folder and inherits from its parent.
        os.chown(tmp_path, -1, group)
        tmp_path.chmod(0o2775)
    mkdir_gives = tmp_path / "made-by-mkdir"
    os.mkdir(out / "schemas" / mkdir_gives.name)
    expected = (out / "schemas" / mkdir_gives.name).stat()
    os.rmdir(out / "schemas" / mkdir_gives.name)
    mapping, library = big_model(2)
    publish.compile_site(mapping, out, document_library=library, compiler=Writer)
    for name in ("r1", "r1/actions"):
        made = (out / "schemas" / name).stat()
        assert (made.st_gid, made.st_mode & stat.S_ISGID) == (
            expected.st_gid,
            expected.st_mode & stat.S_ISGID,
        ), name
