"""Input: the lines of the inputs cut into blocks, and each line parsed into an image."""

from __future__ import annotations

import json
import os
import select
import stat
import sys
from collections.abc import Callable, Iterator, Sequence
from typing import IO, Any

from .records import BadLine, Failure

# A pipe that stays empty this long has paused: what was read is read and written out, instead
# of waiting for a full block. Short against a person's patience, long against the gaps between
# the writes of a producer that is merely faster than the reader.
LIVE_PAUSE_SECONDS = 0.05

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


def parse_image(raw: bytes, known_fields: tuple[str, ...]) -> dict[str, Any]:
    """The image of one input line, its structure checked down to its lists, or BadLine."""
    try:
        text = raw.decode("utf-8")
    except UnicodeDecodeError as exc:
        raise BadLine(f"not UTF-8 text (byte {exc.start + 1})") from None
    try:
        image = _load_json(text)
    except json.JSONDecodeError as exc:
        raise BadLine(f"not JSON: {exc.msg} at column {exc.colno}") from None
    except (ValueError, RecursionError) as exc:
        raise BadLine(f"not JSON: {exc}") from None
    if type(image) is not dict:
        raise BadLine(f"expected a JSON object, got {_kind(image)}")
    file = image.get("file")
    if file is not None and type(file) is not str:
        raise BadLine(f"file: expected a string, got {_kind(file)}")
    fields = image.get("fields")
    if fields is not None:
        if type(fields) is not dict:
            raise BadLine(f"fields: expected an object, got {_kind(fields)}")
        for name, candidates in fields.items():
            if name not in known_fields:
                raise BadLine(
                    f"fields: unknown field {name!r} (known: {', '.join(map(repr, known_fields))})"
                )
            if candidates is not None and type(candidates) is not list:
                raise BadLine(
                    f"fields.{name}: expected a list of candidates, got {_kind(candidates)}"
                )
    fragments = image.get("fragments")
    if fragments is not None and type(fragments) is not list:
        raise BadLine(f"fragments: expected a list, got {_kind(fragments)}")
    truth = image.get("truth")
    if truth is not None:
        if type(truth) is not dict:
            raise BadLine(f"truth: expected an object, got {_kind(truth)}")
        for name in known_fields:
            value = truth.get(name)
            if value is not None and type(value) is not str:
                raise BadLine(f"truth.{name}: expected a string, got {_kind(value)}")
    return image


def _source_label(path: str) -> str:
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


def blocks(paths: Sequence[str], block_bytes: int) -> Iterator[tuple[str, int, bytes, bool]]:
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


