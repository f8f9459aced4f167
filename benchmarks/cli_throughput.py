"""Throughput of `quaymark read`, next to a loop that parses the input and writes a line a capture.

    PYTHONPATH=build/<dir> python benchmarks/cli_throughput.py [--captures N] [--jobs N]
                                                              [--cpus N] [--repeat N]
    PYTHONPATH=build/<dir> python benchmarks/cli_throughput.py --memory 1000000 [--jobs N]

The input is the bundled sample (examples/data/captures.jsonl), repeated with new capture keys
until it holds about --captures captures, read with the bundled register. Four commands run as
child processes on it, each timed by the wall clock from start to exit (interpreter start
included, which a large input makes small), best of --repeat runs, with the CPU time of the
process and its workers beside it:

- the loop: `json.loads` of every line, `fusion.group_key` of its file name, and one `json.dumps`
  line per capture of the same columns as `quaymark read` writes, with fixed values;
- `quaymark read --jobs 1`;
- `quaymark read --jobs N`, whose output must equal that of `--jobs 1` byte for byte;
- `quaymark read --jobs 1` with `gate.read_capture` replaced by a function that returns one
  fixed reading: what the command itself costs, the ceiling that a faster reader approaches.

All are pinned to the first --cpus CPUs the process may use (default 4; 0 leaves them
unpinned), so that `--jobs 4` is measured on four cores however many the machine has. The goals:
`--jobs 1` at least 0.75 of the loop's captures per second, `--jobs 4` at least 3 times `--jobs 1`.
On a machine that other work loads, the wall clock of `--jobs 4` suffers first; the ratio of CPU
times gives the bound it would reach on idle cores.

With --memory N, the benchmark instead writes N one-image captures with distinct capture ids
into `quaymark read` through a pipe, as a live stream that never repeats a key, and gives the
command's peak resident memory (its workers' included) at a tenth of the way and at the end: a
stream of any length should run in the same memory.
"""

from __future__ import annotations

import argparse
import filecmp
import json
import os
import resource
import subprocess
import sys
import tempfile
import time

from quaymark import fusion, gate

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
SAMPLE = os.path.join(ROOT, "examples", "data", "captures.jsonl")
REGISTER = os.path.join(ROOT, "examples", "data", "owner_codes.txt")

LOOP = """
import json, sys
from quaymark import fusion
key = None
with open(sys.argv[1], "rb") as lines, open(sys.argv[2], "w") as out:
    for line in lines:
        image = json.loads(line)
        k = fusion.group_key(image["file"])
        if k != key:
            key = k
            out.write(json.dumps({"capture": k, "container_no": None, "accepted": False,
                                  "reason": "no_reading", "confidence": 0.0, "support": 0,
                                  "views": 0, "iso_type": None, "iso_type_accepted": False,
                                  "iso_type_description": None, "split": False}) + "\\n")
"""


STUBBED = """
import sys
from quaymark import cli, gate
reading = gate.CaptureReading("CSQU3054383", True, "agreed", 1.0, 5, 5, "45G1", True,
                              "length 12192mm (40ft), height 2895mm", ())
gate.read_capture = lambda images, registry=None, policy=None: reading
sys.exit(cli.main(sys.argv[1:]))
"""


def make_input(path: str, captures: int) -> tuple[int, int]:
    """Repeat the sample with new capture keys; (captures, images) written."""
    with open(SAMPLE, encoding="utf-8") as f:
        lines = f.read().splitlines(keepends=True)
    per_copy = len({fusion.group_key(json.loads(line)["file"]) for line in lines})
    copies = max(1, round(captures / per_copy))
    prefix = '{"file": "'
    with open(path, "w", encoding="utf-8") as out:
        for copy in range(copies):
            for line in lines:
                assert line.startswith(prefix), line[:40]
                # group_key keeps the name's first two hyphen-separated parts: a new first part
                # is a new capture key.
                out.write(line.replace(prefix, f"{prefix}r{copy}_", 1))
    return copies * per_copy, copies * len(lines)


def pin(cpus: int):
    if cpus <= 0 or not hasattr(os, "sched_getaffinity"):
        return None, "unpinned"
    allowed = sorted(os.sched_getaffinity(0))[:cpus]
    return (lambda: os.sched_setaffinity(0, allowed)), f"pinned to CPUs {allowed}"


def best_run(command: list[str], repeat: int, preexec) -> tuple[float, float]:
    """(wall clock, CPU time of the process and the workers it waited for) of the fastest run."""
    best = (float("inf"), 0.0)
    for _ in range(repeat):
        before = resource.getrusage(resource.RUSAGE_CHILDREN)
        start = time.perf_counter()
        done = subprocess.run(
            command, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, preexec_fn=preexec
        )
        elapsed = time.perf_counter() - start
        after = resource.getrusage(resource.RUSAGE_CHILDREN)
        if done.returncode != 0:
            sys.exit(f"{' '.join(command)} failed ({done.returncode}):\n{done.stderr.decode()}")
        cpu = after.ru_utime + after.ru_stime - before.ru_utime - before.ru_stime
        best = min(best, (elapsed, cpu))
    return best


def peak_memory(captures: int, jobs: int) -> None:
    line = json.dumps(
        {"capture": "@", "camera": "AH",
         "fields": {"container_no": [["CSQU3054383", -0.1], ["CSQU3O54383", -1.2]],
                    "iso_type": [["45G1", -0.1]]}}
    )  # fmt: skip
    head, tail = line.split('"@"')
    command = [sys.executable, "-m", "quaymark", "read", "--quiet", "--jobs", str(jobs),
               "-o", os.devnull, "--capture-timeout", "0"]  # fmt: skip
    started = time.perf_counter()
    child = subprocess.Popen(command, stdin=subprocess.PIPE)
    assert child.stdin is not None
    marks = []
    step = 10_000
    for base in range(0, captures, step):
        batch = "".join(f'{head}"c{n}"{tail}\n' for n in range(base, min(base + step, captures)))
        child.stdin.write(batch.encode())
        if base + step >= captures // 10 and not marks:
            child.stdin.flush()
            with open(f"/proc/{child.pid}/status") as status:
                rss = next(line for line in status if line.startswith("VmHWM:"))
            marks.append(int(rss.split()[1]))
    child.stdin.close()
    _, code, usage = os.wait4(child.pid, 0)
    elapsed = time.perf_counter() - started
    if code != 0:
        sys.exit(f"{' '.join(command)} failed ({code})")
    print(f"{captures} captures with distinct keys, piped into quaymark read --jobs {jobs}: "
          f"{elapsed:.1f} s, {captures / elapsed:.0f} captures/s")  # fmt: skip
    if marks:
        print(
            f"peak resident memory of the command after {captures // 10}: {marks[0] / 1024:.1f} MiB"
        )
    print(
        f"peak resident memory at the end (its workers' included): {usage.ru_maxrss / 1024:.1f} MiB"
    )


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--captures", type=int, default=20000)
    parser.add_argument("--jobs", type=int, default=4)
    parser.add_argument("--cpus", type=int, default=4)
    parser.add_argument("--repeat", type=int, default=3)
    parser.add_argument("--memory", type=int, metavar="N", help="peak memory on N captures")
    args = parser.parse_args()
    if args.memory:
        peak_memory(args.memory, args.jobs)
        return

    preexec, pinning = pin(args.cpus)
    with tempfile.TemporaryDirectory() as work:
        data = os.path.join(work, "captures.jsonl")
        captures, images = make_input(data, args.captures)
        size = os.path.getsize(data) / 1e6
        print(f"input: {captures} captures, {images} images, {size:.1f} MB; {pinning}")
        print(f"python {sys.version.split()[0]}, quaymark.gate from {gate.__file__}")
        options = ["read", data, "--register", REGISTER]
        read = [sys.executable, "-m", "quaymark", *options]
        out1 = os.path.join(work, "jobs1.jsonl")
        outn = os.path.join(work, f"jobs{args.jobs}.jsonl")
        commands = [
            ("parse-and-write loop", [sys.executable, "-c", LOOP, data, f"{work}/loop.jsonl"]),
            ("quaymark read --jobs 1", [*read, "--jobs", "1", "-o", out1]),
            (f"quaymark read --jobs {args.jobs}", [*read, "--jobs", str(args.jobs), "-o", outn]),
            ("--jobs 1, reader stubbed", [sys.executable, "-c", STUBBED, *options,
                                          "-o", f"{work}/stubbed.jsonl"]),
        ]  # fmt: skip
        start_cost, _ = best_run([*read[:4], os.devnull], args.repeat, preexec)
        rows = [(name, *best_run(command, args.repeat, preexec)) for name, command in commands]
        identical = filecmp.cmp(out1, outn, shallow=False)

    print(f"(starting quaymark read on an empty input takes {start_cost:.3f} s)")
    print(f"{'':28s} {'wall s':>8s} {'captures/s':>11s} {'CPU s':>8s}")
    for name, wall, cpu in rows:
        print(f"{name:28s} {wall:8.3f} {captures / wall:11.0f} {cpu:8.3f}")
    loop, one, many, stubbed = (wall for _, wall, _ in rows)
    one_cpu, many_cpu = rows[1][2], rows[2][2]
    print(f"--jobs 1 against the loop: {loop / one:.2f} of its throughput (goal: at least 0.75)")
    print(f"--jobs {args.jobs} against --jobs 1: {one / many:.2f}x (goal for 4: at least 3)")
    # On a machine that others load, the wall clock of --jobs N drifts; the CPU time it spends
    # against --jobs 1 says what it would reach on N idle cores.
    print(
        f"--jobs {args.jobs} spends {many_cpu / one_cpu:.2f}x the CPU time of --jobs 1: "
        f"at best {args.jobs * one_cpu / many_cpu:.2f}x on {args.jobs} idle cores"
    )
    print(f"--jobs {args.jobs} output identical to --jobs 1: {'yes' if identical else 'NO'}")
    print(f"--jobs 1 with the reader stubbed out, against the loop: {loop / stubbed:.2f}")
    if not identical:
        sys.exit(1)


if __name__ == "__main__":
    main()
