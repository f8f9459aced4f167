#!/usr/bin/env python3
"""End-to-end gate pipeline over a sample of recogniser output.

Reads one JSON line per image (as written by ``make_sample.py``), and lets
``quaymark.gate.read_captures`` group the images of each gate capture by
``quaymark.fusion.group_key`` and decide each capture: a container number
to use, or a refusal that says which rule refused it (see the rules in the
documentation of ``quaymark.gate``).  The owner-code register is loaded
from a file and passed along, so that a number is accepted only with a
registered owner code.

It prints one row per capture (number, confidence, support out of the
views, reason, decision, size type in words), then a summary against the
``truth`` member of each line, which is read only to score: the decisions
with and without the register, and each camera read alone (one image per
capture, a single view allowed).

Usage::

    python examples/gate_pipeline.py [CAPTURES [REGISTER]]

    CAPTURES   JSON Lines sample (default examples/data/captures.jsonl)
    REGISTER   owner-code register file (default examples/data/owner_codes.txt)
"""

from __future__ import annotations

import argparse
import json
import sys
from collections import Counter
from collections.abc import Sequence
from dataclasses import dataclass, field
from pathlib import Path
from typing import Any, Optional

from quaymark import boxcode, gate

DATA = Path(__file__).resolve().parent / "data"


def load_images(path: Path) -> list[dict[str, Any]]:
    with path.open(encoding="utf-8") as lines:
        return [json.loads(line) for line in lines if line.strip()]


def camera_of(file_name: str) -> str:
    """Camera name from a file name such as 1-122700001-OCR-AH-A01.jpg."""
    parts = file_name.rsplit("/", 1)[-1].split("-")
    return parts[3] if len(parts) > 4 else "?"


@dataclass
class Score:
    """Outcomes of one way of reading the captures."""

    right: int = 0
    wrong: int = 0  # accepted, but not the true number
    refused: int = 0  # sent to human review
    refused_right: int = 0  # of which the proposed number was the true one
    reasons: Counter[str] = field(default_factory=Counter[str])

    def add(self, reading: gate.CaptureReading, truth: str) -> None:
        if reading.accepted:
            if reading.container_no == truth:
                self.right += 1
            else:
                self.wrong += 1
        else:
            self.refused += 1
            self.refused_right += reading.container_no == truth
            self.reasons[reading.reason] += 1

    def line(self, label: str, total: int) -> str:
        return (f"  {label:28s} right {self.right:4d} ({100.0 * self.right / total:5.1f}%)"
                f"  wrong {self.wrong:3d}  human review {self.refused:4d}")


def run(captures_path: Path, register_path: Path) -> int:
    registry = boxcode.OwnerCodeRegistry.from_file(str(register_path))
    images = load_images(captures_path)
    truths: dict[str, dict[str, Any]] = {
        image["file"]: image.get("truth") or {} for image in images
    }
    alone_policy = gate.Policy(accept_single_view=True)

    with_register, without_register = Score(), Score()
    per_camera: dict[str, Score] = {}
    iso_right = iso_wrong = 0
    total = 0
    print(f"{'capture':13s} {'number':12s} {'conf':>5s} {'views':>5s} {'reason':22s} "
          f"{'decision':12s} size type")
    for key, reading in gate.read_captures(images, registry):
        total += 1
        first_file = reading.evidence[0].file or ""
        truth = truths.get(first_file, {})
        true_number = str(truth.get("container_no", ""))
        decision = "accepted" if reading.accepted else "human review"
        print(f"{key:13s} {reading.container_no or '-':12s} {reading.confidence:5.2f} "
              f"{reading.support:>2d}/{reading.views:<2d} {reading.reason:22s} {decision:12s} "
              f"{reading.iso_type_description or '-'}")
        with_register.add(reading, true_number)
        if reading.iso_type_accepted:
            if reading.iso_type == truth.get("iso_type"):
                iso_right += 1
            else:
                iso_wrong += 1
    for key, reading in gate.read_captures(images, None):
        truth = truths.get(reading.evidence[0].file or "", {})
        without_register.add(reading, str(truth.get("container_no", "")))
    for image in images:
        alone = gate.read_capture([image], registry, alone_policy)
        image_truth: dict[str, Any] = image.get("truth") or {}
        per_camera.setdefault(camera_of(image["file"]), Score()).add(
            alone, str(image_truth.get("container_no", "")))

    if total == 0:
        print("no captures")
        return 0
    print()
    print(f"summary over {total} captures (right = accepted and equal to the truth)")
    print(with_register.line("read_capture, with register", total))
    print(without_register.line("without register", total))
    for cam in sorted(per_camera):
        print(per_camera[cam].line(f"camera {cam} alone", total))
    best = max(sorted(per_camera), key=lambda cam: per_camera[cam].right)
    print(f"against the best camera alone ({best}): {with_register.right} against "
          f"{per_camera[best].right} right ({with_register.right - per_camera[best].right:+d}), "
          f"{with_register.wrong} against {per_camera[best].wrong} wrong")
    print(f"sent to human review: {with_register.refused} ("
          + ", ".join(f"{reason} {n}" for reason, n in with_register.reasons.most_common())
          + f"); the proposed number was right in {with_register.refused_right} of them")
    print(f"size type accepted: right {iso_right} ({100.0 * iso_right / total:.1f}%), "
          f"wrong {iso_wrong}")
    return 0


def main(argv: Optional[Sequence[str]] = None) -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0] if __doc__ else None)
    parser.add_argument("captures", nargs="?", type=Path, default=DATA / "captures.jsonl",
                        help="JSON Lines sample (default examples/data/captures.jsonl)")
    parser.add_argument("register", nargs="?", type=Path, default=DATA / "owner_codes.txt",
                        help="owner-code register (default examples/data/owner_codes.txt)")
    args = parser.parse_args(argv)
    return run(args.captures, args.register)


if __name__ == "__main__":
    sys.exit(main())
