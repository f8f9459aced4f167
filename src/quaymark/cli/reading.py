"""Reading captures: a block of input lines into decided captures, and the blocks joined in
input order. What every process that reads captures does."""

from __future__ import annotations

import sys
from typing import Any

from quaymark import boxcode, fusion, gate

from .output import Output, Progress, encode, format_reading
from .parsing import parse_image
from .records import BadLine, Block, Failure, Run, Tally


class Reader:
    """The register, the policy and the output form: what every process that reads holds."""

    def __init__(
        self,
        registry: boxcode.OwnerCodeRegistry | None,
        policy: gate.Policy,
        output_format: str,
        skip_bad: bool,
    ) -> None:
        self.registry = registry
        self.policy = policy
        self.output_format = output_format
        self.skip_bad = skip_bad

    def read_run(self, run: Run, lines: list[str], tally: Tally) -> None:
        """Read one capture: its output line goes to ``lines``, its counts to ``tally``."""
        reading = gate.read_capture(run.images, self.registry, self.policy)
        tally.count(reading, run.truth)
        lines.append(format_reading(self.output_format, run.key, reading))

    def read_block(self, first_line: int, blob: bytes) -> Block:
        """Parse the lines of ``blob`` (line numbers from ``first_line``) and read its captures.

        Each capture is read as soon as the next one begins, so that a block holds the images of
        few captures at a time.
        """
        errors: list[tuple[int, str]] = []
        first: Run | None = None
        lines: list[str] = []
        keys: list[str | None] = []
        tally = Tally()
        run: Run | None = None
        stopped = False
        line_no = first_line - 1
        known_fields = gate.FIELDS
        group_key = fusion.group_key
        for raw in blob.split(b"\n"):
            line_no += 1
            if not raw or raw.isspace():
                continue
            try:
                image = parse_image(raw, known_fields)
            except BadLine as exc:
                errors.append((line_no, str(exc)))
                if self.skip_bad:
                    continue
                stopped = True
                break
            truth = image.pop("truth", None)
            file = image.get("file")
            # An image without a file name is a capture on its own (key None, written as "").
            key = group_key(file) if file is not None else None
            if run is not None:
                if key is not None and key == run.key:
                    run.images.append(image)
                    if run.truth is None:
                        run.truth = truth
                    continue
                if first is None:
                    first = run
                else:
                    self.read_run(run, lines, tally)
                    keys.append(run.key)
            run = Run(key, [image], truth)
        if first is None:
            first, run = run, None
        return Block(first, encode(lines), keys, tally, run, errors, stopped)


class Stream:
    """Joins the blocks' results in input order and writes the captures."""

    def __init__(self, reader: Reader, output: Output, progress: Progress) -> None:
        self.reader = reader
        self.output = output
        self.progress = progress
        self.pending: Run | None = None
        self.tally = Tally()
        self.seen: set[str] = set()
        self.split = 0
        self.bad = 0

    def _saw(self, key: str | None) -> None:
        if key is None:
            return
        if key in self.seen:
            self.split += 1
        else:
            self.seen.add(key)

    def _flush_pending(self) -> None:
        if self.pending is not None:
            run, self.pending = self.pending, None
            self._saw(run.key)
            lines: list[str] = []
            self.reader.read_run(run, lines, self.tally)
            self.output.write(encode(lines))

    def take(self, label: str, block: Block) -> None:
        if self.reader.skip_bad:
            if block.errors:
                self.progress.clear()
            for line_no, message in block.errors:
                print(f"{label}:{line_no}: {message} (skipped)", file=sys.stderr)
            self.bad += len(block.errors)
        first = block.first
        if first is not None:
            if self.pending is not None and self.pending.joins(first.key):
                self.pending.extend(first)
            else:
                self._flush_pending()
                self.pending = first
            if block.last is not None:
                self._flush_pending()
                for key in block.keys:
                    self._saw(key)
                self.output.write(block.text)
                self.tally.add(block.tally)
                self.pending = block.last
        if block.stopped:
            line_no, message = block.errors[-1]
            raise Failure(message, f"{label}:{line_no}")
        self.progress.update(self.tally.captures, self.tally.accepted, self.bad)

    def finish(self) -> None:
        self._flush_pending()


