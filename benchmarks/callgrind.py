#!/usr/bin/env python3
"""Instructions per call of the hot operations, counted by valgrind's callgrind.

    python benchmarks/callgrind.py               # every built operation, its peers, len(s)
    python benchmarks/callgrind.py -k parse      # only operations whose name contains "parse"
    python benchmarks/callgrind.py --plain       # the plain Python rendering as well

Unlike a time, an instruction count does not drift with the machine's load. Each figure comes
from two runs of a child interpreter under callgrind with the same setup (all workloads
prepared and each called once, PYTHONHASHSEED=0): one runs a loop of N calls `f(a0, ...)`,
the other the same loop around `pass`, each counted from the loop's start to its end alone;
the difference over N is the cost of one call, counted the way benchmarks/run.py times it.
Needs `valgrind` on the PATH.
"""

from __future__ import annotations

import argparse
import concurrent.futures
import os
import re
import shutil
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

import cases  # noqa: E402

CALLS = {"small": 5000, "medium": 200, "large": 20}
LEN = "len"
FLOOR = "floor"


def prepared(mods, plain: bool):
    """Every workload as {key: (fn, args)}: "i" for quaymark's case i, "i.j" for its peer j
    (the plain rendering only when `plain`)."""
    out = {LEN: (len, (cases.NUMBER,))}
    if mods.nothing is not None:  # the do-nothing call of the package's function type
        out[FLOOR] = (mods.nothing, (cases.NUMBER,))
    for i, case in enumerate(cases.cases()):
        try:
            fn, args = case.prepare(mods)
            fn(*args)  # one that needs a callable not built yet fails here: left out
            out[str(i)] = fn, args
        except Exception:
            pass
        for j, peer in enumerate(case.peers):
            if peer.name == cases.PLAIN and not plain:
                continue
            try:
                out[f"{i}.{j}"] = peer.prepare()
            except ImportError:
                pass
    return out


def child(key: str, calls: int, plain: bool) -> None:
    import itertools

    from run import load_modules

    work = prepared(load_modules(), plain)
    # The same warm-up in every child, the baseline's too. The floor is left out of it but in its
    # own child: calling it there moves the other counts (by some 40 instructions on 3.13).
    for name, (fn, args) in work.items():
        if name != FLOOR or key == FLOOR:
            fn(*args)
    names = ", ".join(f"a{i}" for i in range(8))
    code = (
        f"def loop(f, n, {names}):\n"
        "    for _ in itertools.repeat(None, n):\n"
        f"        {'pass' if key == 'empty' else 'f(' + ', '.join(f'a{i}' for i in range(len(work[key][1]))) + ')'}\n"
    )
    namespace = {"itertools": itertools}
    exec(code, namespace)
    fn, args = work[LEN] if key == "empty" else work[key]
    padded = list(args) + [None] * (8 - len(args))
    # Only the loop is counted: callgrind zeroes its counters when getppid() is entered and
    # dumps them when getpgrp() is, so that the start-up and the warm-up, whose counts vary from
    # run to run by more than a loop of small calls costs, stay out of the figure.
    os.getppid()
    namespace["loop"](fn, calls, *padded)
    os.getpgrp()


def instructions(key: str, calls: int, plain: bool, valgrind: str) -> int:
    with tempfile.TemporaryDirectory() as tmp:
        out = os.path.join(tmp, "callgrind.out")
        env = dict(os.environ, PYTHONHASHSEED="0")
        subprocess.run(
            [valgrind, "--tool=callgrind", f"--callgrind-out-file={out}", "--zero-before=getppid",
             "--dump-before=getpgrp", sys.executable,
             os.path.abspath(__file__), "--child", key, str(calls)] + (["--plain"] if plain else []),
            env=env, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
        )
        # The dump made at getpgrp(): the loop alone.
        with open(out + ".1", encoding="utf-8") as handle:
            text = handle.read()
    m = re.search(r"^(?:summary|totals):\s*(\d+)", text, re.M)
    if not m:
        raise RuntimeError("no instruction total in callgrind's output")
    return int(m.group(1))


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("-k", metavar="WORD", help="only operations whose name contains WORD")
    parser.add_argument("--plain", action="store_true", help="count the plain rendering too")
    parser.add_argument("--jobs", type=int, default=os.cpu_count() or 2)
    parser.add_argument("--child", nargs=2, help=argparse.SUPPRESS)
    opts = parser.parse_args()
    if opts.child:
        child(opts.child[0], int(opts.child[1]), opts.plain)
        return 0
    valgrind = shutil.which("valgrind")
    if not valgrind:
        print("valgrind is not installed (apt-get install valgrind)", file=sys.stderr)
        return 1

    from run import load_modules

    work = prepared(load_modules(), opts.plain)
    all_cases = cases.cases()
    jobs: list[tuple[str, str, str, int]] = [("len(s)", cases.NUMBER, LEN, CALLS["small"])]
    if FLOOR in work:
        jobs.append(("floor", "nothing(s)", FLOOR, CALLS["small"]))
    for i, case in enumerate(all_cases):
        if opts.k and opts.k not in case.operation:
            continue
        calls = CALLS[case.size]
        if str(i) not in work:
            jobs.append((case.operation, case.label, "", calls))
            continue
        jobs.append((case.operation, case.label, str(i), calls))
        for j, peer in enumerate(case.peers):
            if f"{i}.{j}" in work:
                jobs.append((f"  vs {peer.name}", "", f"{i}.{j}", calls))
    counts = {key: calls for _, _, key, calls in jobs if key}
    with concurrent.futures.ThreadPoolExecutor(opts.jobs) as pool:
        futures = {("empty", n): pool.submit(instructions, "empty", n, opts.plain, valgrind)
                   for n in set(counts.values())}
        futures.update({(key, n): pool.submit(instructions, key, n, opts.plain, valgrind)
                        for key, n in counts.items()})
        totals = {k: f.result() for k, f in futures.items()}

    def per_call(key: str) -> float:
        n = counts[key]
        return (totals[(key, n)] - totals[("empty", n)]) / n

    len_ir = per_call(LEN)
    print("instructions per call under callgrind (loop of N calls less the same loop around "
          f"`pass`; Python {sys.version.split()[0]})")
    print(f"{'operation':<22} {'input':<27} {'N':>6} {'Ir/call':>12} {'x len(s)':>9}")
    print("-" * 80)
    for operation, label, key, calls in jobs:
        if not key:
            print(f"{operation:<22} {label:<27} {'':>6} {'not built':>12}")
            continue
        ir = per_call(key)
        print(f"{operation:<22} {label:<27} {calls:>6} {ir:>12,.0f} {ir / len_ir:>9.2f}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
