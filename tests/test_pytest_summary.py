"""scripts/pytest-summary.py: the counts scripts/test.sh sums, whatever options pytest ran with."""

from __future__ import annotations

import subprocess
import sys
from pathlib import Path

import pytest

REPOSITORY = Path(__file__).resolve().parents[1]
SCRIPT = REPOSITORY / "scripts" / "pytest-summary.py"

SUITE = """
import pytest

def test_one(): pass
def test_two(): pass
def test_three(): pass
def test_fails(): assert False
@pytest.mark.skip(reason="not here")
def test_skipped(): pass
@pytest.fixture
def broken(): raise RuntimeError("set-up")
def test_errors(broken): pass
"""


def run_pytest(folder: Path, *options: str) -> tuple[Path, Path]:
    """A pytest run of SUITE as scripts/test.sh makes it: (its log, its JUnit report)."""
    (folder / "test_suite.py").write_text(SUITE, encoding="utf-8")
    log, report = folder / "run.log", folder / "run.xml"
    result = subprocess.run(
        [
            sys.executable,
            "-m",
            "pytest",
            "-p",
            "no:cacheprovider",
            "-ra",
            f"--junitxml={report}",
            *options,
            "test_suite.py",
        ],
        cwd=folder,
        capture_output=True,
        text=True,
        timeout=120,
    )
    log.write_text(result.stdout + result.stderr, encoding="utf-8")
    return log, report


def summarise(*paths: Path) -> list[str]:
    result = subprocess.run(
        [sys.executable, str(SCRIPT), *map(str, paths)],
        capture_output=True,
        text=True,
        timeout=60,
        check=True,
    )
    return result.stdout.splitlines()


@pytest.mark.parametrize(
    "options",
    [[], ["-q"], ["-qq"], ["-v"], ["-q", "-k", "not one"]],
    ids=["default", "-q", "-qq", "-v", "-q -k"],
)
def test_counts_do_not_depend_on_the_options(tmp_path: Path, options: list[str]) -> None:
    log, report = run_pytest(tmp_path, *options)
    summary, counts = summarise(log, report)
    passed = 2 if "-k" in options else 3
    assert counts == f"{passed} 2 1"
    if options == ["-qq"]:
        assert summary.endswith("(from the JUnit report)")
    else:
        assert summary.startswith("1 failed, ") and " in " in summary and "=" not in summary


def test_without_a_report_the_summary_line_is_counted(tmp_path: Path) -> None:
    log, _ = run_pytest(tmp_path, "-q")
    summary, counts = summarise(log)
    assert counts == "3 2 1"
    assert summary.startswith("1 failed, 3 passed, 1 skipped")


@pytest.mark.parametrize(
    ("log", "summary", "counts"),
    [
        (
            "==== 10 passed, 2 skipped, 3 warnings in 61.20s (0:01:01) ====\n",
            "10 passed, 2 skipped, 3 warnings in 61.20s (0:01:01)",
            "10 0 2",
        ),
        (
            "collected 0 items\n\n==== no tests ran in 0.01s ====\n",
            "no tests ran in 0.01s",
            "0 0 0",
        ),
        ("2 failed, 5 passed, 1 error in 1.00s\n", "2 failed, 5 passed, 1 error in 1.00s", "5 3 0"),
        ("Traceback (most recent call last):\nKeyboardInterrupt\n", "no pytest summary", "0 0 0"),
    ],
    ids=["long run", "nothing collected", "errors", "no summary"],
)
def test_summary_lines_as_pytest_writes_them(
    tmp_path: Path, log: str, summary: str, counts: str
) -> None:
    path = tmp_path / "run.log"
    path.write_text(log, encoding="utf-8")
    assert summarise(path, tmp_path / "missing.xml") == [summary, counts]
