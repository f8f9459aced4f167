#!/usr/bin/env python3
"""Generate a seeded sample of gate captures for the example pipeline.

A gate capture photographs one container with five cameras (AH, AS, LB, LF,
RF).  This script simulates what the text recogniser reports for each image
of a few hundred captures, and writes:

``captures.jsonl``
    JSON Lines, one line per image, the five images of a capture together::

        {"file": "1-122700001-OCR-AH-A01.jpg",
         "truth": {"container_no": "ABCU1234565", "iso_type": "45G1"},
         "fields": {"container_no": [["ABCU1234565", -0.0412], ...],
                    "iso_type": [["45G1", -0.0233], ...]},
         "fragments": [{"category": "owner_code", "text": "ABCU",
                        "box": [812, 240, 852, 420]}, ...]}

    ``truth`` is the capture's true number and size-type code and is repeated
    on every line of the capture.  ``fields`` holds, per field, the beam of
    3 to 5 candidates as [text, natural log probability] pairs, best first,
    every log probability <= 0; a list is empty when the view read nothing.
    ``fragments`` holds owner-code and serial detections with their boxes
    ([x1, y1, x2, y2], pixels, y downwards) for views whose number is painted
    in two blocks and was not read as one text; it is empty otherwise.  The
    capture key of a file is the part of its name before the second "-".

``owner_codes.txt``
    The owner-code register: one code per line, "#" starts a comment, a
    3-letter line registers the codes ending in U, J and Z.  It holds the
    owner codes of all numbers in the sample plus some others, and never a
    code that the simulated misreadings produce.

What the simulation contains:

* numbers with correct check digits (letter values A=10 upward skipping 11,
  22 and 33, weights 2**i, sum mod 11 mod 10), including numbers whose check
  digit 0 comes from a remainder of 10;
* digit/letter confusions (0/O, 1/I, 2/Z, 5/S, 6/G, 8/B), other letter and
  digit misreads, and dropped or doubled characters;
* owner letters that the check digit cannot tell apart (G/Q, M/W, H/R have
  values 11 apart, so a swap leaves the weighted sum unchanged modulo 11):
  such misreadings look valid and only the register rejects them;
* serial digit misreads that keep a check digit of 0 valid (the remainder
  moves between 10 and 0), which neither the check digit nor the register
  catch, only the other views;
* a backlit view in some captures, with low log probabilities;
* captures in which one or two cameras read a second container;
* numbers painted in two blocks (stacked vertically down a door post, or
  horizontally on one or two lines), reported as owner-code and serial
  fragments with no container_no reading: 7-character serials with the check
  digit, 6-character ones whose check digit was not read, and the odd
  misread or stray fragment;
* size-type codes (45G1, 22G1, 42R1, L5G1, 22T6, ...) with confusions, some
  of which give another valid code (L5G1 read as 15G1).

The generator prints a tally of what it simulated.  It uses the standard
library only, and the same seed always gives the same files.

Usage::

    python examples/make_sample.py [--seed N] [--captures N] [--out DIR]
    python examples/make_sample.py --capture-seed N --damage LOW HIGH [--drop P]
                                   --output FILE

Options:
    --seed N            random seed (default 6346)
    --captures N        number of gate captures to simulate (default 300)
    --out DIR           output directory (default: the data/ folder beside this
                        script, i.e. examples/data)
    --capture-seed N    simulate the captures from their own seed N; the
                        register is still the one --seed gives
    --damage LOW HIGH   heavily damaged evidence: in each capture a share of the
                        candidate texts, drawn between LOW and HIGH, edited by one
                        to three random insertions, deletions or substitutions;
                        each line then names its camera ("camera": "AH")
    --drop P            with --damage, drop each image with the chance P (one
                        image of a capture is always kept)
    --output FILE       write the captures there, and no register

The bench's "damaged" cells (examples/data/bench/damaged-simulated-*.jsonl) are
``--capture-seed 1`` (development) and ``--capture-seed 2`` (fresh) with
``--damage 0.2 0.9 --drop 0.3 --captures 100``, scored with owner_codes.txt.
"""

from __future__ import annotations

import argparse
import json
import random
import re
import string
import sys
from collections import Counter
from pathlib import Path
from typing import Any, Callable, Optional

DEFAULT_SEED = 6346
DEFAULT_CAPTURES = 300
CAMERAS = ("AH", "AS", "LB", "LF", "RF")

Candidate = list[Any]  # [text, log probability]
Box = list[int]

# --- ISO 6346 check digit -------------------------------------------------


def _letter_values() -> dict[str, int]:
    values: dict[str, int] = {}
    v = 10
    for letter in string.ascii_uppercase:
        if v % 11 == 0:
            v += 1
        values[letter] = v
        v += 1
    return values


LETTER_VALUE = _letter_values()
RE_NUMBER = re.compile(r"[A-Z]{3}[UJZ]\d{7}")


def weighted_sum(code10: str) -> int:
    return sum(
        (LETTER_VALUE[c] if c.isalpha() else int(c)) << i for i, c in enumerate(code10)
    )


def check_digit(code10: str) -> int:
    return weighted_sum(code10) % 11 % 10


def is_valid(code: str) -> bool:
    return bool(RE_NUMBER.fullmatch(code)) and check_digit(code[:10]) == int(code[10])


# --- what the recogniser confuses -------------------------------------------

# Digit/letter pairs: shape-alike glyphs of different classes.
CONFUSABLE = {"0": "O", "O": "0", "1": "I", "I": "1", "2": "Z", "Z": "2",
              "5": "S", "S": "5", "6": "G", "G": "6", "8": "B", "B": "8"}
# Letter pairs whose values differ by 11: a swap keeps the check digit valid.
SAME_CHECK_LETTERS = {"G": "Q", "Q": "G", "M": "W", "W": "M", "H": "R", "R": "H"}
# Letter pairs that look alike and break the check digit.
OTHER_LETTERS = {"C": "G", "D": "O", "E": "F", "F": "E", "U": "V", "K": "X",
                 "P": "R", "N": "M", "O": "D", "V": "U", "X": "K", "T": "I"}
# Digit pairs that look alike.
DIGIT_MISREADS = {"0": "86", "1": "7", "3": "8", "5": "6", "6": "58", "7": "1",
                  "8": "3609", "9": "8", "4": "1", "2": "7"}
# Characters of size-type codes that the recogniser mixes up.
ISO_MISREADS = {"5": "S6", "2": "Z7", "G": "6CQ", "1": "I7", "L": "1", "4": "A1",
                "R": "PB", "T": "I1", "6": "GB", "0": "OD", "U": "V", "P": "R",
                "B": "8R", "2G": "ZG", "V": "U"}

ISO_TYPES_40 = ["45G1"] * 8 + ["42G1"] * 3 + ["45R1"] * 2 + ["42R1"] * 2 + \
    ["L5G1", "45U1", "42P1", "4EG1"]
ISO_TYPES_20 = ["22G1"] * 8 + ["22R1", "22T6", "22T6", "22U1", "22P1", "25G1",
                                "22V0", "22B0"]


def text_variant(rng: random.Random, text: str, kind: str) -> Optional[str]:
    """One misreading of `text` of the given kind, or None if none applies."""
    if kind == "confusable":
        table = CONFUSABLE
    elif kind == "same_check":
        table = SAME_CHECK_LETTERS
    elif kind == "other_letter":
        table = OTHER_LETTERS
    elif kind == "digit":
        positions = [i for i, c in enumerate(text) if c in DIGIT_MISREADS and i >= 4]
        if not positions:
            return None
        i = rng.choice(positions)
        return text[:i] + rng.choice(DIGIT_MISREADS[text[i]]) + text[i + 1:]
    elif kind == "drop":
        i = rng.randrange(len(text))
        return text[:i] + text[i + 1:]
    elif kind == "double":
        i = rng.randrange(len(text))
        return text[:i] + text[i] + text[i:]
    else:
        raise ValueError(kind)
    limit = 4 if kind in ("same_check", "other_letter") else len(text)
    positions = [i for i, c in enumerate(text[:limit]) if c in table]
    if not positions:
        return None
    i = rng.choice(positions)
    return text[:i] + table[text[i]] + text[i + 1:]


def misread(rng: random.Random, text: str, kinds: list[str], count: int = 1) -> str:
    """Apply `count` misreadings, each of a kind drawn from `kinds`."""
    out = text
    for _ in range(count):
        for _attempt in range(10):
            v = text_variant(rng, out, rng.choice(kinds))
            if v is not None and v != out:
                out = v
                break
    return out


def iso_variant(rng: random.Random, code: str) -> str:
    positions = [i for i, c in enumerate(code) if c in ISO_MISREADS]
    if not positions:
        return code
    i = rng.choice(positions)
    return code[:i] + rng.choice(ISO_MISREADS[code[i]]) + code[i + 1:]


def make_beam(rng: random.Random, top: str, truth: str, top_lp: float,
              vary: Callable[[str], str], truth_prob: float,
              spread: float = 1.0) -> list[Candidate]:
    """3 to 5 distinct candidates, best first, with falling log probabilities."""
    n = rng.randint(3, 5)
    texts = [top]
    if top != truth and rng.random() < truth_prob:
        texts.append(truth)
    for _attempt in range(60):
        if len(texts) >= n:
            break
        v = vary(top)
        if v and v not in texts:
            texts.append(v)
    if len(texts) > 2 and texts[1] == truth and rng.random() < 0.35:
        texts[1], texts[2] = texts[2], texts[1]
    lp = top_lp
    beam: list[Candidate] = []
    for text in texts[:n]:
        beam.append([text, round(min(lp, 0.0), 4)])
        lp -= rng.uniform(0.15, 2.2) * spread
    return beam


def number_alternative(rng: random.Random, text: str) -> str:
    kind = rng.choice(["confusable", "confusable", "digit", "digit", "other_letter",
                       "drop", "double"])
    return text_variant(rng, text, kind) or text


# --- owners and numbers -----------------------------------------------------


def swap_variants(owner: str) -> list[str]:
    """Owner codes that differ from `owner` by one check-digit-neutral swap."""
    return [owner[:i] + SAME_CHECK_LETTERS[c] + owner[i + 1:]
            for i, c in enumerate(owner[:3]) if c in SAME_CHECK_LETTERS]


class OwnerBook:
    """The owner codes in use and the register written for them."""

    def __init__(self, rng: random.Random, n_fleet: int = 40, n_extra: int = 24) -> None:
        self.rng = rng
        self.registered: set[str] = set()
        self.forbidden: set[str] = set()    # misreadings that must stay unregistered
        self.fleet: list[str] = []       # owner codes of the simulated containers
        self.swappable: list[str] = []   # fleet codes with a G/Q, M/W or H/R letter
        self.lines: list[str] = []

        # One prefix registered by a 3-letter line, used with U and J.
        prefix = self._new_prefix(swappable=False)
        self._register([prefix + c for c in "UJZ"])
        self.triple_prefix = prefix
        self.fleet += [prefix + "U", prefix + "J"]
        for i in range(n_fleet - 2):
            want_swap = i % 3 == 0
            cat = "U" if i % 13 else rng.choice("JZ")
            code = self._new_prefix(swappable=want_swap) + cat
            self._register([code])
            self.fleet.append(code)
            self.lines.append(code)
        for _ in range(n_extra):
            code = self._new_prefix(swappable=rng.random() < 0.3) + "U"
            self._register([code])
            self.lines.append(code)
        self.swappable = [c for c in self.fleet if swap_variants(c)]

    def _new_prefix(self, swappable: bool) -> str:
        letters = string.ascii_uppercase
        while True:
            p = [self.rng.choice(letters) for _ in range(3)]
            if swappable:
                p[self.rng.randrange(3)] = self.rng.choice("GMHQWR")
            prefix = "".join(p)
            if any(c in SAME_CHECK_LETTERS for c in prefix) != swappable:
                continue
            codes = [prefix + c for c in "UJZ"]
            if any(c in self.registered or c in self.forbidden for c in codes):
                continue
            if any(v in self.registered for c in codes for v in swap_variants(c)):
                continue
            return prefix

    def _register(self, codes: list[str]) -> None:
        for code in codes:
            self.registered.add(code)
            self.forbidden.update(swap_variants(code))

    def write(self, path: Path, seed: int) -> None:
        body = sorted(self.lines)
        out = [
            "# Owner-code register for the sample gate captures",
            f"# (written by examples/make_sample.py, seed {seed}).",
            "# One code per line; '#' starts a comment; a 3-letter line",
            "# registers the codes ending in U, J and Z.",
            f"{self.triple_prefix}          # registers {self.triple_prefix}U, "
            f"{self.triple_prefix}J and {self.triple_prefix}Z",
        ] + body
        path.write_text("\n".join(out) + "\n", encoding="utf-8")


def new_number(rng: random.Random, owner: str, remainder: Optional[int] = None,
               need_digit_trap: bool = False) -> str:
    """A valid number for `owner`; optionally with a given remainder mod 11
    or with a serial digit misread that keeps the check digit valid."""
    while True:
        serial = "".join(rng.choice(string.digits) for _ in range(6))
        code10 = owner + serial
        r = weighted_sum(code10) % 11
        if remainder is not None and r != remainder:
            continue
        number = code10 + str(r % 10)
        if need_digit_trap and not digit_traps(number):
            continue
        return number


def digit_traps(number: str) -> list[str]:
    """Single look-alike digit misreads of `number` that still validate."""
    out: list[str] = []
    for i in range(4, 10):
        for d in DIGIT_MISREADS.get(number[i], ""):
            v = number[:i] + d + number[i + 1:]
            if is_valid(v):
                out.append(v)
    return out


# --- boxes of split numbers -------------------------------------------------


def jitter(rng: random.Random, v: float, amount: int = 3) -> int:
    return int(round(v + rng.randint(-amount, amount)))


def fragment_boxes(rng: random.Random, layout: str, serial_len: int) -> tuple[Box, Box]:
    """Owner-code and serial boxes for one painted layout, in a 1920x1080 image."""
    ch = rng.uniform(34, 56)           # character height in pixels
    cw = ch * rng.uniform(0.62, 0.8)   # character width
    if layout == "vertical":           # one character per row, down a door post
        x, y = rng.uniform(200, 1600), rng.uniform(60, 200)
        w = cw * 1.25
        gap = ch * rng.uniform(0.4, 1.4)
        owner = [x, y, x + w, y + 4 * ch * 1.1]
        sy = owner[3] + gap
        serial = [x + rng.uniform(-3, 3), sy, x + w + rng.uniform(-3, 3),
                  sy + serial_len * ch * 1.1 + (ch * 0.4 if serial_len == 7 else 0)]
    else:
        x, y = rng.uniform(150, 1100), rng.uniform(120, 800)
        owner = [x, y, x + 4 * cw * 1.15, y + ch]
        swidth = serial_len * cw * 1.15 + (cw * 0.9 if serial_len == 7 else 0)
        if layout == "one_line":       # owner code, gap, serial
            sx = owner[2] + cw * rng.uniform(0.8, 2.0)
            serial = [sx, y + rng.uniform(-2, 2), sx + swidth, y + ch + rng.uniform(-2, 2)]
        else:                          # two lines, serial under the owner code
            sy = owner[3] + ch * rng.uniform(0.25, 0.7)
            if layout == "two_line":   # left-aligned
                sx = x + rng.uniform(0, 8)
            else:                      # "centred": the longer serial line starts further left
                sx = x - (swidth - (owner[2] - owner[0])) / 2
            serial = [sx, sy, sx + swidth, sy + ch]
    o = [jitter(rng, v, 2) for v in owner]
    s = [jitter(rng, v, 2) for v in serial]
    if layout == "two_line":
        s[0] = max(s[0], o[0])
    return o, s


# --- one capture ------------------------------------------------------------


def simulate_capture(rng: random.Random, key: str, scenario: str, truth: str,
                     iso: str, book: OwnerBook, tally: Counter[str]) -> list[dict[str, Any]]:
    """The five image records of one capture."""
    views: dict[str, dict[str, Any]] = {
        cam: {"container_no": [], "iso_type": [], "fragments": []} for cam in CAMERAS}

    backlit = rng.choice(("AS", "LF", "RF")) if rng.random() < 0.3 else None
    if backlit:
        tally["backlit views"] += 1

    # Which cameras read something other than the capture's own container.
    intruders: list[str] = []
    second_no = second_iso = ""
    if scenario == "second_container":
        intruders = rng.sample(["AH", "LB", "AS", "RF"], rng.choice((1, 1, 2)))
        second_owner = rng.choice([o for o in book.fleet if o != truth[:4]])
        second_no = new_number(rng, second_owner)
        second_iso = rng.choice(ISO_TYPES_20)
    swap_cams: list[str] = []
    if scenario == "owner_swap":
        swap_cams = rng.sample(CAMERAS, rng.choice((1, 2, 2, 3)))
    trap_cams: list[str] = []
    if scenario == "digit_trap":
        trap_cams = rng.sample(CAMERAS, rng.choice((1, 1, 2)))
    split_cams: list[str] = []
    one_text_cam = None
    if scenario == "split":
        split_cams = rng.sample(CAMERAS, rng.choice((1, 2, 2, 3, 4)))
        rest = [c for c in CAMERAS if c not in split_cams]
        if rest and rng.random() < 0.3:
            one_text_cam = rng.choice(rest)

    iso_read_prob = {"AH": 0.15, "AS": 0.55, "LB": 0.9, "LF": 0.55, "RF": 0.55}
    layout = rng.choice(("vertical", "vertical", "two_line", "one_line"))
    if layout == "two_line" and rng.random() < 0.25:
        layout = "centred"

    for cam in CAMERAS:
        v = views[cam]
        own_truth, own_iso = (second_no, second_iso) if cam in intruders else (truth, iso)
        dark = cam == backlit
        top_lp = -rng.uniform(2.3, 6.5) if dark else -rng.uniform(0.005, 0.35)
        spread = 1.6 if dark else 1.0

        # --- container number ---
        if scenario == "split" and cam != one_text_cam:
            if cam in split_cams:
                v["fragments"] = make_fragments(rng, truth, layout, tally)
        else:
            if cam in swap_cams:
                top, why = misread(rng, own_truth, ["same_check"]), "owner swap"
                top_lp = -rng.uniform(0.02, 0.5)
            elif cam in trap_cams:
                top, why = rng.choice(digit_traps(own_truth)), "check-0 digit trap"
                top_lp = -rng.uniform(0.05, 0.6)
            else:
                r = rng.random()
                if dark:
                    why = "backlit"
                    top = own_truth if r < 0.35 else misread(
                        rng, own_truth, ["confusable", "digit", "other_letter", "drop"],
                        rng.choice((1, 2, 2, 3)))
                elif r < 0.52:
                    top, why = own_truth, "clean"
                elif r < 0.70:
                    top, why = misread(rng, own_truth, ["confusable"],
                                       1 if rng.random() < 0.7 else 2), "confusable"
                    top_lp -= rng.uniform(0.1, 0.9)
                elif r < 0.76:
                    top, why = misread(rng, own_truth, ["drop", "double"]), "dropped/doubled"
                    top_lp -= rng.uniform(0.3, 1.2)
                elif r < 0.80:
                    top, why = misread(rng, own_truth, ["other_letter"]), "letter misread"
                    top_lp -= rng.uniform(0.1, 0.8)
                elif r < 0.88:
                    top, why = misread(rng, own_truth, ["digit"]), "digit misread"
                    top_lp -= rng.uniform(0.1, 0.8)
                elif r < 0.96 or scenario == "second_container":
                    top, why = "", "nothing read"
                else:
                    top, why = "", "fragments only"
                    v["fragments"] = make_fragments(
                        rng, own_truth, rng.choice(("vertical", "two_line", "one_line")), tally)
                if top == own_truth and why not in ("clean", "backlit"):
                    why = "clean"
            tally["view: " + why] += 1
            if top:
                v["container_no"] = make_beam(
                    rng, top, own_truth, top_lp,
                    lambda t: number_alternative(rng, t),
                    truth_prob=0.45 if dark else 0.7, spread=spread)
        # --- size-type code ---
        if rng.random() < iso_read_prob[cam]:
            r = rng.random()
            if dark and r < 0.6 or not dark and r < 0.12:
                top = iso_variant(rng, own_iso)
                tally["iso: misread"] += 1
            elif r < 0.16:
                top = misread(rng, own_iso, ["drop", "double"])
                tally["iso: dropped/doubled"] += 1
            else:
                top = own_iso
                tally["iso: clean"] += 1
            v["iso_type"] = make_beam(
                rng, top, own_iso, -rng.uniform(0.01, 0.3) + (top_lp if dark else 0.0),
                lambda t: iso_variant(rng, t), truth_prob=0.7, spread=spread)

    return [
        {
            "file": f"{key}-OCR-{cam}-A01.jpg",
            "truth": {"container_no": truth, "iso_type": iso},
            "fields": {"container_no": views[cam]["container_no"],
                       "iso_type": views[cam]["iso_type"]},
            "fragments": views[cam]["fragments"],
        }
        for cam in CAMERAS
    ]


def make_fragments(rng: random.Random, truth: str, layout: str,
                   tally: Counter[str]) -> list[dict[str, Any]]:
    """Owner-code and serial fragments of a number painted in two blocks."""
    owner, serial = truth[:4], truth[4:]
    r = rng.random()
    if r < 0.6:
        pass
    elif r < 0.82:
        serial = serial[:6]             # check digit in its box, not read
    elif r < 0.87:
        serial = serial[:6] + " " + serial[6]
    elif r < 0.93:
        serial = misread(rng, serial, ["confusable"])
    elif r < 0.97:
        serial = serial[:6] + rng.choice([d for d in string.digits if d != serial[6]])
        tally["fragments: wrong check digit"] += 1
    else:
        serial = misread(rng, serial[:6], ["digit"])   # unprotected by any check digit
        tally["fragments: 6-digit serial misread"] += 1
    r = rng.random()
    if r < 0.1:
        owner = misread(rng, owner, ["confusable"])
    elif r < 0.15 and swap_variants(owner):
        owner = misread(rng, owner, ["same_check"])
        tally["fragments: owner swap"] += 1
    serial_len = len(serial.replace(" ", ""))
    obox, sbox = fragment_boxes(rng, layout, serial_len)
    tally["fragments: layout " + layout] += 1
    tally[f"fragments: {serial_len}-character serial"] += 1
    frags = [{"category": "owner_code", "text": owner, "box": obox},
             {"category": "serial", "text": serial, "box": sbox}]
    r = rng.random()
    if r < 0.07:
        frags.pop(rng.randrange(2))      # one block missed by the detector
        tally["fragments: one block missed"] += 1
    elif r < 0.13:
        # digits of a placard or a load-limit marking far from the number
        x, y = rng.randint(100, 1500), rng.randint(700, 1000)
        digits = "".join(rng.choice(string.digits) for _ in range(rng.choice((6, 7))))
        frags.append({"category": "serial", "text": digits,
                      "box": [x, y, x + 20 * len(digits), y + 30]})
        tally["fragments: stray serial"] += 1
    rng.shuffle(frags)
    return frags


# --- the whole sample -------------------------------------------------------


def schedule(rng: random.Random, n: int) -> list[str]:
    """Capture scenarios with fixed shares, so that a small sample has each."""
    def share(p: float) -> int:
        return max(1, round(p * n)) if n >= 8 else 0
    plan = (["split"] * share(0.08) + ["second_container"] * share(0.03) +
            ["owner_swap"] * share(0.06) + ["digit_trap"] * share(0.03))
    plan = plan[:n] + ["normal"] * max(0, n - len(plan))
    rng.shuffle(plan)
    return plan


DAMAGE_CHARS = string.ascii_uppercase + string.digits + " .-|[]"


def damage_capture(rng: random.Random, records: list[dict[str, Any]], low: float, high: float,
                   drop: float, tally: Counter[str]) -> list[dict[str, Any]]:
    """Evidence spoilt beyond any recogniser's habits: a share of the capture's candidate texts
    (drawn between `low` and `high`) edited by one to three random insertions, deletions or
    substitutions, and each image dropped with the chance `drop` (one always kept)."""
    share = rng.uniform(low, high)
    kept = [r for r in records if rng.random() >= drop] or [rng.choice(records)]
    tally["damaged: images dropped"] += len(records) - len(kept)
    for record in kept:
        for beam in record["fields"].values():
            for pair in beam:
                if rng.random() >= share:
                    continue
                text = pair[0]
                for _ in range(rng.randint(1, 3)):
                    at = rng.randrange(len(text) + 1)
                    what = rng.choice(("insert", "delete", "substitute"))
                    if what == "insert" or not text:
                        text = text[:at] + rng.choice(DAMAGE_CHARS) + text[at:]
                    elif what == "delete":
                        at = min(at, len(text) - 1)
                        text = text[:at] + text[at + 1:]
                    else:
                        at = min(at, len(text) - 1)
                        text = text[:at] + rng.choice(DAMAGE_CHARS) + text[at + 1:]
                pair[0] = text or rng.choice(DAMAGE_CHARS)
                tally["damaged: candidate texts edited"] += 1
        # An edit can make two candidates of a list alike: each text once, the better kept.
        for name, beam in record["fields"].items():
            best: dict[str, Candidate] = {}
            for candidate in beam:
                best.setdefault(candidate[0], candidate)
            record["fields"][name] = list(best.values())
    return kept


def generate(seed: int, captures: int, out: Path, damage: Optional[tuple[float, float]] = None,
             drop: float = 0.0, capture_seed: Optional[int] = None,
             output: Optional[Path] = None) -> Counter[str]:
    rng = random.Random(seed)
    book = OwnerBook(rng)
    # The register comes from `seed`; the captures, when `capture_seed` is given, from their own
    # seed, so that samples of fresh captures share one register.
    if capture_seed is not None:
        rng = random.Random(f"captures:{capture_seed}")
    harm = random.Random(f"damage:{seed}:{capture_seed}")
    tally: Counter[str] = Counter()
    lines: list[str] = []
    seq = {lane: 0 for lane in (1, 2, 3, 4)}
    for index, scenario in enumerate(schedule(rng, captures)):
        tally["capture: " + scenario] += 1
        if scenario == "owner_swap":
            owner = rng.choice(book.swappable)
        else:
            owner = rng.choice(book.fleet)
        if scenario == "digit_trap":
            truth = new_number(rng, owner, rng.choice((0, 10)), need_digit_trap=True)
        elif index % 16 == 5:
            truth = new_number(rng, owner, 10)   # check digit 0 from remainder 10
        else:
            truth = new_number(rng, owner)
        if weighted_sum(truth[:10]) % 11 == 10:
            tally["truth: check digit 0 from remainder 10"] += 1
        twenty = scenario == "second_container" or rng.random() < 0.35
        iso = rng.choice(ISO_TYPES_20 if twenty else ISO_TYPES_40)
        lane = rng.choice((1, 1, 2, 2, 3, 4))
        seq[lane] += 1
        key = f"{lane}-1227{seq[lane]:05d}"
        records = simulate_capture(rng, key, scenario, truth, iso, book, tally)
        if damage is not None:
            records = damage_capture(harm, records, damage[0], damage[1], drop, tally)
            # Damaged samples name each line's camera, as the bench's other samples do.
            records = [{"file": r["file"], "camera": r["file"].split("-OCR-")[1][:2],
                        **{k: v for k, v in r.items() if k != "file"}} for r in records]
        for record in records:
            lines.append(json.dumps(record, ensure_ascii=True))
    if output is not None:
        output.parent.mkdir(parents=True, exist_ok=True)
        output.write_text("\n".join(lines) + "\n", encoding="utf-8")
        return tally
    out.mkdir(parents=True, exist_ok=True)
    (out / "captures.jsonl").write_text("\n".join(lines) + "\n", encoding="utf-8")
    book.write(out / "owner_codes.txt", seed)
    return tally


def main(argv: Optional[list[str]] = None) -> int:
    parser = argparse.ArgumentParser(
        description="Write a seeded sample of simulated gate-capture OCR readings.")
    parser.add_argument("--seed", type=int, default=DEFAULT_SEED,
                        help=f"random seed (default {DEFAULT_SEED})")
    parser.add_argument("--captures", type=int, default=DEFAULT_CAPTURES,
                        help=f"number of captures (default {DEFAULT_CAPTURES})")
    parser.add_argument("--out", type=Path, default=Path(__file__).resolve().parent / "data",
                        help="output directory (default examples/data)")
    parser.add_argument("--damage", type=float, nargs=2, metavar=("LOW", "HIGH"), default=None,
                        help="edit a share of each capture's candidate texts drawn between LOW "
                        "and HIGH (0 to 1), and name each line's camera")
    parser.add_argument("--drop", type=float, default=0.0,
                        help="with --damage, the chance that an image is dropped (default 0)")
    parser.add_argument("--capture-seed", type=int, default=None, metavar="N",
                        help="simulate the captures from seed N, the register still from --seed")
    parser.add_argument("--output", type=Path, default=None, metavar="FILE",
                        help="write the captures to FILE, and no register")
    args = parser.parse_args(argv)
    if args.captures < 1:
        parser.error("--captures must be at least 1")
    if args.damage is not None and not 0 <= args.damage[0] <= args.damage[1] <= 1:
        parser.error("--damage LOW HIGH needs 0 <= LOW <= HIGH <= 1")
    if not 0 <= args.drop < 1:
        parser.error("--drop must be at least 0 and below 1")
    tally = generate(args.seed, args.captures, args.out, args.damage and tuple(args.damage),
                     args.drop, args.capture_seed, args.output)
    print(f"wrote {args.captures} captures ({args.captures * len(CAMERAS)} images) "
          f"to {args.output or args.out}")
    for name in sorted(tally):
        print(f"  {name:45s} {tally[name]:5d}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
