"""The pre-commit hook kem-jsoneditor-check, run by pre-commit's own try-repo in a temporary
project: it passes while the committed tree is current and fails with the list when not.

pre-commit installs the hook's repository into an environment of its own, which builds the
compiler there once (its package index is the only network it needs). The repository it
installs is a temporary git repository holding the checkout's package files as they are now,
so what is tested is this checkout, committed or not. The hook's environment gets the stand-in
framework through PYTHONPATH, where a project would name its framework in
additional_dependencies.
"""

from __future__ import annotations

import os
import shutil
import subprocess
import sys
import textwrap
from pathlib import Path

import pytest

from kem_compiler_jsoneditor.__main__ import main

REPOSITORY = Path(__file__).resolve().parents[1]
# What pip needs of the checkout to build and install the package, and the hook's file.
PACKAGE_FILES = (
    "pyproject.toml",
    "CMakeLists.txt",
    "README.md",
    "LICENSE",
    ".pre-commit-hooks.yaml",
)
# Installing builds the extension: minutes on a busy machine with 2 cores.
INSTALL_SECONDS = 1800

MODEL = """
    from kem_engine import Document
    from kem_fields import StringField

    class Note(Document):
        title = StringField(sample="x")

    resources = {"notes": Note}
"""


def git(folder: Path, *args: str) -> None:
    subprocess.run(
        ["git", "-c", "user.name=test", "-c", "user.email=test@example.org", *args],
        cwd=folder,
        check=True,
        capture_output=True,
        timeout=120,
    )


def hook_repository(target: Path) -> Path:
    """A git repository with the checkout's package files, committed."""
    target.mkdir()
    for name in PACKAGE_FILES:
        shutil.copy2(REPOSITORY / name, target / name)
    shutil.copytree(
        REPOSITORY / "src",
        target / "src",
        ignore=shutil.ignore_patterns("__pycache__", "*.so", "*.egg-info"),
    )
    git(target, "init", "-q")
    git(target, "add", "-A")
    git(target, "commit", "-q", "-m", "the checkout")
    return target


def try_repo(project: Path, repository: Path, home: Path) -> subprocess.CompletedProcess[str]:
    env = dict(os.environ)
    env.pop("PYTHONPATH", None)
    env.update(
        PRE_COMMIT_HOME=str(home),
        PYTHONPATH=str(REPOSITORY / "framework-standin"),
        # The build's own output is not wanted in the hook's report.
        PIP_DISABLE_PIP_VERSION_CHECK="1",
    )
    return subprocess.run(
        [
            sys.executable,
            "-m",
            "pre_commit",
            "try-repo",
            str(repository),
            "kem-jsoneditor-check",
            "--all-files",
        ],
        cwd=project,
        env=env,
        capture_output=True,
        text=True,
        timeout=INSTALL_SECONDS,
    )


def test_the_hook_passes_when_current_and_fails_with_the_list_when_stale(
    workdir: Path, tmp_path_factory: pytest.TempPathFactory
) -> None:
    repository = hook_repository(tmp_path_factory.mktemp("hook") / "repository")
    project = workdir / "project"
    project.mkdir()
    (project / "notes_app.py").write_text(textwrap.dedent(MODEL), encoding="utf-8")
    (project / "pyproject.toml").write_text(
        '[tool.kem-jsoneditor]\nresources = "notes_app:resources"\noutdir = "site"\n',
        encoding="utf-8",
    )
    git(project, "init", "-q")
    os.chdir(project)
    assert main(["compile"]) == 0
    git(project, "add", "-A")
    git(project, "commit", "-q", "-m", "the model and its tree")
    home = tmp_path_factory.mktemp("pre-commit-home")

    current = try_repo(project, repository, home)
    assert current.returncode == 0, current.stdout + current.stderr
    assert "kem-jsoneditor compile --check" in current.stdout
    assert "Passed" in current.stdout

    (project / "notes_app.py").write_text(
        textwrap.dedent(MODEL).replace('"notes"', '"memos"'), encoding="utf-8"
    )
    git(project, "add", "-A")
    stale = try_repo(project, repository, home)
    assert stale.returncode == 1, stale.stdout + stale.stderr
    assert "Failed" in stale.stdout
    assert "site is not up to date with notes_app:resources" in stale.stdout
    assert "  added    schemas/memos/schema_list.json" in stale.stdout
    assert "  removed  schemas/notes/schema_list.json" in stale.stdout
