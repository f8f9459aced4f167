"""Reading captures: a block of input lines into decided captures (what every process that
reads does), and the blocks' results joined into the stream's captures in the parent."""

from __future__ import annotations

import sys
import time
from dataclasses import dataclass

from quaymark import boxcode, gate

from .grouping import Capture, Grouper
from .output import Output, Progress, encode, format_parts, split_text
from .parsing import Chunk, Line, parse_line
from .records import BadLine, Failure, Tally, score


@dataclass(slots=True)
class Decided:
    """One capture decided: its output line without the split column, and its counts."""

    count: int  # images
    body: str  # the line up to the split column
    tail: str  # the line after it
    accepted: bool
    reason: str
    truth: str | None  # right, wrong or refused against the truth, if there was one
    iso_truth: str | None


@dataclass(slots=True)
class BlockResult:
    """What a block of lines holds: per line that is no bad line, its index in the block, its
    capture key and its kind; the captures the block holds whole, by the index of their first
    line; and the bad lines."""

    idxs: list[int]
    keys: list[str | None]
    kinds: bytearray
    decided: dict[int, Decided]
    errors: list[tuple[int, str]]
    stopped: bool


@dataclass(slots=True)
class Settings:
    """What every process that reads holds: the register, the policy and the output form."""

    registry: boxcode.OwnerCodeRegistry | None
    policy: gate.Policy
    output_format: str = "jsonl"
    skip_bad: bool = False
    evidence: bool = False
    open_captures: int = 4
    images_per_capture: int | None = None
    max_line_bytes: int = 1 << 20


class Reader:
    def __init__(self, settings: Settings) -> None:
        self.settings = settings

    def decide(self, lines: list[Line]) -> Decided:
        s = self.settings
        truth = next((line.truth for line in lines if line.truth is not None), None)
        reading = gate.read_capture([line.image for line in lines], s.registry, s.policy)
        body, tail = format_parts(s.output_format, lines[0].key, reading, lines, s.evidence)
        return Decided(
            len(lines),
            body,
            tail,
            bool(reading.accepted),
            reading.reason,
            None
            if truth is None or gate.FIELD_CONTAINER_NO not in truth
            else score(reading.accepted, reading.container_no, truth[gate.FIELD_CONTAINER_NO]),
            None
            if truth is None or gate.FIELD_ISO_TYPE not in truth
            else score(reading.iso_type_accepted, reading.iso_type, truth[gate.FIELD_ISO_TYPE]),
        )

    def read_block(self, first_line: int, blob: bytes, too_long: dict[int, int]) -> BlockResult:
        """Parse the lines of ``blob`` (numbered from ``first_line``) and decide the captures
        that it holds whole as if none were open before it. Which of them the stream takes is
        the parent's to say (``Stream``); what comes back is flat data: strings and numbers."""
        s = self.settings
        # Local: what ends here ends as the stream would end it, unless a capture open before
        # the block changes it, which the parent sees.
        grouper: Grouper[Line] = Grouper(s.open_captures, s.images_per_capture, split_keys=0)
        result = BlockResult([], [], bytearray(), {}, [], False)
        decided = result.decided
        limit = s.max_line_bytes
        for idx, raw in enumerate(blob.split(b"\n")):
            try:
                if not raw or raw.isspace():
                    if not (too_long and idx in too_long):
                        continue
                    raise BadLine(_too_long(too_long[idx], limit))
                if len(raw) > limit:
                    raise BadLine(_too_long(len(raw), limit))
                line = parse_line(raw)
            except BadLine as exc:
                result.errors.append((first_line + idx, str(exc)))
                if s.skip_bad:
                    continue
                result.stopped = True
                break
            result.idxs.append(idx)
            result.keys.append(line.key)
            result.kinds.append(line.kind)
            for capture in grouper.add(line.key, line.kind, line, 0.0, idx):
                decided[capture.first] = self.decide(capture.items)
        return result


def _too_long(size: int, limit: int) -> str:
    return f"line too long: {size} bytes (the limit is {limit}: --max-line-bytes)"


class Stream:
    """The stream's captures, from the blocks' results taken in input order, written as they end.

    A capture that a block's result holds whole, as the stream groups it, is taken as the block
    decided it; one that began in an earlier block, or that the captures open before the block
    cut differently, is decided here from its lines, which the stream keeps while it is open.
    """

    def __init__(
        self, reader: Reader, output: Output, progress: Progress, timeout: float | None
    ) -> None:
        self.reader = reader
        s = reader.settings
        self.output = output
        self.progress = progress
        self.timeout = timeout
        self.grouper: Grouper[int | bytes] = Grouper(s.open_captures, s.images_per_capture)
        self.tally = Tally()
        self.bad = 0
        self.pieces: list[str] = []

    @property
    def split(self) -> int:
        return self.grouper.split

    def wait(self) -> float | None:
        """How long a live input may stay silent before a capture times out."""
        if self.timeout is None:
            return None
        deadline = self.grouper.deadline(self.timeout)
        return None if deadline is None else max(deadline - time.monotonic(), 0.0)

    def _ended(
        self, capture: Capture[int | bytes], result: BlockResult | None, lines: list[bytes]
    ) -> None:
        decided = None
        if capture.first >= 0 and result is not None:
            decided = result.decided.get(capture.first)
            if decided is not None and decided.count != len(capture.items):
                decided = None
        if decided is None:
            raws = [lines[i] if type(i) is int else i for i in capture.items]
            decided = self.reader.decide([parse_line(raw) for raw in raws])  # type: ignore[arg-type]
        split = split_text(self.reader.settings.output_format, capture.split)
        self.pieces.append(decided.body + split + decided.tail)
        self.tally.add_decided(decided.accepted, decided.reason, decided.truth, decided.iso_truth)

    def _write(self, flush: bool) -> None:
        if self.pieces:
            self.output.write(encode(self.pieces))
            self.pieces = []
        if flush:
            self.output.flush()

    def take(self, chunk: Chunk, result: BlockResult) -> None:
        if self.reader.settings.skip_bad and result.errors:
            self.progress.clear()
            for line_no, message in result.errors:
                print(f"{chunk.label}:{line_no}: {message} (skipped)", file=sys.stderr)
            self.bad += len(result.errors)
        if chunk.live and self.timeout is not None:
            for capture in self.grouper.expire(chunk.arrived, self.timeout):
                self._ended(capture, None, [])
        grouper = self.grouper
        lines = chunk.blob.split(b"\n")
        add = grouper.add
        arrived = chunk.arrived
        try:
            for idx, key, kind in zip(result.idxs, result.keys, result.kinds):
                for capture in add(key, kind, idx, arrived, idx):
                    self._ended(capture, result, lines)
            # The captures still open keep their lines.
            for capture in grouper.open.values():
                capture.items = [lines[i] if type(i) is int else i for i in capture.items]
                capture.first = -1
            if result.stopped:
                line_no, message = result.errors[-1]
                raise Failure(message, f"{chunk.label}:{line_no}")
        finally:
            self._write(chunk.paused)
        self.progress.update(self.tally.captures, self.tally.accepted, self.bad)

    def idle(self, chunk: Chunk) -> None:
        """The input paused after ``chunk``: on a live one, the captures that timed out end;
        what was written is flushed."""
        if chunk.live and self.timeout is not None:
            for capture in self.grouper.expire(time.monotonic(), self.timeout):
                self._ended(capture, None, [])
        self._write(True)

    def finish(self) -> None:
        for capture in self.grouper.finish():
            self._ended(capture, None, [])
        self._write(True)
