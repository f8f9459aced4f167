"""Output: the lines of the decisions, the file they go to, the progress line and the summary."""

from __future__ import annotations

import contextlib
import csv
import io
import json
import os
import sys
import tempfile
import time
from collections import Counter
from typing import IO, TYPE_CHECKING

from quaymark import gate

from .records import READ_COLUMNS, Failure

if TYPE_CHECKING:
    from .reading import Stream

PROGRESS_SECONDS = 0.25


def _text(value: str | None) -> str:
    return "" if value is None else value


def _flag(value: bool) -> str:
    return "true" if value else "false"


def header(output_format: str) -> bytes:
    if output_format == "csv":
        return (",".join(READ_COLUMNS) + "\n").encode()
    return b""


def decision_row(key: str | None, r: gate.CaptureReading) -> dict[str, object]:
    """The output columns of one capture, as the JSON lines hold them."""
    return {
        "capture": _text(key),
        "container_no": r.container_no,
        "accepted": r.accepted,
        "reason": r.reason,
        "confidence": float(r.confidence),
        "support": r.support,
        "views": r.views,
        "iso_type": r.iso_type,
        "iso_type_accepted": r.iso_type_accepted,
        "iso_type_description": r.iso_type_description,
    }


def _csv_cell(value: object) -> str:
    if value is None:
        return ""
    if value is True or value is False:
        return _flag(value)
    if type(value) is float:
        return repr(value)
    return str(value)


def format_reading(output_format: str, key: str | None, r: gate.CaptureReading) -> str:
    """The output line of one capture, without its line end."""
    row = decision_row(key, r)
    if output_format == "csv":
        buffer = io.StringIO()
        csv.writer(buffer, lineterminator="").writerow([_csv_cell(row[c]) for c in READ_COLUMNS])
        return buffer.getvalue()
    return json.dumps(row)


def encode(lines: list[str]) -> bytes:
    if not lines:
        return b""
    lines.append("")
    # JSON lines are ASCII (json's ensure_ascii); a CSV capture key may hold anything a file
    # name can, lone surrogates included.
    return "\n".join(lines).encode("utf-8", "backslashreplace")


class Output:
    """Standard output, or a file written whole or not at all: a temporary file beside it,
    renamed over it at the end."""

    def __init__(self, path: str | None) -> None:
        self.path = path
        self.temp: str | None = None
        if path is None or path == "-":
            self.stream: IO[bytes] = sys.stdout.buffer
            return
        if os.path.isdir(path):
            raise Failure(f"cannot write {path}: Is a directory")
        directory = os.path.dirname(os.path.abspath(path))
        try:
            fd, self.temp = tempfile.mkstemp(
                prefix=f".{os.path.basename(path)}.", suffix=".tmp", dir=directory
            )
        except OSError as exc:
            raise Failure(f"cannot write {path}: {exc.strerror or exc}") from None
        # mkstemp makes the file private; the output gets the mode any new file would.
        umask = os.umask(0)
        os.umask(umask)
        os.fchmod(fd, 0o666 & ~umask)
        self.stream = os.fdopen(fd, "wb")

    def write(self, data: bytes) -> None:
        self.stream.write(data)

    def flush(self) -> None:
        self.stream.flush()

    def on_terminal(self) -> bool:
        try:
            return self.temp is None and self.stream.isatty()
        except (AttributeError, ValueError):
            return False

    def commit(self) -> None:
        if self.temp is None:
            self.stream.flush()
            return
        assert self.path is not None
        try:
            self.stream.flush()
            os.fsync(self.stream.fileno())
            self.stream.close()
            os.replace(self.temp, self.path)
        except OSError as exc:
            raise Failure(f"cannot write {self.path}: {exc.strerror or exc}") from None
        self.temp = None

    def discard(self) -> None:
        if self.temp is None:
            return
        with contextlib.suppress(OSError):
            self.stream.close()
        with contextlib.suppress(OSError):
            os.unlink(self.temp)
        self.temp = None


class Progress:
    """One line on a terminal's standard error, rewritten in place while the run goes on."""

    def __init__(self, stream: IO[str], output_on_terminal: bool) -> None:
        self.stream = stream
        try:
            # Not between the output's own lines, when they go to the same terminal.
            self.enabled = stream.isatty() and not output_on_terminal
        except (AttributeError, ValueError):
            self.enabled = False
        self.started = time.monotonic()
        self.shown = float("-inf")
        self.width = 0

    def update(self, captures: int, accepted: int, bad: int) -> None:
        if not self.enabled:
            return
        now = time.monotonic()
        if now - self.shown < PROGRESS_SECONDS:
            return
        self.shown = now
        elapsed = now - self.started
        rate = f", {captures / elapsed:.0f}/s" if elapsed > 0.5 else ""
        text = f"quaymark read: {captures} captures, {accepted} accepted{rate}"
        if bad:
            text += f", {bad} bad lines skipped"
        self.stream.write("\r" + text.ljust(self.width))
        self.stream.flush()
        self.width = len(text)

    def clear(self) -> None:
        if self.enabled and self.width:
            self.stream.write("\r" + " " * self.width + "\r")
            self.stream.flush()
            self.width = 0


def _reason_counts(reasons: Counter[tuple[bool, str]], accepted: bool) -> str:
    counts = {reason: n for (ok, reason), n in reasons.items() if ok == accepted}
    order = [r for r in gate.REASONS if r in counts] + sorted(set(counts) - set(gate.REASONS))
    return ", ".join(f"{reason} {counts[reason]}" for reason in order)


def _truth_line(label: str, counts: Counter[str]) -> str:
    total = sum(counts.values())
    return (
        f"  {label} against truth ({total} captures): right {counts['right']}, "
        f"wrong {counts['wrong']}, refused {counts['refused']}"
    )


def summary(stream: Stream) -> str:
    tally = stream.tally
    accepted = tally.accepted
    lines = [
        f"quaymark read: {tally.captures} captures, {accepted} accepted, "
        f"{tally.captures - accepted} refused"
    ]
    if accepted:
        lines.append(f"  accepted: {_reason_counts(tally.reasons, True)}")
    if tally.captures - accepted:
        lines.append(f"  refused: {_reason_counts(tally.reasons, False)}")
    lines.append(f"  split captures: {stream.split}")
    lines.append(f"  bad lines skipped: {stream.bad}")
    if tally.truth:
        lines.append(_truth_line("container_no", tally.truth))
    if tally.iso_truth:
        lines.append(_truth_line("iso_type", tally.iso_truth))
    return "\n".join(lines)


