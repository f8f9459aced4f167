"""The ``quaymark`` command: read gate captures, check container numbers, describe size types.

::

    quaymark read [CAPTURES ...] [--register FILE] [--output FILE] [--format jsonl|csv]
                  [--jobs N] [--skip-bad] [--min-support N] [--accept-single-view]
                  [--accept-computed-check-digit] [--no-require-registered]
    quaymark check [NUMBERS ... | -] [--register FILE] [--format table|jsonl]
    quaymark describe [CODES ... | -] [--format table|jsonl]

This package faces the operating system: files, pipes, signals and worker processes. Every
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

from .commands import build_parser, main
from .commands import EXTRA_COMMANDS
from .output import decision_row, format_reading
from .records import CHECK_COLUMNS, DESCRIBE_COLUMNS, EVIDENCE_COLUMN, READ_COLUMNS, Failure

__all__ = [
    "EVIDENCE_COLUMN",
    "EXTRA_COMMANDS",
    "CHECK_COLUMNS",
    "DESCRIBE_COLUMNS",
    "READ_COLUMNS",
    "Failure",
    "build_parser",
    "decision_row",
    "format_reading",
    "main",
]
