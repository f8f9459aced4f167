#!/usr/bin/env python3
"""Time quaymark's operations against a bare call and against what a user would pick instead.

    python benchmarks/run.py            # the full table and the import times
    python benchmarks/run.py --quick    # fewer, shorter repeats (CI: only that it keeps working)
    python benchmarks/run.py -k edit    # only the operations whose name contains "edit"

For every operation the table gives the time of one call, its ratio to `len(s)` measured in
the same process, its ratio to each peer measured in the same process (python-stdnum's
`stdnum.iso6346`, the edit-distance libraries, the plain Python rendering in
benchmarks/pure_python.py), the goal and whether it is met. A callable that the modules do
not define yet shows as "not built". The peers are the `bench` extra of the package:
`pip install ".[bench]"`.

Method: each call is timed by `timeit` as ten statements `f(a0, ...)` in a row with `f` and
the arguments bound to local names in the setup; a time is the minimum over the repeats of the
total divided by the loop count, less the cost of one iteration of the same loop around
`pass`, divided by ten. `len(s)` is timed the same way just before and just after each
row's own call, and the smaller time is that row's yardstick. The full mode makes three
passes over all rows and keeps the least of each time. All ratios are of these net times.
"""

from __future__ import annotations

import argparse
import gc
import os
import platform
import re
import statistics
import subprocess
import sys
import timeit
from dataclasses import dataclass
from typing import Any, Callable

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

import cases  # noqa: E402


@dataclass
class Settings:
    repeat: int
    target: float  # seconds per repeat
    import_runs: int
    rounds: int  # passes over all rows; each time is the least of its passes


# Calls per loop iteration: the loop's own cost, which varies from one process to the next by
# a few ns, is then a tenth of a call's.
UNROLL = 10

FULL = Settings(repeat=7, target=0.02, import_runs=10, rounds=3)
QUICK = Settings(repeat=3, target=0.002, import_runs=2, rounds=1)


def load_modules():
    import importlib
    import types

    def module(name: str) -> Any:
        # An older build without one of the modules (to compare with) shows its rows as not built.
        try:
            return importlib.import_module(name)
        except ModuleNotFoundError:
            return types.SimpleNamespace()

    import quaymark.boxcode

    return types.SimpleNamespace(
        boxcode=quaymark.boxcode,
        fusion=module("quaymark.fusion"),
        merge=module("quaymark.merge"),
        gate=module("quaymark.gate"),
        # A call of the package's function type that does nothing: the calling convention's floor.
        nothing=getattr(type(quaymark.boxcode.normalize), "_nothing", None),
    )


class Clock:
    """Times `f(*args)` net of the loop, as described in the module's documentation."""

    def __init__(self, settings: Settings) -> None:
        self.settings = settings
        self.loop = self._loop_overhead()

    @staticmethod
    def _timer(fn: Callable[..., Any] | None, args: tuple) -> timeit.Timer:
        names = [f"a{i}" for i in range(len(args))]
        setup = "; ".join(["f = _f"] + [f"{n} = _args[{i}]" for i, n in enumerate(names)])
        call = f"f({', '.join(names)})"
        stmt = "; ".join([call] * UNROLL) if fn is not None else "pass"
        return timeit.Timer(stmt, setup, globals={"_f": fn, "_args": args})

    def _best(self, timer: timeit.Timer) -> float:
        number = 1
        while True:  # the loop count that makes one repeat last the target time
            elapsed = timer.timeit(number)
            if elapsed >= self.settings.target or number >= 1 << 24:
                break
            number *= 2 if elapsed <= 0 else max(2, min(10, int(self.settings.target / elapsed)))
        gc.collect()
        return min(timer.repeat(self.settings.repeat, number)) / number

    def _loop_overhead(self) -> float:
        timer = self._timer(None, ("x",))
        return min(self._best(timer) for _ in range(3))

    def ns(self, fn: Callable[..., Any], args: tuple) -> float:
        """Nanoseconds per call, net of the loop."""
        return max(self._best(self._timer(fn, args)) - self.loop, 1e-12) / UNROLL * 1e9


@dataclass
class PeerTime:
    name: str
    ns: float | None  # None when the library is not installed
    same: bool = True  # whether it gives the same answer as quaymark


@dataclass
class Row:
    case: cases.Case
    ns: float | None  # None: not built
    peers: list[PeerTime]
    len_ns: float  # len(s), timed just before and just after this row's own call (the less)
    missing: str = "not built"  # what the row shows when there is no time
    floor_ns: float | None = None  # the do-nothing call of the package's type, likewise

    def verdicts(self) -> list[tuple[str, bool | None]]:
        goal = self.case.goal
        len_ns = self.len_ns
        out: list[tuple[str, bool | None]] = []
        if self.ns is None:
            return [(goal.describe(), None)] if goal != cases.Goal() else []
        if goal.max_len is not None:
            out.append((f"<= {goal.max_len:g}x len", self.ns / len_ns <= goal.max_len))
        if goal.max_floor is not None and self.floor_ns is not None:
            out.append((f"<= {goal.max_floor:g}x floor", self.ns / self.floor_ns <= goal.max_floor))
        if goal.min_speedup is not None:
            peer = next((p for p in self.peers if p.name == goal.peer), None)
            ok = None if peer is None or peer.ns is None else peer.ns / self.ns >= goal.min_speedup
            out.append((f">= {goal.min_speedup:g}x faster than {goal.peer}", ok))
        if goal.max_peer is not None:
            peer = next((p for p in self.peers if p.name == goal.peer), None)
            ok = None if peer is None or peer.ns is None else self.ns / peer.ns <= goal.max_peer
            out.append((f"<= {goal.max_peer:g}x {goal.peer}", ok))
        if goal.beat_peers:
            missing = any(p.ns is None for p in self.peers)
            ok = None if missing else all(p.ns > self.ns for p in self.peers)  # type: ignore
            out.append(("faster than every peer", ok))
        return out


def measure(case: cases.Case, mods: Any, clock: Clock) -> Row:
    missing = "not built"
    try:
        fn, args = case.prepare(mods)
        # A callable that is there may still need one that is not (AttributeError).
        expected = cases.comparable(fn(*args))
    except AttributeError:
        fn = None
    except Exception as error:  # shown in the table, so that the other rows still run
        fn, missing = None, f"fails: {type(error).__name__}"
    ours = None
    floor_ns = None
    # The yardstick next to the call: a machine whose speed drifts moves both alike.
    len_ns = clock.ns(len, (cases.NUMBER,))
    if fn is not None:
        if case.goal.max_floor is not None and mods.nothing is not None:
            floor_ns = clock.ns(mods.nothing, (cases.NUMBER,))
        ours = clock.ns(fn, args)
        len_ns = min(len_ns, clock.ns(len, (cases.NUMBER,)))
        if floor_ns is not None:
            floor_ns = min(floor_ns, clock.ns(mods.nothing, (cases.NUMBER,)))
    peers = []
    for peer in case.peers:
        try:
            pfn, pargs = peer.prepare()
        except ImportError:
            peers.append(PeerTime(peer.name, None))
            continue
        same = (fn is None or peer.yardstick
                or cases.comparable(peer.convert(pfn(*pargs))) == expected)
        peers.append(PeerTime(peer.name, clock.ns(pfn, pargs), same))
    return Row(case, ours, peers, len_ns, missing, floor_ns)


def best(a: Row, b: Row) -> Row:
    """The lesser of two passes' times, each time on its own."""

    def least(x: float | None, y: float | None) -> float | None:
        return y if x is None else x if y is None else min(x, y)

    peers = [PeerTime(p.name, least(p.ns, q.ns), p.same and q.same) for p, q in zip(a.peers, b.peers)]
    return Row(a.case, least(a.ns, b.ns), peers, min(a.len_ns, b.len_ns), a.missing,
               least(a.floor_ns, b.floor_ns))


def fmt_ns(ns: float) -> str:
    return f"{ns:,.1f}" if ns < 10_000 else f"{ns:,.0f}"


def fmt_ratio(ratio: float) -> str:
    return f"{ratio:.2f}" if ratio < 100 else f"{ratio:,.0f}"


def print_table(rows: list[Row]) -> list[str]:
    """Prints the table; returns the descriptions of the goals that are missed."""
    print(f"{'operation':<20} {'input':<27} {'ns/call':>10} {'len(s)':>7} {'x len(s)':>9}  goal; met")
    print("-" * 108)
    missed = []
    for row in rows:
        c = row.case
        if row.ns is None:
            head = f"{c.operation:<20} {c.label:<27} {row.missing:>10} {'':>7} {'':>9}"
        else:
            ratio = fmt_ratio(row.ns / row.len_ns)
            head = (f"{c.operation:<20} {c.label:<27} {fmt_ns(row.ns):>10} {row.len_ns:>7.1f} "
                    f"{ratio:>9}")
        verdicts = row.verdicts()
        goals = "; ".join(
            f"{text}: {'yes' if ok else 'NO' if ok is False else '-'}" for text, ok in verdicts
        )
        print(f"{head}  {goals or '-'}")
        for text, ok in verdicts:
            if ok is False:
                missed.append(f"{c.operation} ({c.label}): {text}")
        for peer, p in zip(c.peers, row.peers):
            if p.ns is None:
                print(f"{'':4}vs {p.name:<17} not installed")
                continue
            line = f"{'':4}vs {p.name:<17} {fmt_ns(p.ns):>12} ns"
            if row.ns is not None and peer.yardstick:
                line += f"  {fmt_ratio(row.ns / p.ns):>8}x its time"
            elif row.ns is not None:
                line += f"  {fmt_ratio(p.ns / row.ns):>8}x {'faster' if p.ns >= row.ns else 'SLOWER'}"
            if not p.same:
                line += "  (gives a different answer!)"
            print(line)
    return missed


def import_times(runs: int) -> None:
    """Import time of each module in a fresh interpreter: cold (the standard modules it needs
    are imported too) and own (they are imported before the clock starts)."""
    import quaymark

    root = os.path.dirname(os.path.dirname(os.path.abspath(quaymark.__file__)))
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join([root, *filter(None, [env.get("PYTHONPATH")])])
    stdlib = "import collections, dataclasses, itertools, math, os, re"
    template = (
        "import time\n{pre}\nt = time.perf_counter()\nimport quaymark.{name}\n"
        "print(time.perf_counter() - t)"
    )
    print("import time in a fresh interpreter (median of "
          f"{runs} runs; -X importtime's self time of the extension module itself)")
    print(f"{'module':<18} {'cold ms':>9} {'own ms':>9} {'self us':>9}")
    for name in ("boxcode", "fusion", "merge", "gate"):
        cold, own, self_us = [], [], []
        for _ in range(runs):
            for pre, into in (("", cold), (stdlib, own)):
                out = subprocess.run(
                    [sys.executable, "-X", "importtime", "-c", template.format(pre=pre, name=name)],
                    env=env, capture_output=True, text=True, check=True,
                )
                into.append(float(out.stdout) * 1e3)
                if pre:
                    m = re.search(rf"\|\s*(\d+)\s*\|\s*quaymark\.{name}\s*$", out.stderr, re.M)
                    if m:
                        self_us.append(float(m.group(1)))
        selfs = f"{statistics.median(self_us):>9.0f}" if self_us else f"{'?':>9}"
        print(f"quaymark.{name:<9} {statistics.median(cold):>9.2f} "
              f"{statistics.median(own):>9.2f} {selfs}")


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--quick", action="store_true", help="fewer, shorter repeats")
    parser.add_argument("-k", metavar="WORD", help="only operations whose name contains WORD")
    parser.add_argument("--no-import-times", action="store_true")
    opts = parser.parse_args()
    settings = QUICK if opts.quick else FULL
    mods = load_modules()

    print(f"quaymark benchmarks: Python {platform.python_version()} "
          f"({platform.python_implementation()}), {platform.machine()}, "
          f"{'quick' if opts.quick else 'full'} mode")
    print(f"quaymark from {os.path.dirname(mods.boxcode.__file__)}")
    print("ns/call: minimum over timeit repeats of ten `f(a0, ...)` in a row, f and its arguments")
    print("bound as locals in the setup, less one iteration of the same loop around `pass`,")
    print("over ten;")
    print("len(s): `len(s)` timed the same way just before and just after the row's call, the")
    print("less of the two; x len(s): ns/call over it; each time the least of "
          f"{settings.rounds} pass{'es' if settings.rounds > 1 else ''} over all rows;")
    print("vs peer: the peer's time the same way, and how many times faster quaymark is.")
    clock = Clock(settings)
    selected = [c for c in cases.cases() if not opts.k or opts.k in c.operation]
    if not selected:
        parser.error(f"no operation's name contains {opts.k!r}")
    # A pass takes about a minute; the machine may be slower for part of one, so further passes
    # over all rows give every time more chances, alike for quaymark, len(s) and the peers.
    rows = [measure(c, mods, clock) for c in selected]
    for _ in range(settings.rounds - 1):
        rows = [best(row, measure(c, mods, clock)) for row, c in zip(rows, selected)]
    len_ns = min(r.len_ns for r in rows)
    print(f"len(s) = {len_ns:.2f} ns at best (s = {cases.NUMBER!r}), loop iteration = "
          f"{clock.loop * 1e9:.2f} ns ({settings.repeat} repeats of >= "
          f"{settings.target * 1e3:g} ms)")
    floors = [r.floor_ns for r in rows if r.floor_ns is not None]
    if floors:
        floor_ns = min(floors)
        print(f"floor = {floor_ns:.2f} ns at best, {floor_ns / len_ns:.2f}x len(s): a call f(s) of "
              "the package's function type that does nothing (x floor: a row's time over the")
        print("floor timed next to it)")
    print()
    missed = print_table(rows)
    built = [r for r in rows if r.ns is not None]
    goals = [ok for r in built for _, ok in r.verdicts()]
    not_built = [r for r in rows if r.ns is None]
    print()
    print(f"goals met: {sum(ok is True for ok in goals)} of {len(goals)} measured"
          + (f"; {len(not_built)} rows not built yet" if not_built else ""))
    for m in missed:
        print(f"  missed: {m}")
    if not opts.no_import_times and not opts.k:
        print()
        import_times(settings.import_runs)
    return 0


if __name__ == "__main__":
    sys.exit(main())
