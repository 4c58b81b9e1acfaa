"""The warnings of one command, gathered in one place and printed at the end.

Every warning has a kind (the empty mapping, a number that is not finite, a file that could
not be checked, a parameter without a field, choices given as one text, an unusable record of
an earlier compile). By default up to SCREENFUL lines are printed; beyond that the first
ones, then one line with the count left out and a summary with the count of each kind.
`verbose` prints them all, `quiet` none. The command decides what `strict` makes of them.
"""

from __future__ import annotations

import sys
from collections import Counter
from dataclasses import dataclass, field
from typing import TextIO

__all__ = ["KINDS", "SCREENFUL", "Warnings"]

# At most this many warning lines by default, the summary included: one terminal screen.
SCREENFUL = 20

# Kind -> how the summary counts it (singular, plural).
KINDS = {
    "empty": ("empty mapping", "empty mappings"),
    "record": ("unusable record", "unusable records"),
    "non-finite": (
        "file with numbers that are not finite",
        "files with numbers that are not finite",
    ),
    "unchecked": ("file not checked", "files not checked"),
    "parameter": ("parameter without a field", "parameters without a field"),
    "choices": ("choices given as one text", "choices given as one text"),
}


@dataclass
class Warnings:
    """The warnings of one command, in the order they were found."""

    quiet: bool = False
    verbose: bool = False
    found: list[tuple[str, str]] = field(default_factory=list)

    def add(self, kind: str, text: str) -> None:
        """Note a warning; `text` without the leading "warning: "."""
        self.found.append((kind, text))

    def __len__(self) -> int:
        return len(self.found)

    def lines(self) -> list[str]:
        """What `report` prints."""
        if self.quiet or not self.found:
            return []
        lines = [f"warning: {text}" for _, text in self.found]
        if self.verbose or len(lines) <= SCREENFUL:
            return lines
        shown = SCREENFUL - 2
        counts = Counter(kind for kind, _ in self.found)
        summary = ", ".join(
            f"{count:,} {KINDS.get(kind, (kind, kind))[count != 1]}"
            for kind, count in counts.items()
        )
        return [
            *lines[:shown],
            f"... and {len(lines) - shown:,} more warnings (-v lists them all)",
            f"{len(lines):,} warnings: {summary}",
        ]

    def report(self, stream: TextIO | None = None) -> None:
        out = stream if stream is not None else sys.stderr
        for line in self.lines():
            print(line, file=out)
        out.flush()
