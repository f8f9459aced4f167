"""What the command's modules hand each other: the output's columns, the records of a run, and
the errors that end it."""

from __future__ import annotations

from collections import Counter
from dataclasses import dataclass, field

# The columns of `quaymark read`, in their order: the one place that names them. The JSON lines
# and the CSV rows of the command, examples/dask_archive.py and the tests all take them from here.
READ_COLUMNS = (
    "capture",
    "container_no",
    "accepted",
    "reason",
    "confidence",
    "support",
    "views",
    "iso_type",
    "iso_type_accepted",
    "iso_type_description",
    "split",
)
# With --evidence, one more column: what each image read.
EVIDENCE_COLUMN = "evidence"
CHECK_COLUMNS = ("input", "number", "valid", "check_digit", "registered", "formatted")
# "strict": the subtype is one listed for its type group (boxcode.is_valid_size_type(code,
# strict=True)), which the reader asks of a size type before it accepts one.
DESCRIBE_COLUMNS = ("input", "iso_type", "valid", "strict", "description")

EXIT_OK = 0
EXIT_FAILURE = 1
EXIT_USAGE = 2


class Failure(Exception):
    """An error the user can act on: one line on standard error, exit status 1.

    ``where`` is the place in the input ("FILE:LINE") when there is one.
    """

    def __init__(self, message: str, where: str | None = None) -> None:
        super().__init__(message)
        self.where = where

    def __str__(self) -> str:
        return f"{self.where or 'quaymark'}: {self.args[0]}"


class UsageError(Exception):
    """A command line that cannot be run as given: one line on standard error, exit status 2."""


class BadLine(Exception):
    """An input line that is not an image of the form the command reads."""


class Signalled(BaseException):
    def __init__(self, signum: int) -> None:
        super().__init__(signum)
        self.signum = signum


def score(accepted: bool, answer: str | None, truth: str | None) -> str:
    if not accepted:
        return "refused"
    return "right" if answer == truth else "wrong"


@dataclass
class Tally:
    """Counts for the summary; workers keep one per block and the parent adds them up."""

    captures: int = 0
    reasons: Counter[tuple[bool, str]] = field(default_factory=Counter[tuple[bool, str]])
    truth: Counter[str] = field(default_factory=Counter[str])
    iso_truth: Counter[str] = field(default_factory=Counter[str])

    def add_decided(
        self, accepted: bool, reason: str, truth: str | None, iso_truth: str | None
    ) -> None:
        """One capture: whether it was accepted and why, and how it scored against the truth
        (right, wrong or refused), where there was one."""
        self.captures += 1
        self.reasons[(accepted, reason)] += 1
        if truth is not None:
            self.truth[truth] += 1
        if iso_truth is not None:
            self.iso_truth[iso_truth] += 1

    def add(self, other: Tally) -> None:
        self.captures += other.captures
        self.reasons.update(other.reasons)
        self.truth.update(other.truth)
        self.iso_truth.update(other.iso_truth)

    @property
    def accepted(self) -> int:
        return sum(n for (accepted, _), n in self.reasons.items() if accepted)
