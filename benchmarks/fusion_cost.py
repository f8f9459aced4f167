"""Cost per call of the fusion operations, next to `len(s)` in the same process.

    PYTHONPATH=build/<dir> python benchmarks/fusion_cost.py [--quick]

Each figure is the best of several timeit repeats, net of the empty timing loop, in ns per
call; the ratio to `len(s)` of an 11-character text (timed the same way) is what compares
across machines. The plain Python rendering is timed on the same inputs for the speed-up.
"""

from __future__ import annotations

import os
import sys
import timeit

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

import quaymark.fusion as fusion  # noqa: E402

import pure_python  # noqa: E402

NUMBER = "CSQU3054383"

# Five views of five 11-character candidates that agree: every view lists the valid number,
# which stage 1 ranks first ("candidate_sum").
SUM_VIEWS = [
    [(NUMBER, -0.05), ("CSQU3O54383", -1.1), ("C5QU3054383", -1.9), ("CSQU3054388", -2.4),
     ("CSQU3054883", -3.0)],
    [("CSQU3O54383", -0.2), (NUMBER, -0.6), ("CSQU3054388", -1.5), ("C5QU3O54383", -2.2),
     ("CSQU8054383", -2.9)],
    [(NUMBER, -0.1), ("CSQU3054388", -1.3), ("CSQU3O54383", -1.6), ("CSOU3054383", -2.5),
     ("CSQU3054333", -3.1)],
    [("C5QU3054383", -0.3), (NUMBER, -0.7), ("CSQU3O54383", -1.8), ("CSQU3054383 ", -2.6),
     ("CSQU3D54383", -3.3)],
    [(NUMBER, -0.15), ("CSQU3054888", -1.2), ("CSQU3O54388", -2.0), ("CSQU305438B", -2.7),
     ("CSQU3054B83", -3.4)],
]

# Five views of five 11-character candidates of which none is a valid number: stage 1 asks
# _spec_ok about every distinct text, then the first choices vote ("positional_vote").
VOTE_VIEWS = [
    [("CSQU3O54383", -0.3), ("CSQU3O54388", -1.2), ("CSQU3O5438B", -1.9), ("CSQU3O54333", -2.4),
     ("CSQU3O54B83", -3.0)],
    [("CSQU3054883", -0.5), ("CSQU3054888", -1.4), ("CSQU305488B", -2.1), ("CSQU3054833", -2.8),
     ("CSQU30548B3", -3.2)],
    [("C5QU3054383", -0.4), ("C5QU3054388", -1.3), ("C5QU305438B", -2.0), ("C5QU3054333", -2.6),
     ("C5QU30543B3", -3.1)],
    [("CSQU8054383", -0.6), ("CSQU8054388", -1.5),
     ("CSQU805438B", -2.2), ("CSQU8054333", -2.9), ("CSQU80543B3", -3.5)],
    [("CSQU3D54383", -0.45), ("CSQU3D54388", -1.25), ("CSQU3D5438B", -1.95),
     ("CSQU3D54333", -2.45), ("CSQU3D54B83", -3.05)],
]


def ns_per_call(fn, args: tuple, number: int, repeat: int) -> float:
    """`f(a0, ...)` with `f` and its arguments bound to names, as benchmarks/run.py times it."""
    env = {"f": fn, **{f"a{i}": a for i, a in enumerate(args)}}
    stmt = "f(" + ", ".join(f"a{i}" for i in range(len(args))) + ")"
    best = min(timeit.Timer(stmt, globals=env).repeat(repeat, number))
    loop = min(timeit.Timer("pass", globals=env).repeat(repeat, number))
    return (best - loop) / number * 1e9


def main() -> None:
    quick = "--quick" in sys.argv
    number = 20_000 if quick else 200_000
    repeat = 3 if quick else 7
    plain = pure_python.fusion
    for views in (SUM_VIEWS, VOTE_VIEWS):
        assert fusion.fuse_candidates(views, "container_no") == plain.fuse_candidates(
            views, "container_no")
    assert fusion.fuse_candidates(SUM_VIEWS, "container_no")[3] == "candidate_sum"
    assert fusion.fuse_candidates(VOTE_VIEWS, "container_no")[3] == "positional_vote"

    a, b = "UACU8365635", "UACU8361635"
    name = "1-122700001-OCR-AH-A01.jpg"
    rows = [
        ("edit_distance, 11 characters, 1 apart", "edit_distance", (a, b), 1),
        ("edit_distance, 11 characters, 3 apart", "edit_distance",
         ("CSQU3054383", "C5QU3O54388"), 1),
        ("_spec_ok, 'container_no', a valid number", "_spec_ok", ("container_no", NUMBER), 1),
        ("group_key, a 26-character file name", "group_key", (name,), 1),
        ("fuse_candidates, 5x5, candidate_sum", "fuse_candidates", (SUM_VIEWS, "container_no"),
         20),
        ("fuse_candidates, 5x5, positional_vote", "fuse_candidates",
         (VOTE_VIEWS, "container_no"), 50),
    ]
    print(f"CPython {sys.version.split()[0]}; ns per call, best of {repeat} repeats, net of the "
          "timing loop")
    print(f"{'operation':44} {'ns':>8} {'len(s)':>8} {'x len':>6} {'plain ns':>10} {'speed-up':>9}")
    for label, attr, args, divisor in rows:
        n = max(number // divisor, 1000)
        # len(s) of an 11-character text, timed right beside each row.
        base = ns_per_call(len, (NUMBER,), number, repeat)
        ours = ns_per_call(getattr(fusion, attr), args, n, repeat)
        theirs = ns_per_call(getattr(plain, attr), args, max(n // 100, 100), repeat)
        print(f"{label:44} {ours:8.1f} {base:8.1f} {ours / base:6.2f} {theirs:10.0f} "
              f"{theirs / ours:8.0f}x")


if __name__ == "__main__":
    main()
