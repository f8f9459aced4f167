"""Reading captures: a block of input lines into decided captures (what every process that
reads does), and the blocks' results joined into the stream's captures in the parent."""

from __future__ import annotations

import sys
import time
from dataclasses import dataclass, field
from typing import Any

from quaymark import boxcode, gate

from .grouping import Capture, Grouper
from .output import Output, Progress, encode, format_parts, split_text
from .parsing import IMAGE, Chunk, parse_line
from .records import BadLine, Failure, Tally, score


# One capture decided: (images, its output line up to the split column, the line after it,
# accepted, reason, truth score, iso_type truth score); the scores are right, wrong or refused
# against the truth, or None without one. A plain tuple, not a class: a block's captures travel
# back from a worker pickled, and the pickler writes tuples of strings and numbers in C, where
# an instance of a class of ours costs a call into Python each.
Decided = tuple[int, str, str, bool, str, "str | None", "str | None"]


@dataclass(slots=True)
class BlockResult:
    """What a block of lines holds, as flat data (strings and numbers), whatever its lines held.

    Its runs of images (images of one key that follow each other): key, kind, first image and
    count; per image, the index of its line in the block; the captures the block holds whole,
    by the position of their first image; and the bad lines.
    """

    keys: list[str | None] = field(default_factory=list[str | None])
    kinds: bytearray = field(default_factory=bytearray)
    starts: list[int] = field(default_factory=list[int])
    counts: list[int] = field(default_factory=list[int])
    image_lines: list[int] = field(default_factory=list[int])
    decided: dict[int, Decided] = field(default_factory=dict[int, Decided])
    errors: list[tuple[int, str]] = field(default_factory=list[tuple[int, str]])
    stopped: bool = False
    # Read in this process (read_block(decide=False)): the images and their truths themselves.
    images: list[dict[str, Any] | None] | None = None
    truths: list[dict[str, Any] | None] | None = None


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

    def hold(self) -> int | None:
        """The images of a capture worth keeping: one past the most the reader reads (a policy
        with a limit on images), or all."""
        most = getattr(self.policy, "max_images", None)
        return most + 1 if type(most) is int else None


def _too_long(size: int, limit: int) -> str:
    return f"line too long: {size} bytes (the limit is {limit}: --max-line-bytes)"


class Reader:
    def __init__(self, settings: Settings) -> None:
        self.settings = settings

    def decide(
        self, key: str | None, images: list[dict[str, Any]], truth: dict[str, Any] | None
    ) -> Decided:
        s = self.settings
        reading = gate.read_capture(images, s.registry, s.policy)
        body, tail = format_parts(s.output_format, key, reading, images, s.evidence)
        accepted = bool(reading.accepted)
        truth_score = iso_score = None
        if truth is not None:
            if gate.FIELD_CONTAINER_NO in truth:
                truth_score = score(accepted, reading.container_no, truth[gate.FIELD_CONTAINER_NO])
            if gate.FIELD_ISO_TYPE in truth:
                iso_score = score(
                    bool(reading.iso_type_accepted), reading.iso_type, truth[gate.FIELD_ISO_TYPE]
                )
        return (len(images), body, tail, accepted, reading.reason, truth_score, iso_score)

    def decide_lines(self, key: str | None, raws: list[bytes]) -> Decided:
        """Decide a capture from its lines, which were read once already and are good."""
        images: list[dict[str, Any]] = []
        truth = None
        for raw in raws:
            _, _, image, line_truth = parse_line(raw)
            if image is not None:
                images.append(image)
            if truth is None:
                truth = line_truth
        return self.decide(key, images, truth)

    def read_block(
        self, first_line: int, blob: bytes, too_long: dict[int, int], decide: bool = True
    ) -> BlockResult:
        """Parse the lines of ``blob`` (numbered from ``first_line``) and decide the captures
        that it holds whole as if none were open before it. Which of them the stream takes is
        the parent's to say (``Stream``). Without ``decide``, for the process that holds the
        stream itself: nothing is decided, and the images come back as they are."""
        s = self.settings
        # Local: what ends here ends as the stream would end it, unless a capture open before
        # the block changes it, which the parent sees.
        grouper = Grouper(s.open_captures, s.images_per_capture, split_keys=0, hold=s.hold())
        result = BlockResult()
        decided = result.decided
        images: list[dict[str, Any] | None] = []
        truths: list[dict[str, Any] | None] = []
        image_lines = result.image_lines
        limit = s.max_line_bytes
        # The run being gathered: its key, its kind and its first image.
        run_key: str | None = None
        run_kind = -1  # no run
        run_start = 0

        def close_run(kind: int) -> None:
            n = len(images) - run_start
            result.keys.append(run_key)
            result.kinds.append(kind)
            result.starts.append(run_start)
            result.counts.append(n)
            if not decide:
                return
            for capture in grouper.add(run_key, kind, run_start, n, 0.0):
                decided[capture.first] = self._decide_pieces(capture, images, truths)
                # Done with: what stays alive longer costs the collector a look each time.
                for piece in capture.pieces:
                    if type(piece) is tuple:
                        start, count = piece
                        images[start : start + count] = _NONE * count

        for idx, raw in enumerate(blob.split(b"\n")):
            try:
                if not raw or raw.isspace():
                    if not (too_long and idx in too_long):
                        continue
                    raise BadLine(_too_long(too_long[idx], limit))
                if len(raw) > limit:
                    raise BadLine(_too_long(len(raw), limit))
                key, kind, image, truth = parse_line(raw)
            except BadLine as exc:
                result.errors.append((first_line + idx, str(exc)))
                if s.skip_bad:
                    continue
                result.stopped = True
                break
            if run_kind >= 0 and (key != run_key or key is None):
                close_run(IMAGE)
                run_kind = -1
            if run_kind < 0:
                run_key, run_kind, run_start = key, IMAGE, len(images)
            if image is not None:
                images.append(image)
                truths.append(truth)
                image_lines.append(idx)
            if kind != IMAGE:
                close_run(kind)
                run_kind = -1
        if run_kind >= 0:
            close_run(IMAGE)
        if not decide:
            result.images, result.truths = images, truths
        return result

    def _decide_pieces(
        self,
        capture: Capture,
        images: list[dict[str, Any] | None],
        truths: list[dict[str, Any] | None],
    ) -> Decided:
        mine: list[dict[str, Any]] = []
        truth = None
        for piece in capture.pieces:
            assert type(piece) is tuple
            start, n = piece
            mine.extend(image for image in images[start : start + n] if image is not None)
            if truth is None:
                for t in truths[start : start + n]:
                    if t is not None:
                        truth = t
                        break
        return self.decide(capture.key, mine, truth)


class Stream:
    """The stream's captures, from the blocks' results taken in input order, written as they end.

    A capture that a block's result holds whole, as the stream groups it, is taken as the block
    decided it; one that began in an earlier block, or that the captures open before the block
    cut differently, is decided here from its lines, which the stream keeps while it is open.
    """

    def __init__(
        self,
        reader: Reader,
        output: Output,
        progress: Progress,
        timeout: float | None,
        in_process: bool = False,
    ) -> None:
        self.reader = reader
        # The blocks are read here, their images at hand (read_block(decide=False)).
        self.in_process = in_process
        s = reader.settings
        self.output = output
        self.progress = progress
        self.timeout = timeout
        self.grouper = Grouper(s.open_captures, s.images_per_capture, hold=s.hold())
        self.tally = Tally()
        self.bad = 0
        self.pieces: list[str] = []
        self.split_text = (split_text(s.output_format, False), split_text(s.output_format, True))

    @property
    def split(self) -> int:
        return self.grouper.split

    def wait(self) -> float | None:
        """How long a live input may stay silent before a capture times out."""
        if self.timeout is None:
            return None
        deadline = self.grouper.deadline(self.timeout)
        return None if deadline is None else max(deadline - time.monotonic(), 0.0)

    def _ended(self, capture: Capture, result: BlockResult | None, lines: _BlockLines) -> None:
        decided = None
        if capture.first >= 0 and result is not None:
            decided = result.decided.get(capture.first)
            if decided is not None and decided[0] != capture.kept:
                decided = None
        if decided is None:
            if self.in_process:
                images, truth = self._images(capture, result)
                # The block's images are let go with the block, at the end of take(): freeing
                # each capture's as it ends costs more than the collector's looks it saves.
                decided = self.reader.decide(capture.key, images, truth)
            else:
                decided = self.reader.decide_lines(capture.key, self._lines(capture, result, lines))
        _, body, tail, accepted, reason, scored, iso_scored = decided
        self.pieces.append(body + self.split_text[capture.split] + tail)
        self.tally.add_decided(accepted, reason, scored, iso_scored)

    @staticmethod
    def _held(capture: Capture, result: BlockResult | None) -> list[tuple[dict[str, Any], Any]]:
        held: list[tuple[dict[str, Any], Any]] = []
        for piece in capture.pieces:
            if type(piece) is tuple:
                assert result is not None and result.images is not None
                assert result.truths is not None
                start, n = piece
                for i in range(start, start + n):
                    image = result.images[i]
                    assert image is not None
                    held.append((image, result.truths[i]))
            else:
                held.extend(piece)  # type: ignore[arg-type]
        return held

    def _images(
        self, capture: Capture, result: BlockResult | None
    ) -> tuple[list[dict[str, Any]], dict[str, Any] | None]:
        pieces = capture.pieces
        if len(pieces) == 1 and type(pieces[0]) is tuple and result is not None:
            # The common case: one run of the block at hand.
            start, n = pieces[0]
            assert result.images is not None and result.truths is not None
            run: Any = result.images[start : start + n]  # none of them None yet
            images: list[dict[str, Any]] = run
            for truth in result.truths[start : start + n]:
                if truth is not None:
                    return images, truth
            return images, None
        held = self._held(capture, result)
        truth = next((t for _, t in held if t is not None), None)
        return [image for image, _ in held], truth

    @staticmethod
    def _lines(capture: Capture, result: BlockResult | None, lines: _BlockLines) -> list[bytes]:
        raws: list[bytes] = []
        for piece in capture.pieces:
            if type(piece) is list:
                raws.extend(piece)  # type: ignore[arg-type]
            else:
                assert type(piece) is tuple and result is not None
                start, n = piece
                raws.extend(lines[i] for i in result.image_lines[start : start + n])
        return raws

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
                if sys.stderr is not None:
                    print(f"{chunk.label}:{line_no}: {message} (skipped)", file=sys.stderr)
            self.bad += len(result.errors)
        grouper = self.grouper
        if chunk.live and self.timeout is not None:
            for capture in grouper.expire(chunk.arrived, self.timeout):
                self._ended(capture, None, _NO_LINES)
        lines = _BlockLines(b"" if self.in_process else chunk.blob)
        add = grouper.add
        arrived = chunk.arrived
        try:
            for key, kind, start, n in zip(result.keys, result.kinds, result.starts, result.counts):
                for capture in add(key, kind, start, n, arrived):
                    self._ended(capture, result, lines)
            # The captures still open keep their lines.
            for capture in grouper.open.values():
                if capture.first >= 0 or any(type(p) is tuple for p in capture.pieces):
                    if self.in_process:
                        capture.pieces = [self._held(capture, result)]
                    else:
                        capture.pieces = [self._lines(capture, result, lines)]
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
                self._ended(capture, None, _NO_LINES)
        self._write(True)

    def finish(self) -> None:
        for capture in self.grouper.finish():
            self._ended(capture, None, _NO_LINES)
        self._write(True)


_NONE = [None]


class _BlockLines:
    """The lines of a block, split only once a capture needs them: one that a worker did not
    decide as the stream groups it, or one left open at the block's end. Most blocks need none,
    and splitting each in the parent would cost it a pass over every byte the workers read."""

    __slots__ = ("blob", "lines")

    def __init__(self, blob: bytes) -> None:
        self.blob = blob
        self.lines: list[bytes] | None = None

    def __getitem__(self, index: int) -> bytes:
        if self.lines is None:
            self.lines = self.blob.split(b"\n")
        return self.lines[index]


_NO_LINES = _BlockLines(b"")
