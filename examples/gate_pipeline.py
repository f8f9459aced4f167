#!/usr/bin/env python3
"""End-to-end gate pipeline over a sample of recogniser output.

Reads one JSON line per image (as written by ``make_sample.py``), groups the
images of each gate capture by ``quaymark.fusion.group_key``, and for every
capture:

* fuses the "container_no" and "iso_type" candidates of all views with
  ``quaymark.fusion.fuse_candidates``, checking owner codes against the
  owner-code register;
* where no view read a container number at all, pairs the owner-code and
  serial fragments of each image (``quaymark.merge.pair_fragments``) and
  joins the texts of each pair (``merge_owner_serial``), owner code first
  as the pair gives them: reading order (``order_fragment``) follows the
  boxes, and puts a serial line that starts left of the owner code first;
* describes the size type with ``quaymark.boxcode.describe_size_type``;
* accepts the number only when it conforms to the number format with a
  registered owner code and nothing contradicts it: no other conforming
  number is read by as many views on their own (a second container in the
  capture, a misread that keeps the check digit valid); for a merged number,
  the merge succeeded and the images agree (merges whose read check digit
  validated outvote those whose check digit was computed, and two different
  numbers among the voting merges send the capture to review).  Anything
  else goes to human review.

It prints one row per capture, then a summary that compares the fused
answers with each camera read alone (the same steps applied to one view)
and with the first view of each capture alone, and counts the captures that
were sent to human review rather than answered wrongly.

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
from dataclasses import dataclass
from pathlib import Path
from typing import Any, Optional, Sequence

from quaymark import boxcode, fusion, merge

DATA = Path(__file__).resolve().parent / "data"

Candidates = list[tuple[str, float]]


@dataclass(frozen=True)
class Fragment:
    """An owner-code or serial detection, as merge expects it."""

    category: str
    text: str
    box: tuple[int, int, int, int]


@dataclass(frozen=True)
class Image:
    """The recogniser's output for one image, with the capture's truth."""

    file: str
    true_number: str
    true_iso: str
    container_no: Candidates
    iso_type: Candidates
    fragments: tuple[Fragment, ...]


@dataclass(frozen=True)
class Answer:
    """What the pipeline makes of a set of images for the container number."""

    number: str
    confidence: Optional[float]
    format_ok: bool
    mode: str
    accepted: bool


def _candidates(raw: Any) -> Candidates:
    return [(str(text), float(lp)) for text, lp in raw or []]


def load_images(path: Path) -> list[Image]:
    images: list[Image] = []
    with path.open(encoding="utf-8") as fh:
        for line in fh:
            if not line.strip():
                continue
            rec = json.loads(line)
            fields = rec.get("fields", {})
            frags = tuple(
                Fragment(str(f["category"]), str(f["text"]),
                         (int(f["box"][0]), int(f["box"][1]),
                          int(f["box"][2]), int(f["box"][3])))
                for f in rec.get("fragments", []))
            images.append(Image(
                file=str(rec["file"]),
                true_number=str(rec["truth"]["container_no"]),
                true_iso=str(rec["truth"]["iso_type"]),
                container_no=_candidates(fields.get("container_no")),
                iso_type=_candidates(fields.get("iso_type")),
                fragments=frags))
    return images


def group_captures(images: Sequence[Image]) -> dict[str, list[Image]]:
    captures: dict[str, list[Image]] = {}
    for image in images:
        captures.setdefault(fusion.group_key(image.file), []).append(image)
    return captures


def camera_of(file_name: str) -> str:
    """Camera name from a file name such as 1-122700001-OCR-AH-A01.jpg."""
    parts = file_name.rsplit("/", 1)[-1].split("-")
    return parts[3] if len(parts) > 4 else "?"


def conforms(number: str, registry: boxcode.OwnerCodeRegistry) -> bool:
    """A valid number whose owner code is registered (when a register is loaded)."""
    if not boxcode.is_valid(number):
        return False
    return len(registry) == 0 or registry.is_registered(number[:4])


def merge_fragments(images: Sequence[Image],
                    registry: boxcode.OwnerCodeRegistry) -> Answer:
    """Join owner-code and serial fragments, image by image."""
    numbers: list[str] = []
    hows: list[str] = []
    oks: list[bool] = []
    for image in images:
        for owner, serial in merge.pair_fragments(list(image.fragments)):
            result = merge.merge_owner_serial(owner.text, serial.text)
            numbers.append(result.number or "")
            hows.append(result.how)
            oks.append(bool(result.ok))
    if not numbers:
        return Answer("", None, False, "empty", False)
    # Only merges that produced a conforming number vote.  A check digit that
    # was read and validated ("joined", repaired or not) outweighs one that
    # was computed: a computed digit makes any misread serial look right.
    usable = [(n, h) for n, h, ok in zip(numbers, hows, oks)
              if ok and conforms(n, registry)]
    joined = [(n, h) for n, h in usable if h == "joined"]
    voters = joined or usable
    if not voters:
        first = next((i for i, ok in enumerate(oks) if ok), 0)
        number, how = numbers[first], hows[first]
        return Answer(number, 0.0, conforms(number, registry), "merge_" + how, False)
    votes = Counter(n for n, _ in voters)
    # The number most voting images agree on; on a tie the earlier image's.
    number = max(votes, key=lambda n: votes[n])
    how = next(h for n, h in voters if n == number)
    # Voting images that merged different numbers disagree: a person decides.
    agreed = len(votes) == 1
    return Answer(number, votes[number] / len(numbers), True, "merge_" + how, agreed)


def read_alone(images: Sequence[Image],
               registry: boxcode.OwnerCodeRegistry) -> Counter[str]:
    """How many views, each read on its own, give each conforming number."""
    alone: Counter[str] = Counter()
    for image in images:
        if image.container_no:
            text, _conf, ok, _mode = fusion.fuse_candidates(
                [image.container_no], "container_no", registry)
            if ok:
                alone[text] += 1
    return alone


def read_number(images: Sequence[Image],
                registry: boxcode.OwnerCodeRegistry) -> Answer:
    """Fuse the container_no readings; fall back to fragments if none."""
    views = [image.container_no for image in images]
    text, confidence, format_ok, mode = fusion.fuse_candidates(
        views, "container_no", registry)
    if mode == "empty":
        return merge_fragments(images, registry)
    # Fusion's answer is used only if no other conforming number is read, on
    # their own, by as many views: two valid, registered numbers in one
    # capture (a second container, a misread that keeps the check digit)
    # are for a person to settle.  This also turns down a "no_consensus"
    # answer whose most confident view is outnumbered.
    alone = read_alone(images, registry)
    rival = max((n for number, n in alone.items() if number != text), default=0)
    return Answer(text, confidence, format_ok, mode, format_ok and alone[text] > rival)


def read_size_type(images: Sequence[Image],
                   registry: boxcode.OwnerCodeRegistry) -> tuple[str, Optional[str]]:
    views = [image.iso_type for image in images]
    text, _confidence, _ok, _mode = fusion.fuse_candidates(views, "iso_type", registry)
    return text, boxcode.describe_size_type(text)


@dataclass
class Score:
    """Outcomes of one way of reading the captures."""

    right: int = 0
    wrong: int = 0          # accepted, but not the true number
    refused_wrong: int = 0  # sent to review, and the number was wrong
    refused_right: int = 0  # sent to review, although the number was right

    def add(self, answer: Answer, truth: str) -> None:
        correct = answer.number == truth
        if answer.accepted:
            if correct:
                self.right += 1
            else:
                self.wrong += 1
        elif correct:
            self.refused_right += 1
        else:
            self.refused_wrong += 1

    def line(self, label: str, total: int) -> str:
        review = self.refused_wrong + self.refused_right
        return (f"  {label:28s} right {self.right:4d} ({100.0 * self.right / total:5.1f}%)"
                f"  wrong {self.wrong:3d}  human review {review:4d}")


def run(captures_path: Path, register_path: Path) -> int:
    registry = boxcode.OwnerCodeRegistry.from_file(str(register_path))
    no_register = boxcode.OwnerCodeRegistry([])
    captures = group_captures(load_images(captures_path))

    fused, fused_bare, first_view = Score(), Score(), Score()
    per_camera: dict[str, Score] = {}
    iso_fused = iso_first = 0
    iso_camera: Counter[str] = Counter()
    modes: Counter[str] = Counter()
    split_accepted = split_wrong = 0  # accepted although the views disagreed

    print(f"{'capture':13s} {'number':12s} {'conf':>5s} {'mode':26s} "
          f"{'format':6s} {'decision':12s} size type")
    for key, images in captures.items():
        truth, true_iso = images[0].true_number, images[0].true_iso
        answer = read_number(images, registry)
        iso_text, iso_desc = read_size_type(images, registry)
        modes[answer.mode] += 1
        conf = "-" if answer.confidence is None else f"{answer.confidence:.2f}"
        decision = "accepted" if answer.accepted else "human review"
        print(f"{key:13s} {answer.number or '-':12s} {conf:>5s} {answer.mode:26s} "
              f"{str(answer.format_ok):6s} {decision:12s} {iso_desc or '-'}")

        fused.add(answer, truth)
        if answer.accepted and answer.mode == "no_consensus":
            split_accepted += 1
            split_wrong += answer.number != truth
        fused_bare.add(read_number(images, no_register), truth)
        first_view.add(read_number(images[:1], registry), truth)
        for image in images:
            cam = camera_of(image.file)
            per_camera.setdefault(cam, Score()).add(read_number([image], registry), truth)
            iso_camera[cam] += read_size_type([image], registry)[0] == true_iso
        iso_fused += iso_text == true_iso
        iso_first += read_size_type(images[:1], registry)[0] == true_iso

    total = len(captures)
    if total == 0:
        print("no captures")
        return 0
    best = max(sorted(per_camera), key=lambda cam: per_camera[cam].right)
    print()
    print(f"summary over {total} captures (right = accepted and equal to the truth)")
    print(fused.line("fused, with register", total))
    print(fused_bare.line("fused, without register", total))
    for cam in sorted(per_camera):
        print(per_camera[cam].line(f"camera {cam} alone", total))
    print(per_camera[best].line(f"best single view ({best})", total))
    print(first_view.line("first view alone", total))
    gain_best = fused.right - per_camera[best].right
    gain_first = fused.right - first_view.right
    print(f"fused against the best single view ({best}): {fused.right} against "
          f"{per_camera[best].right} right ({gain_best:+d}); against the first view alone: "
          f"{fused.right} against {first_view.right} ({gain_first:+d})")
    review = fused.refused_wrong + fused.refused_right
    print(f"refused rather than answered wrongly: {fused.refused_wrong} of the {review} "
          f"captures sent to human review held a wrong number "
          f"({fused.refused_right} held the right one); {fused.wrong} wrong numbers "
          f"were accepted")
    iso_best = max(sorted(iso_camera), key=lambda cam: iso_camera[cam])
    print(f"accepted although the views disagreed (no_consensus): {split_accepted}, "
          f"of which wrong: {split_wrong}")
    print(f"size type right: fused {iso_fused} ({100.0 * iso_fused / total:.1f}%), "
          f"best single view ({iso_best}) {iso_camera[iso_best]} "
          f"({100.0 * iso_camera[iso_best] / total:.1f}%), "
          f"first view alone {iso_first} ({100.0 * iso_first / total:.1f}%)")
    print("modes: " + ", ".join(f"{m} {n}" for m, n in modes.most_common()))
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
