"""The command line: its parser, and the commands ``read``, ``check`` and ``describe``."""

from __future__ import annotations

import argparse
import contextlib
import gc
import json
import math
import os
import signal
import stat
import sys
import threading
import unicodedata
from collections.abc import Callable, Iterator, Sequence
from typing import IO, TYPE_CHECKING, Any

import quaymark
from quaymark import boxcode, gate
from quaymark.recognisers import command as recognise_command

from .output import Output, Progress, header, summary_record, summary_text, target_of
from .parsing import Chunk, check_inputs, chunks
from .reading import BlockResult, Reader, Settings, Stream
from .records import (
    CHECK_COLUMNS,
    DESCRIBE_COLUMNS,
    EXIT_FAILURE,
    EXIT_OK,
    EXIT_USAGE,
    Failure,
    Signalled,
    UsageError,
)
from .size_types import subtype_meaning

if TYPE_CHECKING:
    from .workers import Workers

# Input is cut into blocks at line ends, and each block is one task for a worker. Large enough
# that a task's cost dwarfs the cost of sending it (a block holds some hundreds of captures), small
# enough that a few blocks in flight per worker keep memory low.
BLOCK_BYTES = 1 << 19
# The longest input line kept: a longer one is a bad line (its bytes are not held).
MAX_LINE_BYTES = 1 << 20
OPEN_CAPTURES = 4
CAPTURE_TIMEOUT = 2.0
# Bounds of the numeric options, so that a mistyped value is a usage error, not a machine
# brought down.
MAX_OPEN_CAPTURES = 10_000
MAX_TIMEOUT = 7 * 24 * 3600.0
MAX_BYTES = 1 << 40
# The largest count gate.Policy takes for any of its settings.
POLICY_MOST = 1_000_000_000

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


def available_cpus() -> int:
    try:
        return len(os.sched_getaffinity(0))
    except AttributeError:
        return os.cpu_count() or 1


def _jobs(value: int) -> int:
    """Worker processes: 0 is one per CPU available, and more than that is clamped to it."""
    cpus = available_cpus()
    if value == 0:
        return cpus
    if value > cpus and sys.stderr is not None:
        print(
            f"quaymark read: --jobs {value} is more than the {cpus} CPUs available; using {cpus}",
            file=sys.stderr,
        )
    if value > cpus:
        return cpus
    return value


def _policy(args: argparse.Namespace) -> gate.Policy:
    settings = {
        name: getattr(args, name)
        for name in POLICY_OPTIONS
        if getattr(args, name, None) is not None
    }
    try:
        policy = gate.Policy(**settings)
        # A value the constructor took but the reader cannot use shows here, not mid-run.
        gate.read_capture([], None, policy)
    except (ValueError, OverflowError, TypeError) as exc:
        # Policy names the field ("Policy.min_support: ...") and its range.
        field = str(exc).partition(":")[0].removeprefix("Policy.")
        option = f"--{field.replace('_', '-')}" if field in POLICY_OPTIONS else "the policy"
        raise UsageError(f"argument {option}: {exc}") from None
    return policy


# The options that are gate.Policy's fields, under their names.
POLICY_OPTIONS = (
    "min_support",
    "accept_single_view",
    "accept_computed_check_digit",
    "require_registered",
    "max_images",
    "max_candidates",
    "max_fragments",
)


def _same_file(a: os.stat_result, b: os.stat_result) -> bool:
    return (a.st_dev, a.st_ino) == (b.st_dev, b.st_ino)


def _check_output(output: str | None, inputs: Sequence[str], register: str | None) -> None:
    """An output that is one of the files read would destroy it: a usage error."""
    if output is None or output == "-":
        return
    try:
        target = os.stat(target_of(output))
    except OSError:
        return  # a new file
    if not stat.S_ISREG(target.st_mode):
        return  # a device or a FIFO is written, not replaced
    named = [(path, f"the input {path}") for path in inputs if path != "-"]
    if register is not None:
        named.append((register, f"the register {register}"))
    for path, what in named:
        with contextlib.suppress(OSError):
            if _same_file(os.stat(path), target):
                raise UsageError(
                    f"argument -o/--output: {output} is {what}, which it would overwrite"
                )
    if "-" in inputs:
        with contextlib.suppress(OSError, AttributeError, ValueError):
            if sys.stdin is not None and _same_file(os.fstat(sys.stdin.fileno()), target):
                raise UsageError(
                    f"argument -o/--output: {output} is the standard input, "
                    "which it would overwrite"
                )


def _is_device(path: str) -> bool:
    try:
        return not stat.S_ISREG(os.stat(path).st_mode)
    except OSError:
        return False


def _format_of(args: argparse.Namespace) -> str:
    if args.format is not None:
        return str(args.format)
    if args.output is not None and args.output.lower().endswith(".csv"):
        return "csv"
    return "jsonl"


def _run_read(args: argparse.Namespace) -> int:
    inputs = args.captures or ["-"]
    _check_output(args.output, inputs, args.register)
    if args.summary_json is not None:
        _check_output(args.summary_json, inputs, args.register)
        same = args.output is not None and target_of(args.summary_json) == target_of(args.output)
        if same and not _is_device(str(args.output)):
            raise UsageError("argument --summary-json: it names the output file")
    policy = _policy(args)
    registry = _load_register(args.register) if args.register is not None else None
    settings = Settings(
        registry,
        policy,
        _format_of(args),
        args.skip_bad,
        args.evidence,
        args.open_captures,
        args.images_per_capture,
        args.max_line_bytes,
    )
    reader = Reader(settings)
    check_inputs(inputs)
    jobs = _jobs(args.jobs)
    timeout = args.capture_timeout if args.capture_timeout > 0 else None
    workers: Workers[Chunk, BlockResult] | None = None
    output: Output | None = None
    # What a run parses is short-lived and holds no cycles: the collector need not look at it as
    # often as at a program's own objects (a tenth of the time of a run went to it).
    gc.freeze()
    gc.set_threshold(20_000, 50, 100)
    try:
        output = Output(args.output)
        if jobs > 1:
            # Imported here: process pools cost a run that reads in one process a fifth of its
            # start-up time.
            from .workers import Workers

            workers = Workers(reader, jobs)
        progress = Progress(sys.stderr, output.on_terminal())
        stream = Stream(reader, output, progress, timeout, in_process=workers is None)
        output.write(header(settings.output_format, settings.evidence))
        for chunk in chunks(inputs, args.block_bytes, args.max_line_bytes, stream.wait):
            task = (chunk.first_line, chunk.blob, chunk.too_long)
            if workers is None:
                if chunk.blob:
                    stream.take(chunk, reader.read_block(*task, decide=False))
            elif chunk.blob:
                where = f"{chunk.label}:{chunk.first_line}-{chunk.last_line}"
                for done, result in workers.submit(chunk, task, where):
                    stream.take(done, result)
            if chunk.paused:
                if workers is not None:
                    for done, result in workers.drain():
                        stream.take(done, result)
                stream.idle(chunk)
        if workers is not None:
            for done, result in workers.drain():
                stream.take(done, result)
            workers.close()
            workers = None
        stream.finish()
        output.commit()
        progress.clear()
        record = summary_record(stream.tally, stream.split, stream.bad)
        if args.summary_json is not None:
            summary = Output(args.summary_json)
            try:
                summary.write((json.dumps(record, indent=2) + "\n").encode())
                summary.commit()
            finally:
                summary.discard()
        if not args.quiet and sys.stderr is not None:
            print(summary_text(record), file=sys.stderr)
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
    if out is None:
        raise Failure("cannot write <stdout>: Bad file descriptor")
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
    _flush_stdout()
    good = all(row["valid"] and row["registered"] is not False for row in rows)
    return EXIT_OK if good else EXIT_FAILURE


def _describe_row(text: str, loose: bool) -> dict[str, Any]:
    code = gate.normalize_reading(text, gate.FIELD_ISO_TYPE)
    described = boxcode.describe_size_type(code) if code is not None else None
    strict = code is not None and boxcode.is_valid_size_type(code, strict=True)
    valid = strict or (loose and described is not None)
    description = "not a valid size-type code"
    if described is not None and code is not None:
        # boxcode describes the group and gives the subtype's digit: the digit's meaning here.
        group = described.rsplit(" ", 1)[0] if described[-1:].isdigit() else described
        meaning = subtype_meaning(code)
        if meaning is not None:
            description = f"{group}: {meaning}"
        elif loose:
            description = f"{group}: subtype {code[3]}, not listed for the group"
        else:
            description = f"not a valid size-type code: subtype {code[3]} is not listed for {group}"
    return {
        "input": text,
        "iso_type": code,
        "valid": valid,
        "strict": strict,
        "description": description,
    }


def _run_describe(args: argparse.Namespace) -> int:
    rows = [_describe_row(text, args.loose) for text in _arguments_or_stdin(args.codes)]
    _print_rows(rows, DESCRIBE_COLUMNS, args.format)
    _flush_stdout()
    return EXIT_OK if all(row["valid"] for row in rows) else EXIT_FAILURE


def _flush_stdout() -> None:
    try:
        sys.stdout.flush()
    except BrokenPipeError:
        raise
    except OSError as exc:
        raise Failure(f"cannot write <stdout>: {exc.strerror or exc}") from None


# ---------------------------------------------------------------------------------------------
# The command line.


def _integer(text: str, least: int, most: int, what: str) -> int:
    try:
        value = int(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"expected {what}, got {text!r}") from None
    if not least <= value <= most:
        raise argparse.ArgumentTypeError(
            f"expected {what} from {least} to {most}, got {_shown(text)}"
        )
    return value


def _shown(text: str) -> str:
    return text if len(text) <= 30 else f"{text[:12]}...{text[-12:]} ({len(text)} characters)"


def _ranged(least: int, most: int, what: str) -> Callable[[str], int]:
    def parse(text: str) -> int:
        return _integer(text, least, most, what)

    parse.__name__ = what
    return parse


def _worker_count(text: str) -> int:
    try:
        value = int(text)
    except ValueError:
        value = -1
    if value < 0:
        raise argparse.ArgumentTypeError(
            f"expected 0 (one per CPU) or a positive number of worker processes, got {text!r}"
        )
    return value


def _seconds(text: str) -> float:
    try:
        value = float(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"expected a number of seconds, got {text!r}") from None
    if not (math.isfinite(value) and 0 <= value <= MAX_TIMEOUT):
        raise argparse.ArgumentTypeError(
            f"expected seconds from 0 (off) to {MAX_TIMEOUT:.0f}, got {text!r}"
        )
    return value


_READ_EXAMPLES = """\
examples:
  quaymark read captures.jsonl --register owner_codes.txt -o decisions.csv
      decide a file of captures; the output's extension chooses CSV
  camera-feed | quaymark read --images-per-capture 4 --evidence
      live: each capture's line as soon as its fourth image (or an end line) arrives
  quaymark read day/*.jsonl -j 0 --quiet --summary-json summary.json
      one worker per CPU, the summary as JSON and not on standard error
"""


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
        "one decision per capture, as soon as the capture ends. A summary goes to standard "
        "error.",
        epilog=_READ_EXAMPLES,
        formatter_class=argparse.RawDescriptionHelpFormatter,
    )
    read.add_argument(
        "captures",
        nargs="*",
        metavar="CAPTURES",
        help="JSON Lines files, read in order as one stream ('-' or none: standard input)",
    )
    read.add_argument("--register", metavar="FILE", help="owner-code register file")
    read.add_argument(
        "-o",
        "--output",
        metavar="FILE",
        help="write here (default: stdout); a regular file whole or not at all, a device or "
        "FIFO as the run goes",
    )
    read.add_argument(
        "--format",
        choices=("jsonl", "csv"),
        help="output form (default: csv for an -o FILE ending in .csv, else jsonl)",
    )
    read.add_argument(
        "-j",
        "--jobs",
        type=_worker_count,
        default=1,
        metavar="N",
        help="worker processes (0: one per CPU; more than the CPUs available is clamped to "
        "them); the output does not depend on it",
    )
    read.add_argument(
        "--skip-bad", action="store_true", help="report and count bad lines, and go on"
    )
    read.add_argument(
        "--evidence",
        action="store_true",
        help="add to each line what each image read: camera, file, best readings and the "
        "fields in which it reads the capture's answer",
    )
    read.add_argument(
        "--summary-json", metavar="FILE", help="write the summary's figures as JSON to FILE"
    )
    read.add_argument("-q", "--quiet", action="store_true", help="no summary on standard error")
    ending = read.add_argument_group("when a capture ends")
    ending.add_argument(
        "--open-captures",
        type=_ranged(1, MAX_OPEN_CAPTURES, "a number of captures"),
        default=OPEN_CAPTURES,
        metavar="K",
        help="captures whose images may alternate; one more ends the one opened first "
        f"(default {OPEN_CAPTURES})",
    )
    ending.add_argument(
        "--images-per-capture",
        type=_ranged(1, 1 << 62, "a number of images"),
        metavar="N",
        help="a capture ends with its N-th image (default: no count)",
    )
    ending.add_argument(
        "--capture-timeout",
        type=_seconds,
        default=CAPTURE_TIMEOUT,
        metavar="SECONDS",
        help="on a live input (a pipe, FIFO or terminal), a capture ends when no image of it "
        f"came for this long (default {CAPTURE_TIMEOUT:g}; 0: never); regular files never "
        "time out",
    )
    read.add_argument(
        "--max-line-bytes",
        type=_ranged(1, MAX_BYTES, "a number of bytes"),
        default=MAX_LINE_BYTES,
        metavar="N",
        help=f"a longer input line is a bad line, its bytes not kept (default {MAX_LINE_BYTES})",
    )
    policy = read.add_argument_group("decision policy")
    policy.add_argument(
        "--min-support",
        type=_ranged(1, POLICY_MOST, "a number of images"),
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
    for name, what in (
        ("max_images", "images in a capture"),
        ("max_candidates", "candidates in one image's list for a field"),
        ("max_fragments", "fragments of one image"),
    ):
        # The reader's limits on what one capture may hold: past one, it is refused as
        # "too_large".
        policy.add_argument(
            f"--{name.replace('_', '-')}",
            type=_ranged(1, POLICY_MOST, f"a number of {what.split()[0]}"),
            metavar="N",
            help=f"most {what}; past it the capture is refused as too_large "
            f"(default {getattr(defaults, name)})",
        )
    # The size of the blocks given to workers; for tests and tuning only.
    read.add_argument(
        "--block-bytes",
        type=_ranged(1, MAX_BYTES, "a number of bytes"),
        default=BLOCK_BYTES,
        help=argparse.SUPPRESS,
    )
    read.set_defaults(run=_run_read, parser=read)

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
    check.set_defaults(run=_run_check, parser=check)

    describe = commands.add_parser(
        "describe",
        help="describe size-type codes",
        description="The size and type a size-type code stands for, its subtype's meaning "
        "included. A code is valid when the reader would accept it: its subtype one listed for "
        "its type group (with --loose, any digit). Exit status 0 when every code is valid, "
        "else 1.",
    )
    describe.add_argument(
        "codes", nargs="*", metavar="CODE", help="codes ('-' or none: one a line on stdin)"
    )
    describe.add_argument(
        "--loose",
        action="store_true",
        help="take any subtype digit of a known length, height and type group",
    )
    describe.add_argument("--format", choices=("table", "jsonl"), default="table")
    describe.set_defaults(run=_run_describe, parser=describe)

    recognise_command.add_parser(commands)
    return parser


def _on_signal(signum: int, frame: object) -> None:
    # One is enough: later ones must not cut short the removal of a half-written file.
    for other in (signal.SIGINT, signal.SIGTERM):
        if signal.getsignal(other) is _on_signal:
            signal.signal(other, signal.SIG_IGN)
    raise Signalled(signum)


def _quiet_streams(*streams: IO[str] | None) -> None:
    """After EPIPE: point the streams at /dev/null, so that the interpreter's own flush at exit
    finds nothing to complain about."""
    devnull = os.open(os.devnull, os.O_WRONLY)
    for stream in streams:
        if stream is not None:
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
    args: argparse.Namespace | None = None
    try:
        args = build_parser().parse_args(argv)
        try:
            status: int = args.run(args)
        except UsageError as exc:
            command: argparse.ArgumentParser = args.parser
            command.error(str(exc))  # exits with status 2
            return EXIT_USAGE  # not reached
        return status
    except Failure as exc:
        try:
            if sys.stdout is not None:
                sys.stdout.flush()
        except OSError:
            # Whatever could not be written stays unwritten, also at exit.
            _quiet_streams(sys.stdout)
        if sys.stderr is not None:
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
