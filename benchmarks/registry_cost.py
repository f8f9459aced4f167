#!/usr/bin/env python3
"""Cost of the owner-code registry on a full register, next to a plain Python set and loop.

    PYTHONPATH=build/<dir> python benchmarks/registry_cost.py [--repeat 7] [--size 14000]

A register of `--size` distinct owner codes (seeded, lower case, one per line, a comment on
top) is written to a temporary file. Each figure is the minimum over the repeats of a timeit
loop, per call, for quaymark.boxcode's OwnerCodeRegistry and for the plain Python rendering in
benchmarks/pure_python.py (a set filled by a loop over the file's lines, `prefixes_allowing` a
loop over the set), measured in this one process; the last column is the speed-up.
"""

from __future__ import annotations

import argparse
import os
import random
import string
import sys
import tempfile
import timeit

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import pure_python  # noqa: E402

import quaymark.boxcode as boxcode  # noqa: E402


def register(size: int, seed: int = 6346) -> list[str]:
    rng = random.Random(seed)
    codes: set[str] = set()
    while len(codes) < size:
        codes.add("".join(rng.choices(string.ascii_uppercase, k=3)) + rng.choice("UUUUJZ"))
    return sorted(codes)


def per_call(fn, args, repeat: int) -> float:
    """Seconds per call, net of the loop: the minimum of `repeat` timeit runs of `f(a0, ...)`
    with the callable and its arguments bound as locals, each run about 0.2 s."""
    names = ", ".join(f"a{i}" for i in range(len(args)))
    setup = "; ".join([f"f = __f"] + [f"a{i} = __a[{i}]" for i in range(len(args))])
    env = {"__f": fn, "__a": args}
    timer = timeit.Timer(f"f({names})", setup, globals=env)
    empty = timeit.Timer("pass", setup, globals=env)
    number, _ = timer.autorange()
    number = max(1, number)
    loop = min(empty.repeat(repeat, number)) / number
    return max(min(timer.repeat(repeat, number)) / number - loop, 1e-12)


def show(seconds: float) -> str:
    if seconds >= 1e-3:
        return f"{seconds * 1e3:9.2f} ms"
    if seconds >= 1e-6:
        return f"{seconds * 1e6:9.2f} us"
    return f"{seconds * 1e9:9.1f} ns"


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--repeat", type=int, default=7)
    parser.add_argument("--size", type=int, default=14_000)
    options = parser.parse_args()

    codes = register(options.size)
    with tempfile.TemporaryDirectory() as tmp:
        path = os.path.join(tmp, "owner_codes.txt")
        with open(path, "w", encoding="utf-8") as f:
            f.write("# registered owner codes\n")
            f.writelines(code.lower() + "\n" for code in codes)

        ours_cls, theirs_cls = boxcode.OwnerCodeRegistry, pure_python.boxcode.OwnerCodeRegistry
        ours, theirs = ours_cls.from_file(path), theirs_cls.from_file(path)
        assert ours.codes == theirs.codes and len(ours) == options.size
        some = codes[len(codes) // 3]

        cases = [
            ("from_file", lambda r: type(r).from_file, (path,)),
            ("OwnerCodeRegistry(list of codes)", lambda r: type(r), (codes,)),
            ("prefixes_allowing(0, '')", lambda r: r.prefixes_allowing, (0, "")),
            ("prefixes_allowing(2, 'MS')", lambda r: r.prefixes_allowing, (2, "MS")),
            (f"prefixes_allowing(3, '{some[:3]}')", lambda r: r.prefixes_allowing, (3, some[:3])),
            ("prefixes_allowing(2, 'M') (length differs)", lambda r: r.prefixes_allowing,
             (2, "M")),
            (f"is_registered('{some}')", lambda r: r.is_registered, (some,)),
            (f"is_registered('{some[:3].lower()}-{some[3].lower()}')", lambda r: r.is_registered,
             (some[:3].lower() + "-" + some[3].lower(),)),
            (f"'{some}' in registry", lambda r: r.__contains__, (some,)),
        ]  # fmt: skip
        print(f"{sys.implementation.name} {sys.version.split()[0]}, {options.size} codes, "
              f"min of {options.repeat} repeats, per call")
        print(f"{'operation':44} {'quaymark':>12} {'plain Python':>12} {'speed-up':>9}")
        yardstick = per_call(len, ("abcd",), options.repeat)
        print(f"{'len(s) (yardstick)':44} {show(yardstick):>12}")
        for name, bind, args in cases:
            for r_ours, r_theirs in [(ours, theirs)]:
                a, b = bind(r_ours), bind(r_theirs)
                assert _same(a(*args), b(*args)), name
                t_ours = per_call(a, args, options.repeat)
                t_theirs = per_call(b, args, options.repeat)
                print(f"{name:44} {show(t_ours):>12} {show(t_theirs):>12} "
                      f"{t_theirs / t_ours:8.1f}x")
        for name, fn_ours, fn_theirs, args in [
            ("is_valid_owner_code(code, registry)", boxcode.is_valid_owner_code,
             pure_python.boxcode.is_valid_owner_code, (some, None)),
        ]:
            for label, a_ours, a_theirs in [("", (some, ours), (some, theirs))]:
                assert fn_ours(*a_ours) == fn_theirs(*a_theirs)
                t_ours = per_call(fn_ours, a_ours, options.repeat)
                t_theirs = per_call(fn_theirs, a_theirs, options.repeat)
                print(f"{name + label:44} {show(t_ours):>12} {show(t_theirs):>12} "
                      f"{t_theirs / t_ours:8.1f}x")
            del args


def _same(a, b) -> bool:
    if type(a).__name__ == "OwnerCodeRegistry":
        return a.codes == b.codes
    return a == b


if __name__ == "__main__":
    main()
