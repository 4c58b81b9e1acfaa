"""The documentation site: mkdocs.yml builds docs/ with `mkdocs build --strict`, every link
resolved, the README on its first page and the files outside docs/ that pages link to beside
them; a broken link fails the build."""

from __future__ import annotations

import shutil
import subprocess
import sys
from pathlib import Path

import pytest

REPOSITORY = Path(__file__).resolve().parents[1]


def build(root: Path, site: Path) -> subprocess.CompletedProcess[str]:
    return subprocess.run(
        [
            sys.executable,
            "-m",
            "mkdocs",
            "build",
            "--strict",
            "-f",
            str(root / "mkdocs.yml"),
            "-d",
            str(site),
        ],
        cwd=root,
        capture_output=True,
        text=True,
        timeout=300,
        check=False,
    )


def test_the_repository_s_docs_build_strictly(tmp_path: Path) -> None:
    site = tmp_path / "site"
    result = build(REPOSITORY, site)
    assert result.returncode == 0, result.stderr
    index = (site / "index.html").read_text(encoding="utf-8")
    # The README, with its links to docs/ turned into links between the site's pages.
    assert "Your own model in five minutes" in index
    assert 'href="models/"' in index and 'href="docs/models.md"' not in index
    models = (site / "models" / "index.html").read_text(encoding="utf-8")
    assert 'href="../#your-own-model-in-five-minutes"' in models
    # A source file that a page links to is served beside it, byte for byte.
    assert (site / "source" / "benchmarks" / "validate.py").read_bytes() == (
        REPOSITORY / "benchmarks" / "validate.py"
    ).read_bytes()
    assert (site / "source" / "benchmarks" / "index.html").is_file()
    # Nothing is written into the checkout.
    assert not (REPOSITORY / "docs" / "source").exists()


@pytest.fixture
def checkout(tmp_path: Path) -> Path:
    """What the site is built from, copied, for a test to break."""
    root = tmp_path / "checkout"
    root.mkdir()
    for name in ("mkdocs.yml", "README.md"):
        shutil.copy(REPOSITORY / name, root / name)
    shutil.copytree(REPOSITORY / "docs", root / "docs")
    shutil.copytree(
        REPOSITORY / "benchmarks", root / "benchmarks", ignore=shutil.ignore_patterns("__pycache__")
    )
    (root / "scripts").mkdir()
    shutil.copy(REPOSITORY / "scripts" / "mkdocs_hooks.py", root / "scripts")
    return root


@pytest.mark.parametrize(
    ("page", "line", "named"),
    [
        ("docs/speed.md", "[gone](../benchmarks/missing.md)", "missing.md"),
        ("docs/speed.md", "[gone](../benchmarks/missing.py)", "missing.py"),
        ("docs/models.md", "[gone](../README.md#no-such-heading)", "no-such-heading"),
        ("docs/models.md", "[gone](nothing.md)", "nothing.md"),
        ("README.md", "[gone](docs/nothing.md)", "nothing.md"),
        ("README.md", "[gone](docs/models.md#no-such-part)", "no-such-part"),
        ("benchmarks/README.md", "[gone](missing_notes.md)", "missing_notes.md"),
    ],
    ids=[
        "outside docs",
        "source file",
        "README anchor",
        "docs page",
        "from the README",
        "anchor from the README",
        "from a linked file",
    ],
)
def test_a_broken_link_fails_the_build_naming_it(
    checkout: Path, tmp_path: Path, page: str, line: str, named: str
) -> None:
    path = checkout / page
    path.write_text(path.read_text(encoding="utf-8") + f"\n\n{line}\n", encoding="utf-8")
    result = build(checkout, tmp_path / "site")
    assert result.returncode != 0
    assert named in result.stderr


def test_links_in_code_blocks_are_left_alone(checkout: Path, tmp_path: Path) -> None:
    path = checkout / "docs" / "speed.md"
    path.write_text(
        path.read_text(encoding="utf-8") + "\n\n```markdown\n[x](../README.md)\n```\n",
        encoding="utf-8",
    )
    result = build(checkout, tmp_path / "site")
    assert result.returncode == 0, result.stderr
    assert "[x](../README.md)" in (tmp_path / "site" / "speed" / "index.html").read_text(
        encoding="utf-8"
    )


def test_a_link_to_a_symlink_out_of_the_repository_is_not_followed(
    checkout: Path, tmp_path: Path
) -> None:
    secret = tmp_path / "secret.txt"
    secret.write_text("not for the site\n", encoding="utf-8")
    (checkout / "benchmarks" / "elsewhere.txt").symlink_to(secret)
    path = checkout / "docs" / "speed.md"
    path.write_text(
        path.read_text(encoding="utf-8") + "\n\n[out](../benchmarks/elsewhere.txt)\n",
        encoding="utf-8",
    )
    result = build(checkout, tmp_path / "site")
    assert result.returncode != 0
    assert "elsewhere.txt" in result.stderr
    assert not any(
        "not for the site" in file.read_text(errors="replace")
        for file in (tmp_path / "site").rglob("*")
        if file.is_file()
    )
