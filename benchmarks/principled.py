"""The capture decision as a few named principles, in plain Python on quaymark's building blocks.

This is the design the capture reader's next decision is to take over; principled_report.py
measures it on the bench before any of it is written in C++. Each principle is one function, and
``decide`` applies them in this order; a refusal's reason names the principle that refused.

1. ``images_once``: each image counts once. A file, or a camera of this capture, delivered again
   is dropped.
2. ``weigh``: evidence is weighed by the recogniser's own confidence: a candidate's weight is its
   probability relative to its image's first choice; candidates more than RELATIVE_SPAN, and
   images whose first choice is more than NOISE_SPAN, *stream units* below (the magnitude of the
   stream's typical score of a first choice that is a valid number, ``Stream``) are noise:
   evidence of nothing, for or against. No absolute score appears anywhere.
3. ``what_it_reads``: an image *reads* a number with its check digit (as it stands, joined from
   fragments, or by confusable swaps: ``repaired``), or *computes* one from ten characters. A
   computed check digit verifies nothing; ten characters a verified number holds with one dropped
   are its partial reading (``partial_readings``), unless two images read them first.
4. ``containers``: valid numbers more than SAME_CONTAINER edits apart are different containers;
   closer ones are rivals (misreads of one container). A second container needs a number read or
   computed, or a first choice of a number's shape read as confidently as the answer
   (``unread_containers``), never a shape alone. Two containers are each decided on their own;
   the capture's fields describe the one the most images read. Read by as many images, they are a
   ``disagreement`` unless the site's layout tells them apart (principle 7).
5. ``verified``, ``owner_read``: a number is accepted only when some image read its check digit
   with it (``unverified_check_digit`` otherwise, unless ``accept_computed_check_digit``); with a
   register it must be registered (``unregistered``); without one its owner code must be that of
   some image's first reading, after the swaps (``owner_code_not_read``).
6. ``risk``: the probability that the number is wrong, as 1 - its posterior among the
   container's numbers and "none of them", each image a witness that errs at the stream's own
   rates: ``Stream.wrong_valid`` (the share of pairs of images whose verified readings of a
   container contradict, from a start of 1/11 of the misread rate times the register's coverage)
   for a check digit read, doubled per confusable swap, and ``Stream.misread`` (the share of
   number-shaped first choices that fail the check digit) otherwise. A reading valid nowhere is
   evidence against a number only where images' first choices agree on another character
   (``contradicted_by``). The strongest rival keeps its share of the images' first readings, and,
   without a register, another owner code with the same serial and check digit its share of the
   weight (the check digit cannot tell them apart). ``confidence`` = 1 - risk; above
   ``Settings.max_risk`` the reason is ``too_risky``. A verified number read by one image and
   contradicted by nothing has the risk ``wrong_valid``: accepted by default.
7. Layout (``Settings``): a box read only by cameras that face the next lane is the neighbour's
   (``neighbour_lane``); one read only by the rear cameras is the second box on this chassis.

Pre-advice (``expected``): a reading that is an expected number, one confusable swap or one
character from it, supports it as a verified reading at half weight; a number not expected is
decided as without the list.
"""

from __future__ import annotations

import bisect
import math
from collections.abc import Iterable, Mapping, Sequence
from dataclasses import dataclass, field
from typing import Any

from quaymark import boxcode, fusion, gate, merge

# --- settings -----------------------------------------------------------------------------------

# A candidate counts as evidence when its log probability is within RELATIVE_SPAN stream units of
# its image's first choice; an image counts when its first choice is within NOISE_SPAN stream
# units of the stream's typical readable first choice. A stream unit is that typical score's
# magnitude, so the spans hold for any engine's scale.
RELATIVE_SPAN = 3.0
NOISE_SPAN = 6.0
# Numbers at most this many edits apart are misreads of one container; farther ones two containers.
SAME_CONTAINER = 3
# What a reading that is not the number read with its check digit counts for, against one that is.
KIND_WEIGHT = {"read": 1.0, "joined": 1.0, "repaired": 0.5, "computed": 0.5, "partial": 0.5,
               "expected": 0.5}
VERIFYING = ("read", "joined", "repaired", "expected")
# The stream's misread rate is estimated from its own first readings; before it has seen enough,
# it is this share, and it is never taken below MISREAD_FLOOR (a recogniser is never perfect).
MISREAD_PRIOR = 0.3
MISREAD_FLOOR = 0.02
STREAM_MINIMUM = 20
# The weight, in pairs of images, of the starting estimate of the wrong-valid rate.
PRIOR_PAIRS = 20
# Alternatives measured on the development seeds and the bundled samples, layouts declared
# (principled_report.py --layout --variant NAME=0|1 runs them); the settings here are the ones kept:
# - TIE_REFUSES: two containers read by as many images refuse the capture unless the layout tells
#   them apart. Off: the bundled Tesseract sample 263 right, 2 wrong (against 262, 0), very_hard
#   1 wrong; without a layout the neighbour cell 91 right, 2 wrong (against 89, 1).
# - PARTIAL_READINGS: ten characters a verified number holds with one dropped are its partial
#   reading. Off: 1 to 9 fewer right per cell (damaged 50 against 59), no fewer wrong.
# - FLOOR_ALWAYS: the rivals' share of first readings sets a floor to the risk with a register
#   too. On: mixed 82 against 83, the bundled simulated sample 282 against 289, no fewer wrong.
# - CAPTURE_RATE: the rates scale with the capture's own share of failed first choices. On: 2 to
#   17 fewer right per cell (light 81 against 87, bundled Tesseract 245 against 262).
# - LEARN_ADMITTED: the stream counts contradictions only among registered numbers. On: more
#   right (very_hard 23 against 16) but 1 or 2 wrong on layouts, damaged and bundled Tesseract.
TIE_REFUSES = True
PARTIAL_READINGS = True
FLOOR_ALWAYS = False
CAPTURE_RATE = False
LEARN_ADMITTED = False
VARIANTS = ("TIE_REFUSES", "PARTIAL_READINGS", "FLOOR_ALWAYS", "CAPTURE_RATE", "LEARN_ADMITTED")


@dataclass(frozen=True)
class Settings:
    """The policy: the acceptance threshold, the overrides, and the site's layout."""

    max_risk: float = 0.05
    accept_computed_check_digit: bool = False
    require_registered: bool = True
    # Cameras that can see a neighbouring lane's box, and those that see the rear one of two
    # 20-foot boxes (camera names as the input gives them, or the file name's camera part).
    neighbour_cameras: frozenset[str] = frozenset()
    rear_cameras: frozenset[str] = frozenset()


@dataclass(frozen=True)
class Container:
    container_no: str | None
    accepted: bool
    reason: str
    risk: float
    support: int

    @property
    def confidence(self) -> float:
        return 1.0 - self.risk


@dataclass(frozen=True)
class Decision:
    """The first container's fields, and every container the capture shows."""

    container_no: str | None
    accepted: bool
    reason: str
    risk: float
    support: int
    views: int
    containers: tuple[Container, ...]
    notes: tuple[str, ...] = ()

    @property
    def confidence(self) -> float:
        return 1.0 - self.risk


# --- the stream's scale -------------------------------------------------------------------------


class Stream:
    """What the recogniser's scores look like on this stream, learnt from the images it has seen.

    ``typical`` is the median first-choice log probability of images whose first choice is a valid
    number (readings the check digit vouches for); its magnitude is the stream's unit. ``misread``
    is the share of plausible number-shaped first choices (11 characters) that fail the check
    digit, times 11/10 (a misread passes the check one time in eleven, so this is the rate of
    misreads, caught or not).
    """

    def __init__(self) -> None:
        self._valid: list[float] = []
        self._shaped = 0
        self._invalid = 0
        self.scores_not_log_probabilities = False
        self._pairs = 0
        self._contradicted = 0

    def observe(self, images: Iterable[Mapping[str, Any]]) -> None:
        for image in images:
            raw = _raw(image)
            if not raw:
                continue
            if any(lp > 0.0 for _t, lp in raw) or (len(raw) > 1 and len({lp for _t, lp in raw}) == 1):
                self.scores_not_log_probabilities = True
            text = gate.normalize_reading(raw[0][0], "container_no")
            if text is None or len(text) != 11 or not _shaped(text):
                continue
            lp = raw[0][1]
            if boxcode.is_valid(text):
                bisect.insort(self._valid, lp)
            self._shaped += 1
            self._invalid += not boxcode.is_valid(text)

    def learn(self, groups: Sequence[Sequence[str]], reads: Sequence[ImageReads]) -> None:
        """Count, in each container, the pairs of images that read a verified number of it and the
        pairs among them that read different ones: one of the two readings is wrong."""
        for group in groups:
            numbers = []
            for image in reads:
                found = [r for r in image.readings if r.number in group and r.kind in VERIFYING
                         and r.kind != "expected"]
                if found:
                    numbers.append(max(found, key=lambda r: KIND_WEIGHT[r.kind] * r.share).number)
            for i in range(len(numbers)):
                for j in range(i + 1, len(numbers)):
                    self._pairs += 1
                    self._contradicted += numbers[i] != numbers[j]

    def wrong_valid(self, owner_coverage: float) -> float:
        """The rate at which an image reads a verified number that is wrong: half the share of
        contradicted pairs, starting from the share a misread passes the check digit and the
        register (1/11 of the misread rate, its owner-code part times the register's coverage),
        worth PRIOR_PAIRS pairs."""
        passes = 4.0 / 11.0 * owner_coverage + 7.0 / 11.0
        prior = self.misread / 11.0 * passes
        rate = (self._contradicted / 2.0 + PRIOR_PAIRS * prior) / (self._pairs + PRIOR_PAIRS)
        return min(max(rate, 1e-4), 0.5)

    @property
    def typical(self) -> float:
        if not self._valid:
            return -1.0
        return min(self._valid[len(self._valid) // 2], -1e-3)

    @property
    def unit(self) -> float:
        return abs(self.typical)

    @property
    def misread(self) -> float:
        if self._shaped < STREAM_MINIMUM:
            return MISREAD_PRIOR
        rate = self._invalid / self._shaped * 11.0 / 10.0
        return min(max(rate, MISREAD_FLOOR), 0.95)


# --- principle 1: each image counts once ---------------------------------------------------------


def images_once(images: Sequence[Mapping[str, Any]]) -> list[Mapping[str, Any]]:
    """Each image counts once: a file, or a camera of this capture, delivered again is dropped."""
    seen_files: set[str] = set()
    seen_cameras: set[str] = set()
    kept = []
    for image in images:
        file = image.get("file")
        camera = camera_of(image)
        if isinstance(file, str) and file in seen_files:
            continue
        if camera is not None and camera in seen_cameras:
            continue
        if isinstance(file, str):
            seen_files.add(file)
        if camera is not None:
            seen_cameras.add(camera)
        kept.append(image)
    return kept


def camera_of(image: Mapping[str, Any]) -> str | None:
    """The camera, from the ``camera`` member or the file name (KEY-...-CAMERA-...)."""
    camera = image.get("camera")
    if isinstance(camera, str) and camera:
        return camera
    file = image.get("file")
    if isinstance(file, str):
        parts = file.rsplit("/", 1)[-1].split("-")
        if len(parts) >= 5 and parts[2].isalpha():
            return parts[3]
    return None


# --- principle 2: evidence weighed by the recogniser's own confidence ----------------------------


def _raw(image: Mapping[str, Any]) -> list[tuple[str, float]]:
    fields = image.get("fields")
    out = []
    if isinstance(fields, Mapping):
        for pair in fields.get("container_no") or ():
            if isinstance(pair, (list, tuple)) and len(pair) == 2 and isinstance(pair[0], str):
                lp = pair[1]
                if isinstance(lp, (int, float)) and not isinstance(lp, bool) and lp == lp:
                    out.append((pair[0], max(float(lp), -100.0)))
    return out


def weigh(image: Mapping[str, Any], stream: Stream) -> list[tuple[str, float, float]]:
    """The image's candidates that are evidence, normalised and merged, best first, each as
    (text, weight, log probability).

    The weight is the candidate's probability relative to the image's first choice (1.0 for the
    first). Candidates more than RELATIVE_SPAN stream units below the image's first choice, and
    every candidate of an image whose first choice is more than NOISE_SPAN units below the
    stream's typical readable score, are noise and dropped.
    """
    merged: dict[str, float] = {}
    for text, lp in _raw(image):
        norm = gate.normalize_reading(text, "container_no")
        if norm is None:
            continue
        merged[norm] = lp if norm not in merged else _add_log(merged[norm], lp)
    if not merged:
        return []
    top = max(merged.values())
    unit = stream.unit
    if top < stream.typical - NOISE_SPAN * unit:
        return []
    ranked = sorted(merged.items(), key=lambda item: -item[1])
    return [(t, math.exp(lp - top), lp) for t, lp in ranked if lp >= top - RELATIVE_SPAN * unit]


def _add_log(a: float, b: float) -> float:
    if a < b:
        a, b = b, a
    return a + math.log1p(math.exp(b - a))


# --- principle 3: what an image reads ------------------------------------------------------------

_LETTERS = "ABCDEFGHIJKLMNOPQRSTUVWXYZ"
_DIGITS = "0123456789"
_PARTNER = dict(boxcode.CONFUSION_PAIRS)


def _fits(ch: str, allowed: str) -> bool:
    return ch in allowed or _PARTNER.get(ch, "") in allowed


def _misfits(text: str) -> int:
    return sum(not _fits(ch, _LETTERS if i < 4 else _DIGITS) for i, ch in enumerate(text))


def _shaped(text: str) -> bool:
    """Letters then digits, but for at most two characters that fit neither as read nor swapped."""
    return _misfits(text) <= 2


def _in_place(text: str) -> str:
    """Confusable characters swapped into place: letters in the owner code, digits after it."""
    return "".join(_PARTNER.get(ch, ch) if (ch in _DIGITS) == (i < 4) else ch
                   for i, ch in enumerate(text))


def _as_owner(text: str) -> str:
    """The first four characters with digits swapped for their confusable letters."""
    return "".join(_PARTNER.get(ch, ch) if ch in _DIGITS else ch for ch in text[:4])


@dataclass
class Reading:
    number: str
    kind: str        # read, joined, repaired, computed
    share: float     # the image's share of belief in it
    first: bool      # the image's first reading
    text: str = ""   # for a computed reading, the ten characters read
    lp: float = 0.0  # the log probability the recogniser gave it
    swaps: int = 0   # confusable characters swapped to reach it


@dataclass
class ImageReads:
    image: int
    camera: str | None
    readings: list[Reading] = field(default_factory=list)
    # Readings of a number's shape that are valid nowhere: (text, weight, log probability, rank).
    shapes: list[tuple[str, float, float, int]] = field(default_factory=list)
    first_owner: str | None = None  # the owner code of its first reading, as it stands
    first_text: str | None = None   # its first choice, normalised

    def best(self, number: str) -> Reading | None:
        found = [r for r in self.readings if r.number == number]
        return max(found, key=lambda r: KIND_WEIGHT[r.kind] * r.share) if found else None


def what_it_reads(index: int, image: Mapping[str, Any], stream: Stream) -> ImageReads:
    """The numbers an image's evidence gives, with the kind of each, and its invalid shapes."""
    reads = ImageReads(index, camera_of(image))
    for rank, (text, share, lp) in enumerate(weigh(image, stream)):
        got: tuple[str, str] | None = None
        if len(text) == 11 and boxcode.is_valid(text):
            got = (text, "read")
        elif len(text) == 11 and _shaped(text):
            fixed, swaps = boxcode.repair(text)
            if fixed is not None:
                got = (fixed, "repaired")
            else:
                reads.shapes.append((text, share, lp, rank))
        elif len(text) == 10 and _shaped(text):
            owner = _as_owner(text)
            serial = text[4:]
            if serial.isdigit() and boxcode.is_valid_owner_code(owner):
                got = (owner + serial + str(boxcode.compute_check_digit(owner + serial)), "computed")
            else:
                reads.shapes.append((text, share, lp, rank))
        elif 10 <= len(text) <= 12 and _shaped(text):
            reads.shapes.append((text, share, lp, rank))
        if got is not None:
            reads.readings.append(Reading(got[0], got[1], share, rank == 0, text, lp,
                                          swaps if got[1] == "repaired" else 0))
        if rank == 0:
            reads.first_text = text
            reads.first_owner = _as_owner(text) if len(text) >= 10 else None
    _fragments(image, reads)
    return reads


class _Frag:
    def __init__(self, item: Mapping[str, Any]) -> None:
        self.category = item.get("category")
        self.text = item.get("text")
        self.box = item.get("box")


def _fragments(image: Mapping[str, Any], reads: ImageReads) -> None:
    """Owner-code and serial blocks read apart and joined: read when the check digit was read."""
    items = [i for i in image.get("fragments") or () if isinstance(i, Mapping)]
    frags = [_Frag(i) for i in items
             if i.get("category") in ("owner_code", "serial") and isinstance(i.get("text"), str)
             and isinstance(i.get("box"), (list, tuple)) and len(i["box"]) == 4]
    try:
        pairs = merge.pair_fragments(frags)
    except (TypeError, ValueError):
        return
    for owner, serial in pairs:
        result = merge.merge_owner_serial(owner.text, serial.text)
        if result.ok and result.number:
            kind = "joined" if result.how == "joined" else "computed"
            if reads.best(result.number) is None:
                first = not reads.readings
                reads.readings.append(Reading(result.number, kind, 1.0 if first else 0.5, first,
                                              result.owner + result.serial))
                if reads.first_owner is None:
                    reads.first_owner = result.number[:4]


# --- principle 4: containers and rivals ----------------------------------------------------------


def partial_readings(reads: Sequence[ImageReads]) -> None:
    """A computed check digit verifies nothing: ten characters that a verified number holds with
    one of its characters dropped are a partial reading of that number, not a number of their own,
    unless two images read them first."""
    verified_numbers = {r.number for image in reads for r in image.readings if r.kind in VERIFYING}
    for image in reads:
        for k, r in enumerate(image.readings):
            if r.kind != "computed" or r.number in verified_numbers:
                continue
            # Ten characters that two images agree on are a reading of their own.
            if _first_readings(r.number, reads, verifying=False) > 1:
                continue
            near = [v for v in verified_numbers if fusion.edit_distance(r.text, v) <= 1]
            if len(near) == 1:
                image.readings[k] = Reading(near[0], "partial", r.share, r.first, r.text)


def support_of(number: str, reads: Sequence[ImageReads]) -> float:
    """The sum over images of each one's weighted share in the number (an image counts once)."""
    total = 0.0
    for image in reads:
        r = image.best(number)
        if r is not None:
            total += KIND_WEIGHT[r.kind] * r.share
    return total


def containers(reads: Sequence[ImageReads]) -> list[list[str]]:
    """The valid numbers read, grouped by container, the strongest container first.

    Within a group the numbers are misreads of one another (at most SAME_CONTAINER edits apart),
    the strongest first. Groups are ordered by their strongest number's support.
    """
    numbers: dict[str, float] = {}
    for image in reads:
        for r in image.readings:
            numbers.setdefault(r.number, 0.0)
    for number in numbers:
        numbers[number] = support_of(number, reads)
    groups: list[list[str]] = []
    for number in sorted(numbers, key=lambda n: -numbers[n]):
        for group in groups:
            if fusion.edit_distance(group[0], number) <= SAME_CONTAINER:
                group.append(number)
                break
        else:
            groups.append([number])
    return groups


def unread_containers(answer: str, reads: Sequence[ImageReads], answer_lp: float,
                      stream: Stream) -> int:
    """Images whose first choice reads as another number (10 to 12 characters, at most one out of
    place, far from the answer) with a confidence comparable to the answer's (within RELATIVE_SPAN
    stream units of its best reading): evidence of a container none of them read right."""
    count = 0
    for image in reads:
        if image.best(answer) is not None or not image.shapes:
            continue
        text, _w, lp, rank = image.shapes[0]
        if rank != 0 or lp < answer_lp - RELATIVE_SPAN * stream.unit or _misfits(text) > 1:
            continue
        if fusion.edit_distance(text, answer) > SAME_CONTAINER \
                and fusion.edit_distance(text[4:], answer[4:]) > 2:
            count += 1
    return count


def contradicted_by(number: str, reads: Sequence[ImageReads], start: int) -> set[int]:
    """The images whose first choices agree, at some place of the number's first ten characters,
    on another character than the number's, two or more and more than agree with it there.

    Only first choices of ten or eleven characters that differ from the number by substitutions alone
    (at most SAME_CONTAINER) take part, with confusable characters swapped into place, and only
    characters that fit their place count: a character that fits no place is one unread, not
    another. From ``start`` (4 when the register settles the owner code).
    """
    aligned = []
    for image in reads:
        # Ten characters are a number whose check digit went unread: they align with its first ten.
        if image.first_text is None or len(image.first_text) not in (10, 11):
            continue
        text = _in_place(image.first_text)
        if sum(a != b for a, b in zip(text, number)) <= SAME_CONTAINER:
            aligned.append((image.image, text))
    out: set[int] = set()
    for place in range(start, 10):
        allowed = _LETTERS if place < 4 else _DIGITS
        agree = sum(text[place] == number[place] for _i, text in aligned)
        others = [(i, text[place]) for i, text in aligned
                  if text[place] != number[place] and text[place] in allowed]
        for ch in {c for _i, c in others}:
            voters = [i for i, c in others if c == ch]
            if len(voters) >= 2 and len(voters) > agree:
                out.update(voters)
    return out


# --- principle 5: verified, registered, owner code read ------------------------------------------


def verified(number: str, reads: Sequence[ImageReads]) -> bool:
    """Some image read the check digit with the rest of the number (at any rank it kept)."""
    return any(_verifies(image, number) for image in reads)


def _verifies(image: ImageReads, number: str) -> bool:
    return any(r.number == number and r.kind in VERIFYING for r in image.readings)


def owner_read(number: str, reads: Sequence[ImageReads]) -> bool:
    """Some image's first reading has the number's owner code as it stands (after the swaps)."""
    return any(image.first_owner == number[:4] for image in reads)


def coverage(registry: boxcode.OwnerCodeRegistry | None) -> float:
    """How likely a misread owner code is to pass the register: the share of the one-letter
    neighbours of registered codes that are registered too (1.0 without a register)."""
    if registry is None or not len(registry):
        return 1.0
    codes = set(registry.codes)
    hits = total = 0
    for code in codes:
        for i in range(3):
            for letter in _LETTERS:
                if letter != code[i]:
                    total += 1
                    hits += (code[:i] + letter + code[i + 1:]) in codes
    return hits / total if total else 1.0


# --- principle 6: risk ----------------------------------------------------------------------------


def risk(number: str, rivals: Sequence[str], reads: Sequence[ImageReads], stream: Stream,
         owner_coverage: float, owner_settled: bool = False) -> float:
    """The estimated probability that the number is wrong: 1 - its posterior among the container's
    valid numbers and "none of them".

    Each image is a witness: it points at a number with its weight w (the kind's weight times its
    probability relative to its first choice), and a reading is wrong with the stream's rate for
    its kind: q for a check digit read (the stream's own contradictions, ``Stream.wrong_valid``),
    doubled for each confusable character a repair swapped, the misread rate m otherwise. An
    image's likelihood of a number is w(1 - e) + (1 - w) e. A
    reading that is valid nowhere cannot be the truth, so it is evidence against nothing, unless
    images agree on it (``contradicted_by``): those images point at "none of them". Equal priors;
    the register enters through q (a wrong reading must pass it).
    """
    hypotheses = [number, *rivals]
    q = stream.wrong_valid(owner_coverage)
    m = stream.misread
    if CAPTURE_RATE:
        # An image of a capture whose other images misread is likelier to have misread too: the
        # rates scale with this capture's share of number-shaped first choices that fail the
        # check digit (from the stream's share, worth two images).
        shaped = [image.first_text for image in reads
                  if image.first_text is not None and 10 <= len(image.first_text) <= 12]
        failed = sum(len(t) != 11 or not boxcode.is_valid(_in_place(t)) for t in shaped)
        here = (failed + 2.0 * m) / (len(shaped) + 2.0)
        q = min(q * here / m, 0.5)
        m = min(max(here, MISREAD_FLOOR), 0.95)
    contradicting = contradicted_by(number, reads, 4 if owner_settled else 0)
    logs = [0.0] * (len(hypotheses) + 1)
    for image in reads:
        got = [image.best(h) for h in hypotheses]
        against = 1.0 if image.image in contradicting else 0.0
        if all(r is None for r in got) and not against:
            continue
        # The image's error rate is that of the strongest kind it read among the hypotheses; each
        # confusable character swapped gives a misread a second way through the check digit.
        e = min((q * 2.0 ** r.swaps for r in image.readings
                 if r.number in hypotheses and r.kind in VERIFYING), default=m)
        e = min(e, m)
        for k, r in enumerate(got):
            w = KIND_WEIGHT[r.kind] * r.share if r is not None else 0.0
            logs[k] += math.log(w * (1.0 - e) + (1.0 - w) * e)
        logs[-1] += math.log(against * (1.0 - e) + (1.0 - against) * e)
    top = max(logs)
    total = sum(math.exp(x - top) for x in logs)
    posterior = 1.0 - math.exp(logs[0] - top) / total
    # Images are not independent witnesses of a confusion that the paint or the font invites
    # (G for Q in every camera): the strongest rival keeps at least its share of the images whose
    # first reading is it, verified, or the number.
    own = _first_readings(number, reads, verifying=False)
    rival = max((_first_readings(other, reads, verifying=True) for other in rivals), default=0)
    floor = 0.0
    if own + rival > 0 and (FLOOR_ALWAYS or not owner_settled):
        floor = rival / (own + rival)
    if not owner_settled:
        # Another owner code with the same serial and check digit: the check digit cannot tell
        # them apart (letters 11 apart, a remainder of 10 written as 0), only a register could.
        weight = support_of(number, reads)
        for other in rivals:
            if other[4:] == number[4:]:
                theirs = support_of(other, reads)
                floor = max(floor, theirs / (weight + theirs))
    return max(posterior, floor)


# --- the decision ---------------------------------------------------------------------------------


def decide(images: Sequence[Mapping[str, Any]], registry: boxcode.OwnerCodeRegistry | None,
           stream: Stream, settings: Settings = Settings(),
           expected: Iterable[str] | None = None, owner_coverage: float | None = None,
           learn: bool = True) -> Decision:
    images = images_once(images)
    reads = [what_it_reads(i, image, stream) for i, image in enumerate(images)]
    reads = [r for r in reads if r.readings or r.shapes]
    notes = ("scores are not log probabilities",) if stream.scores_not_log_probabilities else ()
    if owner_coverage is None:
        owner_coverage = coverage(registry)
    if expected:
        _pre_advice(reads, set(expected))
    if PARTIAL_READINGS:
        partial_readings(reads)
    groups = containers(reads)
    if learn:
        # Every verified reading counts, registered or not: counting only those the register
        # admits lowered the rate and accepted wrong numbers on three samples.
        admitted = [[n for n in g if not LEARN_ADMITTED or _admitted(n, registry, settings)]
                    for g in groups]
        stream.learn(admitted, reads)
    if not groups:
        return Decision(None, False, "no_reading" if not reads else "no_valid_number", 1.0, 0,
                        len(reads), (Container(None, False, "no_reading", 1.0, 0),), notes)
    out: list[Container] = []
    for i, group in enumerate(groups):
        out.append(_one_container(group, reads, registry, stream, settings, owner_coverage,
                                  set(expected or ()), i == 0))
    # The capture's own fields describe the container read by the most images (then the one
    # accepted, then the stronger).
    seen = {id(c): _images_in(g, reads) for c, g in zip(out, groups)}
    order = {id(c): (-seen[id(c)], not c.accepted, -support_of(g[0], reads))
             for c, g in zip(out, groups)}
    out.sort(key=lambda c: order[id(c)])
    def only(c: Container, cameras: frozenset[str]) -> bool:
        cams = {image.camera for image in reads
                if c.container_no and image.best(c.container_no) is not None}
        return bool(cameras) and bool(cams) and cams <= cameras

    tied = len(out) > 1 and seen[id(out[0])] == seen[id(out[1])]
    # The site's layout tells the two apart: a box read only by the cameras facing the next lane
    # is the neighbour's; one read only by the rear cameras is the second box on this chassis.
    if tied and only(out[0], settings.neighbour_cameras) and not only(out[1],
                                                                    settings.neighbour_cameras):
        out[0], out[1] = out[1], out[0]
    if tied and any(only(c, settings.neighbour_cameras) or only(c, settings.rear_cameras)
                    for c in out[:2]):
        tied = False
    # The rear box of this chassis, accepted, describes the capture when the front one is refused.
    if not out[0].accepted:
        for k, c in enumerate(out[1:], 1):
            if c.accepted and only(c, settings.rear_cameras):
                out.insert(0, out.pop(k))
                break
    if TIE_REFUSES and tied and out[0].accepted:
        # Two containers read by as many images: which one is the capture's is not known.
        out[0] = Container(out[0].container_no, False, "disagreement", max(out[0].risk, 0.5),
                           out[0].support)
    first = out[0]
    return Decision(first.container_no, first.accepted, first.reason, first.risk, first.support,
                    len(reads), tuple(out), notes)


def _one_container(group: list[str], reads: list[ImageReads],
                   registry: boxcode.OwnerCodeRegistry | None, stream: Stream,
                   settings: Settings, owner_coverage: float, expected: set[str],
                   first: bool) -> Container:
    registered = [n for n in group if registry is None or not len(registry)
                  or registry.is_registered(n[:4])]
    if settings.require_registered and registry is not None and len(registry):
        candidates = registered
    else:
        candidates = sorted(group, key=lambda n: n not in registered)
    if not candidates:
        return Container(group[0], False, "unregistered", 1.0, _count(group[0], reads))
    # A verified number before one whose check digit was only computed (stable: the stronger
    # first within each).
    candidates = sorted(candidates, key=lambda n: not verified(n, reads))
    number = candidates[0]
    # With a register required, an unregistered rival is a misread of an owner code it settles.
    rivals = [n for n in candidates if n != number]
    support = _count(number, reads)
    hit = number in expected
    cover = owner_coverage if not hit else min(owner_coverage, 1.0 / 50.0)
    settled = registry is not None and len(registry) > 0 and settings.require_registered
    estimate = risk(number, rivals, reads, stream, cover, settled)
    # An unread second container as strong as this one leaves it unknown which one is ours.
    best_lp = max((r.lp for image in reads for r in image.readings if r.number == number),
                  default=0.0)
    if first and unread_containers(number, reads, best_lp, stream) > support:
        return Container(number, False, "disagreement", max(estimate, 0.5), support)
    if not verified(number, reads) and not settings.accept_computed_check_digit:
        return Container(number, False, "unverified_check_digit", estimate, support)
    if (registry is None or not len(registry)) and not hit and not owner_read(number, reads):
        return Container(number, False, "owner_code_not_read", estimate, support)
    if settings.neighbour_cameras:
        cams = {image.camera for image in reads if image.best(number) is not None}
        if cams and cams <= settings.neighbour_cameras:
            return Container(number, False, "neighbour_lane", max(estimate, 0.5), support)
    if estimate > settings.max_risk:
        return Container(number, False, "too_risky", estimate, support)
    return Container(number, True, "accepted", estimate, support)


def _first_readings(number: str, reads: Sequence[ImageReads], verifying: bool) -> int:
    return sum(any(r.first and r.number == number and (not verifying or r.kind in VERIFYING)
                   for r in image.readings) for image in reads)


def _images_in(group: Sequence[str], reads: Sequence[ImageReads]) -> int:
    """The images that read this container: a number of it, or a first choice of a number's shape
    within SAME_CONTAINER edits of its strongest number."""
    return sum(any(image.best(n) is not None for n in group)
               or (image.first_text is not None and 10 <= len(image.first_text) <= 12
                   and fusion.edit_distance(image.first_text, group[0]) <= SAME_CONTAINER)
               for image in reads)


def _admitted(number: str, registry: boxcode.OwnerCodeRegistry | None, settings: Settings) -> bool:
    return (registry is None or not len(registry) or not settings.require_registered
            or registry.is_registered(number[:4]))


def _count(number: str, reads: Sequence[ImageReads]) -> int:
    return sum(image.best(number) is not None for image in reads)


def _pre_advice(reads: list[ImageReads], expected: set[str]) -> None:
    """An image whose reading is an expected number, or one swap or one character from one, supports
    that expected number."""
    for image in reads:
        texts = [(r.number, r.share) for r in image.readings]
        texts += [(text, share) for text, share, _lp, _rank in image.shapes]
        for text, share in texts:
            for number in expected:
                if image.best(number) is not None:
                    continue
                if fusion.edit_distance(text, number) <= 1 or _swaps_to(text, number):
                    image.readings.append(Reading(number, "expected", share, False))
                    break


def _swaps_to(text: str, number: str) -> bool:
    if len(text) != len(number):
        return False
    diff = [(a, b) for a, b in zip(text, number) if a != b]
    return len(diff) == 1 and _PARTNER.get(diff[0][0]) == diff[0][1]
