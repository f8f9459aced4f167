#!/usr/bin/env python3
"""How often each way of reading a capture gives the right number, a wrong one, or none.

For each sample (the simulated one in examples/data/captures.jsonl and, when its file is there,
the Tesseract one in examples/data/ocr_captures.jsonl, both with the register
examples/data/owner_codes.txt) it prints, over the captures:

* ``read_capture``: accepted and right, accepted and wrong, refused (and why);
* the old README recipe: ``fusion.fuse_candidates`` on the raw candidate lists with the register,
  the answer used when ``spec_ok`` holds; where fusion says "empty", the fragments of each image
  paired and joined, the first join with ``ok`` used;
* the best single image and the first image: an image read alone, its candidates normalised by
  ``gate.normalize_reading``, the first of them (at any rank) that is a valid number with a
  registered owner code accepted ("best" is the position in the capture, the same for every
  capture, with the most right);
* the ceiling: captures in which some image's candidate, at any rank and normalised, is the
  truth; and how many captures ``read_capture`` got right although no candidate held the truth.

``--plot FILE`` writes a PNG: right and wrong accepted against a confidence threshold, and the
share of proposed numbers (accepted or not; captures with no number left out) that are right per
confidence band of 0.1 (matplotlib, the ``bench`` extra).
``--details`` lists every capture that was accepted wrongly or refused although a candidate held
the truth.  ``--sample FILE`` scores that capture file instead of the two samples (one that
make_sample.py or make_ocr_sample.py wrote with another seed, say), with the register
``--register FILE`` (default examples/data/owner_codes.txt); both may be repeated, one register
for every sample or one per sample in order.  The
``truth`` member of each line is read only here, to score; never to decide.

``--matrix`` scores the bench instead: the committed cells in examples/data/bench/ (``--bench DIR``
for others), one per regime x recogniser x seeds, each named REGIME-RECOGNISER-SEEDS.jsonl, where
SEEDS is "dev" (the development seed, on which decision rules may be shaped) or "fresh" (the fresh
seed, which nobody looks at while shaping them). For every cell, with the register and without
one, it prints: ``read_capture``'s right, wrong accepted and refused (with the reasons); the
ceiling; the best single image (the camera whose images, read alone, are most often right); and
the baseline to beat, ``baseline`` below. A number counts as right when it is the capture's
container or, with two 20-foot boxes on the chassis, either of them (``truth.containers``);
another lane's box in view (``truth.neighbour``) counts as wrong. ``--slice N`` scores the first
N captures of each cell; ``--plot FILE`` then draws the matrix.

    python benchmarks/accuracy.py [--plot FILE] [--details] [--sample FILE ... [--register FILE]]
    python benchmarks/accuracy.py --matrix [--bench DIR] [--slice N] [--plot FILE]
"""

from __future__ import annotations

import argparse
import json
import sys
from collections import Counter
from collections.abc import Sequence
from dataclasses import dataclass, field
from pathlib import Path
from types import SimpleNamespace
from typing import Any

from quaymark import boxcode, fusion, gate, merge

ROOT = Path(__file__).resolve().parent.parent
DATA = ROOT / "examples" / "data"
SAMPLES = (
    ("simulated", DATA / "captures.jsonl"),
    ("Tesseract", DATA / "ocr_captures.jsonl"),
)
REGISTER = DATA / "owner_codes.txt"
BENCH = DATA / "bench"
# The bench's regimes in the order the generator lists them; others follow by name.
REGIME_ORDER = ("light", "mixed", "very_hard", "one_camera", "neighbour", "twin20", "layouts",
                "damaged")
# "simulated": make_sample.py's readings, heavily damaged (the "damaged" regime).
RECOGNISER_ORDER = ("tesseract", "trocr", "simulated")
SEED_SETS = ("dev", "fresh")


def load(path: Path) -> list[tuple[str, list[dict[str, Any]]]]:
    """Captures in order of first appearance, each with its images."""
    captures: dict[str, list[dict[str, Any]]] = {}
    with path.open(encoding="utf-8") as lines:
        for line in lines:
            if line.strip():
                image = json.loads(line)
                captures.setdefault(fusion.group_key(image["file"]), []).append(image)
    return list(captures.items())


def truth_of(images: Sequence[dict[str, Any]]) -> tuple[str, str]:
    truth = images[0].get("truth") or {}
    return str(truth.get("container_no") or ""), str(truth.get("iso_type") or "")


@dataclass
class Score:
    right: int = 0
    wrong: int = 0
    refused: int = 0
    reasons: Counter[str] = field(default_factory=Counter)

    def add(self, accepted: bool, number: str | None, truth: str, reason: str = "") -> None:
        if not accepted:
            self.refused += 1
            if reason:
                self.reasons[reason] += 1
        elif number == truth:
            self.right += 1
        else:
            self.wrong += 1


def conforms(number: str | None, registry: boxcode.OwnerCodeRegistry) -> bool:
    return number is not None and boxcode.is_valid(number) and registry.is_registered(number[:4])


def old_recipe(images: Sequence[dict[str, Any]], registry: boxcode.OwnerCodeRegistry) -> tuple[bool, str]:
    views = [[(text, lp) for text, lp in image["fields"]["container_no"]] for image in images]
    text, _conf, spec_ok, mode = fusion.fuse_candidates(views, "container_no", registry)
    if mode != "empty":
        return spec_ok, text
    for image in images:
        fragments = [SimpleNamespace(**fragment) for fragment in image["fragments"]]
        for owner, serial in merge.pair_fragments(fragments):
            result = merge.merge_owner_serial(owner.text, serial.text)
            if result.ok:
                return True, result.number or ""
    return False, ""


def single_image(image: dict[str, Any], registry: boxcode.OwnerCodeRegistry) -> tuple[bool, str | None]:
    """An image read alone: its first candidate that conforms, at any rank, normalised."""
    for text, _lp in image["fields"]["container_no"]:
        number = gate.normalize_reading(text, "container_no")
        if conforms(number, registry):
            return True, number
    return False, None


def held(images: Sequence[dict[str, Any]], truth: str) -> bool:
    for image in images:
        for text, _lp in image["fields"]["container_no"]:
            if gate.normalize_reading(text, "container_no") == truth:
                return True
    return False


def percent(n: int, total: int) -> str:
    return f"{100.0 * n / total:5.1f}%" if total else "    -"


def shown(path: Path) -> str:
    try:
        return str(path.resolve().relative_to(ROOT))
    except ValueError:
        return str(path)


def report(name: str, path: Path, registry: boxcode.OwnerCodeRegistry, details: bool,
           points: list[tuple[str, float, bool, bool]]) -> None:
    captures = load(path)
    total = len(captures)
    gated, recipe, first = Score(), Score(), Score()
    positions: dict[int, Score] = {}
    ceiling = beyond = 0
    iso = Score()
    for key, images in captures:
        truth, true_iso = truth_of(images)
        reading = gate.read_capture(images, registry)
        gated.add(reading.accepted, reading.container_no, truth, reading.reason)
        iso.add(reading.iso_type_accepted, reading.iso_type, true_iso)
        if reading.container_no is not None:
            points.append((name, reading.confidence, reading.accepted, reading.container_no == truth))
        ok, text = old_recipe(images, registry)
        recipe.add(ok, text, truth)
        ok, number = single_image(images[0], registry)
        first.add(ok, number, truth)
        for i, image in enumerate(images):
            ok, number = single_image(image, registry)
            positions.setdefault(i, Score()).add(ok, number, truth)
        in_reach = held(images, truth)
        ceiling += in_reach
        right = reading.accepted and reading.container_no == truth
        beyond += right and not in_reach
        if details and ((reading.accepted and not right) or (in_reach and not right)):
            print(f"  {key}: truth {truth} -> {reading.container_no} {reading.reason} "
                  f"support {reading.support}/{reading.views} conf {reading.confidence:.2f}")
            for ev, image in zip(reading.evidence, images):
                print(f"      {ev.container_no}  {image['fields']['container_no'][:3]}"
                      f"  {[(f['category'], f['text']) for f in image['fragments']]}")
    best = max(sorted(positions), key=lambda i: positions[i].right) if positions else 0

    print(f"{name} sample: {total} captures ({shown(path)})")
    print(f"  {'':34s} {'right':>13s} {'wrong accepted':>15s} {'refused':>13s}")
    rows = [("read_capture", gated), ("old recipe (fuse_candidates)", recipe),
            (f"best single image (position {best + 1})", positions.get(best, Score())),
            ("first image", first)]
    for label, score in rows:
        print(f"  {label:34s} {score.right:5d} ({percent(score.right, total)}) {score.wrong:7d}"
              f" {'':7s}{score.refused:5d} ({percent(score.refused, total)})")
    print(f"  ceiling (some candidate is the truth): {ceiling} ({percent(ceiling, total)});"
          f" read_capture right {gated.right} ({gated.right - ceiling:+d} against it),"
          f" of which {beyond} whose truth no candidate held")
    print("  read_capture refusals: " + ", ".join(
        f"{reason} {n}" for reason, n in gated.reasons.most_common()))
    print(f"  size type: accepted right {iso.right} ({percent(iso.right, total)}),"
          f" wrong {iso.wrong}, refused {iso.refused}")
    print()


def baseline(images: Sequence[dict[str, Any]],
             registry: boxcode.OwnerCodeRegistry | None) -> tuple[bool, str | None]:
    """The rule to beat, in plain Python on the public building blocks.

    Each image gives its first candidate that normalises to a valid number (and, given a
    register, one whose owner code it registers), if any; the capture is accepted when every
    image that gives one gives the same, and refused when none does or two differ.
    """
    numbers: set[str] = set()
    for image in images:
        for text, _lp in (image.get("fields") or {}).get("container_no") or ():
            number = gate.normalize_reading(text, "container_no")
            if number is None or not boxcode.is_valid(number):
                continue
            if registry is not None and not registry.is_registered(number[:4]):
                continue
            numbers.add(number)
            break
    if len(numbers) == 1:
        return True, numbers.pop()
    return False, None


def capture_truths(images: Sequence[dict[str, Any]]) -> set[str]:
    """The numbers of the boxes on the chassis: the container, or both 20-foot boxes."""
    truth = images[0].get("truth") or {}
    numbers = {str(truth.get("container_no") or "")}
    numbers.update(str(c.get("container_no") or "") for c in truth.get("containers") or ())
    return numbers - {""}


@dataclass
class Cell:
    """One cell of the bench scored with or without the register."""

    regime: str
    recogniser: str
    seeds: str
    registered: bool
    captures: int = 0
    gated: Score = field(default_factory=Score)
    base: Score = field(default_factory=Score)
    best: Score = field(default_factory=Score)
    best_camera: str = ""
    ceiling: int = 0


def _tally(score: Score, accepted: bool, number: str | None, truths: set[str],
           reason: str = "") -> None:
    if not accepted:
        score.refused += 1
        if reason:
            score.reasons[reason] += 1
    elif number in truths:
        score.right += 1
    else:
        score.wrong += 1


def camera_of(image: dict[str, Any], position: int) -> str:
    camera = image.get("camera")
    return camera if isinstance(camera, str) else f"image {position + 1}"


def score_cell(captures: Sequence[tuple[str, list[dict[str, Any]]]], regime: str,
               recogniser: str, seeds: str, registry: boxcode.OwnerCodeRegistry | None) -> Cell:
    cell = Cell(regime, recogniser, seeds, registry is not None, len(captures))
    cameras: dict[str, Score] = {}
    for _key, images in captures:
        truths = capture_truths(images)
        reading = gate.read_capture(images, registry)
        _tally(cell.gated, reading.accepted, reading.container_no, truths, reading.reason)
        ok, number = baseline(images, registry)
        _tally(cell.base, ok, number, truths)
        cell.ceiling += any(gate.normalize_reading(text, "container_no") in truths
                            for image in images
                            for text, _lp in image["fields"]["container_no"])
        for position, image in enumerate(images):
            ok, number = baseline([image], registry)
            _tally(cameras.setdefault(camera_of(image, position), Score()), ok, number, truths)
    if cameras:
        cell.best_camera = max(sorted(cameras), key=lambda c: (cameras[c].right, -cameras[c].wrong))
        cell.best = cameras[cell.best_camera]
    return cell


def bench_cells(directory: Path) -> list[tuple[str, str, str, Path]]:
    """The bench's sample files, as (regime, recogniser, seeds, path), in the matrix's order."""
    found = []
    for path in directory.glob("*.jsonl"):
        parts = path.stem.rsplit("-", 2)
        if len(parts) == 3 and parts[2] in SEED_SETS:
            found.append((parts[0], parts[1], parts[2], path))

    def order(cell: tuple[str, str, str, Path]) -> tuple[Any, ...]:
        regime, recogniser, seeds, _ = cell
        rank = REGIME_ORDER.index(regime) if regime in REGIME_ORDER else len(REGIME_ORDER)
        rec = (RECOGNISER_ORDER.index(recogniser) if recogniser in RECOGNISER_ORDER
               else len(RECOGNISER_ORDER))
        return rank, regime, rec, recogniser, SEED_SETS.index(seeds)

    return sorted(found, key=order)


def matrix(directory: Path, registry: boxcode.OwnerCodeRegistry, first: int | None) -> list[Cell]:
    cells: list[Cell] = []
    for regime, recogniser, seeds, path in bench_cells(directory):
        captures = load(path)[:first] if first else load(path)
        for reg in (registry, None):
            cells.append(score_cell(captures, regime, recogniser, seeds, reg))
    return cells


def print_matrix(cells: Sequence[Cell], directory: Path, register: Path) -> None:
    print(f"bench: {shown(directory)}; seeds: dev = development (rules may be shaped on them), "
          "fresh = never looked at while shaping rules")
    print("right = the container (or either 20-foot box); wrong = any other number accepted "
          "(another lane's box among them); ceiling = some candidate, normalised, is right; "
          "best image = the camera whose images, read alone by the baseline, are most often "
          "right; baseline = each image's first valid candidate, accepted when all agree")
    for registered in (True, False):
        print()
        print(f"with the register {shown(register)}:" if registered else "without a register:")
        print(f"  {'regime':11s} {'recogniser':10s} {'seeds':5s} {'n':>4s} {'right':>5s} "
              f"{'wrong':>5s} {'refused':>7s} {'ceiling':>7s}  {'best image':16s} "
              f"{'baseline':>8s} {'b.wrong':>7s}  refused by reason")
        for c in cells:
            if c.registered != registered:
                continue
            best = f"{c.best.right:3d} ({c.best.wrong} wr) {c.best_camera}"
            reasons = ", ".join(f"{r} {n}" for r, n in c.gated.reasons.most_common())
            print(f"  {c.regime:11s} {c.recogniser:10s} {c.seeds:5s} {c.captures:4d} "
                  f"{c.gated.right:5d} {c.gated.wrong:5d} {c.gated.refused:7d} {c.ceiling:7d}  "
                  f"{best:16s} {c.base.right:8d} {c.base.wrong:7d}  {reasons}")


def plot_matrix(cells: Sequence[Cell], out: Path) -> None:
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    fig, axes = plt.subplots(1, 2, figsize=(15, 0.32 * len(cells) + 2), squeeze=False,
                             sharey=True)
    for column, registered in enumerate((True, False)):
        mine = [c for c in cells if c.registered == registered]
        labels = [f"{c.regime} / {c.recogniser} / {c.seeds}" for c in mine]
        ax = axes[0][column]
        ys = list(range(len(mine)))
        bars = (("ceiling", [c.ceiling for c in mine], "0.8"),
                ("read_capture right", [c.gated.right for c in mine], "tab:blue"),
                ("baseline right", [c.base.right for c in mine], "tab:orange"),
                ("best image right", [c.best.right for c in mine], "tab:green"))
        height = 0.2
        for i, (label, values, colour) in enumerate(bars):
            shares = [100.0 * v / c.captures if c.captures else 0.0 for v, c in zip(values, mine)]
            # Top to bottom within a cell, in the legend's order.
            ax.barh([y + (i - 1.5) * height for y in ys], shares, height, label=label,
                    color=colour)
        for y, c in zip(ys, mine):
            wrong = f"wrong: reader {c.gated.wrong}, baseline {c.base.wrong}"
            ax.annotate(wrong, (101, y), fontsize=7, va="center",
                        color="tab:red" if c.gated.wrong or c.base.wrong else "0.4")
        ax.set_yticks(ys)
        ax.set_yticklabels(labels, fontsize=8)
        if column == 0:  # the axes share y: turned once, the first cell is on top in both
            ax.invert_yaxis()
        ax.set_xlim(0, 135)
        ax.set_xlabel("% of captures")
        ax.set_title("with the register" if registered else "without a register", fontsize=10)
    handles, names = axes[0][0].get_legend_handles_labels()
    fig.legend(handles, names, loc="lower center", ncol=len(names), fontsize=8)
    fig.tight_layout(rect=(0, 0.03, 1, 1))
    fig.savefig(out, dpi=100)
    print(f"plot written to {out}")


def plot(points: list[tuple[str, float, bool, bool]], out: Path) -> None:
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    names = sorted({p[0] for p in points}, key=[p[0] for p in points].index)
    fig, axes = plt.subplots(2, len(names), figsize=(6 * len(names), 8), squeeze=False)
    thresholds = [i / 100 for i in range(101)]
    for column, name in enumerate(names):
        mine = [p for p in points if p[0] == name]
        right = [sum(1 for p in mine if p[2] and p[3] and p[1] >= t) for t in thresholds]
        wrong = [sum(1 for p in mine if p[2] and not p[3] and p[1] >= t) for t in thresholds]
        ax = axes[0][column]
        ax.plot(thresholds, right, label="right accepted")
        ax.plot(thresholds, wrong, label="wrong accepted")
        ax.set_title(f"{name}: accepted with confidence >= threshold", fontsize=10)
        ax.set_xlabel("confidence threshold")
        ax.set_ylabel("captures")
        ax.legend()
        bands = [i / 10 for i in range(11)]
        shares, counts, labels = [], [], []
        for low, high in zip(bands, bands[1:]):
            inside = [p for p in mine if low <= p[1] < high or (high == 1.0 and p[1] == 1.0)]
            counts.append(len(inside))
            shares.append(sum(1 for p in inside if p[3]) / len(inside) if inside else 0.0)
            labels.append(f"{low:.1f}")
        ax = axes[1][column]
        bars = ax.bar(labels, shares, width=0.9)
        for bar, count in zip(bars, counts):
            ax.annotate(str(count), (bar.get_x() + bar.get_width() / 2, bar.get_height()),
                        ha="center", va="bottom", fontsize=8)
        ax.set_ylim(0, 1.1)
        ax.set_title(f"{name}: share of proposed numbers right, by confidence", fontsize=10)
        ax.set_xlabel("confidence band (lower edge; count above each bar)")
        ax.set_ylabel("share right")
    fig.tight_layout()
    fig.savefig(out, dpi=100)
    print(f"plot written to {out}")


def main(argv: Sequence[str] | None = None) -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0] if __doc__ else None)
    parser.add_argument("--plot", type=Path, metavar="FILE", help="write a PNG plot to FILE")
    parser.add_argument("--details", action="store_true",
                        help="list wrong acceptances and refusals of reachable truths")
    parser.add_argument("--sample", type=Path, metavar="FILE", action="append",
                        help="score this capture file instead of the two samples (repeatable)")
    parser.add_argument("--register", type=Path, metavar="FILE", action="append",
                        help="the owner-code register for --sample: once for all of them, or once"
                        " per sample in the same order (default: examples/data/owner_codes.txt)")
    parser.add_argument("--matrix", action="store_true",
                        help="score the bench's cells (regimes x recognisers x seeds) instead")
    parser.add_argument("--bench", type=Path, metavar="DIR", default=BENCH,
                        help="the bench's samples for --matrix (default examples/data/bench)")
    parser.add_argument("--slice", type=int, metavar="N", default=None,
                        help="with --matrix, score only the first N captures of each cell")
    args = parser.parse_args(argv)
    if args.matrix:
        if args.slice is not None and args.slice < 1:
            parser.error("--slice must be at least 1")
        register = (args.register or [REGISTER])[0]
        cells = matrix(args.bench, boxcode.OwnerCodeRegistry.from_file(str(register)), args.slice)
        if not cells:
            parser.error(f"no bench samples (REGIME-RECOGNISER-dev|fresh.jsonl) in {args.bench}")
        print_matrix(cells, args.bench, register)
        if args.plot is not None:
            plot_matrix(cells, args.plot)
        return 0
    points: list[tuple[str, float, bool, bool]] = []
    if args.sample:
        registers = args.register or [REGISTER]
        if len(registers) == 1:
            registers = registers * len(args.sample)
        elif len(registers) != len(args.sample):
            parser.error("give --register once, or once per --sample")
        for path, register in zip(args.sample, registers):
            registry = boxcode.OwnerCodeRegistry.from_file(str(register))
            report(f"{path.parent.name}/{path.stem}", path, registry, args.details, points)
    else:
        registry = boxcode.OwnerCodeRegistry.from_file(str(REGISTER))
        for name, path in SAMPLES:
            if not path.exists():
                print(f"{name} sample: {shown(path)} is missing; skipped\n")
                continue
            report(name, path, registry, args.details, points)
    if args.plot is not None:
        plot(points, args.plot)
    return 0


if __name__ == "__main__":
    sys.exit(main())
