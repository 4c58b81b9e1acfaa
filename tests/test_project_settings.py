"""Settings in pyproject.toml ([tool.kem-jsoneditor]): where they are found, what they set,
that the command line wins, and the errors of a table that cannot be used."""

from __future__ import annotations

import textwrap
from pathlib import Path
from typing import Any

import pytest

from kem_compiler_jsoneditor.__main__ import main
from kem_compiler_jsoneditor.cli.config import find_config

MODEL = """
    from kem_engine import Document, action
    from kem_fields import StringField

    class Note(Document):
        title = StringField(sample="Hello")

        @action(description="Archive it")
        def archive(self, reason: str): ...

    resources = {"notes": Note}
"""

TABLE = """
[tool.kem-jsoneditor]
resources = "notes_app:resources"
outdir = "site"
"""


def write(path: Path, text: str) -> None:
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_text(textwrap.dedent(text), encoding="utf-8")


@pytest.mark.parametrize(
    ("layout", "start", "found"),
    [
        ({"pyproject.toml": TABLE}, ".", "pyproject.toml"),
        ({"pyproject.toml": TABLE, "sub/x.txt": ""}, "sub", "pyproject.toml"),
        # One without the table is passed over, as ruff does.
        ({"pyproject.toml": TABLE, "sub/pyproject.toml": "[project]\n"}, "sub", "pyproject.toml"),
        ({"pyproject.toml": TABLE, "sub/pyproject.toml": TABLE}, "sub", "sub/pyproject.toml"),
        # The project's root (.git) ends the walk; its own file is still read.
        ({"pyproject.toml": TABLE, "sub/.git/HEAD": ""}, "sub", None),
        ({"sub/pyproject.toml": TABLE, "sub/.git/HEAD": ""}, "sub", "sub/pyproject.toml"),
        ({"pyproject.toml": TABLE, "sub/.hg/x": "", "sub/deeper/x": ""}, "sub/deeper", None),
        ({"sub/pyproject.toml": TABLE, "x.txt": ""}, ".", None),
    ],
    ids=["here", "above", "passed-over", "nearest", "git-root", "in-root", "hg-root", "below"],
)
def test_the_file_is_found_from_the_current_folder_upward(
    tmp_path: Path, layout: dict[str, str], start: str, found: str | None
) -> None:
    root = tmp_path / "project"
    for name, text in layout.items():
        write(root / name, text)
    (root / start).mkdir(parents=True, exist_ok=True)
    (tmp_path / ".git").mkdir()  # nothing above the test's folder is ever read
    result = find_config(str(root / start))
    assert result == (None if found is None else str(root / found))


def test_compile_and_check_without_arguments_use_the_settings(
    workdir: Path, capsys: pytest.CaptureFixture[str]
) -> None:
    write(workdir / "notes_app.py", MODEL)
    write(workdir / "pyproject.toml", TABLE + 'editor-root = "/editor/"\n')
    assert main(["compile"]) == 0
    assert "into site:" in capsys.readouterr().out
    assert (workdir / "site/schemas/notes/schema_list.json").is_file()
    assert main(["compile", "--check"]) == 0
    assert capsys.readouterr().out.startswith("site is up to date with notes_app:resources")
    # The same tree as the arguments give.
    assert (
        main(["compile", "--check", "notes_app:resources", "site", "--editor-root", "/editor/"])
        == 0
    )


def test_from_a_subfolder_the_paths_are_the_projects(
    workdir: Path, monkeypatch: pytest.MonkeyPatch, capsys: pytest.CaptureFixture[str]
) -> None:
    write(workdir / "notes_app.py", MODEL)
    write(workdir / "pyproject.toml", TABLE)
    (workdir / "docs").mkdir()
    monkeypatch.chdir(workdir / "docs")
    assert main(["compile"]) == 0
    assert "into ../site:" in capsys.readouterr().out
    assert (workdir / "site/schemas/notes/schema_list.json").is_file()
    assert not (workdir / "docs/site").exists()


def test_the_command_line_wins(
    workdir: Path, monkeypatch: pytest.MonkeyPatch, capsys: pytest.CaptureFixture[str]
) -> None:
    write(workdir / "notes_app.py", MODEL)
    write(workdir / "other_app.py", MODEL.replace('"notes"', '"others"'))
    write(workdir / "pyproject.toml", TABLE + "per-reference = true\n")
    calls: list[Any] = []
    from kem_compiler_jsoneditor import publish

    real = publish.compile_site
    monkeypatch.setattr(
        publish,
        "compile_site",
        lambda *args, **kwargs: calls.append((args, kwargs)) or real(*args, **kwargs),
    )
    assert main(["compile", "other_app:resources", "elsewhere", "--once"]) == 0
    ((args, kwargs),) = calls
    assert args[1:] == ("elsewhere", "/")
    assert kwargs["compiler"].__name__ == "EachClassOnceCompiler"
    assert (workdir / "elsewhere/schemas/others").is_dir() and not (workdir / "site").exists()
    calls.clear()
    assert main(["compile"]) == 0
    assert calls[0][1]["compiler"].__name__ == "KemCompilerJsoneditor"


@pytest.mark.parametrize(
    ("table", "message"),
    [
        ("outdri = 'x'\n", "unknown key 'outdri' (did you mean 'outdir'?)"),
        ("typed_actions = true\n", "unknown key 'typed_actions' (did you mean 'typed-actions'?)"),
        ("colour = 1\n", "unknown key 'colour'; the keys are resources, outdir, editor-root"),
        ("typed-actions = 'yes'\n", "typed-actions must be true or false"),
        ("outdir = 3\n", "outdir must be a text (a folder)"),
        ("resources = 'notes_app'\n", "resources: expected MODULE:NAME, got 'notes_app'"),
    ],
    ids=["near", "underscore", "far", "not-bool", "not-text", "not-target"],
)
def test_a_table_that_cannot_be_used_is_bad_usage_naming_file_and_key(
    workdir: Path, capsys: pytest.CaptureFixture[str], table: str, message: str
) -> None:
    write(workdir / "notes_app.py", MODEL)
    write(workdir / "pyproject.toml", "[tool.kem-jsoneditor]\n" + table)
    with pytest.raises(SystemExit) as exit_info:
        main(["compile", "notes_app:resources", "out"])
    assert exit_info.value.code == 2
    err = capsys.readouterr().err
    assert str(workdir / "pyproject.toml") in err and message in err
    assert not (workdir / "out").exists()


def test_a_file_that_is_not_toml_but_names_the_table_is_an_error(
    workdir: Path, capsys: pytest.CaptureFixture[str]
) -> None:
    write(workdir / "pyproject.toml", "[tool.kem-jsoneditor\nresources = \n")
    with pytest.raises(SystemExit) as exit_info:
        main(["compile"])
    assert exit_info.value.code == 2
    assert "pyproject.toml: not valid TOML" in capsys.readouterr().err


def test_a_fifo_in_place_of_the_file_is_refused_without_waiting(
    workdir: Path, capsys: pytest.CaptureFixture[str]
) -> None:
    import os

    os.mkfifo(workdir / "pyproject.toml")
    write(workdir / "notes_app.py", MODEL)
    assert main(["compile", "notes_app:resources", "out"]) == 0


@pytest.mark.parametrize(
    "argv",
    [["preview", "--watch"], ["preview", "--watch", "--typed-actions", "out"], ["compile"]],
    ids=["watch", "watch-then-option", "compile"],
)
def test_without_the_mapping_anywhere_the_message_says_what_to_give(
    workdir: Path, capsys: pytest.CaptureFixture[str], argv: list[str]
) -> None:
    with pytest.raises(SystemExit) as exit_info:
        main(argv)
    assert exit_info.value.code == 2
    err = capsys.readouterr().err
    assert "takes MODULE:NAME, the resource mapping to compile" in err
    assert "expected one argument" not in err


def test_preview_watch_takes_the_settings_and_hands_them_to_its_compiles(
    workdir: Path, monkeypatch: pytest.MonkeyPatch
) -> None:
    from kem_compiler_jsoneditor import watch

    write(
        workdir / "pyproject.toml",
        TABLE + "typed-actions = true\ncompiler = 'my_compiler:Mine'\neditor-root = '/e/'\n",
    )
    calls: list[dict[str, Any]] = []
    monkeypatch.setattr(watch, "run", lambda **kwargs: calls.append(kwargs) or 0)
    assert main(["preview", "--watch", "--editor-root", "/", "-q"]) == 0
    (kwargs,) = calls
    assert (kwargs["module_name"], kwargs["name"], kwargs["outdir"]) == (
        "notes_app",
        "resources",
        "site",
    )
    assert kwargs["compile_arguments"] == [
        "--editor-root",
        "/",
        "--typed-actions",
        "--compiler",
        "my_compiler:Mine",
        "--quiet",
    ]


def test_plain_preview_takes_only_the_output_folder(
    workdir: Path, monkeypatch: pytest.MonkeyPatch
) -> None:
    from kem_compiler_jsoneditor import preview

    write(workdir / "pyproject.toml", TABLE)
    seen: list[str] = []

    def open_site(outdir: str, *args: Any, **kwargs: Any) -> Any:
        seen.append(outdir)
        raise preview.PreviewError("stop here")

    monkeypatch.setattr(preview, "open_site", open_site)
    assert main(["preview"]) == 1
    assert seen == ["site"]


def test_the_readmes_error_line_is_what_compile_prints(
    workdir: Path, capsys: pytest.CaptureFixture[str]
) -> None:
    readme = (Path(__file__).resolve().parents[1] / "README.md").read_text(encoding="utf-8")
    shown = next(
        line
        for line in readme.splitlines()
        if line.startswith("kem-jsoneditor compile: error: /home/me/shop/pyproject.toml")
    )
    write(workdir / "pyproject.toml", '[tool.kem-jsoneditor]\noutdri = "site"\n')
    with pytest.raises(SystemExit):
        main(["compile"])
    printed = capsys.readouterr().err.splitlines()[-1]
    assert printed == shown.replace("/home/me/shop", str(workdir))


@pytest.mark.parametrize(
    "given",
    [["--strict"], ["-q"], ["--verbose"], ["--compiler", "m:C"], ["--per-reference"]],
    ids=["strict", "quiet", "verbose", "compiler", "per-reference"],
)
def test_the_compile_options_of_preview_need_watch(
    workdir: Path, capsys: pytest.CaptureFixture[str], given: list[str]
) -> None:
    with pytest.raises(SystemExit) as exit_info:
        main(["preview", "out", *given])
    assert exit_info.value.code == 2
    flag = {"-q": "--quiet"}.get(given[0], given[0])
    assert f"error: {flag} only applies with --watch MODULE:NAME" in capsys.readouterr().err
