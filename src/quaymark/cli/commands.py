"""The command line: its parser, and the commands ``read``, ``check`` and ``describe``."""

from __future__ import annotations

import argparse
import contextlib
import json
import os
import signal
import sys
import threading
import unicodedata
from collections.abc import Iterator, Sequence
from typing import IO, Any

import quaymark
from quaymark import boxcode, gate

from .output import Output, Progress, header, summary
from .parsing import blocks, check_inputs
from .reading import Reader, Stream
from .records import (
    CHECK_COLUMNS,
    DESCRIBE_COLUMNS,
    EXIT_FAILURE,
    EXIT_OK,
    Block,
    Failure,
    Signalled,
)
from .workers import Workers

BLOCK_BYTES = 1 << 19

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
    check_inputs(inputs)
    jobs = _jobs(args.jobs)
    workers: Workers[Block] | None = None
    output: Output | None = None
    try:
        if jobs > 1:
            workers = Workers(reader, jobs)
        output = Output(args.output)
        progress = Progress(sys.stderr, output.on_terminal())
        stream = Stream(reader, output, progress)
        output.write(header(reader.output_format))
        for label, first_line, blob, paused in blocks(inputs, args.block_bytes):
            if workers is None:
                if blob:
                    stream.take(label, reader.read_block(first_line, blob))
            else:
                if blob:
                    last_line = first_line + blob.count(b"\n") - 1
                    where = f"{label}:{first_line}-{last_line}"
                    for tag, block in workers.submit(label, (first_line, blob), where):
                        stream.take(tag, block)
                if paused:
                    for tag, block in workers.drain():
                        stream.take(tag, block)
            if paused:
                output.flush()
        if workers is not None:
            for tag, block in workers.drain():
                stream.take(tag, block)
            workers.close()
            workers = None
        stream.finish()
        output.commit()
        progress.clear()
        print(summary(stream), file=sys.stderr)
        return EXIT_OK
    finally:
        if workers is not None:
            workers.terminate()
        if output is not None:
            output.discard()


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
    return parser


def _on_signal(signum: int, frame: object) -> None:
    # One is enough: later ones must not cut short the removal of a half-written file.
    for other in (signal.SIGINT, signal.SIGTERM):
        if signal.getsignal(other) is _on_signal:
            signal.signal(other, signal.SIG_IGN)
    raise Signalled(signum)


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
    except Signalled as exc:
        return 128 + exc.signum
    except KeyboardInterrupt:
        return 128 + signal.SIGINT
    finally:
        for caught, handler in saved.items():
            signal.signal(caught, handler)
