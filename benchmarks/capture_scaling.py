#!/usr/bin/env python3
"""Seconds per capture as one capture grows: images, candidates per view, fragments per image.

    python benchmarks/capture_scaling.py                 # 10^3 to 10^6 on each axis
    python benchmarks/capture_scaling.py --largest 5     # up to 10^5
    python benchmarks/capture_scaling.py --axis images --budget 60

Three axes, each from 10^3 to 10^6 (powers of ten):
  images      one capture of N images, each reading the capture's number first, then a valid
              number of its own (every other image) or an 11-character misread;
  candidates  three views, each of N distinct candidates (the number first, then valid numbers,
              11- and 10-character misreads and 7-character serials, in turn);
  fragments   three images that read no whole number, each of N fragments (owner codes and
              serials in turn, boxes scattered).

Each capture is decided twice, in a child interpreter of its own: with the policy's limits on
what a capture may hold lifted (so that the whole capture is read and decided), and with the
default policy (past a limit the capture is refused as "too_large"). A row gives the seconds of
`read_capture` alone (the capture is built before the clock starts) and the reason it gave; a
child that runs past `--budget` seconds is stopped, and the axis's larger sizes are skipped.
On a build whose Policy has no limits, both columns are the same run.
"""

from __future__ import annotations

import argparse
import os
import random
import subprocess
import sys
import time

AXES = ("images", "candidates", "fragments")
TRUTH = "MSCU1234566"
LIMITS = ("max_images", "max_candidates", "max_fragments")
LIFTED = 10**9  # what "lifted" sets each limit to: far beyond the largest capture here


def _number(rng: random.Random, compute) -> str:
    """A valid number with a random owner code and serial."""
    owner = "".join(rng.choice("ABCDEFGHIJKLMNOPQRSTUVWXYZ") for _ in range(3)) + "U"
    serial = "".join(rng.choice("0123456789") for _ in range(6))
    return owner + serial + str(compute(owner + serial) % 10)


def _misread(rng: random.Random, length: int) -> str:
    return "".join(rng.choice("ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789") for _ in range(length))


def capture(axis: str, n: int) -> list[dict]:
    """The capture of `n` along `axis`, the same for every run (a fixed seed)."""
    from quaymark import boxcode

    rng = random.Random(n)
    compute = boxcode.compute_check_digit
    if axis == "images":
        images = []
        for i in range(n):
            other = _number(rng, compute) if i % 2 == 0 else _misread(rng, 11)
            images.append({
                "file": "cam%d.jpg" % i,
                "fields": {"container_no": [(TRUTH, -0.05), (other, -2.0)],
                           "iso_type": [("22G1", -0.1)]},
            })
        return images
    if axis == "candidates":
        images = []
        for v in range(3):
            cands = [(TRUTH, -0.01)]
            for j in range(1, n):
                kind = j % 4
                text = (_number(rng, compute) if kind == 0 else
                        _misread(rng, 11) if kind == 1 else
                        _misread(rng, 10) if kind == 2 else _misread(rng, 7))
                cands.append((text, -1.0 - j / n))
            images.append({"file": "cam%d.jpg" % v,
                           "fields": {"container_no": cands, "iso_type": [("22G1", -0.1)]}})
        return images
    images = []
    for v in range(3):
        frags = [{"category": "owner_code", "text": "MSCU", "box": (0.0, 0.0, 40.0, 10.0)},
                 {"category": "serial", "text": "1234566", "box": (45.0, 0.0, 110.0, 10.0)}]
        for j in range(2, n):
            x, y = rng.uniform(0, 4000), rng.uniform(0, 3000)
            if j % 2 == 0:
                frags.append({"category": "owner_code", "text": _misread(rng, 4),
                              "box": (x, y, x + 40.0, y + 10.0)})
            else:
                frags.append({"category": "serial", "text": _misread(rng, 7),
                              "box": (x, y, x + 65.0, y + 10.0)})
        images.append({"file": "cam%d.jpg" % v, "fields": {}, "fragments": frags})
    return images


def child(axis: str, n: int, lifted: bool) -> None:
    from quaymark import gate

    fields = getattr(gate.Policy, "__dataclass_fields__", {})
    policy = None
    if lifted and all(name in fields for name in LIMITS):
        policy = gate.Policy(**{name: LIFTED for name in LIMITS})
    images = capture(axis, n)
    start = time.perf_counter()
    reading = gate.read_capture(images, None, policy)
    seconds = time.perf_counter() - start
    print("%.6f %s %s" % (seconds, reading.reason, reading.container_no))


def measure(axis: str, n: int, lifted: bool, budget: float) -> tuple[float | None, str]:
    try:
        done = subprocess.run(
            [sys.executable, os.path.abspath(__file__), "--child", axis, str(n),
             "lifted" if lifted else "default"],
            capture_output=True, text=True, timeout=budget)
    except subprocess.TimeoutExpired:
        return None, "> %g s" % budget
    if done.returncode != 0:
        return None, "failed: " + (done.stderr.strip().splitlines() or ["?"])[-1]
    seconds, reason, _number_read = done.stdout.split()
    return float(seconds), reason


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--axis", choices=AXES, action="append")
    parser.add_argument("--smallest", type=int, default=3, help="the first power of ten")
    parser.add_argument("--largest", type=int, default=6, help="the last power of ten")
    parser.add_argument("--budget", type=float, default=120.0, help="seconds a child may run")
    parser.add_argument("--child", nargs=3, help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.child:
        child(args.child[0], int(args.child[1]), args.child[2] == "lifted")
        return 0
    print("Python %s" % sys.version.split()[0])
    print("%-11s %9s  %-26s %-26s" % ("axis", "size", "limits lifted: s, reason",
                                       "defaults: s, reason"))
    for axis in args.axis or AXES:
        stopped = {True: False, False: False}
        for power in range(args.smallest, args.largest + 1):
            n = 10 ** power
            cells = []
            for lifted in (True, False):
                if stopped[lifted]:
                    cells.append("skipped")
                    continue
                seconds, reason = measure(axis, n, lifted, args.budget)
                if seconds is None:
                    stopped[lifted] = True
                    cells.append(reason)
                else:
                    cells.append("%.3f %s" % (seconds, reason))
            print("%-11s %9d  %-26s %-26s" % (axis, n, cells[0], cells[1]), flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
