"""The ``quaymark`` command: read gate captures, check container numbers, describe size types.

::

    quaymark read [CAPTURES ...] [--register FILE] [-o FILE] [--format jsonl|csv] [--jobs N]
                  [--skip-bad] [--evidence] [--summary-json FILE] [--quiet]
                  [--open-captures K] [--images-per-capture N] [--capture-timeout SECONDS]
                  [--max-line-bytes N] [--min-support N] [--accept-single-view]
                  [--accept-computed-check-digit] [--no-require-registered]
    quaymark check [NUMBERS ... | -] [--register FILE] [--format table|jsonl]
    quaymark describe [CODES ... | -] [--loose] [--format table|jsonl]

The package faces the operating system: files, pipes, signals and worker processes. Every
decision about a capture is ``quaymark.gate``'s; the command only feeds it and prints its answer.
One module per concern:

- ``parsing``: the inputs cut into blocks at line ends (a live input as far as it has data), and
  each line checked and parsed into its capture key, its kind (an image, an end line, a last
  image) and its image;
- ``grouping``: the open captures of the stream and the ways each one ends (an end line, a
  count, a time out, more open captures than allowed, the end of the input), and the most
  recent ended keys, which tell a split capture;
- ``reading``: a block of lines into decided captures, in any process, and the blocks' results
  joined, in input order, into the stream's captures in the parent;
- ``workers``: the blocks read on ``concurrent.futures.ProcessPoolExecutor``, in order, a few in
  flight per worker; a worker that dies is an error naming the lines it held, and a worker dies
  with the command;
- ``output``: the output's lines (``records.READ_COLUMNS``, declared once), the file they go to
  (atomic for a regular file, in place for a device or a FIFO), progress and the summary;
- ``commands``: the parser, ``read``, ``check``, ``describe``, and ``recognise`` (whose code
  lives with the recognisers, in ``quaymark.recognisers.command``).

With ``--jobs N`` each block is read by a worker as if no capture were open before it; the
parent runs the stream's grouping on the runs of keys the workers give back (flat data: strings
and numbers, never the evidence itself), takes each capture a block held whole as the block
decided it, and decides the few that straddle blocks from their lines. So the output is the
same, byte for byte, with any ``--jobs``.

Exit statuses: 0 when the command did its work (for ``read``, whatever it accepted or refused);
1 for bad input (a bad line without ``--skip-bad``, a file that cannot be read, a register that
holds no code), a failed write ("quaymark: cannot write FILE: reason"), for ``check`` and
``describe`` when some number or code is not valid (or, with a register, not registered), and
when the reader of standard output went away (``| head``), as Python does on EPIPE; 2 for usage
errors; 130 when interrupted (Ctrl-C) and 143 on SIGTERM.
"""

from __future__ import annotations

from .commands import build_parser, main
from .output import decision_row, format_reading
from .records import CHECK_COLUMNS, DESCRIBE_COLUMNS, EVIDENCE_COLUMN, READ_COLUMNS, Failure

__all__ = [
    "EVIDENCE_COLUMN",
    "CHECK_COLUMNS",
    "DESCRIBE_COLUMNS",
    "READ_COLUMNS",
    "Failure",
    "build_parser",
    "decision_row",
    "format_reading",
    "main",
]
