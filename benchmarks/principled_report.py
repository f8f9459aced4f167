#!/usr/bin/env python3
"""The principled decision (principled.py) against today's reader, on the bench and the samples.

For every cell (REGIME-RECOGNISER-dev|fresh.jsonl in the bench directories given, default
examples/data/bench) and the two bundled samples, with the register and without one, it prints:
the principled decision's right, wrong accepted and refused (by reason), the ceiling (some
candidate, normalised, is right), the 30-line baseline of benchmarks/accuracy.py, today's
``gate.read_capture``, and the expected calibration error of the decision's confidence (over the
captures it proposes a number for, in bands of 0.1). With ``--expected`` it also decides with
pre-advice: a list per capture of 50 expected numbers that holds the truth among 49 decoys, and
one of 50 decoys that lacks it. With ``--layout`` the neighbour cameras (AS, RF in the bench's
regimes) are declared. ``--diagram`` prints the reliability diagram of each cell.

A number is right when it is the capture's container or, with two 20-foot boxes, either of them;
another lane's box counts as wrong. The ``truth`` member is read only to score.

The stream's scale and misread rate are learnt as read_captures would: in order, from the images
of the captures seen so far and the current one.

    python benchmarks/principled_report.py [DIR ...] [--expected] [--layout] [--diagram]
        [--details CELL] [--max-risk R] [--seeds dev|fresh|both] [--variant NAME=0|1]
"""

from __future__ import annotations

import argparse
import dataclasses
import random
import sys
from collections import Counter
from collections.abc import Sequence
from dataclasses import dataclass, field
from pathlib import Path
from typing import Any

sys.path.insert(0, str(Path(__file__).resolve().parent))

import accuracy  # noqa: E402
import principled  # noqa: E402
from quaymark import boxcode, gate  # noqa: E402

ROOT = Path(__file__).resolve().parent.parent
DATA = ROOT / "examples" / "data"
# The site layout of the bench's regimes, as examples/make_ocr_sample.py builds them: the cameras
# that face the next lane, and those that see the rear of two 20-foot boxes.
LAYOUTS = {"neighbour": (("AS", "RF"), ()), "twin20": ((), ("AS", "LB"))}


@dataclass
class Tally:
    right: int = 0
    wrong: int = 0
    refused: int = 0
    reasons: Counter[str] = field(default_factory=Counter)
    points: list[tuple[float, bool]] = field(default_factory=list)

    def add(self, accepted: bool, number: str | None, truths: set[str], reason: str = "",
            confidence: float | None = None) -> None:
        if not accepted:
            self.refused += 1
            self.reasons[reason] += 1
        elif number in truths:
            self.right += 1
        else:
            self.wrong += 1
        if confidence is not None and number is not None:
            self.points.append((confidence, number in truths))

    def ece(self) -> float:
        return ece(self.points)


def bands(points: Sequence[tuple[float, bool]]) -> list[tuple[float, float, int]]:
    """(mean confidence, share right, count) per band of 0.1."""
    out = []
    for b in range(10):
        inside = [p for p in points if min(int(p[0] * 10), 9) == b]
        if inside:
            out.append((sum(p[0] for p in inside) / len(inside),
                        sum(p[1] for p in inside) / len(inside), len(inside)))
    return out


def ece(points: Sequence[tuple[float, bool]]) -> float:
    if not points:
        return 0.0
    return sum(n * abs(conf - share) for conf, share, n in bands(points)) / len(points)


def decoys(rng: random.Random, owners: Sequence[str], count: int, avoid: set[str]) -> list[str]:
    out: list[str] = []
    while len(out) < count:
        code10 = rng.choice(owners) + "".join(rng.choice("0123456789") for _ in range(6))
        number = code10 + str(boxcode.compute_check_digit(code10))
        if number not in avoid and number not in out:
            out.append(number)
    return out


@dataclass
class Row:
    name: str
    registered: bool
    captures: int
    mine: Tally
    today: Tally
    base: Tally
    ceiling: int
    with_list: Tally | None = None
    without_list: Tally | None = None


def score(name: str, captures: Sequence[tuple[str, list[dict[str, Any]]]],
          registry: boxcode.OwnerCodeRegistry | None, settings: principled.Settings,
          pre_advice: bool, details: bool) -> Row:
    stream = principled.Stream()
    cover = principled.coverage(registry)
    owners = sorted(registry.codes) if registry is not None else ["ABCU", "XYZU", "MSKU"]
    rng = random.Random(f"{name}-{registry is not None}")
    row = Row(name, registry is not None, len(captures), Tally(), Tally(), Tally(), 0)
    if pre_advice:
        row.with_list, row.without_list = Tally(), Tally()
    for key, images in captures:
        truths = accuracy.capture_truths(images)
        stream.observe(images)
        d = principled.decide(images, registry, stream, settings, owner_coverage=cover)
        row.mine.add(d.accepted, d.container_no, truths, d.reason, d.confidence)
        today = gate.read_capture(images, registry)
        row.today.add(today.accepted, today.container_no, truths, today.reason, today.confidence)
        ok, number = accuracy.baseline(images, registry)
        row.base.add(ok, number, truths, "refused")
        row.ceiling += any(gate.normalize_reading(t, "container_no") in truths
                           for image in images for t, _lp in image["fields"]["container_no"])
        if details and ((d.accepted and d.container_no not in truths)
                        or (not d.accepted and d.container_no in truths)):
            print(f"    {name} {key}: truth {sorted(truths)} -> {d.container_no} {d.reason} "
                  f"risk {d.risk:.3f} support {d.support}/{d.views}; today {today.reason}")
            for image in images:
                print(f"        {image.get('camera') or image['file']}: "
                      f"{image['fields']['container_no'][:3]}")
        if pre_advice:
            assert row.with_list is not None and row.without_list is not None
            truth = sorted(truths)[0]
            holding = decoys(rng, owners, 49, truths) + [truth]
            lacking = decoys(rng, owners, 50, truths)
            for tally, listed in ((row.with_list, holding), (row.without_list, lacking)):
                e = principled.decide(images, registry, stream, settings, expected=listed,
                                      owner_coverage=cover, learn=False)
                tally.add(e.accepted, e.container_no, truths, e.reason, e.confidence)
    return row


def cells(directories: Sequence[Path]) -> list[tuple[str, Path]]:
    found = []
    for directory in directories:
        for regime, recogniser, seeds, path in accuracy.bench_cells(directory):
            found.append((f"{regime}-{recogniser}-{seeds}", path))
    return found


def goal(r: Row) -> int:
    """Right at least the larger of the ceiling less one point and the baseline."""
    return max(r.ceiling - (r.captures + 99) // 100, r.base.right)


def print_rows(rows: Sequence[Row], pre_advice: bool) -> None:
    head = (f"  {'cell':28s} {'n':>4s} {'right':>5s} {'wrong':>5s} {'refus':>5s} {'ceil':>4s} "
            f"{'base':>4s} {'b.wr':>4s} {'today':>5s} {'t.wr':>4s} {'goal':>4s} {'met':>3s} "
            f"{'ECE':>5s} {'t.ECE':>5s}")
    if pre_advice:
        head += f"  {'list+truth r/w':>14s} {'ECE':>5s} {'list-truth r/w':>14s}"
    head += "  refused by reason"
    for registered in (True, False):
        print("with the register:" if registered else "without a register:")
        print(head)
        for r in rows:
            if r.registered != registered:
                continue
            line = (f"  {r.name:28s} {r.captures:4d} {r.mine.right:5d} {r.mine.wrong:5d} "
                    f"{r.mine.refused:5d} {r.ceiling:4d} {r.base.right:4d} {r.base.wrong:4d} "
                    f"{r.today.right:5d} {r.today.wrong:4d} {goal(r):4d} "
                    f"{'yes' if r.mine.right >= goal(r) and not r.mine.wrong else 'no':>3s} "
                    f"{r.mine.ece():5.3f} {r.today.ece():5.3f}")
            if pre_advice and r.with_list and r.without_list:
                line += (f"  {r.with_list.right:9d}/{r.with_list.wrong:<4d} "
                         f"{r.with_list.ece():5.3f} "
                         f"{r.without_list.right:9d}/{r.without_list.wrong:<4d}")
            line += "  " + ", ".join(f"{k} {n}" for k, n in r.mine.reasons.most_common())
            print(line)
        print()


def print_diagram(rows: Sequence[Row]) -> None:
    print("reliability diagrams (band: mean confidence -> share right, count):")
    for r in rows:
        text = "; ".join(f"{c:.2f}->{s:.2f} ({n})" for c, s, n in bands(r.mine.points))
        print(f"  {r.name:28s} {'reg' if r.registered else 'no reg'}: {text}")
    print()


def main(argv: Sequence[str] | None = None) -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0] if __doc__ else None)
    parser.add_argument("dirs", nargs="*", type=Path, default=[accuracy.BENCH])
    parser.add_argument("--expected", action="store_true", help="also decide with pre-advice")
    parser.add_argument("--layout", action="store_true",
                        help="declare the site layout of the regimes that have one (neighbour: "
                        "AS and RF face the next lane; twin20: AS and LB see the rear box)")
    parser.add_argument("--diagram", action="store_true", help="print reliability diagrams")
    parser.add_argument("--details", metavar="CELL", default=None,
                        help="list wrong acceptances and refused right proposals of cells whose "
                        "name contains CELL")
    parser.add_argument("--max-risk", type=float, default=principled.Settings.max_risk)
    parser.add_argument("--seeds", choices=("dev", "fresh", "both"), default="dev",
                        help="which seeds' cells to score (default dev: the ones rules are shaped on)")
    parser.add_argument("--variant", action="append", default=[], metavar="NAME=0|1",
                        help="switch one of principled.VARIANTS (the alternatives measured)")
    parser.add_argument("--no-samples", action="store_true", help="skip the bundled samples")
    args = parser.parse_args(argv)
    for variant in args.variant:
        name, _, value = variant.partition("=")
        if name not in principled.VARIANTS or value not in ("0", "1"):
            parser.error(f"--variant: one of {', '.join(principled.VARIANTS)}, =0 or =1")
        setattr(principled, name, value == "1")
    settings = principled.Settings(max_risk=args.max_risk)
    register = boxcode.OwnerCodeRegistry.from_file(str(DATA / "owner_codes.txt"))
    todo = [(n, p) for n, p in cells(args.dirs)
            if args.seeds == "both" or n.endswith("-" + args.seeds)]
    if not args.no_samples:
        todo += [("bundled-simulated", DATA / "captures.jsonl"),
                 ("bundled-tesseract", DATA / "ocr_captures.jsonl")]
    rows = []
    for name, path in todo:
        captures = accuracy.load(path)
        mine = settings
        if args.layout and name.split("-")[0] in LAYOUTS:
            neighbour, rear = LAYOUTS[name.split("-")[0]]
            mine = dataclasses.replace(settings, neighbour_cameras=frozenset(neighbour),
                                       rear_cameras=frozenset(rear))
        for registry in (register, None):
            details = args.details is not None and args.details in name
            rows.append(score(name, captures, registry, mine, args.expected, details))
    print(f"principled decision, max_risk {settings.max_risk}"
          f"{', site layouts declared' if args.layout else ''}; "
          "dev = development seeds (shaped on), fresh = fresh seeds (never looked at while "
          "shaping); right/wrong/refused: the principled decision; base: the 30-line baseline; "
          "today: gate.read_capture; goal: the larger of ceiling - 1 point and base, met with no "
          "wrong number; ECE (t.ECE: today's confidence) over captures with a proposed number")
    print_rows(rows, args.expected)
    if args.diagram:
        print_diagram(rows)
    return 0


if __name__ == "__main__":
    sys.exit(main())
