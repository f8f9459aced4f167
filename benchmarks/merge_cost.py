#!/usr/bin/env python3
"""Cost per call of quaymark.merge's operations, next to len(s), in one process.

    PYTHONPATH=build/<dir> python benchmarks/merge_cost.py [--repeat 7] [--number 200000]

Each figure is the minimum over the repeats of a timeit loop of `f(a, b)` with the
callable and its arguments bound as locals, net of the same loop around `pass`, in ns;
the columns give it as a multiple of `len(s)` and the speed-up over the plain Python
rendering in benchmarks/pure_python.py.
"""

from __future__ import annotations

import argparse
import os
import sys
import timeit
from types import SimpleNamespace

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import pure_python  # noqa: E402

import quaymark.merge as merge  # noqa: E402


def fragment(category, text, box):
    return SimpleNamespace(category=category, text=text, box=box)


OWNER = fragment("owner_code", "TEMU", (100, 40, 180, 62))
SERIAL = fragment("serial", "3108252", (100, 70, 220, 92))
FRAGMENTS = [
    fragment("container_no", "TEMU3108252", (90, 30, 240, 100)),
    OWNER,
    fragment("iso_type", "45G1", (300, 40, 360, 62)),
    SERIAL,
]

# (name, operation, arguments)
CASES = [
    ("merge_owner_serial joined", "merge_owner_serial", ("TEMU", "3108252")),
    ("merge_owner_serial computed", "merge_owner_serial", ("TEMU", "310825")),
    ("merge_owner_serial failed (O in serial)", "merge_owner_serial", ("TEMU", "31O825")),
    ("merge_owner_serial failed (lengths)", "merge_owner_serial", ("TEM", "3108252")),
    ("merge_owner_serial repaired", "merge_owner_serial", ("BM0U", "5479794")),
    ("merge_owner_serial failed (no repair)", "merge_owner_serial", ("TEMU", "9999999")),
    ("_center int box", "_center", ((100, 40, 180, 62),)),
    ("_center float box", "_center", ((100.5, 40.25, 180.0, 62.75),)),
    ("order_fragment", "order_fragment", (OWNER, SERIAL)),
    ("pair_fragments 4 fragments", "pair_fragments", (FRAGMENTS,)),
]


def per_call(fn, args, number, repeat):
    n = len(args)
    call = "f(" + ", ".join(f"a{i}" for i in range(n)) + ")"
    env = {"f": fn, **{f"a{i}": a for i, a in enumerate(args)}}
    setup = "; ".join(f"{k} = env[{k!r}]" for k in env) if env else "pass"
    timer = timeit.Timer(call, setup, globals={"env": env})
    empty = timeit.Timer("pass", setup, globals={"env": env})
    best = min(timer.repeat(repeat, number)) / number
    loop = min(empty.repeat(repeat, number)) / number
    return (best - loop) * 1e9


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--repeat", type=int, default=7)
    parser.add_argument("--number", type=int, default=200_000)
    opts = parser.parse_args()

    text = "TEMU3108252"
    yardstick = per_call(len, (text,), opts.number, opts.repeat)
    print(f"Python {sys.version.split()[0]}; len(s): {yardstick:.1f} ns")
    print(f"{'operation':42} {'ns':>8} {'x len':>7} {'plain ns':>9} {'speed-up':>9}")
    for name, op, args in CASES:
        ns = per_call(getattr(merge, op), args, opts.number, opts.repeat)
        plain = per_call(getattr(pure_python.merge, op), args, opts.number // 20, opts.repeat)
        print(f"{name:42} {ns:8.1f} {ns / yardstick:7.1f} {plain:9.0f} {plain / ns:8.1f}x")


if __name__ == "__main__":
    main()
