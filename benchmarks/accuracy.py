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

    python benchmarks/accuracy.py [--plot FILE] [--details] [--sample FILE ... [--register FILE]]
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
    args = parser.parse_args(argv)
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
