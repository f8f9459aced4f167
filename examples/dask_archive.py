#!/usr/bin/env python3
"""Reprocess an archive of gate captures on a Dask cluster: one decision per capture.

An archive is a set of capture files, each a JSON Lines file as ``quaymark read`` takes it (one
object per image: ``file``, ``fields``, ``fragments``, and optionally ``truth``, which is only
scored). Give folders (every ``*.jsonl`` file directly inside), glob patterns (``**`` reaches
into subfolders) or files; they are read in the order of their paths, sorted.

Each file is one task, read whole by one worker, so **a capture never straddles two files**:
the images of a capture must all be in the same file, as a lane's recorder writes them. Where a
capture's images were split over two files, they are read as two captures (``quaymark read``,
which reads its files as one stream, would join them at the seam). Within a file, images are
grouped into captures as ``quaymark.gate.read_captures`` groups them.

The owner-code register and the decision policy reach each worker once, in a worker plugin
that loads the register from its path when the worker starts (and on every worker that joins
later); a task carries only its file's path. So every worker must see the archive and the
register at the same paths: a shared file system, or copies.

The decisions are written in the columns of ``quaymark read --format jsonl``, one line per
capture, ordered by file and then as the captures come in the file: for an archive whose
captures keep to their files, the same lines that ``quaymark read`` writes for the same files in
the same order. The client writes them as the files' results come back, in order, with at most
a few files per worker in flight. A line that is not a JSON object stops the run with
"FILE:LINE: what is wrong"; what lies inside an object is the recogniser's evidence, for the
reader to weigh (``quaymark read`` also refuses objects of the wrong structure, so on such
input the two part ways). A summary goes to standard error (``--summary`` writes it as
JSON too): captures, accepted, refused by reason, against the truth where the files hold it,
and how often each worker loaded the register.

Usage::

    python examples/dask_archive.py ARCHIVE ... [--register FILE] [--output FILE]
        [--summary FILE] [--scheduler ADDRESS | --workers N] [policy options]

With ``--scheduler`` it runs on a cluster already started (``dask scheduler`` and ``dask
worker`` on each machine); otherwise it starts a local cluster of ``--workers`` worker
processes, one thread each (the reader holds the interpreter's lock). The policy options are
those of ``quaymark read``. Needs the ``dask`` extra: ``pip install "quaymark[dask]"``.
"""

from __future__ import annotations

import argparse
import glob
import json
import os
import sys
import tempfile
import time
from collections import Counter, deque
from collections.abc import Iterator, Sequence
from typing import Any, Optional, cast

from distributed import Client, LocalCluster, Worker, WorkerPlugin, get_worker

from quaymark import boxcode, gate
from quaymark.cli import decision_row

# distributed is only partly typed (constructors and parameters without types): its client and
# cluster are held as Any, so that strict type checkers pass over them.
_Client: Any = Client
_LocalCluster: Any = LocalCluster


class Reader(WorkerPlugin):
    """What every worker reads with: the register, loaded once per worker, and the policy."""

    name = "quaymark-reader"

    def __init__(self, register: Optional[str], policy: gate.Policy) -> None:
        self.register = register
        self.policy = policy
        self.registry: Optional[boxcode.OwnerCodeRegistry] = None
        self.loads = 0

    def setup(self, worker: Worker) -> None:
        if self.register is not None:
            self.registry = boxcode.OwnerCodeRegistry.from_file(self.register)
        self.loads += 1


def decision_line(key: str, reading: gate.CaptureReading) -> str:
    """One capture's output line, as `quaymark read --format jsonl` writes it (its columns are
    the command's own)."""
    return json.dumps(decision_row(key, reading))


def score(accepted: bool, answer: Optional[str], truth: Optional[str]) -> str:
    if not accepted:
        return "refused"
    return "right" if answer == truth else "wrong"


def read_file(path: str) -> dict[str, Any]:
    """Decide every capture of one capture file, on a worker: its lines and its counts."""
    plugin = get_worker().plugins[Reader.name]
    assert isinstance(plugin, Reader)
    started = time.perf_counter()
    truths: list[Optional[dict[str, Any]]] = []

    def images() -> Iterator[dict[str, Any]]:
        with open(path, "rb") as lines:
            for line_no, raw in enumerate(lines, 1):
                if not raw.strip():
                    continue
                try:
                    parsed: Any = json.loads(raw)
                except ValueError as exc:  # UnicodeDecodeError among them
                    raise ValueError(f"{path}:{line_no}: not a JSON line: {exc}") from None
                if type(parsed) is not dict:
                    raise ValueError(f"{path}:{line_no}: expected a JSON object")
                image = cast("dict[str, Any]", parsed)
                # The truth is scored, never shown to the reader.
                truths.append(image.pop("truth", None))
                yield image

    lines: list[str] = []
    reasons: Counter[tuple[bool, str]] = Counter()
    against_truth: Counter[str] = Counter()
    iso_type_against_truth: Counter[str] = Counter()
    seen = 0
    for key, reading in gate.read_captures(images(), plugin.registry, plugin.policy):
        lines.append(decision_line(key, reading) + "\n")
        reasons[(reading.accepted, reading.reason)] += 1
        # One piece of evidence per image: the capture's images are the next ones read.
        count = len(reading.evidence)
        truth = next((t for t in truths[seen : seen + count] if t is not None), None)
        seen += count
        if truth is not None:
            if "container_no" in truth:
                against_truth[
                    score(reading.accepted, reading.container_no, truth["container_no"])
                ] += 1
            if "iso_type" in truth:
                iso_type_against_truth[
                    score(reading.iso_type_accepted, reading.iso_type, truth["iso_type"])
                ] += 1
    return {
        "path": path,
        "text": "".join(lines),
        "captures": len(lines),
        "images": seen,
        "reasons": [[accepted, reason, n] for (accepted, reason), n in sorted(reasons.items())],
        "truth": dict(against_truth),
        "iso_type_truth": dict(iso_type_against_truth),
        "worker": get_worker().address,
        "register_loads": plugin.loads,
        "seconds": time.perf_counter() - started,
    }


def archive_files(sources: Sequence[str]) -> list[str]:
    """The capture files of the archive, sorted by path."""
    found: set[str] = set()
    for source in sources:
        if os.path.isdir(source):
            matches = glob.glob(os.path.join(glob.escape(source), "*.jsonl"))
        elif any(c in source for c in "*?["):
            matches = glob.glob(source, recursive=True)
        else:
            matches = [source]
        if not matches:
            raise SystemExit(f"dask_archive.py: no capture files in {source}")
        # Absolute, for workers whose working directory is not ours.
        found.update(os.path.abspath(path) for path in matches if not os.path.isdir(path))
    return sorted(found)


class Output:
    """Standard output, or a file written whole or not at all."""

    def __init__(self, path: Optional[str]) -> None:
        self.path = path
        self.temporary: Optional[str] = None
        if path is None:
            self.stream = sys.stdout
        else:
            fd, self.temporary = tempfile.mkstemp(
                prefix=".dask_archive.", dir=os.path.dirname(os.path.abspath(path))
            )
            self.stream = os.fdopen(fd, "w", encoding="utf-8")

    def commit(self) -> None:
        self.stream.flush()
        if self.path is not None and self.temporary is not None:
            self.stream.close()
            os.replace(self.temporary, self.path)
            self.temporary = None

    def discard(self) -> None:
        if self.temporary is not None:
            self.stream.close()
            os.unlink(self.temporary)
            self.temporary = None


def run(client: Any, paths: Sequence[str], reader: Reader, output: Output) -> dict[str, Any]:
    """Read every file on the cluster, write the decisions in order; the summary."""
    client.register_plugin(reader, name=Reader.name)
    info: dict[str, Any] = client.scheduler_info()
    workers = len(info["workers"])
    # A few files per worker in flight: workers stay busy while the client writes in order,
    # and results wait in memory for a bounded number of files only.
    window = 3 * max(workers, 1)
    started = time.perf_counter()
    pending: deque[Any] = deque()  # of distributed.Future
    queue = iter(enumerate(paths))
    summary: dict[str, Any] = {
        "files": len(paths),
        "captures": 0,
        "images": 0,
        "accepted": 0,
        "refused": 0,
        "accepted_by_reason": Counter(),
        "refused_by_reason": Counter(),
        "container_no_against_truth": Counter(),
        "iso_type_against_truth": Counter(),
        "register_loads": {},
        "files_by_worker": Counter(),
    }

    def submit() -> None:
        for index, path in queue:
            pending.append(client.submit(read_file, path, key=f"read-{index}-{path}"))
            if len(pending) >= window:
                return

    submit()
    while pending:
        result: dict[str, Any] = pending.popleft().result()
        submit()
        output.stream.write(result["text"])
        summary["captures"] += result["captures"]
        summary["images"] += result["images"]
        for accepted, reason, n in result["reasons"]:
            summary["accepted" if accepted else "refused"] += n
            summary["accepted_by_reason" if accepted else "refused_by_reason"][reason] += n
        summary["container_no_against_truth"].update(result["truth"])
        summary["iso_type_against_truth"].update(result["iso_type_truth"])
        summary["register_loads"][result["worker"]] = result["register_loads"]
        summary["files_by_worker"][result["worker"]] += 1
    seconds = time.perf_counter() - started
    summary["workers"] = workers
    summary["seconds"] = seconds
    summary["captures_per_second"] = summary["captures"] / seconds if seconds > 0 else 0.0
    return summary


def summary_text(summary: dict[str, Any]) -> str:
    def reasons(counts: Counter[str]) -> str:
        order = [r for r in gate.REASONS if r in counts] + sorted(set(counts) - set(gate.REASONS))
        return ", ".join(f"{reason} {counts[reason]}" for reason in order)

    lines = [
        f"dask_archive: {summary['files']} files, {summary['captures']} captures "
        f"({summary['images']} images), {summary['accepted']} accepted, "
        f"{summary['refused']} refused",
    ]
    if summary["accepted"]:
        lines.append(f"  accepted: {reasons(summary['accepted_by_reason'])}")
    if summary["refused"]:
        lines.append(f"  refused: {reasons(summary['refused_by_reason'])}")
    for field in ("container_no", "iso_type"):
        truth = summary[f"{field}_against_truth"]
        if truth:
            lines.append(
                f"  {field} against truth ({sum(truth.values())} captures): right "
                f"{truth['right']}, wrong {truth['wrong']}, refused {truth['refused']}"
            )
    loads = summary["register_loads"]
    lines.append(
        f"  {summary['workers']} workers; files read by {len(loads)} of them, each of which "
        f"loaded the register {', '.join(str(n) for n in sorted(set(loads.values())))} time(s)"
    )
    lines.append(
        f"  {summary['seconds']:.2f} s from the first task to the last result: "
        f"{summary['captures_per_second']:.0f} captures per second"
    )
    return "\n".join(lines)


def parse_arguments(argv: Optional[Sequence[str]]) -> argparse.Namespace:
    parser = argparse.ArgumentParser(
        description="Decide every capture of an archive of capture files on a Dask cluster."
    )
    parser.add_argument("archive", nargs="+", metavar="ARCHIVE",
                        help="folders of *.jsonl files, glob patterns or files")
    parser.add_argument("--register", metavar="FILE", help="owner-code register file")
    parser.add_argument("-o", "--output", metavar="FILE",
                        help="write here, whole or not at all (default: stdout)")
    parser.add_argument("--summary", metavar="FILE", help="also write the summary here, as JSON")
    where = parser.add_mutually_exclusive_group()
    where.add_argument("--scheduler", metavar="ADDRESS", help="a running cluster's scheduler")
    where.add_argument("--workers", type=int, default=2, metavar="N",
                       help="worker processes of a local cluster (default 2)")
    policy = parser.add_argument_group("decision policy, as for quaymark read")
    policy.add_argument("--min-support", type=int, metavar="N")
    policy.add_argument("--accept-single-view", action="store_const", const=True)
    policy.add_argument("--accept-computed-check-digit", action="store_const", const=True)
    policy.add_argument("--no-require-registered", dest="require_registered",
                        action="store_const", const=False)
    return parser.parse_args(argv)


def main(argv: Optional[Sequence[str]] = None) -> int:
    args = parse_arguments(argv)
    settings = {
        name: getattr(args, name)
        for name in ("min_support", "accept_single_view", "accept_computed_check_digit",
                     "require_registered")
        if getattr(args, name) is not None
    }
    policy = gate.Policy(**settings)
    paths = archive_files(args.archive)
    if args.register is not None:
        # Read here first, so that a bad path fails before any cluster starts; the workers load
        # their own copies.
        boxcode.OwnerCodeRegistry.from_file(args.register)
    register = os.path.abspath(args.register) if args.register is not None else None
    reader = Reader(register, policy)
    output = Output(args.output)
    try:
        if args.scheduler is not None:
            with _Client(args.scheduler) as client:
                summary = run(client, paths, reader, output)
        else:
            with _LocalCluster(n_workers=args.workers, threads_per_worker=1, processes=True,
                               dashboard_address=None) as cluster, _Client(cluster) as client:
                summary = run(client, paths, reader, output)
        output.commit()
    except ValueError as exc:  # a bad line, raised on the worker that read it
        print(f"dask_archive.py: {exc}", file=sys.stderr)
        return 1
    finally:
        output.discard()
    print(summary_text(summary), file=sys.stderr)
    if args.summary is not None:
        with open(args.summary, "w", encoding="utf-8") as out:
            json.dump(summary, out, indent=2, sort_keys=True)
            out.write("\n")
    return 0


if __name__ == "__main__":
    sys.exit(main())
