"""Captures per second of examples/dask_archive.py with one and with two workers.

    python benchmarks/dask_archive.py [--captures N] [--files N] [--cpus N] [--repeat N]

The archive is both bundled samples (examples/data/captures.jsonl and ocr_captures.jsonl)
repeated with new capture keys until it holds about --captures captures, cut into --files files
at capture boundaries, read with the bundled register. The example runs as a child process on
a local cluster of one worker, then of two, and `quaymark read --jobs 1` on the same files for
comparison; each is the best of --repeat runs. For the example, two figures: its own count, from
the first task to the last result (what a cluster that is already up spends), and the wall
clock of the whole command (the cluster's start included). The outputs of the three must agree
line for line.

The children are pinned to the first --cpus CPUs the process may use (default 3: two workers,
and the scheduler and client beside them; 0 leaves them unpinned). Needs the dask extra.
"""

from __future__ import annotations

import argparse
import json
import os
import subprocess
import sys
import tempfile
import time

from quaymark import fusion

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
DATA = os.path.join(ROOT, "examples", "data")
SAMPLES = [os.path.join(DATA, "captures.jsonl"), os.path.join(DATA, "ocr_captures.jsonl")]
REGISTER = os.path.join(DATA, "owner_codes.txt")
EXAMPLE = os.path.join(ROOT, "examples", "dask_archive.py")


def captures_of(path: str) -> list[list[str]]:
    """The lines of a sample, one list per capture."""
    captures: list[list[str]] = []
    key = None
    with open(path, encoding="utf-8") as f:
        for line in f:
            if not line.strip():
                continue
            k = fusion.group_key(json.loads(line)["file"])
            if k != key or not captures:
                captures.append([])
                key = k
            captures[-1].append(line)
    return captures


def make_archive(folder: str, captures: int, files: int) -> tuple[list[str], int, int]:
    """Repeat the samples with new capture keys into `files` files; (paths, captures, images)."""
    sample = [capture for path in SAMPLES for capture in captures_of(path)]
    copies = max(1, round(captures / len(sample)))
    prefix = '{"file": "'
    everything: list[list[str]] = []
    for copy in range(copies):
        for capture in sample:
            # group_key keeps the name's first two hyphen-separated parts: a new first part is a
            # new capture key.
            everything.append([line.replace(prefix, f"{prefix}r{copy}_", 1) for line in capture])
    per_file = -(-len(everything) // files)
    paths = []
    for k in range(0, len(everything), per_file):
        path = os.path.join(folder, f"part-{k // per_file:04d}.jsonl")
        with open(path, "w", encoding="utf-8") as out:
            for capture in everything[k : k + per_file]:
                out.writelines(capture)
        paths.append(path)
    return paths, len(everything), sum(len(c) for c in everything)


def pin(cpus: int):
    if cpus <= 0 or not hasattr(os, "sched_getaffinity"):
        return None, "unpinned"
    allowed = sorted(os.sched_getaffinity(0))[:cpus]
    return (lambda: os.sched_setaffinity(0, allowed)), f"pinned to CPUs {allowed}"


def timed(command: list[str], preexec) -> float:
    start = time.perf_counter()
    done = subprocess.run(command, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
                          preexec_fn=preexec)  # fmt: skip
    elapsed = time.perf_counter() - start
    if done.returncode != 0:
        sys.exit(f"{' '.join(command)} failed ({done.returncode}):\n{done.stderr.decode()}")
    return elapsed


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--captures", type=int, default=20000)
    parser.add_argument("--files", type=int, default=40)
    parser.add_argument("--cpus", type=int, default=3)
    parser.add_argument("--repeat", type=int, default=3)
    args = parser.parse_args()

    preexec, pinning = pin(args.cpus)
    with tempfile.TemporaryDirectory() as work:
        archive = os.path.join(work, "archive")
        os.mkdir(archive)
        paths, captures, images = make_archive(archive, args.captures, args.files)
        print(f"archive: {len(paths)} files, {captures} captures, {images} images; {pinning}")
        rows = []
        outputs = []
        for workers in (1, 2):
            out = os.path.join(work, f"workers{workers}.jsonl")
            summary_path = os.path.join(work, f"workers{workers}.json")
            command = [sys.executable, EXAMPLE, archive, "--register", REGISTER,
                       "--workers", str(workers), "-o", out, "--summary", summary_path]
            best_wall, best_own = float("inf"), float("inf")
            for _ in range(args.repeat):
                best_wall = min(best_wall, timed(command, preexec))
                with open(summary_path, encoding="utf-8") as f:
                    summary = json.load(f)
                assert summary["captures"] == captures, summary["captures"]
                assert set(summary["register_loads"].values()) == {1}, summary["register_loads"]
                best_own = min(best_own, summary["seconds"])
            rows.append((f"dask_archive.py, {workers} worker{'s' if workers > 1 else ''}",
                         best_own, best_wall))
            outputs.append(out)
        cli_out = os.path.join(work, "cli.jsonl")
        command = [sys.executable, "-m", "quaymark", "read", *paths, "--register", REGISTER,
                   "--jobs", "1", "-o", cli_out]
        cli_wall = min(timed(command, preexec) for _ in range(args.repeat))
        texts = []
        for path in [*outputs, cli_out]:
            with open(path, encoding="utf-8") as f:
                texts.append(f.read())

    print(f"{'':30s} {'tasks s':>8s} {'captures/s':>11s} {'wall s':>8s} {'captures/s':>11s}")
    for name, own, wall in rows:
        print(f"{name:30s} {own:8.3f} {captures / own:11.0f} {wall:8.3f} {captures / wall:11.0f}")
    print(f"{'quaymark read --jobs 1':30s} {'':8s} {'':11s} {cli_wall:8.3f} "
          f"{captures / cli_wall:11.0f}")
    (_, one, one_wall), (_, two, two_wall) = rows
    print(f"two workers against one: {one / two:.2f}x from the first task, "
          f"{one_wall / two_wall:.2f}x by the wall clock")
    same = texts[0] == texts[1] == texts[2]
    agree = "yes" if same else "NO"
    print(f"one worker, two workers and quaymark read agree line for line: {agree}")
    if not same:
        sys.exit(1)


if __name__ == "__main__":
    main()
