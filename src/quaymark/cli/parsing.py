"""Input: the inputs cut into blocks at line ends, and each line parsed into what it says."""

from __future__ import annotations

import json
import os
import select
import stat
import sys
import time
from collections.abc import Callable, Iterator, Sequence
from dataclasses import dataclass, field
from typing import IO, Any

from quaymark import fusion, gate

from .records import BadLine, Failure

# A pipe that stays empty this long has paused: what was read is read and written out, instead
# of waiting for a full block. Short against a person's patience, long against the gaps between
# the writes of a producer that is merely faster than the reader.
LIVE_PAUSE_SECONDS = 0.01

# What a line is, besides its image.
IMAGE = 0  # an image of its capture
END = 1  # the end of its capture, and no image
IMAGE_END = 2  # the last image of its capture

_JSON_KINDS: dict[type[Any], str] = {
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


def _number(text: str) -> int | float:
    """A JSON integer: an int, or past the interpreter's limit on digits a float (a log
    probability of 5,000 digits is evidence, capped by the reader as any other)."""
    try:
        return int(text)
    except ValueError:
        return float(text)


# The C scanner behind json.loads, called directly: json.loads adds a type check, a regular
# expression for the whitespace around the value and two calls per line.
_scan_json: Callable[[str, int], tuple[Any, int]]
_scan_json = json.JSONDecoder().scan_once  # type: ignore[attr-defined]
_scan_big: Callable[[str, int], tuple[Any, int]]
_scan_big = json.JSONDecoder(parse_int=_number).scan_once  # type: ignore[attr-defined]
_JSON_SPACE = " \t\n\r"


def _load_json(text: str) -> Any:
    try:
        value, end = _scan_json(text, 0)
    except StopIteration:
        # json.loads says what is wrong; or the line starts with whitespace, which it skips.
        return json.loads(text, parse_int=_number)
    except ValueError as exc:
        if isinstance(exc, json.JSONDecodeError):
            raise
        # An integer of more digits than int() takes.
        value, end = _scan_big(text, 0)
    if end != len(text) and text[end:].strip(_JSON_SPACE):
        return json.loads(text, parse_int=_number)  # raises: extra data
    return value


def _json_error(exc: json.JSONDecodeError) -> str:
    # Some of json's messages end in "at" ("Unterminated string starting at").
    msg = exc.msg[:-3] if exc.msg.endswith(" at") else exc.msg
    return f"not JSON: {msg} at column {exc.colno}"


# One input line as the command reads it: (key, kind, image, truth). ``key``: its capture,
# ``capture`` or the group key of ``file``, or None for an image alone; ``kind``: IMAGE, END or
# IMAGE_END; ``image``: what the reader is given (its own members, ``camera`` among them; None
# for an end line); ``truth``: taken out of the image, for the summary only.
Line = tuple["str | None", int, "dict[str, Any] | None", "dict[str, Any] | None"]

# The members of an image line that names no capture, camera or end: read by the short path.
_PLAIN = frozenset(("file", "fields", "fragments", "truth"))


def _check_fields(fields: dict[str, Any], known_fields: tuple[str, ...]) -> None:
    """Raises the BadLine that says what is wrong with ``fields``."""
    for name, candidates in fields.items():
        if name not in known_fields:
            raise BadLine(
                f"fields: unknown field {name!r} (known: {', '.join(map(repr, known_fields))})"
            )
        if candidates is not None and type(candidates) is not list:
            raise BadLine(f"fields.{name}: expected a list of candidates, got {_kind(candidates)}")


def parse_line(raw: bytes, known_fields: tuple[str, ...] = gate.FIELDS) -> Line:
    """The line ``raw``, its structure checked down to its lists, or BadLine."""
    try:
        text = raw.decode("utf-8")
    except UnicodeDecodeError as exc:
        raise BadLine(f"not UTF-8 text (byte {exc.start + 1})") from None
    try:
        # The scanner itself, and json.loads only where the line is not one plain value.
        value, stop = _scan_json(text, 0)
        if stop != len(text):
            value = _load_json(text)
    except (StopIteration, ValueError):
        try:
            value = _load_json(text)
        except json.JSONDecodeError as exc:
            raise BadLine(_json_error(exc)) from None
        except (ValueError, RecursionError) as exc:
            raise BadLine(f"not JSON: {exc}") from None
    except RecursionError as exc:
        raise BadLine(f"not JSON: {exc}") from None
    if type(value) is not dict:
        raise BadLine(f"expected a JSON object, got {_kind(value)}")
    image: dict[str, Any] = value  # type: ignore[assignment,unused-ignore]
    get = image.get
    file = get("file")
    if file is not None and type(file) is not str:
        raise BadLine(f"file: expected a string, got {_kind(file)}")
    fields = get("fields")
    if fields is not None:
        if type(fields) is not dict:
            raise BadLine(f"fields: expected an object, got {_kind(fields)}")
        named: dict[str, Any] = fields  # type: ignore[assignment,unused-ignore]
        for name, candidates in named.items():
            if name not in known_fields or (
                candidates is not None and type(candidates) is not list
            ):
                _check_fields(named, known_fields)
    fragments = get("fragments")
    if fragments is not None and type(fragments) is not list:
        raise BadLine(f"fragments: expected a list, got {_kind(fragments)}")
    given: Any = image.pop("truth", None) if "truth" in image else None
    truth: dict[str, Any] | None = None
    if given is not None:
        if type(given) is not dict:
            raise BadLine(f"truth: expected an object, got {_kind(given)}")
        truth = given  # type: ignore[assignment,unused-ignore]
        for name in known_fields:
            value = truth.get(name)
            if value is not None and type(value) is not str:
                raise BadLine(f"truth.{name}: expected a string, got {_kind(value)}")
    if image.keys() <= _PLAIN:
        # An image without a file name is a capture on its own (key None).
        return (None if file is None else fusion.group_key(file)), IMAGE, image, truth
    capture = get("capture")
    if capture is not None and (type(capture) is not str or not capture):
        got = "an empty string" if capture == "" else _kind(capture)
        raise BadLine(f"capture: expected a non-empty string, got {got}")
    camera = get("camera")
    if camera is not None and type(camera) is not str:
        raise BadLine(f"camera: expected a string, got {_kind(camera)}")
    kind = IMAGE
    end = get("end")
    if end is not None:
        if type(end) is not bool:
            raise BadLine(f"end: expected true or false, got {_kind(end)}")
        if end:
            if capture is None:
                raise BadLine('end: an end line names its capture ("capture")')
            has_image = file is not None or fields is not None or fragments is not None
            kind = IMAGE_END if has_image else END
    if capture is not None:
        key: str | None = capture
    else:
        key = None if file is None else fusion.group_key(file)
    return key, kind, None if kind == END else image, truth


def source_label(path: str) -> str:
    return "<stdin>" if path == "-" else path


def check_inputs(paths: Sequence[str]) -> None:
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


def is_live(stream: IO[bytes]) -> bool:
    """Whether ``stream`` is read as it comes (a pipe, a FIFO, a terminal, a socket), not a
    regular file read to its end."""
    try:
        return os.name == "posix" and not stat.S_ISREG(os.fstat(stream.fileno()).st_mode)
    except (AttributeError, OSError, ValueError):
        return False


# read(n, wait) -> (data, paused, ended, arrived): up to n bytes; whether the input has no more
# for now; whether it has ended; when the first of the bytes came (time.monotonic()). ``wait``:
# how long to wait for the first byte (None: as long as it takes).
_Read = Callable[[int, "float | None"], "tuple[bytes, bool, bool, float]"]


def _reader(stream: IO[bytes], live: bool) -> _Read:
    """A regular file is read in full blocks. A live input is read as far as it has data now,
    so that captures fed a few at a time come out as they come in, not once a whole block has
    gathered."""
    if not live:

        def read_file(n: int, wait: float | None) -> tuple[bytes, bool, bool, float]:
            data = stream.read(n)
            return data, len(data) < n, not data, time.monotonic()

        return read_file
    fd = stream.fileno()

    def read_live(n: int, wait: float | None) -> tuple[bytes, bool, bool, float]:
        chunks: list[bytes] = []
        size = 0
        arrived = 0.0
        while size < n:
            pause = LIVE_PAUSE_SECONDS if chunks else wait
            if pause is not None and not select.select([fd], [], [], max(pause, 0.0))[0]:
                return b"".join(chunks), True, False, arrived or time.monotonic()
            data = os.read(fd, n - size)
            if not data:
                return b"".join(chunks), True, not chunks, arrived or time.monotonic()
            if not chunks:
                arrived = time.monotonic()
            chunks.append(data)
            size += len(data)
        return b"".join(chunks), False, False, arrived

    return read_live


@dataclass(slots=True)
class Chunk:
    """Lines of one input: ``blob`` holds whole lines, numbered from ``first_line``."""

    label: str
    first_line: int
    blob: bytes
    # The lines of ``blob`` that were longer than the limit, by their index: each left as an
    # empty line in ``blob``, its length here.
    too_long: dict[int, int]
    paused: bool  # the input has no more for now: what was read should be written out
    live: bool
    arrived: float  # time.monotonic() when it was read
    last_line: int = field(default=0)

    def __post_init__(self) -> None:
        self.last_line = self.first_line + self.blob.count(b"\n") - 1


def chunks(
    paths: Sequence[str],
    block_bytes: int,
    max_line_bytes: int,
    wait: Callable[[], float | None] = lambda: None,
) -> Iterator[Chunk]:
    """The inputs' lines in blocks cut at line ends, file after file. ``wait()`` says how long a
    live input may stay silent before an empty, paused chunk comes out (for a capture's time
    out); a line longer than ``max_line_bytes`` is not kept, only its length."""
    for path in paths:
        label = source_label(path)
        try:
            stream: IO[bytes] = sys.stdin.buffer if path == "-" else open(path, "rb")
        except OSError as exc:
            raise Failure(f"cannot read {path}: {exc.strerror or exc}") from None
        try:
            live = is_live(stream)
            read = _reader(stream, live)
            line = 1
            # What was read since the last line end: pieces joined once, so that a line longer
            # than many blocks costs no more than its length.
            carry: list[bytes] = []
            partial = 0
            skipping: int | None = None  # the length so far of a line too long to keep
            too_long: list[int] = []  # lines too long that come before `carry`
            at_start = True
            while True:
                try:
                    data, paused, ended, now = read(block_bytes, wait() if live else None)
                except OSError as exc:
                    raise Failure(f"cannot read {label}: {exc.strerror or exc}") from None
                if at_start and data:
                    at_start = False
                    # A byte-order mark, as some editors write, is not part of the first line.
                    if data.startswith(b"\xef\xbb\xbf"):
                        data = data[3:]
                if skipping is not None:
                    nl = data.find(b"\n")
                    if nl < 0:
                        skipping += len(data)
                        data = b""
                    else:
                        too_long.append(skipping + nl)
                        skipping = None
                        data = data[nl + 1 :]
                        carry, partial = [b"\n"] * len(too_long), 0
                if ended:
                    if skipping is not None:
                        too_long.append(skipping)
                        carry = [b"\n"] * len(too_long)
                    blob = b"".join(carry)
                    yield Chunk(label, line, blob, dict(enumerate(too_long)), True, live, now)
                    break
                cut = data.rfind(b"\n") + 1
                if cut == 0:
                    if data:
                        carry.append(data)
                        partial += len(data)
                        if partial > max_line_bytes:
                            skipping = partial
                            carry, partial = [b"\n"] * len(too_long), 0
                    if paused:
                        yield Chunk(label, line, b"", {}, True, live, now)
                    continue
                carry.append(data[:cut])
                blob = b"".join(carry)
                marks = dict(enumerate(too_long))
                too_long = []
                carry = [data[cut:]] if cut < len(data) else []
                partial = len(data) - cut
                if partial > max_line_bytes:
                    skipping = partial
                    carry, partial = [], 0
                chunk = Chunk(label, line, blob, marks, paused, live, now)
                yield chunk
                line = chunk.last_line + 1
        finally:
            if stream is not sys.stdin.buffer:
                stream.close()
