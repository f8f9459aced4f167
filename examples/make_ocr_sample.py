#!/usr/bin/env python3
"""Render gate captures as camera images and read them with a real recogniser.

The simulated sample (make_sample.py) says what a recogniser might report.  This
script makes one that a recogniser did report: it paints container numbers and
size-type codes on container walls, photographs each capture with five cameras
(AH, AS, LB, LF, RF), spoils the pictures as gate cameras do, and reads them
with a real recogniser: Tesseract's LSTM engine or a TrOCR model, through
quaymark.recognisers.  What is painted and how it is seen is a named regime
(``--regime``, ``--list-regimes``); the default, "bundled", writes the committed
sample examples/data/ocr_captures.jsonl.  ``--bench DIR`` writes the bench's
cells for one recogniser: every other regime on the development seed 1 and the
fresh seed 2, as REGIME-RECOGNISER-dev.jsonl and REGIME-RECOGNISER-fresh.jsonl.
It writes:

``ocr_captures.jsonl`` (or the file ``--output`` names)
    JSON Lines in the format of captures.jsonl, one line per image, the five
    images of a capture together::

        {"file": "5-300000001-OCR-AH-A01.jpg",
         "truth": {"container_no": "CSQU3054383", "iso_type": "45G1"},
         "fields": {"container_no": [["CSQU\n305438 [3]", -0.9127], ...],
                    "iso_type": [["45G1", -0.3233], ...]},
         "fragments": [{"category": "owner_code", "text": "CSQU",
                        "box": [412, 240, 532, 280]},
                       {"category": "serial", "text": "305438 [3]",
                        "box": [398, 296, 610, 340]}]}

    ``truth`` is what was painted on the capture's container, on every line of
    the capture (a view that saw a second container still carries it).
    ``fields`` holds, per field, up to 5 candidate texts with their natural log
    probabilities, best first, every one <= 0, exactly as the engine spelt
    them: words apart by a space and lines by a line feed, lower case, stray
    punctuation and the strokes of a box round the check digit ("[3]", "|3")
    all kept.  A list is empty when the engine read nothing, or when the
    detector found no size-type code in the view.  ``fragments`` holds, for
    numbers painted with the owner code apart from the serial, the blocks as a
    detector reports them: the category is where the layout put the block, the
    text what the engine read in that block alone, the box the block's extent
    in image pixels ([x1, y1, x2, y2], y downwards).  Capture keys start with a
    lane of 5 or 6 and "3000", so they never collide with the simulated
    sample's keys.

    Every regime but "bundled" also writes, after ``file``, the camera's name
    (``"camera": "AH"``, as in the file name), and in ``truth``:
    ``containers`` for two 20-foot boxes on one chassis, front first, the first
    being the one ``truth.container_no`` names::

        "containers": [{"container_no": "CSQU3054383", "iso_type": "22G1",
                        "cameras": ["AH", "LF", "RF"]},
                       {"container_no": "MSCU1234565", "iso_type": "22G1",
                        "cameras": ["AS", "LB"]}]

    and ``neighbour`` for another lane's box in view of one or two cameras
    (which then see it instead of the capture's own)::

        "neighbour": {"container_no": "TGHU9876548", "iso_type": "22G1",
                      "cameras": ["AS", "RF"]}

    Like ``truth`` itself, both are for scoring and calibrating: the reader
    never decides on them, and today's ignores them and the camera member.

The regimes (``--list-regimes``) set the degradation (light, moderate, hard,
very hard: how often and how badly night, fog, backlight, blur, noise, glare,
dirt, occlusion, faded and peeling paint strike), how many of the five cameras
see the number (the others see a blank stretch of wall, an obstacle, other
stencilled markings or dirt where the detector looks), another lane's
container seen by one or two of the cameras that face that lane (AS, RF), two
20-foot containers on one chassis (the rear one seen by AS and LB), and the
mix of painted layouts.  The bundled regime keeps the seeds it was made with;
every other one mixes its name into the seed.

Numbers are valid ISO 6346 numbers (some with a check digit 0 from a remainder
of 10) whose owner codes come from owner_codes.txt, so one register serves
both samples; size-type codes follow a terminal's mix (45G1, 22G1, 42G1, 45R1,
22T6, L5G1, ...).

What is painted, per container (a corrugated wall in a container colour, white
or black paint, one of six Debian fonts, condensed or wide, with its own
letter spacing):

* ``one_line``: "CSQU 305438 3", with the gaps as painted (sometimes none);
* ``owner_above``: the owner code on one line, serial and check digit under it,
  left-aligned or centred;
* ``vertical``: one character per row down a door post, the serial below the
  owner code;
* in the first two, and in some vertical stacks, the check digit boxed: a
  rectangle drawn round it;
* the size-type code below the number or beside it.

How the cameras see it: each view has its own scale, tilt and perspective
(LF and RF look at the wall from either side, AH from above), and some of
blur, motion blur, sensor noise, glare, occlusion (a pole, a cable, a panel of
the truck), a dirty lens, a backlit view (dark, low contrast), all then saved
as JPEG at a camera's quality.  Some containers are dirty, some have faded or
peeling paint, some captures are taken at night or in fog.  In some captures
one view is unreadable (mostly occluded, washed out, dark or blurred beyond
reading), and in some one or two views see a second container with another
valid number.  In the bundled regime the mix is tuned so that in most captures
some view has the truth among its candidates, but far from always in first
place.

How it reads: the regions where the number, the size-type code and (for the
owner-apart layouts) each block were painted are cropped from the view,
enlarged a little and off centre as a text detector would hand them to a
recogniser, and prepared as a recogniser's front end does: grey, scaled to a
cap height of about 40 pixels, a 3x3 median filter against sensor speckle,
the contrast stretched, and light paint on a dark wall inverted to dark on
light.  Both recognisers read the same crops.  ``tesseract``:
quaymark.recognisers.Tesseract (LSTM engine, per-character alternatives into
a beam of 5), with page segmentation "line" for a number painted on one line,
for each block of a number with the owner code above the serial, and for the
size-type code, and "block" for a number on two lines and for vertical stacks
and their blocks.  ``trocr``: quaymark.recognisers.TrOCR (the default model,
microsoft/trocr-base-printed, downloaded by name from the model hub on first
use; beam search of 5, each reading's log probability the sum of its tokens'),
a capture's crops of one field in one batch, on ``--threads`` torch threads.
A size-type code that the detector did not find in a view (the overhead camera
AH seldom sees it) is not read: its list is empty.

The committed sample was made with tesserocr 2.13.0 (its wheel carries
Tesseract 5.5.4), pillow 12.3.0 and Debian 12's fonts and tesseract-ocr-eng;
the same versions and seed give the same file for any --jobs and on CPython
3.10 and 3.11.  A tesserocr built against Debian's own libtesseract (5.3.0)
reads alike, though not byte for byte.  Tesseract downloads nothing at run
time.  The script prints a tally: what it painted and spoiled, and how
readable the result is (the captures in which some view's candidate,
normalised, is the truth; the first candidates that are exactly the truth;
the views that read nothing).

Needs: quaymark with its ``ocr`` extra (pip install ".[ocr]" from the
repository; for Tesseract alone, tesserocr and pillow suffice beside quaymark),
tesseract-ocr, tesseract-ocr-eng, fonts-dejavu-core, fonts-liberation2 and
fonts-freefont-ttf (apt-get).  TESSDATA_PREFIX, when set, names the directory
of eng.traineddata.

Usage::

    python examples/make_ocr_sample.py [--captures N] [--seed N] [--out DIR]
                                       [--jobs N] [--images DIR]
                                       [--regime NAME] [--recogniser NAME]
                                       [--output FILE] [--threads N]
    python examples/make_ocr_sample.py --bench DIR [--recogniser NAME]
                                       [--regime NAME ...] [--seeds dev|fresh|both]
    python examples/make_ocr_sample.py --list-regimes

Options:
    --captures N      number of gate captures (default 300; 100 a cell with --bench)
    --seed N          random seed (default 6346)
    --out DIR         output directory (default: the data/ folder beside this
                      script, i.e. examples/data); the owner codes always come
                      from examples/data/owner_codes.txt
    --output FILE     the output file (default OUT/ocr_captures.jsonl for the
                      bundled regime, OUT/REGIME-RECOGNISER-seedSEED.jsonl else)
    --regime NAME     the gate conditions (default bundled)
    --recogniser NAME tesseract (default) or trocr
    --jobs N          worker processes (default: the number of CPUs; 1 for trocr)
    --threads N       torch threads per TrOCR process (default 6)
    --images DIR      also keep every rendered view there as PNG
    --skip N          leave out the plan's first N captures: what a run of
                      N + CAPTURES would append to a run of N (each capture
                      depends on its own seed only)
"""

from __future__ import annotations

import argparse
import importlib
import io
import json
import math
import os
import random
import re
import string
import sys
import time
from collections import Counter
from concurrent.futures import ProcessPoolExecutor
from dataclasses import dataclass, field as dc_field
from pathlib import Path
from typing import Any, Optional, Sequence

from PIL import Image, ImageChops, ImageDraw, ImageEnhance, ImageFilter, ImageFont, ImageOps

DEFAULT_SEED = 6346
DEFAULT_CAPTURES = 300
CAMERAS = ("AH", "AS", "LB", "LF", "RF")
OUTPUT_NAME = "ocr_captures.jsonl"
REGISTER_NAME = "owner_codes.txt"

IMAGE_W, IMAGE_H = 1280, 720   # a gate camera's frame, as the detector's boxes see it
WALL_W, WALL_H = 3800, 2400    # the container wall, painted at CAP_H
CAP_H = 64                     # painted cap height on the wall, in wall pixels
READ_CAP_H = 40                # cap height the recogniser is handed
BEAM = 5                       # candidates kept per field

Rgb = tuple[int, int, int]
Box = tuple[float, float, float, float]
Candidate = list[Any]  # [text, log probability]

# Debian paths of the fonts, and the package that installs each.
FONTS = {
    "/usr/share/fonts/truetype/dejavu/DejaVuSans-Bold.ttf": "fonts-dejavu-core",
    "/usr/share/fonts/truetype/dejavu/DejaVuSansMono-Bold.ttf": "fonts-dejavu-core",
    "/usr/share/fonts/truetype/liberation2/LiberationSans-Bold.ttf": "fonts-liberation2",
    "/usr/share/fonts/truetype/liberation2/LiberationMono-Bold.ttf": "fonts-liberation2",
    "/usr/share/fonts/truetype/freefont/FreeSansBold.ttf": "fonts-freefont-ttf",
    "/usr/share/fonts/truetype/freefont/FreeMonoBold.ttf": "fonts-freefont-ttf",
}

# A terminal's mix of size-type codes: mostly 40ft and 20ft general purpose.
ISO_TYPES = (["45G1"] * 10 + ["22G1"] * 9 + ["42G1"] * 4 + ["45R1"] * 3 + ["22T6"] * 2 +
             ["L5G1", "22U1", "42R1", "22R1", "45U1", "42P1", "25G1", "22P1", "22V0", "22B0"])
ISO_TYPES_20 = [t for t in ISO_TYPES if t[0] == "2"]

# Container paint: (wall colour, paint colour); dark walls carry white paint.
WHITE, BLACK = (236, 236, 230), (24, 24, 26)
LIVERIES: list[tuple[Rgb, Rgb]] = [
    ((150, 52, 38), WHITE), ((128, 40, 36), WHITE), ((40, 78, 140), WHITE),
    ((30, 56, 96), WHITE), ((38, 110, 72), WHITE), ((100, 104, 108), WHITE),
    ((200, 112, 40), WHITE), ((92, 64, 48), WHITE), ((0, 118, 128), WHITE),
    ((226, 226, 220), BLACK), ((212, 196, 160), BLACK), ((232, 190, 40), BLACK),
    ((176, 184, 190), BLACK),
]

# --- regimes ------------------------------------------------------------------------


@dataclass(frozen=True)
class Degradation:
    """How often, and how badly, the light, the weather, the cameras and the paint spoil a view.

    Probabilities are per capture (night, fog, backlit, unreadable: a capture with one or two
    unreadable views) or per view (the rest); ``strength`` scales blur, motion blur and noise;
    ``quality`` is the range of the cameras' JPEG quality; faded, peeling and grime are per wall.
    """

    night: float
    fog: float
    backlit: float
    unreadable: float
    occlusion: float
    glare: float
    lens: float
    blur: float
    motion: float
    noise: float
    strength: float
    quality: tuple[int, int]
    faded: float
    peeling: float
    grime: float


DEGRADATIONS = {
    "light": Degradation(0.03, 0.0, 0.1, 0.0, 0.03, 0.03, 0.03, 0.15, 0.05, 0.2, 0.6, (60, 95),
                         0.04, 0.02, 0.05),
    # The committed sample's mix.
    "moderate": Degradation(0.12, 0.07, 0.3, 0.2, 0.1, 0.1, 0.1, 0.3, 0.15, 0.4, 1.0, (35, 90),
                            0.12, 0.08, 0.15),
    "hard": Degradation(0.25, 0.15, 0.4, 0.3, 0.2, 0.2, 0.2, 0.5, 0.3, 0.6, 1.4, (25, 75),
                        0.25, 0.15, 0.3),
    "very_hard": Degradation(0.4, 0.25, 0.5, 0.4, 0.3, 0.3, 0.3, 0.7, 0.4, 0.8, 1.8, (20, 60),
                             0.35, 0.25, 0.4),
}

# The side cameras that face the next lane, and those that see the rear box of two 20-foot
# containers on one chassis: the site's layout, the same in every capture of a regime.
NEIGHBOUR_CAMERAS = ("AS", "RF")
REAR_CAMERAS = ("AS", "LB")
# What a camera that does not see the number hands the recogniser instead.
BLIND_KINDS = ("blank", "occluded", "paint", "dirt")
# Other stencilled markings of a container wall, which a detector takes for the number.
DECOY_TEXTS = ("MAX GROSS 30480 KG", "MAX.GR. 67200 LB", "TARE 2200 KG", "NET 28280 KG",
               "CU.CAP. 33.2 CU.M", "PAYLOAD 28.2 T", "TARE 4850 LB", "MGW 32500 KG",
               "CSC SAFETY APPROVAL", "1170 CU.FT", "HC 9'6\"", "GB-L-1234/9")


@dataclass(frozen=True)
class Regime:
    """A named set of gate conditions.

    ``second``: share of captures in which one or two cameras (drawn from ``second_cameras``)
    see another lane's container instead of this one. ``seeing``: how many of the five cameras
    see the number, drawn from the tuple (None: all, save the captures ``unreadable`` spoils);
    the others are blind in one of ``BLIND_KINDS``. ``twin``: share of captures with two 20-foot
    containers on the chassis, the rear one seen by ``REAR_CAMERAS``. ``layouts``: the
    cumulative shares of the one-line and owner-above layouts (the rest vertical); ``boxed``:
    the chance of a boxed check digit in the horizontal and the vertical layouts. ``rich``:
    whether each line names its camera and the truth names a neighbour or the second box.
    """

    name: str
    about: str
    degradation: str = "moderate"
    second: float = 0.0
    second_cameras: tuple[str, ...] = NEIGHBOUR_CAMERAS
    seeing: Optional[tuple[int, ...]] = None
    twin: float = 0.0
    layouts: tuple[float, float] = (0.5, 0.83)
    boxed: tuple[float, float] = (0.45, 0.25)
    rich: bool = True


REGIMES = {r.name: r for r in (
    Regime("bundled", "the committed examples/data/ocr_captures.jsonl: moderate degradation, a "
           "second container seen by one or two cameras in 7% of captures", second=0.07,
           second_cameras=("AH", "AS", "LB", "RF"), rich=False),
    Regime("light", "light degradation; every camera sees the number", degradation="light"),
    Regime("mixed", "the bundled sample's conditions, with cameras and neighbours labelled",
           second=0.07, second_cameras=("AH", "AS", "LB", "RF")),
    Regime("very_hard", "very hard degradation: night, fog, blur, noise, dirt and occlusion "
           "everywhere", degradation="very_hard"),
    Regime("one_camera", "one or two of the five cameras see the number; the others a blank "
           "wall, an obstacle, or other paint and dirt", seeing=(1, 1, 2)),
    Regime("neighbour", "in half the captures another lane's container is seen by one or two "
           "of the cameras facing that lane (AS, RF)", degradation="light", second=0.5),
    Regime("twin20", "in 70% of captures two 20-foot containers on one chassis, the rear one "
           "seen by AS and LB", degradation="light", twin=0.7),
    Regime("layouts", "numbers painted with the owner code apart, boxed check digits and "
           "vertical stacks; hardly one line", layouts=(0.15, 0.55), boxed=(0.8, 0.6)),
)}
DEFAULT_REGIME = "bundled"
BENCH_REGIMES = tuple(name for name in REGIMES if name != DEFAULT_REGIME)
RECOGNISERS = ("tesseract", "trocr")

# --- ISO 6346 check digit -----------------------------------------------------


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


def weighted_sum(code10: str) -> int:
    return sum((LETTER_VALUE[c] if c.isalpha() else int(c)) << i for i, c in enumerate(code10))


def new_number(rng: random.Random, owner: str, remainder: Optional[int] = None) -> str:
    """A valid number for `owner`, optionally one whose sum leaves `remainder` mod 11."""
    while True:
        code10 = owner + "".join(rng.choice(string.digits) for _ in range(6))
        r = weighted_sum(code10) % 11
        if remainder is None or r == remainder:
            return code10 + str(r % 10)


def read_register(path: Path) -> list[str]:
    """The owner codes a register file registers, in file order."""
    codes: list[str] = []
    for n, line in enumerate(path.read_text(encoding="utf-8").splitlines(), 1):
        text = line.split("#", 1)[0].strip().upper()
        if re.fullmatch(r"[A-Z]{3}", text):
            codes += [text + c for c in "UJZ"]
        elif re.fullmatch(r"[A-Z]{3}[UJZ]", text):
            codes.append(text)
        elif text:
            raise SystemExit(f"{path}:{n}: not an owner code: {line.strip()!r}")
    if not codes:
        raise SystemExit(f"{path}: registers no owner code")
    return codes


def normalise(text: str) -> str:
    """What a reading says once spaces, box strokes and other non-code characters are gone."""
    return re.sub(r"[^A-Z0-9]", "", text.upper())


# --- what to render -------------------------------------------------------------


@dataclass(frozen=True)
class Capture:
    """One gate capture as planned: what is painted, and the seed of everything else."""

    index: int
    key: str
    number: str
    iso: str
    second: Optional[tuple[str, str]]   # another lane's container's number and size type
    seed: str
    regime: Regime = REGIMES[DEFAULT_REGIME]
    rear: Optional[tuple[str, str]] = None   # the rear box of two 20-foot containers


def plan_captures(seed: int, count: int, owners: Sequence[str],
                  regime: Regime = REGIMES[DEFAULT_REGIME]) -> list[Capture]:
    # The bundled regime keeps the seeds it was made with; any other mixes its name in, so
    # that one seed gives each regime captures of its own.
    prefix = "" if regime.name == DEFAULT_REGIME else f"{regime.name}:"
    rng = random.Random(seed) if not prefix else random.Random(f"{prefix}{seed}")
    u_codes = [c for c in owners if c.endswith("U")] or list(owners)
    jz_codes = [c for c in owners if not c.endswith("U")] or list(owners)
    seq = {5: 0, 6: 0}
    plans: list[Capture] = []
    for index in range(count):
        owner = rng.choice(u_codes if rng.random() < 0.9 else jz_codes)
        # A share of check digits 0 that come from a remainder of 10, beyond chance.
        number = new_number(rng, owner, 10 if index % 12 == 7 else None)
        iso = rng.choice(ISO_TYPES)
        second = None
        if rng.random() < regime.second:
            other = rng.choice([c for c in u_codes if c != owner] or u_codes)
            second = (new_number(rng, other), rng.choice(ISO_TYPES_20))
        rear = None
        if regime.twin and rng.random() < regime.twin:
            iso = rng.choice(ISO_TYPES_20)
            other = rng.choice(u_codes if rng.random() < 0.9 else jz_codes)
            rear = (new_number(rng, other), rng.choice(ISO_TYPES_20))
        lane = rng.choice((5, 5, 6))
        seq[lane] += 1
        key = f"{lane}-3000{seq[lane]:05d}"
        plans.append(Capture(index, key, number, iso, second, f"{prefix}{seed}:{key}", regime,
                             rear))
    return plans


# --- plane geometry ---------------------------------------------------------------

Mat = tuple[tuple[float, float, float], tuple[float, float, float], tuple[float, float, float]]


def mat_mul(a: Mat, b: Mat) -> Mat:
    r = [[sum(a[i][k] * b[k][j] for k in range(3)) for j in range(3)] for i in range(3)]
    return ((r[0][0], r[0][1], r[0][2]), (r[1][0], r[1][1], r[1][2]), (r[2][0], r[2][1], r[2][2]))


def mat_inv(m: Mat) -> Mat:
    (a, b, c), (d, e, f), (g, h, i) = m
    det = a * (e * i - f * h) - b * (d * i - f * g) + c * (d * h - e * g)
    adj = ((e * i - f * h, c * h - b * i, b * f - c * e),
           (f * g - d * i, a * i - c * g, c * d - a * f),
           (d * h - e * g, b * g - a * h, a * e - b * d))
    r0, r1, r2 = ((x / det, y / det, z / det) for x, y, z in adj)
    return (r0, r1, r2)


def apply(m: Mat, x: float, y: float) -> tuple[float, float]:
    w = m[2][0] * x + m[2][1] * y + m[2][2]
    return ((m[0][0] * x + m[0][1] * y + m[0][2]) / w, (m[1][0] * x + m[1][1] * y + m[1][2]) / w)


def map_box(m: Mat, box: Box) -> Box:
    x1, y1, x2, y2 = box
    pts = [apply(m, x, y) for x, y in ((x1, y1), (x2, y1), (x1, y2), (x2, y2))]
    return (min(p[0] for p in pts), min(p[1] for p in pts),
            max(p[0] for p in pts), max(p[1] for p in pts))


def union(*boxes: Box) -> Box:
    return (min(b[0] for b in boxes), min(b[1] for b in boxes),
            max(b[2] for b in boxes), max(b[3] for b in boxes))


def translate(dx: float, dy: float) -> Mat:
    return ((1.0, 0.0, dx), (0.0, 1.0, dy), (0.0, 0.0, 1.0))


# --- painting a container wall ------------------------------------------------------


@dataclass
class Wall:
    """A painted container wall and where its texts are, in wall pixels."""

    image: Image.Image
    layout: str
    boxed: bool
    regions: dict[str, Box]          # "number", "owner_code", "serial", "iso_type"
    aspect: float                    # horizontal squeeze of the lettering
    livery: tuple[Rgb, Rgb] = (WHITE, BLACK)   # wall colour, paint colour
    font_path: str = ""


def _load_font(path: str, cap_h: float) -> ImageFont.FreeTypeFont:
    probe = ImageFont.truetype(path, 100)
    top, bottom = probe.getbbox("H")[1], probe.getbbox("H")[3]
    return ImageFont.truetype(path, max(8, round(100 * cap_h / (bottom - top))))


def _corrugation(rng: random.Random) -> Image.Image:
    """Light and shade of a corrugated wall, to multiply the paint with."""
    period = rng.uniform(0.9, 1.7) * CAP_H
    phase = rng.uniform(0, period)
    depth = rng.uniform(0.1, 0.28)
    row = bytearray()
    for x in range(WALL_W):
        t = ((x + phase) % period) / period
        if t < 0.35:
            v = 1.0
        elif t < 0.5:
            v = 1.0 - depth * (t - 0.35) / 0.15
        elif t < 0.85:
            v = 1.0 - depth * 0.55
        else:
            v = 1.0 - depth * (0.55 + 0.45 * (1 - (t - 0.85) / 0.15))
        row.append(max(0, min(255, round(255 * v))))
    return Image.frombytes("L", (WALL_W, 1), bytes(row)).resize((WALL_W, WALL_H)).convert("RGB")


class Painter:
    """Draws characters one by one with the spacing of a stencil crew."""

    def __init__(self, draw: ImageDraw.ImageDraw, font: ImageFont.FreeTypeFont, ink: Rgb,
                 tracking: float) -> None:
        self.draw, self.font, self.ink, self.tracking = draw, font, ink, tracking

    def text(self, x: float, y: float, text: str) -> Box:
        """Paint `text` with its top-left at (x, y); the painted extent."""
        boxes: list[Box] = []
        for ch in text:
            if ch != " ":
                self.draw.text((x, y), ch, font=self.font, fill=self.ink)
                l, t, r, b = self.draw.textbbox((x, y), ch, font=self.font)
                boxes.append((float(l), float(t), float(r), float(b)))
                x += self.font.getlength(ch) + self.tracking
            else:
                x += self.font.getlength("0") * 0.6
        return union(*boxes)

    def width(self, text: str) -> float:
        return sum(self.font.getlength(c) + self.tracking if c != " " else
                   self.font.getlength("0") * 0.6 for c in text) - self.tracking

    def column(self, x: float, y: float, text: str, pitch: float) -> list[Box]:
        """Paint one character per row, centred on x; the extent of each."""
        out: list[Box] = []
        for i, ch in enumerate(text):
            w = self.font.getlength(ch)
            out.append(self.text(x - w / 2, y + i * pitch, ch))
        return out


def paint_wall(rng: random.Random, number: str, iso: str, tally: Counter[str],
               regime: Regime = REGIMES[DEFAULT_REGIME]) -> Wall:
    deg = DEGRADATIONS[regime.degradation]
    wall_rgb, ink = rng.choice(LIVERIES)
    image = Image.new("RGB", (WALL_W, WALL_H), wall_rgb)
    layer = image.copy()
    draw = ImageDraw.Draw(layer)
    font_path = rng.choice(sorted(FONTS))
    font = _load_font(font_path, CAP_H)
    tracking = CAP_H * rng.uniform(0.04, 0.4)
    paint = Painter(draw, font, ink, tracking)
    owner, serial, check = number[:4], number[4:10], number[10]

    r = rng.random()
    layout = ("one_line" if r < regime.layouts[0] else
              "owner_above" if r < regime.layouts[1] else "vertical")
    boxed = rng.random() < (regime.boxed[0] if layout != "vertical" else regime.boxed[1])
    pad = CAP_H * rng.uniform(0.14, 0.3)
    line_w = max(3, round(CAP_H * rng.uniform(0.05, 0.1)))
    x0, y0 = WALL_W * rng.uniform(0.3, 0.45), WALL_H * rng.uniform(0.25, 0.4)
    regions: dict[str, Box] = {}

    def boxed_digit(x: float, y: float) -> Box:
        b = paint.text(x, y, check)
        if boxed:
            b = (b[0] - pad, b[1] - pad, b[2] + pad, b[3] + pad)
            draw.rectangle(b, outline=ink, width=line_w)
        return b

    if layout == "one_line":
        gaps = rng.choice([(1.0, 1.0)] * 6 + [(0.0, 1.0), (1.0, 0.0), (0.0, 0.0), (2.0, 1.5)])
        if boxed:
            gaps = (gaps[0], max(gaps[1], 0.6))
        o = paint.text(x0, y0, owner)
        s = paint.text(o[2] + tracking + gaps[0] * CAP_H * rng.uniform(0.7, 1.1), y0, serial)
        c = boxed_digit(s[2] + tracking + gaps[1] * CAP_H * rng.uniform(0.6, 1.0) +
                        (pad if boxed else 0), y0)
        regions.update(owner_code=o, serial=union(s, c), number=union(o, s, c))
        below = regions["number"][3] + CAP_H * rng.uniform(0.5, 1.2)
        beside: Optional[tuple[float, float]] = (
            regions["number"][2] + CAP_H * rng.uniform(2.5, 4.0), y0)
    elif layout == "owner_above":
        lead = CAP_H * rng.uniform(0.35, 0.8)
        line2_w = paint.width(serial) + tracking + CAP_H * 0.8 + paint.width(check) + 2 * pad
        centred = rng.random() < 0.4
        ox = x0 + (line2_w - paint.width(owner)) / 2 if centred else x0
        o = paint.text(ox, y0, owner)
        y1 = o[3] + lead
        s = paint.text(x0, y1, serial)
        c = boxed_digit(s[2] + tracking + CAP_H * rng.uniform(0.5, 1.0) + (pad if boxed else 0), y1)
        regions.update(owner_code=o, serial=union(s, c), number=union(o, s, c))
        below = regions["number"][3] + CAP_H * rng.uniform(0.5, 1.2)
        beside = None
    else:
        pitch = CAP_H * rng.uniform(1.2, 1.45)
        x0 = WALL_W * rng.uniform(0.4, 0.5)
        y0 = WALL_H * rng.uniform(0.06, 0.12)
        ob = paint.column(x0, y0, owner, pitch)
        sy = y0 + 4 * pitch + CAP_H * rng.uniform(0.3, 1.0)
        sb = paint.column(x0, sy, serial, pitch)
        cy = sy + 6 * pitch + (pad if boxed else 0)
        cb = boxed_digit(x0 - font.getlength(check) / 2, cy)
        regions.update(owner_code=union(*ob), serial=union(*sb, cb), number=union(*ob, *sb, cb))
        below = regions["number"][3] + CAP_H * rng.uniform(0.6, 1.2)
        beside = (regions["number"][2] + CAP_H * rng.uniform(1.2, 2.0),
                  y0 + rng.uniform(0, 3) * pitch)

    iso_font = _load_font(font_path, CAP_H * rng.uniform(0.7, 1.0))
    iso_paint = Painter(draw, iso_font, ink, tracking * 0.8)
    if beside is None or rng.random() < 0.6:
        regions["iso_type"] = iso_paint.text(regions["number"][0], below, iso)
        tally["wall: size type below"] += 1
    else:
        regions["iso_type"] = iso_paint.text(beside[0], beside[1], iso)
        tally["wall: size type beside"] += 1

    # Faded or peeling paint: the letters lose contrast, or bits of them.
    if rng.random() < deg.faded:
        layer = Image.blend(image, layer, rng.uniform(0.35, 0.6))
        tally["wall: faded paint"] += 1
    if rng.random() < deg.peeling:
        peel = ImageDraw.Draw(layer)
        x1, y1, x2, y2 = regions["number"]
        for _ in range(int((x2 - x1) * (y2 - y1) / (CAP_H * CAP_H) * rng.uniform(1.5, 4))):
            cx, cy = rng.uniform(x1, x2), rng.uniform(y1, y2)
            rr = CAP_H * rng.uniform(0.04, 0.13)
            peel.ellipse((cx - rr, cy - rr * 0.7, cx + rr, cy + rr * 0.7), fill=wall_rgb)
        tally["wall: peeling paint"] += 1
    image = ImageChops.multiply(layer, _corrugation(rng))
    if rng.random() < deg.grime:
        image = _grime(rng, image, regions["number"])
        tally["wall: dirty container"] += 1
    aspect = rng.uniform(0.75, 1.1)
    tally[f"layout: {layout}{', check digit boxed' if boxed else ''}"] += 1
    tally[f"font: {Path(font_path).stem}"] += 1
    return Wall(image, layout, boxed, regions, aspect, (wall_rgb, ink), font_path)


def paint_decoy(rng: random.Random, wall: Wall, kind: str) -> Wall:
    """What a camera that misses the number sees where the detector looks for it: the same
    wall bare ("blank"), other stencilled markings ("paint"), or rust and dirt ("dirt")."""
    wall_rgb, ink = wall.livery
    image = Image.new("RGB", (WALL_W, WALL_H), wall_rgb)
    regions = dict(wall.regions)
    if kind == "paint":
        draw = ImageDraw.Draw(image)
        font = _load_font(wall.font_path or sorted(FONTS)[0], CAP_H * rng.uniform(0.6, 1.0))
        paint = Painter(draw, font, ink, CAP_H * rng.uniform(0.04, 0.2))
        x, y = wall.regions["number"][0], wall.regions["number"][1]
        boxes = [paint.text(x, y, rng.choice(DECOY_TEXTS))]
        if rng.random() < 0.5:
            boxes.append(paint.text(x, boxes[0][3] + CAP_H * 0.5, rng.choice(DECOY_TEXTS)))
        regions["number"] = union(*boxes)
    image = ImageChops.multiply(image, _corrugation(rng))
    if kind == "dirt":
        image = _grime(rng, image, wall.regions["number"])
    return Wall(image, wall.layout, wall.boxed, regions, wall.aspect, wall.livery, wall.font_path)


def _grime(rng: random.Random, image: Image.Image, near: Box) -> Image.Image:
    """Rust streaks and dirt over the lettering."""
    mask = Image.new("L", image.size, 0)
    d = ImageDraw.Draw(mask)
    x1, y1, x2, y2 = near
    for _ in range(rng.randint(4, 12)):
        cx, cy = rng.uniform(x1 - CAP_H, x2 + CAP_H), rng.uniform(y1 - CAP_H, y2 + CAP_H)
        rx, ry = CAP_H * rng.uniform(0.3, 1.6), CAP_H * rng.uniform(0.2, 1.0)
        d.ellipse((cx - rx, cy - ry, cx + rx, cy + ry), fill=rng.randint(60, 170))
    for _ in range(rng.randint(2, 8)):
        x = rng.uniform(x1, x2)
        d.line((x, rng.uniform(y1 - 2 * CAP_H, y1), x + rng.uniform(-8, 8),
                rng.uniform(y2, y2 + 3 * CAP_H)), fill=rng.randint(60, 150),
               width=rng.randint(4, 16))
    mask = mask.filter(ImageFilter.GaussianBlur(CAP_H * 0.25))
    dirt = Image.new("RGB", image.size, rng.choice([(88, 60, 36), (60, 52, 44), (120, 80, 40)]))
    return Image.composite(dirt, image, mask)


# --- one camera's view ----------------------------------------------------------------

# How each camera looks at the wall: cap height in image pixels, and keystone
# (horizontal, vertical: the projective terms that make the near side bigger).
CAMERA_VIEW = {
    "AH": ((22, 40), (-0.1, 0.1), (0.25, 0.55)),
    "AS": ((26, 50), (-0.15, 0.15), (-0.1, 0.1)),
    "LB": ((24, 46), (-0.2, 0.2), (-0.15, 0.15)),
    "LF": ((24, 48), (0.25, 0.6), (-0.1, 0.1)),
    "RF": ((24, 48), (-0.6, -0.25), (-0.1, 0.1)),
}


@dataclass
class View:
    image: Image.Image
    regions: dict[str, Box]   # in image pixels
    cap_h: float              # cap height of the number in the image, roughly
    spoilt: list[str]


def camera_view(rng: random.Random, cam: str, wall: Wall,
                backlit: bool) -> tuple[Image.Image, dict[str, Box], float]:
    (h_lo, h_hi), (kx_lo, kx_hi), (ky_lo, ky_hi) = CAMERA_VIEW[cam]
    block = union(wall.regions["number"], wall.regions["iso_type"])
    bw, bh = (block[2] - block[0]) * wall.aspect, block[3] - block[1]
    fit = min(0.8 * IMAGE_W / bw, 0.8 * IMAGE_H / bh) * CAP_H
    cap_h = min(rng.uniform(h_lo, h_hi), fit)
    s = cap_h / CAP_H
    theta = math.radians(max(-7.0, min(7.0, rng.gauss(0, 2.5))))
    kx = rng.uniform(kx_lo, kx_hi) / IMAGE_W
    ky = rng.uniform(ky_lo, ky_hi) / IMAGE_H
    cx, cy = (block[0] + block[2]) / 2, (block[1] + block[3]) / 2
    # Where the block's centre lands: anywhere that keeps the block in the frame.
    half_w, half_h = bw * s / 2, bh * s / 2
    tx = rng.uniform(min(IMAGE_W / 2, half_w + 30), max(IMAGE_W / 2, IMAGE_W - half_w - 30))
    ty = rng.uniform(min(IMAGE_H / 2, half_h + 30), max(IMAGE_H / 2, IMAGE_H - half_h - 30))
    cos, sin = math.cos(theta), math.sin(theta)
    m: Mat = translate(-cx, -cy)
    m = mat_mul(((s * wall.aspect, 0.0, 0.0), (0.0, s, 0.0), (0.0, 0.0, 1.0)), m)
    m = mat_mul(((cos, -sin, 0.0), (sin, cos, 0.0), (0.0, 0.0, 1.0)), m)
    m = mat_mul(((1.0, 0.0, 0.0), (0.0, 1.0, 0.0), (kx, ky, 1.0)), m)
    m = mat_mul(translate(tx, ty), m)
    # Rendered at twice the size and reduced, so that fine strokes do not alias.
    m2 = mat_mul(((2.0, 0.0, 0.0), (0.0, 2.0, 0.0), (0.0, 0.0, 1.0)), m)
    inv = mat_inv(m2)
    data = tuple(v / inv[2][2] for row in inv for v in row)[:8]
    backdrop = rng.choice([(58, 60, 64), (120, 126, 132), (170, 180, 190), (40, 40, 38)])
    source = wall.image
    if backlit:
        # The wall in its own shadow against a bright sky or floodlight.
        source = darken(source, rng.uniform(0.25, 0.42), rng.uniform(0.5, 0.75))
        backdrop = (236, 240, 244)
    big = source.transform((2 * IMAGE_W, 2 * IMAGE_H), Image.Transform.PERSPECTIVE, data,
                           Image.Resampling.BILINEAR, fillcolor=backdrop)
    image = big.reduce(2)
    regions = {name: map_box(m, box) for name, box in wall.regions.items()}
    return image, regions, cap_h


def noise(rng: random.Random, image: Image.Image, sigma: float) -> Image.Image:
    """Sensor noise, from the seeded generator (pillow's own noise is not seeded)."""
    w, h = image.size
    # The mean of two uniform planes is close enough to a Gaussian for a camera (sd 52).
    a, b = (Image.frombytes("L", (w, h), rng.randbytes(w * h)) for _ in range(2))
    k = sigma / 52.2

    def spread(v: int) -> int:
        return max(0, min(255, round(128 + (v - 127.5) * k)))

    centred = ImageChops.add(a, b, 2.0).point(spread)
    return ImageChops.add(image, Image.merge("RGB", (centred, centred, centred)), 1.0, -128)


def glare(rng: random.Random, image: Image.Image, near: Box, strength: float) -> Image.Image:
    x1, y1, x2, y2 = near
    r = max(x2 - x1, y2 - y1) * rng.uniform(0.3, 0.9)
    # radial_gradient is 0 at the centre and 181 at the edge of its inscribed circle.

    def fall_off(v: int) -> int:
        return round(255 * strength * float(max(0.0, 1 - v / 181) ** 1.5))

    blob = Image.radial_gradient("L").point(fall_off)
    blob = blob.resize((int(2 * r), int(2 * r)), Image.Resampling.BILINEAR)
    layer = Image.new("L", image.size, 0)
    layer.paste(blob, (int(rng.uniform(x1, x2) - r), int(rng.uniform(y1, y2) - r)))
    return ImageChops.screen(image, Image.merge("RGB", (layer, layer, layer)))


def occlude(rng: random.Random, image: Image.Image, near: Box, cap_h: float,
            cover: float) -> Image.Image:
    """Something between the camera and the lettering, covering about `cover` of it."""
    out = image.copy()
    d = ImageDraw.Draw(out)
    x1, y1, x2, y2 = near
    w, h = x2 - x1, y2 - y1
    colour = rng.choice([(30, 30, 30), (200, 170, 20), (90, 94, 98), (150, 150, 150)])
    kind = rng.choice(("pole", "cable", "panel"))
    if kind == "pole" or w < h:
        along, span = (w, h) if w >= h else (h, w)
        width = max(cap_h * 0.5, along * cover)
        at = rng.uniform(0, max(1.0, along - width))
        if w >= h:
            d.polygon([(x1 + at, y1 - span), (x1 + at + width, y1 - span),
                       (x1 + at + width + rng.uniform(-8, 8), y2 + span),
                       (x1 + at + rng.uniform(-8, 8), y2 + span)], fill=colour)
        else:
            d.rectangle((x1 - span, y1 + at, x2 + span, y1 + at + width), fill=colour)
    elif kind == "cable":
        for _ in range(max(1, round(cover * 6))):
            ya, yb = rng.uniform(y1, y2), rng.uniform(y1, y2)
            d.line((x1 - cap_h, ya, x2 + cap_h, yb), fill=colour,
                   width=max(2, round(cap_h * rng.uniform(0.08, 0.2))))
    else:
        if rng.random() < 0.5:
            d.rectangle((x1 - 2 * cap_h, y1 - cap_h, x1 + w * cover, y2 + cap_h), fill=colour)
        else:
            d.rectangle((x2 - w * cover, y1 - cap_h, x2 + 2 * cap_h, y2 + cap_h), fill=colour)
    return out


def dirty_lens(rng: random.Random, image: Image.Image, near: Box) -> Image.Image:
    mask = Image.new("L", image.size, 0)
    d = ImageDraw.Draw(mask)
    x1, y1, x2, y2 = near
    for _ in range(rng.randint(3, 9)):
        cx, cy = rng.uniform(x1, x2), rng.uniform(y1, y2)
        r = (y2 - y1 + 20) * rng.uniform(0.2, 0.8)
        d.ellipse((cx - r, cy - r, cx + r, cy + r), fill=rng.randint(70, 190))
    mask = mask.filter(ImageFilter.GaussianBlur(12))
    smear = image.filter(ImageFilter.GaussianBlur(6))
    smear = Image.blend(smear, Image.new("RGB", image.size, (70, 62, 50)), 0.5)
    return Image.composite(smear, image, mask)


def motion_blur(image: Image.Image, length: int) -> Image.Image:
    out = image
    for i in range(1, length):
        out = Image.blend(out, ImageChops.offset(image, i, 0), 1.0 / (i + 1))
    return out


def darken(image: Image.Image, brightness: float, contrast: float) -> Image.Image:
    return ImageEnhance.Brightness(ImageEnhance.Contrast(image).enhance(contrast)).enhance(brightness)


@dataclass
class Conditions:
    """What holds for all five views of a capture."""

    night: bool
    fog: float
    backlit: Optional[str]
    unreadable: list[str]
    second: list[str]                                        # cameras seeing another lane's box
    # camera -> what it sees instead of the number; the cameras seeing the rear 20-foot box
    blind: dict[str, str] = dc_field(default_factory=dict[str, str])
    rear: list[str] = dc_field(default_factory=list[str])


def capture_conditions(rng: random.Random, has_second: bool,
                       regime: Regime = REGIMES[DEFAULT_REGIME], has_rear: bool = False
                       ) -> Conditions:
    deg = DEGRADATIONS[regime.degradation]
    night = rng.random() < deg.night
    fog = rng.uniform(0.25, 0.5) if rng.random() < deg.fog else 0.0
    backlit = rng.choice(CAMERAS) if rng.random() < deg.backlit else None
    unreadable: list[str] = (rng.sample(CAMERAS, rng.choice((1, 1, 1, 2)))
                             if rng.random() < deg.unreadable else [])
    second = (rng.sample(list(regime.second_cameras), rng.choice((1, 1, 2))) if has_second
              else [])
    cond = Conditions(night, fog, backlit, unreadable, second)
    if regime.seeing is not None:
        seeing = rng.sample(CAMERAS, rng.choice(regime.seeing))
        cond.unreadable = []
        cond.blind = {cam: rng.choice(BLIND_KINDS) for cam in CAMERAS if cam not in seeing}
    if has_rear:
        cond.rear = list(REAR_CAMERAS)
    return cond


def spoil(rng: random.Random, cam: str, image: Image.Image, regions: dict[str, Box],
          cap_h: float, cond: Conditions, deg: Degradation = DEGRADATIONS["moderate"]
          ) -> tuple[Image.Image, list[str]]:
    """What the camera, the light and the weather do to one view."""
    near = regions["number"]
    spoilt: list[str] = []
    if cond.night:
        image = darken(image, rng.uniform(0.45, 0.75), rng.uniform(0.6, 0.9))
        spoilt.append("night")
    if cond.fog:
        image = Image.blend(image, Image.new("RGB", image.size, (196, 198, 200)), cond.fog)
        image = image.filter(ImageFilter.GaussianBlur(cap_h * 0.03))
        spoilt.append("fog")
    if cam in cond.unreadable:
        how = rng.choice(("occluded", "washed out", "dark", "blurred"))
        if how == "occluded":
            image = occlude(rng, image, near, cap_h, rng.uniform(0.7, 0.95))
        elif how == "washed out":
            image = Image.blend(image, Image.new("RGB", image.size, (250, 250, 250)),
                                rng.uniform(0.88, 0.95))
        elif how == "dark":
            image = darken(image, rng.uniform(0.04, 0.08), rng.uniform(0.15, 0.3))
        else:
            image = image.filter(ImageFilter.GaussianBlur(cap_h * rng.uniform(0.25, 0.4)))
        spoilt.append("unreadable: " + how)
    if cond.blind.get(cam) == "occluded":
        image = occlude(rng, image, near, cap_h, rng.uniform(0.92, 1.0))
    if cam == cond.backlit:
        # Light scattered in the lens from the bright sky: a veil over the dark wall.
        veil = Image.linear_gradient("L").resize(image.size)
        if rng.random() < 0.5:
            veil = veil.transpose(Image.Transpose.FLIP_TOP_BOTTOM)
        lift, spread = rng.uniform(20, 50), rng.uniform(0.15, 0.35)

        def lifted(v: int) -> int:
            return round(lift + v * spread)

        veil = veil.point(lifted)
        image = ImageChops.screen(image, Image.merge("RGB", (veil, veil, veil)))
        image = noise(rng, image, rng.uniform(4, 10))
        spoilt.append("backlit")
    if rng.random() < deg.occlusion:
        image = occlude(rng, image, near, cap_h, rng.uniform(0.08, 0.3))
        spoilt.append("occlusion")
    if rng.random() < deg.glare:
        image = glare(rng, image, near, rng.uniform(0.4, 0.9))
        spoilt.append("glare")
    if rng.random() < deg.lens:
        image = dirty_lens(rng, image, near)
        spoilt.append("dirty lens")
    if rng.random() < deg.blur:
        image = image.filter(ImageFilter.GaussianBlur(
            cap_h * rng.uniform(0.02, 0.07) * deg.strength))
        spoilt.append("blur")
    if rng.random() < deg.motion:
        image = motion_blur(image, max(2, round(cap_h * rng.uniform(0.1, 0.3) * deg.strength)))
        spoilt.append("motion blur")
    if rng.random() < deg.noise:
        image = noise(rng, image,
                      rng.uniform(4, 14) * (1.5 if cond.night else 1.0) * deg.strength)
        spoilt.append("noise")
    buf = io.BytesIO()
    image.save(buf, "JPEG", quality=rng.randint(*deg.quality))
    buf.seek(0)
    return Image.open(buf).convert("RGB"), spoilt


# --- reading -------------------------------------------------------------------------

# The recognisers are quaymark's own (quaymark.recognisers, the ``ocr`` extra): the
# Tesseract adapter reads each crop with the page segmentation its layout calls for, the
# TrOCR one reads a capture's crops of one field in a batch.
_reader: Any = None       # the process's recogniser
_recogniser = "tesseract"
SEGMENTATION = {7: "line", 6: "block"}


def _recognisers() -> Any:
    try:
        return importlib.import_module("quaymark.recognisers")
    except ImportError as exc:
        raise SystemExit(f"quaymark.recognisers is not importable ({exc}): "
                         'pip install "quaymark[ocr]" from the repository') from None


def tessdata_dir() -> Path:
    try:
        return Path(importlib.import_module("quaymark.recognisers.tesseract").tessdata_dir())
    except FileNotFoundError as exc:
        raise SystemExit(str(exc)) from None


def check_fonts() -> None:
    missing = sorted({pkg for path, pkg in FONTS.items() if not Path(path).is_file()})
    if missing:
        raise SystemExit("fonts not found: install " + " ".join(missing) + " (apt-get)")


def start_reader(recogniser: str, tessdata: str, threads: int) -> None:
    """The process's recogniser, kept for all its images."""
    global _reader, _recogniser
    _recogniser = recogniser
    if recogniser == "tesseract":
        # The engine's own threads would only fight the process pool.
        os.environ["OMP_THREAD_LIMIT"] = "1"
        _reader = _recognisers().Tesseract(beams=BEAM, tessdata=tessdata)
    else:
        _reader = _recognisers().TrOCR(beams=BEAM, threads=threads)


def _as_candidates(readings: Sequence[Sequence[Any]]) -> list[Candidate]:
    """Readings as the file spells them: [text, log probability], each text once, best first."""
    out: list[Candidate] = []
    seen: set[str] = set()
    for text, lp in readings:
        if text and text not in seen:
            seen.add(text)
            out.append([text, round(min(float(lp), 0.0), 4) + 0.0])
    return out


def _recognise_all(crops: Sequence["Crop"]) -> list[list[Candidate]]:
    assert _reader is not None, "start_reader() first"
    out: list[list[Candidate]] = [[] for _ in crops]
    if _recogniser == "tesseract":
        for i, c in enumerate(crops):
            if c.image is not None:
                out[i] = _as_candidates(_reader.read(c.image, field=c.field,
                                                     segmentation=SEGMENTATION[c.psm]))
        return out
    for name in ("container_no", "iso_type"):
        todo = [i for i, c in enumerate(crops) if c.image is not None and c.field == name]
        if todo:
            for i, readings in zip(todo, _reader.read_batch([crops[i].image for i in todo],
                                                            field=name)):
                out[i] = _as_candidates(readings)
    return out


def crop_for_reading(rng: random.Random, image: Image.Image, box: Box,
                     cap_h: float) -> Optional[Image.Image]:
    """The region as a detector hands it over: a little larger, not quite centred."""
    x1, y1, x2, y2 = box
    m = cap_h * rng.uniform(0.15, 0.35)
    j = cap_h * 0.08
    x1, y1 = x1 - m + rng.uniform(-j, j), y1 - m + rng.uniform(-j, j)
    x2, y2 = x2 + m + rng.uniform(-j, j), y2 + m + rng.uniform(-j, j)
    b = (max(0, round(x1)), max(0, round(y1)), min(image.width, round(x2)),
         min(image.height, round(y2)))
    if b[2] - b[0] < 8 or b[3] - b[1] < 8:
        return None
    crop = image.crop(b).convert("L")
    f = max(0.6, min(3.0, READ_CAP_H / cap_h))
    crop = crop.resize((max(1, round(crop.width * f)), max(1, round(crop.height * f))),
                       Image.Resampling.BICUBIC)
    # Tesseract binarises what it is given: speckle first, then dark letters on light.
    crop = ImageOps.autocontrast(crop.filter(ImageFilter.MedianFilter(3)), cutoff=1)
    hist = crop.histogram()
    median, p5, p95 = (_percentile(hist, q) for q in (0.5, 0.05, 0.95))
    return ImageOps.invert(crop) if p95 - median > median - p5 else crop


def _percentile(hist: list[int], q: float) -> int:
    """The grey level below which a share `q` of the pixels lies."""
    want, seen = q * sum(hist), 0
    for level, count in enumerate(hist):
        seen += count
        if seen >= want:
            return level
    return 255


def detector_box(rng: random.Random, box: Box) -> list[int]:
    x1, y1, x2, y2 = (v + rng.uniform(-2, 2) for v in box)
    return [max(0, round(x1)), max(0, round(y1)), min(IMAGE_W, round(x2)), min(IMAGE_H, round(y2))]


ISO_SEEN = {"AH": 0.35, "AS": 0.75, "LB": 0.9, "LF": 0.75, "RF": 0.75}


@dataclass
class Crop:
    """A region as the detector hands it to the recogniser (None: nothing to hand over)."""

    image: Optional[Image.Image]
    field: str      # "container_no" or "iso_type"
    psm: int        # Tesseract's page segmentation: 7 one line, 6 a uniform block


@dataclass
class ViewCrops:
    number: Crop
    iso: Optional[Crop]                          # None: the detector found no size type
    blocks: list[tuple[str, Crop, list[int]]]    # (category, crop, detector's box)


def crop_view(rng: random.Random, cam: str, wall: Wall, view: View) -> ViewCrops:
    one_line = wall.layout == "one_line"
    number_psm = 7 if one_line else 6
    crop = crop_for_reading(rng, view.image, view.regions["number"], view.cap_h)
    number = Crop(crop, "container_no", number_psm)
    iso: Optional[Crop] = None
    if rng.random() < ISO_SEEN[cam]:
        crop = crop_for_reading(rng, view.image, view.regions["iso_type"], view.cap_h)
        iso = Crop(crop, "iso_type", 7)
    blocks: list[tuple[str, Crop, list[int]]] = []
    if not one_line:
        block_psm = 7 if wall.layout == "owner_above" else 6
        for category in ("owner_code", "serial"):
            box = view.regions[category]
            crop = crop_for_reading(rng, view.image, box, view.cap_h)
            found = detector_box(rng, box)
            blocks.append((category, Crop(crop, "container_no", block_psm), found))
    return ViewCrops(number, iso, blocks)


def read_crops(views: list[ViewCrops]) -> list[dict[str, Any]]:
    """The recogniser's readings of every crop of a capture, in one batch."""
    crops: list[Crop] = []
    for v in views:
        crops += [v.number] + ([v.iso] if v.iso else []) + [c for _, c, _ in v.blocks]
    readings = iter(_recognise_all(crops))
    out: list[dict[str, Any]] = []
    for v in views:
        number = next(readings)
        iso = next(readings) if v.iso else []
        fragments: list[dict[str, Any]] = []
        for category, _crop, found in v.blocks:
            read = next(readings)
            # A block the engine read nothing in is not reported.
            if read:
                fragments.append({"category": category, "text": read[0][0], "box": found})
        out.append({"container_no": number, "iso_type": iso, "fragments": fragments})
    return out


# --- one capture, all five views ----------------------------------------------------------


def capture_truth(plan: Capture, cond: Conditions) -> dict[str, Any]:
    """What was painted on the capture's container; for a rich regime, also the rear box of
    two 20-foot containers (``containers``, front first) and another lane's box in view
    (``neighbour``), each with the cameras that saw it."""
    truth: dict[str, Any] = {"container_no": plan.number, "iso_type": plan.iso}
    if not plan.regime.rich:
        return truth
    if plan.rear is not None:
        front = [c for c in CAMERAS if c not in cond.rear and c not in cond.second]
        truth["containers"] = [
            {"container_no": plan.number, "iso_type": plan.iso, "cameras": front},
            {"container_no": plan.rear[0], "iso_type": plan.rear[1],
             "cameras": [c for c in CAMERAS if c in cond.rear and c not in cond.second]}]
    if plan.second is not None:
        truth["neighbour"] = {"container_no": plan.second[0], "iso_type": plan.second[1],
                              "cameras": [c for c in CAMERAS if c in cond.second]}
    return truth


def make_capture(plan: Capture, images: Optional[str]) -> tuple[list[str], Counter[str]]:
    rng = random.Random(plan.seed)
    regime = plan.regime
    deg = DEGRADATIONS[regime.degradation]
    tally: Counter[str] = Counter()
    cond = capture_conditions(rng, plan.second is not None, regime, plan.rear is not None)
    wall = paint_wall(rng, plan.number, plan.iso, tally, regime)
    other = paint_wall(rng, *plan.second, Counter(), regime) if plan.second else None
    rear = paint_wall(rng, *plan.rear, Counter(), regime) if plan.rear else None
    decoys: dict[str, Wall] = {}
    views: list[ViewCrops] = []
    for cam in CAMERAS:
        seen = wall
        if rear is not None and cam in cond.rear:
            seen = rear
        if other is not None and cam in cond.second:
            seen = other
        blind = cond.blind.get(cam)
        if blind in ("blank", "paint", "dirt") and seen is wall:
            if blind not in decoys:
                decoys[blind] = paint_decoy(rng, wall, blind)
            seen = decoys[blind]
        image, regions, cap_h = camera_view(rng, cam, seen, cam == cond.backlit)
        image, spoilt = spoil(rng, cam, image, regions, cap_h, cond, deg)
        view = View(image, regions, cap_h, spoilt)
        views.append(crop_view(rng, cam, seen, view))
        if seen is other:
            spoilt.append("second container")
        elif seen is rear:
            spoilt.append("rear 20-foot container")
        if blind:
            spoilt.append("blind: " + blind)
        for what in spoilt or ["clean"]:
            tally["view: " + what] += 1
        if images:
            image.save(Path(images) / (f"{plan.key}-OCR-{cam}-A01.png"))
    truth = capture_truth(plan, cond)
    lines: list[str] = []
    for cam, read in zip(CAMERAS, read_crops(views)):
        record: dict[str, Any] = {"file": f"{plan.key}-OCR-{cam}-A01.jpg"}
        if regime.rich:
            record["camera"] = cam
        record.update(truth=truth,
                      fields={"container_no": read["container_no"], "iso_type": read["iso_type"]},
                      fragments=read["fragments"])
        lines.append(json.dumps(record, ensure_ascii=True))
    return lines, tally


def _make_capture_star(args: tuple[Capture, Optional[str]]) -> tuple[list[str], Counter[str]]:
    return make_capture(*args)


# --- the whole sample ---------------------------------------------------------------------


def readability(lines: list[str]) -> list[tuple[str, int, int]]:
    """How much of the truth the readings hold: (what, how many, out of how many)."""
    by_capture: dict[str, list[dict[str, Any]]] = {}
    for line in lines:
        rec = json.loads(line)
        by_capture.setdefault(rec["file"].split("-OCR-")[0], []).append(rec)
    n_captures, n_views = len(by_capture), len(lines)
    rows: list[tuple[str, int, int]] = []
    for field in ("container_no", "iso_type"):
        ceiling = first_exact = first_norm = views_exact = views_norm = empty = 0
        for recs in by_capture.values():
            truth = recs[0]["truth"][field]
            firsts = [r["fields"][field][0][0] for r in recs if r["fields"][field]]
            ceiling += any(normalise(c[0]) == truth for r in recs for c in r["fields"][field])
            first_exact += truth in firsts
            first_norm += any(normalise(f) == truth for f in firsts)
            views_exact += sum(f == truth for f in firsts)
            views_norm += sum(normalise(f) == truth for f in firsts)
            empty += sum(not r["fields"][field] for r in recs)
        rows += [
            (f"{field}: captures where some candidate, normalised, is the truth (ceiling)",
             ceiling, n_captures),
            (f"{field}: captures where some first candidate is exactly the truth",
             first_exact, n_captures),
            (f"{field}: captures where some first candidate, normalised, is the truth",
             first_norm, n_captures),
            (f"{field}: views whose first candidate is exactly the truth", views_exact, n_views),
            (f"{field}: views whose first candidate, normalised, is the truth",
             views_norm, n_views),
            (f"{field}: views that read nothing", empty, n_views),
        ]
    with_fragments = right = 0
    for recs in by_capture.values():
        truth = recs[0]["truth"]["container_no"]
        read = {(f["category"], normalise(f["text"])) for r in recs for f in r["fragments"]}
        if read:
            with_fragments += 1
            right += ("owner_code", truth[:4]) in read and ("serial", truth[4:]) in read
    rows += [("fragments: captures with fragments", with_fragments, n_captures),
             ("fragments: of those, with the owner code and the serial read right somewhere",
              right, with_fragments)]
    return rows


DEV_SEED, FRESH_SEED = 1, 2   # the bench's development and fresh seeds
BENCH_CAPTURES = 100


def bench_name(regime: str, recogniser: str, seeds: str) -> str:
    """The file of one bench cell: regime, recogniser, and "dev" or "fresh" seeds."""
    return f"{regime}-{recogniser}-{seeds}.jsonl"


def generate(seed: int, captures: int, path: Path, register: Path, jobs: int,
             images: Optional[Path], regime: Regime = REGIMES[DEFAULT_REGIME],
             recogniser: str = "tesseract", threads: int = 6, skip: int = 0,
             ) -> tuple[Counter[str], list[tuple[str, int, int]]]:
    check_fonts()
    tessdata = str(tessdata_dir()) if recogniser == "tesseract" else ""
    # Each capture depends on its seed alone: the plan's captures skip+1 to skip+captures are
    # those of a longer run, so that a sample can be extended by appending.
    plans = plan_captures(seed, skip + captures, read_register(register), regime)[skip:]
    if images is not None:
        images.mkdir(parents=True, exist_ok=True)
    work = [(p, str(images) if images else None) for p in plans]
    tally: Counter[str] = Counter()
    lines: list[str] = []
    if jobs == 1:
        start_reader(recogniser, tessdata, threads)
        started = time.monotonic()
        for done, (got, t) in enumerate(map(_make_capture_star, work), 1):
            lines += got
            tally.update(t)
            if recogniser != "tesseract":  # minutes a cell: say how far it is
                print(f"  {path.name}: {done}/{len(work)} captures, "
                      f"{time.monotonic() - started:.0f} s", file=sys.stderr, flush=True)
    else:
        with ProcessPoolExecutor(max_workers=jobs, initializer=start_reader,
                                 initargs=(recogniser, tessdata, threads)) as pool:
            for got, t in pool.map(_make_capture_star, work, chunksize=2):
                lines += got
                tally.update(t)
    path.parent.mkdir(parents=True, exist_ok=True)
    tmp = path.with_name(path.name + ".tmp")
    tmp.write_text("\n".join(lines) + "\n", encoding="utf-8")
    tmp.replace(path)
    tally["truth: check digit 0 from remainder 10"] = sum(
        weighted_sum(p.number[:10]) % 11 == 10 for p in plans)
    tally["capture: with a second container"] = sum(p.second is not None for p in plans)
    if regime.twin:
        tally["capture: two 20-foot containers"] = sum(p.rear is not None for p in plans)
    return tally, readability(lines)


def versions(recogniser: str = "tesseract") -> str:
    from importlib.metadata import version

    if recogniser == "trocr":
        model = getattr(_reader, "model", None) or "microsoft/trocr-base-printed"
        return (f"TrOCR {model}, transformers {version('transformers')}, "
                f"torch {version('torch')}, pillow {version('pillow')}")
    tesserocr = importlib.import_module("tesserocr")
    engine = tesserocr.tesseract_version().split()[1]
    return (f"tesseract {engine} (LSTM), tesserocr {version('tesserocr')}, "
            f"pillow {version('pillow')}")


def print_tally(tally: Counter[str], read: list[tuple[str, int, int]]) -> None:
    for name in sorted(tally):
        print(f"  {name:58s} {tally[name]:5d}")
    print("readability:")
    for name, count, total in read:
        share = f"{100 * count / total:5.1f}%" if total else ""
        print(f"  {name:78s} {count:5d} / {total:5d} {share}")


def main(argv: Optional[list[str]] = None) -> int:
    here = Path(__file__).resolve().parent
    parser = argparse.ArgumentParser(
        description="Render gate captures and read them with a real recogniser.")
    parser.add_argument("--captures", type=int, default=None,
                        help=f"number of captures (default {DEFAULT_CAPTURES}, "
                        f"{BENCH_CAPTURES} a cell with --bench)")
    parser.add_argument("--seed", type=int, default=DEFAULT_SEED,
                        help=f"random seed (default {DEFAULT_SEED})")
    parser.add_argument("--out", type=Path, default=here / "data",
                        help="output directory (default examples/data)")
    parser.add_argument("--output", type=Path, default=None, metavar="FILE",
                        help="the output file (default: OUT/ocr_captures.jsonl for the bundled "
                        "regime, OUT/REGIME-RECOGNISER-seedSEED.jsonl for another)")
    parser.add_argument("--regime", action="append", choices=sorted(REGIMES), default=None,
                        help=f"the gate conditions (default {DEFAULT_REGIME}; with --bench, "
                        "repeatable, default every bench regime)")
    parser.add_argument("--list-regimes", action="store_true", help="list the regimes and exit")
    parser.add_argument("--recogniser", choices=RECOGNISERS, default="tesseract",
                        help="the recogniser that reads the crops (default tesseract)")
    parser.add_argument("--bench", type=Path, default=None, metavar="DIR",
                        help="write the bench's cells for this recogniser into DIR: each regime "
                        f"on the development seed {DEV_SEED} and the fresh seed {FRESH_SEED}, "
                        "as REGIME-RECOGNISER-dev.jsonl and REGIME-RECOGNISER-fresh.jsonl")
    parser.add_argument("--seeds", choices=("dev", "fresh", "both"), default="both",
                        help="with --bench, which seeds to make (default both)")
    parser.add_argument("--jobs", type=int, default=None,
                        help="worker processes (default: the number of CPUs for Tesseract, "
                        "1 for TrOCR)")
    parser.add_argument("--threads", type=int, default=6,
                        help="torch threads per TrOCR process (default 6)")
    parser.add_argument("--images", type=Path, default=None,
                        help="keep the rendered views there as PNG")
    parser.add_argument("--skip", type=int, default=0, metavar="N",
                        help="leave out the first N captures of the seed's plan: the file then "
                        "holds the captures that a longer run appends (default 0)")
    args = parser.parse_args(argv)
    if args.list_regimes:
        for r in REGIMES.values():
            print(f"{r.name:11s} {r.about}")
        return 0
    captures = args.captures or (BENCH_CAPTURES if args.bench else DEFAULT_CAPTURES)
    jobs = args.jobs or (1 if args.recogniser == "trocr" else os.cpu_count() or 1)
    if captures < 1:
        parser.error("--captures must be at least 1")
    if jobs < 1:
        parser.error("--jobs must be at least 1")
    if args.threads < 1:
        parser.error("--threads must be at least 1")
    if args.skip < 0:
        parser.error("--skip must be at least 0")
    register = here / "data" / REGISTER_NAME
    if args.bench is not None:
        runs = [(REGIMES[name], seed, args.bench / bench_name(name, args.recogniser, which))
                for name in (args.regime or BENCH_REGIMES)
                for which, seed in (("dev", DEV_SEED), ("fresh", FRESH_SEED))
                if args.seeds in (which, "both")]
    else:
        if args.regime and len(args.regime) > 1:
            parser.error("give one --regime, or use --bench")
        regime = REGIMES[args.regime[0] if args.regime else DEFAULT_REGIME]
        path = args.output or args.out / (
            OUTPUT_NAME if regime.name == DEFAULT_REGIME
            else f"{regime.name}-{args.recogniser}-seed{args.seed}.jsonl")
        runs = [(regime, args.seed, path)]
    for regime, seed, path in runs:
        started = time.monotonic()
        tally, read = generate(seed, captures, path, register, jobs, args.images, regime,
                               args.recogniser, args.threads, args.skip)
        print(f"wrote {captures} captures ({captures * len(CAMERAS)} images) of regime "
              f"{regime.name}, seed {seed}, to {path} in {time.monotonic() - started:.0f} s")
        print(f"  {versions(args.recogniser)}; owner codes from {register}")
        speed: float = getattr(_reader, "images_per_second", 0.0) if _reader is not None else 0.0
        if speed:
            print(f"  the recogniser read {speed:.2f} crops per second of reading")
        print_tally(tally, read)
    return 0


if __name__ == "__main__":
    sys.exit(main())
