"""The ``quaymark`` command: read gate captures, check container numbers, describe size types.

::

    quaymark read [CAPTURES ...] [--register FILE] [--output FILE] [--format jsonl|csv]
                  [--jobs N] [--skip-bad] [--min-support N] [--accept-single-view]
                  [--accept-computed-check-digit] [--no-require-registered]
    quaymark check [NUMBERS ... | -] [--register FILE] [--format table|jsonl]
    quaymark describe [CODES ... | -] [--format table|jsonl]

This module faces the operating system: files, pipes, signals and worker processes. Every
decision about a capture is ``quaymark.gate``'s; the command only feeds it and prints its answer.

``read`` takes JSON Lines, one object per image with ``file``, ``fields`` and ``fragments``
(and optionally ``truth``, which is never shown to the reader and only scored in the summary).
Several files are one stream, read in order; ``-`` or no file is standard input. Images of one
capture arrive together, grouped as ``gate.read_captures`` groups them: a capture ends where an
image of another capture key begins, and an image without a file name is a capture of its own
(written with the key ""). So a stream of any length is read with the memory of one capture,
plus the set of keys seen, which finds split captures: a key that comes back after its capture
ended starts a new capture, and is counted. A pipe is read as far as it has data, and what was
read is written out when it pauses, so captures fed live come out as they come in.

It writes one line per capture, in the order the captures appear, with the columns of
``READ_COLUMNS``; floats are written with ``repr``, so that runs on the same input compare byte
for byte, whatever ``--jobs``. With ``--jobs N`` the input is cut into blocks at line ends that N
worker processes parse and read; the parent joins the captures that straddle two blocks and
writes the results in input order.

A line is refused as a bad line, with "FILE:LINE: what is wrong", when it is not UTF-8, not JSON,
not a JSON object, or when its structure is of the wrong shape: ``file`` not a string; ``fields``
not an object, naming a field the reader does not know, or holding a candidate list that is not
a list; ``fragments`` not a list; ``truth`` not an object, or its ``container_no`` or
``iso_type`` not a string. ``null`` stands for an absent member everywhere. What lies inside the
lists (pairs of the wrong length, texts that are not strings, NaN log probabilities, fragments
without a box) is the recogniser's evidence, and the reader's reason says what it made of it.
Blank lines are skipped. A bad line stops the run (the captures finished before it are written
to standard output; an output file is not written at all) unless ``--skip-bad``, which reports
and counts it and reads on as if it were not there.

Exit statuses: 0 when the command did its work (for ``read``, whatever it accepted or refused);
1 for bad input (a bad line without ``--skip-bad``, a file that cannot be read or written, a
register that holds no code), for ``check`` and ``describe`` when some number or code is not
valid (or, with a register, not registered), and when the reader of standard output went away
(``| head``), as Python does on EPIPE; 2 for usage errors; 130 when interrupted (Ctrl-C) and
143 on SIGTERM. An output file is written whole or not at all.
"""

from __future__ import annotations

import argparse
import contextlib
import csv
import io
import json
import multiprocessing
import multiprocessing.connection
import os
import select
import signal
import stat
import sys
import tempfile
import threading
import time
import traceback
import unicodedata
from collections import Counter, deque
from collections.abc import Callable, Iterator, Sequence
from typing import IO, Any

import quaymark
from quaymark import boxcode, fusion, gate
from quaymark.recognisers import command as recognise_command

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
)
CHECK_COLUMNS = ("input", "number", "valid", "check_digit", "registered", "formatted")
# "strict": the subtype is one listed for its type group (boxcode.is_valid_size_type(code,
# strict=True)), which the reader asks of a size type before it accepts one.
DESCRIBE_COLUMNS = ("input", "iso_type", "valid", "strict", "description")

# Input is cut into blocks at line ends, and each block is one task for a worker. Large enough
# that a task's cost dwarfs the cost of sending it (a block holds some hundreds of captures), small
# enough that a few blocks in flight per worker keep memory low.
BLOCK_BYTES = 1 << 19
# Blocks in flight per worker: one being read and two waiting, so that a worker does not idle
# while the parent waits on a slower one for the block before.
BLOCKS_IN_FLIGHT = 3
PROGRESS_SECONDS = 0.25
# A pipe that stays empty this long has paused: what was read is read and written out, instead
# of waiting for a full block. Short against a person's patience, long against the gaps between
# the writes of a producer that is merely faster than the reader.
LIVE_PAUSE_SECONDS = 0.05

EXIT_OK = 0
EXIT_FAILURE = 1


class Failure(Exception):
    """An error the user can act on: one line on standard error, exit status 1.

    ``where`` is the place in the input ("FILE:LINE") when there is one.
    """

    def __init__(self, message: str, where: str | None = None) -> None:
        super().__init__(message)
        self.where = where

    def __str__(self) -> str:
        return f"{self.where or 'quaymark'}: {self.args[0]}"


class _BadLine(Exception):
    pass


class _Signalled(BaseException):
    def __init__(self, signum: int) -> None:
        super().__init__(signum)
        self.signum = signum


# ---------------------------------------------------------------------------------------------
# Reading a block of input lines: what every process that reads captures does.

_JSON_KINDS = {
    dict: "an object",
    list: "an array",
    str: "a string",
    int: "a number",
    float: "a number",
    bool: "a boolean",
    type(None): "null",
}


def _kind(value: object) -> str:
    return _JSON_KINDS.get(type(value), type(value).__name__)


# The C scanner behind json.loads, called directly: json.loads adds a type check, a regular
# expression for the whitespace around the value and two calls per line.
_scan_json: Callable[[str, int], tuple[Any, int]]
_scan_json = json.JSONDecoder().scan_once  # type: ignore[attr-defined]
_JSON_SPACE = " \t\n\r"


def _load_json(text: str) -> Any:
    try:
        value, end = _scan_json(text, 0)
    except StopIteration:
        # json.loads says what is wrong; or the line starts with whitespace, which it skips.
        return json.loads(text)
    if end != len(text) and text[end:].strip(_JSON_SPACE):
        return json.loads(text)  # raises: extra data
    return value


def _parse_image(raw: bytes, known_fields: tuple[str, ...]) -> dict[str, Any]:
    """The image of one input line, its structure checked down to its lists, or _BadLine."""
    try:
        text = raw.decode("utf-8")
    except UnicodeDecodeError as exc:
        raise _BadLine(f"not UTF-8 text (byte {exc.start + 1})") from None
    try:
        image = _load_json(text)
    except json.JSONDecodeError as exc:
        raise _BadLine(f"not JSON: {exc.msg} at column {exc.colno}") from None
    except (ValueError, RecursionError) as exc:
        raise _BadLine(f"not JSON: {exc}") from None
    if type(image) is not dict:
        raise _BadLine(f"expected a JSON object, got {_kind(image)}")
    file = image.get("file")
    if file is not None and type(file) is not str:
        raise _BadLine(f"file: expected a string, got {_kind(file)}")
    fields = image.get("fields")
    if fields is not None:
        if type(fields) is not dict:
            raise _BadLine(f"fields: expected an object, got {_kind(fields)}")
        for name, candidates in fields.items():
            if name not in known_fields:
                raise _BadLine(
                    f"fields: unknown field {name!r} (known: {', '.join(map(repr, known_fields))})"
                )
            if candidates is not None and type(candidates) is not list:
                raise _BadLine(
                    f"fields.{name}: expected a list of candidates, got {_kind(candidates)}"
                )
    fragments = image.get("fragments")
    if fragments is not None and type(fragments) is not list:
        raise _BadLine(f"fragments: expected a list, got {_kind(fragments)}")
    truth = image.get("truth")
    if truth is not None:
        if type(truth) is not dict:
            raise _BadLine(f"truth: expected an object, got {_kind(truth)}")
        for name in known_fields:
            value = truth.get(name)
            if value is not None and type(value) is not str:
                raise _BadLine(f"truth.{name}: expected a string, got {_kind(value)}")
    return image


class _Run:
    """Consecutive images of one capture key, with the first truth among them."""

    __slots__ = ("key", "images", "truth")

    def __init__(
        self, key: str | None, images: list[dict[str, Any]], truth: dict[str, Any] | None
    ) -> None:
        self.key = key
        self.images = images
        self.truth = truth

    def extend(self, other: _Run) -> None:
        self.images.extend(other.images)
        if self.truth is None:
            self.truth = other.truth

    def joins(self, key: str | None) -> bool:
        return key is not None and key == self.key

    def __getstate__(self) -> tuple[str | None, list[dict[str, Any]], dict[str, Any] | None]:
        return self.key, self.images, self.truth

    def __setstate__(
        self, state: tuple[str | None, list[dict[str, Any]], dict[str, Any] | None]
    ) -> None:
        self.key, self.images, self.truth = state


def _score(accepted: bool, answer: str | None, truth: str | None) -> str:
    if not accepted:
        return "refused"
    return "right" if answer == truth else "wrong"


class Tally:
    """Counts for the summary; workers keep one per block and the parent adds them up."""

    def __init__(self) -> None:
        self.captures = 0
        self.reasons: Counter[tuple[bool, str]] = Counter()
        self.truth: Counter[str] = Counter()
        self.iso_truth: Counter[str] = Counter()

    def count(self, reading: gate.CaptureReading, truth: dict[str, Any] | None) -> None:
        self.captures += 1
        self.reasons[(bool(reading.accepted), reading.reason)] += 1
        if truth is not None:
            if gate.FIELD_CONTAINER_NO in truth:
                self.truth[
                    _score(reading.accepted, reading.container_no, truth[gate.FIELD_CONTAINER_NO])
                ] += 1
            if gate.FIELD_ISO_TYPE in truth:
                self.iso_truth[
                    _score(reading.iso_type_accepted, reading.iso_type, truth[gate.FIELD_ISO_TYPE])
                ] += 1

    def add(self, other: Tally) -> None:
        self.captures += other.captures
        self.reasons.update(other.reasons)
        self.truth.update(other.truth)
        self.iso_truth.update(other.iso_truth)

    @property
    def accepted(self) -> int:
        return sum(n for (accepted, _), n in self.reasons.items() if accepted)


class _Block:
    """What reading one block gives back.

    The block's first run of images may continue the previous block's last capture and its last
    run may go on in the next block, so both come back unread, for the parent to join; the
    captures between them are read, their lines formatted in ``text``.
    """

    __slots__ = ("first", "text", "keys", "tally", "last", "errors", "stopped")

    def __init__(
        self,
        first: _Run | None,
        text: bytes,
        keys: list[str | None],
        tally: Tally,
        last: _Run | None,
        errors: list[tuple[int, str]],
        stopped: bool,
    ) -> None:
        self.first = first
        self.text = text
        self.keys = keys
        self.tally = tally
        self.last = last
        self.errors = errors
        self.stopped = stopped

    def __getstate__(self) -> tuple[Any, ...]:
        return tuple(getattr(self, name) for name in self.__slots__)

    def __setstate__(self, state: tuple[Any, ...]) -> None:
        for name, value in zip(self.__slots__, state, strict=True):
            setattr(self, name, value)


def _text(value: str | None) -> str:
    return "" if value is None else value


def _flag(value: bool) -> str:
    return "true" if value else "false"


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

    def header(self) -> bytes:
        if self.output_format == "csv":
            return (",".join(READ_COLUMNS) + "\n").encode()
        return b""

    def format_reading(self, key: str | None, r: gate.CaptureReading) -> str:
        """The output line of one capture, without its line end."""
        if self.output_format == "csv":
            buffer = io.StringIO()
            csv.writer(buffer, lineterminator="").writerow(
                (
                    _text(key),
                    _text(r.container_no),
                    _flag(r.accepted),
                    r.reason,
                    repr(float(r.confidence)),
                    r.support,
                    r.views,
                    _text(r.iso_type),
                    _flag(r.iso_type_accepted),
                    _text(r.iso_type_description),
                )
            )
            return buffer.getvalue()
        return json.dumps(
            {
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
        )

    def read_run(self, run: _Run, lines: list[str], tally: Tally) -> None:
        """Read one capture: its output line goes to ``lines``, its counts to ``tally``."""
        reading = gate.read_capture(run.images, self.registry, self.policy)
        tally.count(reading, run.truth)
        lines.append(self.format_reading(run.key, reading))

    @staticmethod
    def encode(lines: list[str]) -> bytes:
        if not lines:
            return b""
        lines.append("")
        # JSON lines are ASCII (json's ensure_ascii); a CSV capture key may hold anything a file
        # name can, lone surrogates included.
        return "\n".join(lines).encode("utf-8", "backslashreplace")

    def read_block(self, first_line: int, blob: bytes) -> _Block:
        """Parse the lines of ``blob`` (line numbers from ``first_line``) and read its captures.

        Each capture is read as soon as the next one begins, so that a block holds the images of
        few captures at a time.
        """
        errors: list[tuple[int, str]] = []
        first: _Run | None = None
        lines: list[str] = []
        keys: list[str | None] = []
        tally = Tally()
        run: _Run | None = None
        stopped = False
        line_no = first_line - 1
        known_fields = gate.FIELDS
        group_key = fusion.group_key
        for raw in blob.split(b"\n"):
            line_no += 1
            if not raw or raw.isspace():
                continue
            try:
                image = _parse_image(raw, known_fields)
            except _BadLine as exc:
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
            run = _Run(key, [image], truth)
        if first is None:
            first, run = run, None
        return _Block(first, self.encode(lines), keys, tally, run, errors, stopped)


# ---------------------------------------------------------------------------------------------
# Worker processes.


class _WorkerError:
    def __init__(self, text: str) -> None:
        self.text = text


def _worker_main(
    reader: Reader, tasks: Any, results: multiprocessing.connection.Connection
) -> None:
    # The parent answers Ctrl-C for the whole run and ends the workers itself. The worker was
    # started with both signals blocked (see _signals_held): a Ctrl-C that came in between is
    # dropped here, once ignoring it is in place.
    signal.signal(signal.SIGINT, signal.SIG_IGN)
    signal.signal(signal.SIGTERM, signal.SIG_DFL)
    if hasattr(signal, "pthread_sigmask"):
        signal.pthread_sigmask(signal.SIG_UNBLOCK, _HELD_SIGNALS)
    try:
        while True:
            task = tasks.get()
            if task is None:
                break
            try:
                message: object = reader.read_block(*task)
            except Exception:
                message = _WorkerError(traceback.format_exc())
            results.send(message)
    except (EOFError, OSError):
        # The parent has gone; there is nobody left to tell.
        pass


_HELD_SIGNALS = {signal.SIGINT, signal.SIGTERM}


@contextlib.contextmanager
def _signals_held() -> Iterator[None]:
    """SIGINT and SIGTERM held back while workers start.

    A child inherits the blocked mask, so that a Ctrl-C while it starts cannot reach it before
    it ignores the signal (no KeyboardInterrupt traceback from a worker); the parent gets its
    own copy of the signal when the block is lifted.
    """
    if not hasattr(signal, "pthread_sigmask"):
        yield
        return
    previous = signal.pthread_sigmask(signal.SIG_BLOCK, _HELD_SIGNALS)
    try:
        yield
    finally:
        signal.pthread_sigmask(signal.SIG_SETMASK, previous)


class _Workers:
    """N processes reading blocks; results come back in the order the blocks were given.

    Block i goes to worker i mod N, and each worker answers its blocks in turn, so the parent
    takes result i from worker i mod N and never reorders. Tasks go through queues whose feeder
    threads never block the parent, and results through one pipe per worker, watched together
    with the worker's sentinel, so that a worker that dies is an error instead of a hang.
    """

    def __init__(self) -> None:
        self.processes: list[Any] = []
        self.tasks: list[Any] = []
        self.results: list[multiprocessing.connection.Connection] = []
        self.in_flight: deque[tuple[object, int]] = deque()
        self.given = 0

    def start(self, reader: Reader, jobs: int) -> None:
        context = multiprocessing.get_context()
        # Nothing buffered may be copied into a forked child, which flushes it on exit.
        sys.stdout.flush()
        sys.stderr.flush()
        with _signals_held():
            for _ in range(jobs):
                tasks = context.Queue()
                receive, send = context.Pipe(duplex=False)
                process = context.Process(
                    target=_worker_main, args=(reader, tasks, send), daemon=True
                )
                process.start()
                # Only the worker may hold the sending end: its exit must read as end of file.
                send.close()
                self.processes.append(process)
                self.tasks.append(tasks)
                self.results.append(receive)

    def submit(self, tag: object, task: tuple[int, bytes]) -> list[tuple[object, _Block]]:
        """Give a block to the next worker; return the results that had to be taken first."""
        done = []
        while len(self.in_flight) >= BLOCKS_IN_FLIGHT * len(self.processes):
            done.append(self._take())
        worker = self.given % len(self.processes)
        self.tasks[worker].put(task)
        self.in_flight.append((tag, worker))
        self.given += 1
        return done

    def drain(self) -> Iterator[tuple[object, _Block]]:
        while self.in_flight:
            yield self._take()

    def _take(self) -> tuple[object, _Block]:
        tag, worker = self.in_flight.popleft()
        results, process = self.results[worker], self.processes[worker]
        ready = multiprocessing.connection.wait([results, process.sentinel])
        if results not in ready and not results.poll():
            raise Failure(f"a worker process ended unexpectedly (exit status {process.exitcode})")
        try:
            message = results.recv()
        except EOFError:
            process.join()
            raise Failure(
                f"a worker process ended unexpectedly (exit status {process.exitcode})"
            ) from None
        if isinstance(message, _WorkerError):
            raise Failure("internal error in a worker process:\n" + message.text.rstrip())
        return tag, message

    def close(self) -> None:
        for tasks in self.tasks:
            tasks.put(None)
        for process in self.processes:
            process.join()
        for tasks in self.tasks:
            tasks.close()
            tasks.join_thread()

    def terminate(self) -> None:
        for process in self.processes:
            if process.is_alive():
                process.terminate()
        for process in self.processes:
            process.join()
        for tasks in self.tasks:
            tasks.cancel_join_thread()
            tasks.close()


# ---------------------------------------------------------------------------------------------
# The parent: input, output, progress, summary.


def _source_label(path: str) -> str:
    return "<stdin>" if path == "-" else path


def _check_inputs(paths: Sequence[str]) -> None:
    """Fail before any work when an input is missing or unreadable.

    Without opening it: opening a named pipe would wait for, and then cut off, its writer.
    """
    for path in paths:
        if path == "-":
            continue
        try:
            os.stat(path)
        except OSError as exc:
            raise Failure(f"cannot read {path}: {exc.strerror or exc}") from None
        if os.path.isdir(path):
            raise Failure(f"cannot read {path}: Is a directory")
        if not os.access(path, os.R_OK):
            raise Failure(f"cannot read {path}: Permission denied")


def _reader(stream: IO[bytes]) -> Callable[[int], tuple[bytes, bool]]:
    """A function that reads up to n bytes of ``stream``: (data, whether the input paused).

    A regular file is read in full blocks. A pipe or a terminal is read as far as it has data
    now, so that captures fed live, a few at a time, come out as they come in, not once a whole
    block has gathered.
    """
    try:
        fd = stream.fileno()
        live = not stat.S_ISREG(os.fstat(fd).st_mode) and os.name == "posix"
    except (AttributeError, OSError, ValueError):
        live = False
    if not live:

        def read_file(n: int) -> tuple[bytes, bool]:
            data = stream.read(n)
            return data, len(data) < n

        return read_file

    def read_live(n: int) -> tuple[bytes, bool]:
        chunks: list[bytes] = []
        size = 0
        while size < n:
            if chunks and not select.select([fd], [], [], LIVE_PAUSE_SECONDS)[0]:
                return b"".join(chunks), True
            data = os.read(fd, n - size)
            if not data:
                return b"".join(chunks), True
            chunks.append(data)
            size += len(data)
        return b"".join(chunks), False

    return read_live


def _blocks(paths: Sequence[str], block_bytes: int) -> Iterator[tuple[str, int, bytes, bool]]:
    """(label, number of its first line, text, paused) of blocks cut at line ends, file after
    file. ``paused``: the input has no more for now (or the file ended), so what was read so far
    should be written out; its text may be empty."""
    for path in paths:
        label = _source_label(path)
        try:
            stream: IO[bytes] = sys.stdin.buffer if path == "-" else open(path, "rb")
        except OSError as exc:
            raise Failure(f"cannot read {path}: {exc.strerror or exc}") from None
        try:
            read = _reader(stream)
            line = 1
            # What was read since the last line end: pieces joined once, so that a line longer
            # than many blocks costs no more than its length.
            carry: list[bytes] = []
            at_start = True
            while True:
                try:
                    data, paused = read(block_bytes)
                except OSError as exc:
                    raise Failure(f"cannot read {label}: {exc.strerror or exc}") from None
                if not data:
                    yield label, line, b"".join(carry), True
                    break
                if at_start:
                    at_start = False
                    # A byte-order mark, as some editors write, is not part of the first line.
                    if data.startswith(b"\xef\xbb\xbf"):
                        data = data[3:]
                cut = data.rfind(b"\n") + 1
                if cut == 0:
                    carry.append(data)
                    if paused:
                        yield label, line, b"", True
                    continue
                carry.append(data[:cut])
                blob = b"".join(carry)
                carry = [data[cut:]] if cut < len(data) else []
                yield label, line, blob, paused
                line += blob.count(b"\n")
        finally:
            if stream is not sys.stdin.buffer:
                stream.close()


class _Output:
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


class _Progress:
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


class _Stream:
    """Joins the blocks' results in input order and writes the captures."""

    def __init__(self, reader: Reader, output: _Output, progress: _Progress) -> None:
        self.reader = reader
        self.output = output
        self.progress = progress
        self.pending: _Run | None = None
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
            self.output.write(self.reader.encode(lines))

    def take(self, label: str, block: _Block) -> None:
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


def _summary(stream: _Stream) -> str:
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


def _load_register(path: str) -> boxcode.OwnerCodeRegistry:
    try:
        registry = boxcode.OwnerCodeRegistry.from_file(path)
    except OSError as exc:
        raise Failure(f"cannot read register {path}: {exc.strerror or exc}") from None
    except ValueError as exc:  # UnicodeDecodeError among them
        raise Failure(f"cannot read register {path}: {exc}") from None
    if len(registry) == 0:
        # An empty register checks nothing, which is never what passing one means.
        raise Failure(f"register {path} holds no owner code")
    return registry


def _jobs(value: int) -> int:
    if value > 0:
        return value
    try:
        return len(os.sched_getaffinity(0))
    except AttributeError:
        return os.cpu_count() or 1


def _run_read(args: argparse.Namespace) -> int:
    registry = _load_register(args.register) if args.register is not None else None
    settings = {
        name: getattr(args, name)
        for name in (
            "min_support",
            "accept_single_view",
            "accept_computed_check_digit",
            "require_registered",
        )
        if getattr(args, name) is not None
    }
    policy = gate.Policy(**settings)
    reader = Reader(registry, policy, args.format, args.skip_bad)
    inputs = args.captures or ["-"]
    _check_inputs(inputs)
    jobs = _jobs(args.jobs)
    workers: _Workers | None = None
    output: _Output | None = None
    try:
        if jobs > 1:
            workers = _Workers()
            workers.start(reader, jobs)
        output = _Output(args.output)
        progress = _Progress(sys.stderr, output.on_terminal())
        stream = _Stream(reader, output, progress)
        output.write(reader.header())
        for label, first_line, blob, paused in _blocks(inputs, args.block_bytes):
            if workers is None:
                if blob:
                    stream.take(label, reader.read_block(first_line, blob))
            else:
                if blob:
                    for tag, block in workers.submit(label, (first_line, blob)):
                        stream.take(str(tag), block)
                if paused:
                    for tag, block in workers.drain():
                        stream.take(str(tag), block)
            if paused:
                output.flush()
        if workers is not None:
            for tag, block in workers.drain():
                stream.take(str(tag), block)
            workers.close()
            workers = None
        stream.finish()
        output.commit()
        progress.clear()
        print(_summary(stream), file=sys.stderr)
        return EXIT_OK
    finally:
        if workers is not None:
            workers.terminate()
        if output is not None:
            output.discard()


# ---------------------------------------------------------------------------------------------
# check and describe


def _arguments_or_stdin(values: Sequence[str]) -> Iterator[str]:
    """The arguments, with "-" (or no argument) standing for the lines of standard input."""
    for value in values or ["-"]:
        if value != "-":
            yield value
            continue
        for line_no, raw in enumerate(sys.stdin.buffer, 1):
            try:
                line = raw.decode("utf-8").strip()
            except UnicodeDecodeError as exc:
                where = f"<stdin>:{line_no}"
                raise Failure(f"not UTF-8 text (byte {exc.start + 1})", where) from None
            if line:
                yield line


def _check_row(text: str, registry: boxcode.OwnerCodeRegistry | None) -> dict[str, Any]:
    number = gate.normalize_reading(text, gate.FIELD_CONTAINER_NO)
    # Also for ten characters, or a number whose own check digit is wrong: what it should be.
    check_digit = None
    if number is not None and len(number) >= 10:
        with contextlib.suppress(ValueError):
            check_digit = boxcode.compute_check_digit(number[:10])
    registered = None
    if registry is not None:
        registered = number is not None and registry.is_registered(number[:4])
    formatted = None
    if number is not None and len(number) == 11:
        formatted = f"{number[:4]} {number[4:10]} {number[10]}"
    return {
        "input": text,
        "number": number,
        "valid": number is not None and boxcode.is_valid(number),
        "check_digit": check_digit,
        "registered": registered,
        "formatted": formatted,
    }


def _table_cell(value: object) -> str:
    if value is None:
        return "-"
    if value is True:
        return "yes"
    if value is False:
        return "no"
    # An argument that is not UTF-8 comes in with lone surrogates: shown escaped.
    return str(value).encode("utf-8", "backslashreplace").decode("utf-8")


def _width(text: str) -> int:
    """Terminal columns: full-width forms, which readings of numbers may hold, take two."""
    return sum(2 if unicodedata.east_asian_width(c) in "WF" else 1 for c in text)


def _print_rows(rows: list[dict[str, Any]], columns: Sequence[str], output_format: str) -> None:
    out = sys.stdout
    if output_format == "jsonl":
        for row in rows:
            out.write(json.dumps({c: row[c] for c in columns}) + "\n")
        return
    cells = [list(columns)] + [[_table_cell(row[c]) for c in columns] for row in rows]
    widths = [max(_width(line[i]) for line in cells) for i in range(len(columns) - 1)]
    for line in cells:
        padded = [c + " " * (w - _width(c)) for c, w in zip(line[:-1], widths, strict=True)]
        out.write("  ".join(padded + [line[-1]]) + "\n")


def _run_check(args: argparse.Namespace) -> int:
    registry = _load_register(args.register) if args.register is not None else None
    rows = [_check_row(text, registry) for text in _arguments_or_stdin(args.numbers)]
    _print_rows(rows, CHECK_COLUMNS, args.format)
    sys.stdout.flush()
    good = all(row["valid"] and row["registered"] is not False for row in rows)
    return EXIT_OK if good else EXIT_FAILURE


def _run_describe(args: argparse.Namespace) -> int:
    rows = []
    for text in _arguments_or_stdin(args.codes):
        code = gate.normalize_reading(text, gate.FIELD_ISO_TYPE)
        description = boxcode.describe_size_type(code) if code is not None else None
        rows.append(
            {
                "input": text,
                "iso_type": code,
                "valid": description is not None,
                "strict": code is not None and boxcode.is_valid_size_type(code, strict=True),
                "description": description
                if description is not None
                else "not a valid size-type code",
            }
        )
    _print_rows(rows, DESCRIBE_COLUMNS, args.format)
    sys.stdout.flush()
    return EXIT_OK if all(row["valid"] for row in rows) else EXIT_FAILURE


# ---------------------------------------------------------------------------------------------
# The command line.


def _positive(text: str) -> int:
    value = int(text)
    if value < 1:
        raise ValueError(text)
    return value


def _not_negative(text: str) -> int:
    value = int(text)
    if value < 0:
        raise ValueError(text)
    return value


_positive.__name__ = "positive integer"
_not_negative.__name__ = "integer"


def build_parser() -> argparse.ArgumentParser:
    defaults = gate.Policy()
    parser = argparse.ArgumentParser(
        prog="quaymark",
        description="ISO 6346 container numbers from raw OCR readings, or a clear refusal.",
    )
    parser.add_argument("--version", action="version", version=f"quaymark {quaymark.__version__}")
    commands = parser.add_subparsers(dest="command", required=True, metavar="COMMAND")

    read = commands.add_parser(
        "read",
        help="read gate captures from JSON Lines, one line per capture",
        description="Read the recogniser's output (JSON Lines, one object per image) and write "
        "one decision per capture. A summary goes to standard error.",
    )
    read.add_argument(
        "captures",
        nargs="*",
        metavar="CAPTURES",
        help="JSON Lines files, read in order as one stream ('-' or none: standard input)",
    )
    read.add_argument("--register", metavar="FILE", help="owner-code register file")
    read.add_argument(
        "-o", "--output", metavar="FILE", help="write here, whole or not at all (default: stdout)"
    )
    read.add_argument("--format", choices=("jsonl", "csv"), default="jsonl")
    read.add_argument(
        "-j",
        "--jobs",
        type=_not_negative,
        default=1,
        metavar="N",
        help="worker processes (0: one per CPU); the output does not depend on it",
    )
    read.add_argument(
        "--skip-bad", action="store_true", help="report and count bad lines, and go on"
    )
    policy = read.add_argument_group("decision policy")
    policy.add_argument(
        "--min-support",
        type=_positive,
        metavar="N",
        help="agreeing images an answer needs when several read one "
        f"(default {defaults.min_support})",
    )
    policy.add_argument(
        "--accept-single-view",
        action="store_const",
        const=True,
        help="accept a capture in which only one image could read a number",
    )
    policy.add_argument(
        "--accept-computed-check-digit",
        action="store_const",
        const=True,
        help="accept a number whose check digit was computed from a 6-digit serial",
    )
    policy.add_argument(
        "--no-require-registered",
        dest="require_registered",
        action="store_const",
        const=False,
        help="with --register, accept owner codes it lacks",
    )
    # The size of the blocks given to workers; for tests and tuning only.
    read.add_argument("--block-bytes", type=_positive, default=BLOCK_BYTES, help=argparse.SUPPRESS)
    read.set_defaults(run=_run_read)

    check = commands.add_parser(
        "check",
        help="check container numbers",
        description="Per number: its normalised form, whether it is valid, the check digit its "
        "first ten characters call for, whether its owner code is registered (with --register) "
        "and the number as painted. Exit status 0 when every number is valid (and registered, "
        "with --register), else 1.",
    )
    check.add_argument(
        "numbers", nargs="*", metavar="NUMBER", help="numbers ('-' or none: one a line on stdin)"
    )
    check.add_argument("--register", metavar="FILE", help="owner-code register file")
    check.add_argument("--format", choices=("table", "jsonl"), default="table")
    check.set_defaults(run=_run_check)

    describe = commands.add_parser(
        "describe",
        help="describe size-type codes",
        description="The size and type a size-type code stands for. Exit status 0 when every "
        "code is valid, else 1.",
    )
    describe.add_argument(
        "codes", nargs="*", metavar="CODE", help="codes ('-' or none: one a line on stdin)"
    )
    describe.add_argument("--format", choices=("table", "jsonl"), default="table")
    describe.set_defaults(run=_run_describe)
    recognise_command.add_parser(commands)
    return parser


def _on_signal(signum: int, frame: object) -> None:
    # One is enough: later ones must not cut short the removal of a half-written file.
    for other in (signal.SIGINT, signal.SIGTERM):
        if signal.getsignal(other) is _on_signal:
            signal.signal(other, signal.SIG_IGN)
    raise _Signalled(signum)


def _quiet_streams(*streams: IO[str]) -> None:
    """After EPIPE: point the streams at /dev/null, so that the interpreter's own flush at exit
    finds nothing to complain about."""
    devnull = os.open(os.devnull, os.O_WRONLY)
    for stream in streams:
        with contextlib.suppress(AttributeError, OSError, ValueError):
            os.dup2(devnull, stream.fileno())
    os.close(devnull)


def main(argv: list[str] | None = None) -> int:
    """Run the command line; return the exit status."""
    saved: dict[int, Any] = {}
    if threading.current_thread() is threading.main_thread():
        for signum in (signal.SIGINT, signal.SIGTERM):
            # A signal ignored by whoever started us (nohup, a background job) stays ignored.
            if signal.getsignal(signum) is not signal.SIG_IGN:
                saved[signum] = signal.signal(signum, _on_signal)
    try:
        args = build_parser().parse_args(argv)
        status: int = args.run(args)
        return status
    except Failure as exc:
        try:
            sys.stdout.flush()
        except BrokenPipeError:
            _quiet_streams(sys.stdout)
        print(exc, file=sys.stderr)
        return EXIT_FAILURE
    except BrokenPipeError:
        # The reader of our output went away (| head): stop without a word, with status 1 as
        # Python does on EPIPE.
        _quiet_streams(sys.stdout, sys.stderr)
        return EXIT_FAILURE
    except _Signalled as exc:
        return 128 + exc.signum
    except KeyboardInterrupt:
        return 128 + signal.SIGINT
    finally:
        for caught, handler in saved.items():
            signal.signal(caught, handler)
