"""Output: the decisions' lines, the file they go to, the progress line and the summary."""

from __future__ import annotations

import contextlib
import csv
import io
import json
import os
import stat
import sys
import tempfile
import time
from collections import Counter
from collections.abc import Sequence
from typing import IO, Any

from quaymark import gate

from .records import EVIDENCE_COLUMN, READ_COLUMNS, Failure, Tally

PROGRESS_SECONDS = 0.25
STDOUT = "<stdout>"


def _text(value: str | None) -> str:
    return "" if value is None else value


def _flag(value: bool) -> str:
    return "true" if value else "false"


def header(output_format: str, evidence: bool = False) -> bytes:
    if output_format == "csv":
        columns = (*READ_COLUMNS, EVIDENCE_COLUMN) if evidence else READ_COLUMNS
        return (",".join(columns) + "\n").encode()
    return b""


def decision_row(key: str | None, r: gate.CaptureReading, split: bool = False) -> dict[str, Any]:
    """The output columns of one capture (READ_COLUMNS), as the JSON lines hold them."""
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
        "split": split,
    }


def camera_of_file(file: str | None) -> str | None:
    """The camera that a gate's file name gives: its stem reads the capture key's parts, a type
    tag and the camera ("2-122700001-OCR-AH-A01.jpg": "AH"), so a stem of at least five
    hyphen-separated parts whose third is alphabetic gives its fourth; any other name, none."""
    if not file:
        return None
    name = file.replace("\\", "/").rsplit("/", 1)[-1]
    stem = name.rsplit(".", 1)[0] if "." in name[1:] else name
    parts = stem.split("-")
    if len(parts) >= 5 and parts[2].isalpha() and parts[3]:
        return parts[3]
    return None


def evidence_of(r: gate.CaptureReading, images: Sequence[dict[str, Any]]) -> list[dict[str, Any]]:
    """Per image: its camera and file, its normalised best reading of each field, and the
    fields in which it reads the capture's answer."""
    out: list[dict[str, Any]] = []
    for image, e in zip(images, r.evidence):
        supports: list[str] = []
        if e.container_no is not None and e.container_no == r.container_no:
            supports.append(gate.FIELD_CONTAINER_NO)
        if e.iso_type is not None and e.iso_type == r.iso_type:
            supports.append(gate.FIELD_ISO_TYPE)
        camera = image.get("camera")
        out.append(
            {
                "camera": camera if camera is not None else camera_of_file(image.get("file")),
                "file": image.get("file"),
                "container_no": e.container_no,
                "iso_type": e.iso_type,
                "supports": supports,
            }
        )
    return out


def _csv_cell(value: object) -> str:
    if value is None:
        return ""
    if value is True or value is False:
        return _flag(value)
    if type(value) is float:
        return repr(value)
    return str(value)


def _csv_row(cells: Sequence[object]) -> str:
    buffer = io.StringIO()
    csv.writer(buffer, lineterminator="").writerow([_csv_cell(c) for c in cells])
    return buffer.getvalue()


_SPLIT = {
    ("jsonl", False): ', "split": false',
    ("jsonl", True): ', "split": true',
    ("csv", False): ",false",
    ("csv", True): ",true",
}


def split_text(output_format: str, split: bool) -> str:
    """The split column, which only the stream as a whole knows, as it goes between the two
    parts that ``format_parts`` gives."""
    return _SPLIT[(output_format, split)]


def format_parts(
    output_format: str,
    key: str | None,
    r: gate.CaptureReading,
    images: Sequence[dict[str, Any]],
    evidence: bool,
) -> tuple[str, str]:
    """The output line of one capture, without its line end, in two parts: before the split
    column and after it. The JSON is json.dumps's of ``decision_row``, byte for byte, written
    directly."""
    if output_format == "csv":
        row = decision_row(key, r)
        del row["split"]
        tail = ""
        if evidence:
            tail = "," + _csv_row([json.dumps(evidence_of(r, images))])
        return _csv_row(list(row.values())), tail
    tail = "}"
    if evidence:
        tail = f', "{EVIDENCE_COLUMN}": {json.dumps(evidence_of(r, images))}}}'
    number = r.container_no
    iso_type = r.iso_type
    description = r.iso_type_description
    body = (
        f'{{"capture": {_string("" if key is None else key)}, '
        f'"container_no": {"null" if number is None else _string(number)}, '
        f'"accepted": {"true" if r.accepted else "false"}, '
        f'"reason": {_string(r.reason)}, '
        f'"confidence": {_float(float(r.confidence))}, '
        f'"support": {int.__repr__(r.support)}, '
        f'"views": {int.__repr__(r.views)}, '
        f'"iso_type": {"null" if iso_type is None else _string(iso_type)}, '
        f'"iso_type_accepted": {"true" if r.iso_type_accepted else "false"}, '
        f'"iso_type_description": {"null" if description is None else _string(description)}'
    )
    return body, tail


# json's own: a str as a JSON string of ASCII characters, and a float as json.dumps writes it.
_string = json.encoder.encode_basestring_ascii


def _float(value: float) -> str:
    if value - value == 0.0:  # finite: the common case, tested once
        return float.__repr__(value)
    if value != value:
        return "NaN"
    if value in (float("inf"), float("-inf")):
        return "Infinity" if value > 0 else "-Infinity"
    return float.__repr__(value)


def format_reading(
    output_format: str, key: str | None, r: gate.CaptureReading, split: bool = False
) -> str:
    """The output line of one capture as `quaymark read` writes it (no evidence)."""
    body, tail = format_parts(output_format, key, r, (), False)
    return body + split_text(output_format, split) + tail


def encode(lines: list[str]) -> bytes:
    if not lines:
        return b""
    lines.append("")
    # JSON lines are ASCII (json's ensure_ascii); a CSV capture key may hold anything a file
    # name can, lone surrogates included.
    return "\n".join(lines).encode("utf-8", "backslashreplace")


def _reason(exc: OSError) -> str:
    return exc.strerror or str(exc)


def target_of(path: str) -> str:
    """The file that writing to ``path`` changes: a symbolic link followed to its target."""
    return os.path.realpath(path)


class Output:
    """Where the decisions go: standard output, a device or a FIFO written as the run goes on,
    or a regular file written whole or not at all (a temporary file beside it, renamed over it
    at the end, with the mode and, where it may, the owner of the file it replaces).

    Every failure to write is a Failure naming the file.
    """

    def __init__(self, path: str | None) -> None:
        self.temp: str | None = None
        if path is None or path == "-":
            self.name = STDOUT
            stdout = sys.stdout
            try:
                if stdout is None:
                    raise OSError(9, os.strerror(9))
                os.fstat(stdout.fileno())
                self.stream: IO[bytes] = stdout.buffer
            except OSError as exc:
                raise Failure(f"cannot write {STDOUT}: {_reason(exc)}") from None
            return
        self.name = path
        self.target = target_of(path)
        try:
            st: os.stat_result | None = os.stat(self.target)
        except FileNotFoundError:
            st = None
        except OSError as exc:
            raise Failure(f"cannot write {path}: {_reason(exc)}") from None
        if st is not None and stat.S_ISDIR(st.st_mode):
            raise Failure(f"cannot write {path}: Is a directory")
        try:
            if st is not None and not stat.S_ISREG(st.st_mode):
                # A device, a FIFO or a socket is written in place, as it is read.
                self.stream = open(self.target, "wb")
                return
            fd, self.temp = tempfile.mkstemp(
                prefix=f".{os.path.basename(self.target)}.",
                suffix=".tmp",
                dir=os.path.dirname(self.target),
            )
        except OSError as exc:
            raise Failure(f"cannot write {path}: {_reason(exc)}") from None
        try:
            if st is None:
                # mkstemp makes the file private; a new output gets the mode any new file would.
                umask = os.umask(0)
                os.umask(umask)
                os.fchmod(fd, 0o666 & ~umask)
            else:
                with contextlib.suppress(OSError):
                    os.fchown(fd, st.st_uid, st.st_gid)
                os.fchmod(fd, stat.S_IMODE(st.st_mode))
        except OSError as exc:
            os.close(fd)
            self.discard()
            raise Failure(f"cannot write {path}: {_reason(exc)}") from None
        self.stream = os.fdopen(fd, "wb")

    def write(self, data: bytes) -> None:
        try:
            self.stream.write(data)
        except BrokenPipeError:
            raise
        except OSError as exc:
            raise Failure(f"cannot write {self.name}: {_reason(exc)}") from None

    def flush(self) -> None:
        try:
            self.stream.flush()
        except BrokenPipeError:
            raise
        except OSError as exc:
            raise Failure(f"cannot write {self.name}: {_reason(exc)}") from None

    def on_terminal(self) -> bool:
        try:
            return self.temp is None and self.stream.isatty()
        except (AttributeError, ValueError):
            return False

    def commit(self) -> None:
        self.flush()
        if self.name == STDOUT:
            return
        try:
            if self.temp is not None:
                os.fsync(self.stream.fileno())
            self.stream.close()
            if self.temp is not None:
                os.replace(self.temp, self.target)
        except OSError as exc:
            raise Failure(f"cannot write {self.name}: {_reason(exc)}") from None
        self.temp = None

    def discard(self) -> None:
        if self.name != STDOUT:
            with contextlib.suppress(OSError, ValueError, AttributeError):
                self.stream.close()
        if self.temp is not None:
            with contextlib.suppress(OSError):
                os.unlink(self.temp)
            self.temp = None


class Progress:
    """One line on a terminal's standard error, rewritten in place while the run goes on."""

    def __init__(self, stream: IO[str] | None, output_on_terminal: bool) -> None:
        self.stream = stream
        try:
            # Not between the output's own lines, when they go to the same terminal.
            self.enabled = stream is not None and stream.isatty() and not output_on_terminal
        except (AttributeError, ValueError):
            self.enabled = False
        self.started = time.monotonic()
        self.shown = float("-inf")
        self.width = 0

    def update(self, captures: int, accepted: int, bad: int) -> None:
        if not self.enabled or self.stream is None:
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
        if self.enabled and self.width and self.stream is not None:
            self.stream.write("\r" + " " * self.width + "\r")
            self.stream.flush()
            self.width = 0


def _plural(n: int, word: str) -> str:
    return f"{n} {word}" if n == 1 else f"{n} {word}s"


def _reason_counts(reasons: Counter[tuple[bool, str]], accepted: bool) -> dict[str, int]:
    counts = {reason: n for (ok, reason), n in reasons.items() if ok == accepted}
    order = [r for r in gate.REASONS if r in counts] + sorted(set(counts) - set(gate.REASONS))
    return {reason: counts[reason] for reason in order}


def _truth_counts(counts: Counter[str]) -> dict[str, int]:
    return {
        "captures": sum(counts.values()),
        "right": counts["right"],
        "wrong": counts["wrong"],
        "refused": counts["refused"],
    }


def summary_record(tally: Tally, split: int, bad: int) -> dict[str, Any]:
    """The summary's figures, as --summary-json writes them."""
    record: dict[str, Any] = {
        "captures": tally.captures,
        "accepted": tally.accepted,
        "refused": tally.captures - tally.accepted,
        "reasons": {
            "accepted": _reason_counts(tally.reasons, True),
            "refused": _reason_counts(tally.reasons, False),
        },
        "split_captures": split,
        "bad_lines_skipped": bad,
    }
    truth = {}
    if tally.truth:
        truth[gate.FIELD_CONTAINER_NO] = _truth_counts(tally.truth)
    if tally.iso_truth:
        truth[gate.FIELD_ISO_TYPE] = _truth_counts(tally.iso_truth)
    record["truth"] = truth
    return record


def summary_text(record: dict[str, Any]) -> str:
    """The summary as the text on standard error: the same figures as ``summary_record``."""

    def listed(counts: dict[str, int]) -> str:
        return ", ".join(f"{reason} {n}" for reason, n in counts.items())

    lines = [
        f"quaymark read: {_plural(record['captures'], 'capture')}, "
        f"{record['accepted']} accepted, {record['refused']} refused"
    ]
    if record["accepted"]:
        lines.append(f"  accepted: {listed(record['reasons']['accepted'])}")
    if record["refused"]:
        lines.append(f"  refused: {listed(record['reasons']['refused'])}")
    lines.append(f"  split captures: {record['split_captures']}")
    lines.append(f"  bad lines skipped: {record['bad_lines_skipped']}")
    for field, counts in record["truth"].items():
        lines.append(
            f"  {field} against truth ({_plural(counts['captures'], 'capture')}): "
            f"right {counts['right']}, wrong {counts['wrong']}, refused {counts['refused']}"
        )
    return "\n".join(lines)
