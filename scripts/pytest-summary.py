"""The outcome of one pytest run, whatever options it ran with: for scripts/test.sh.

    python3 scripts/pytest-summary.py LOG [JUNIT_XML]

prints two lines: the run's summary (the line pytest printed at the end, such as
"12 passed, 1 skipped in 3.40s", or, where the options left it out (-qq), one made from the
JUnit report), then the counts "PASSED FAILED SKIPPED" (failed counts errors too). The counts
come from the JUnit report when there is one, so that -q, -qq or -v change nothing; else from
the summary line. Without either: "no pytest summary" and "0 0 0". Standard library only.
"""

from __future__ import annotations

import re
import sys
import xml.etree.ElementTree as ElementTree
from pathlib import Path

# "==== 3 passed, 1 skipped in 0.12s ====" by default and -v; "3 passed, 1 skipped in 0.12s" with
# -q; "no tests ran in 0.01s" when nothing was collected. A time of a minute or more is followed
# by "(0:01:02)".
SUMMARY = re.compile(
    r"^(?:=+ )?((?:no tests ran|\d+ (?:passed|failed|skipped|deselected|xfailed|xpassed|errors?|warnings?)"
    r"(?:, \d+ \w+)*) in [\d.]+s(?: \([\d:]+\))?)(?: =+)?$"
)


def summary_line(log: str) -> str | None:
    found = [match.group(1) for line in log.splitlines() if (match := SUMMARY.match(line.strip()))]
    return found[-1] if found else None


def counts_of_summary(summary: str) -> tuple[int, int, int]:
    def number(*words: str) -> int:
        return sum(
            int(match) for word in words for match in re.findall(rf"(\d+) {word}\b", summary)
        )

    return number("passed"), number("failed", "error", "errors"), number("skipped")


def counts_of_report(path: Path) -> tuple[int, int, int, float] | None:
    """(passed, failed with errors, skipped, seconds) of a JUnit report, or None when unreadable."""
    try:
        root = ElementTree.parse(path).getroot()
    except (OSError, ElementTree.ParseError):
        return None
    suites = [root] if root.tag == "testsuite" else root.findall("testsuite")
    if not suites:
        return None
    total = failed = skipped = 0
    seconds = 0.0
    for suite in suites:
        total += int(suite.get("tests", 0))
        failed += int(suite.get("failures", 0)) + int(suite.get("errors", 0))
        skipped += int(suite.get("skipped", 0))
        seconds += float(suite.get("time", 0.0))
    return max(total - failed - skipped, 0), failed, skipped, seconds


def outcome(log: str, report: Path | None) -> tuple[str, tuple[int, int, int]]:
    summary = summary_line(log)
    counted = counts_of_report(report) if report is not None else None
    if counted is not None:
        passed, failed, skipped, seconds = counted
        if summary is None:
            summary = f"{passed} passed, {failed} failed, {skipped} skipped in {seconds:.2f}s (from the JUnit report)"
        return summary, (passed, failed, skipped)
    if summary is None:
        return "no pytest summary", (0, 0, 0)
    return summary, counts_of_summary(summary)


def main(argv: list[str]) -> int:
    if len(argv) not in (2, 3):
        print(__doc__.strip().splitlines()[2].strip(), file=sys.stderr)
        return 2
    log = (
        Path(argv[1]).read_text(encoding="utf-8", errors="replace")
        if Path(argv[1]).is_file()
        else ""
    )
    summary, counts = outcome(log, Path(argv[2]) if len(argv) == 3 else None)
    print(summary)
    print(*counts)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
