"""Plain Python rendering of quaymark's three extension modules.

The benchmarks time the C++ modules against this file, and the differential
tests use it as their oracle.  It follows the algorithms step by step with the
standard library and makes no attempt to be fast.  It is never shipped in the
package.

The file is one module that exposes four namespaces mirroring the extension
modules::

    from pure_python import boxcode, fusion, gate, merge

Like the real modules, ``fusion`` and ``merge`` reach ``boxcode`` through the
namespace object at call time, ``gate`` reaches all three so, and
``fuse_candidates`` / ``pair_fragments`` / the capture reader look up
``fusion._spec_ok``, ``fusion.has_consensus``, ``merge._center`` and
``gate.normalize_reading`` at call time, so monkeypatching a namespace attribute
changes behaviour the same way it does on the extension modules.

When loading this file by path, register it in ``sys.modules`` before running
it (the usual ``importlib.util`` recipe); the frozen records are dataclasses
with string annotations, and ``dataclasses`` looks up their defining module.
"""

from __future__ import annotations

import collections
import itertools
import math
import re
import types
import unicodedata
from collections.abc import Iterable, Iterator, Mapping
from dataclasses import dataclass


# ===========================================================================
# boxcode: ISO 6346 rules for container numbers, owner codes, size-type codes
# ===========================================================================

BOXCODE_ALL = [
    "CONFUSION_PAIRS",
    "RE_CONTAINER_NO",
    "RE_OWNER_CODE",
    "RE_SERIAL",
    "ContainerNumber",
    "compute_check_digit",
    "is_valid",
    "is_valid_owner_code",
    "is_valid_size_type",
    "normalize",
    "parse",
    "repair",
]


def _build_letter_values() -> dict[str, int]:
    """A=10 upward, skipping every multiple of 11 (ISO 6346 rule)."""
    values = {}
    value = 10
    for letter in "ABCDEFGHIJKLMNOPQRSTUVWXYZ":
        if value in (11, 22, 33):
            value += 1
        values[letter] = value
        value += 1
    return values


LETTER_VALUE = _build_letter_values()

RE_CONTAINER_NO = re.compile(r"^[A-Z]{3}[UJZ]\d{7}$")
RE_OWNER_CODE = re.compile(r"^[A-Z]{3}[UJZ]$")
RE_SERIAL = re.compile(r"^\d{6,7}$")

# Characters the recogniser mixes up; every pair joins a digit and a letter.
CONFUSION_PAIRS = {
    "0": "O",
    "O": "0",
    "1": "I",
    "I": "1",
    "2": "Z",
    "Z": "2",
    "5": "S",
    "S": "5",
    "6": "G",
    "G": "6",
    "8": "B",
    "B": "8",
}


def compute_check_digit(code10: str) -> int:
    """Compute the check digit from the 4-character owner code + 6-digit serial.

    >>> compute_check_digit("CSQU305438")
    3
    """
    text = code10.strip().upper()
    if len(text) != 10:
        raise ValueError("expected 10 characters: " + repr(text))
    total = 0
    for i in range(10):
        ch = text[i]
        if ch.isalpha():
            if ch not in LETTER_VALUE:
                raise ValueError("unknown character: " + repr(ch))
            value = LETTER_VALUE[ch]
        elif ch.isdigit():
            value = int(ch)
        else:
            raise ValueError("unknown character: " + repr(ch))
        total += value * 2 ** i
    # A remainder of 10 is written as 0.
    return (total % 11) % 10


def normalize(code: str | None) -> str:
    """Strip whitespace and hyphens, then upper-case."""
    if not code:
        return ""
    return re.sub(r"[\s\-]", "", code).upper()


def is_valid(code: str | None) -> bool:
    """Whether an 11-character number satisfies both format and check digit.

    >>> is_valid("CSQU3054383")
    True
    >>> is_valid("CSQU3054384")
    False
    """
    text = normalize(code)
    if not RE_CONTAINER_NO.fullmatch(text):
        return False
    return compute_check_digit(text[:10]) == int(text[10])


@dataclass(frozen=True)
class ContainerNumber:
    """The components of a container number that passed validation."""

    owner_code: str
    category: str
    serial: str
    check_digit: int

    @property
    def code(self) -> str:
        return self.owner_code + self.category + self.serial + str(self.check_digit)

    def __str__(self):
        return self.code


def parse(code: str | None) -> ContainerNumber | None:
    """Split a valid number into components; return None if it is not valid."""
    text = normalize(code)
    if not is_valid(text):
        return None
    return ContainerNumber(text[0:3], text[3], text[4:10], int(text[10]))


def repair(
    code: str | None,
    max_substitutions: int = 2,
    confusion: dict[str, str] | None = None,
) -> tuple[str | None, int]:
    """Repair a misread number by swapping confusable characters.

    Returns (number, substitutions) when exactly one reading with the fewest
    substitutions is valid, (None, -1) when several are, and (None, -2) when
    none is found.
    """
    text = normalize(code)
    if is_valid(text):
        return text, 0
    if len(text) != 11:
        return None, -2
    if confusion is None:
        confusion = CONFUSION_PAIRS
    positions = [i for i in range(11) if text[i] in confusion]
    for n in range(1, max_substitutions + 1):
        found = set()
        for chosen in itertools.combinations(positions, n):
            chars = list(text)
            for i in chosen:
                chars[i] = confusion[text[i]]
            candidate = "".join(chars)
            if is_valid(candidate):
                found.add(candidate)
        if len(found) == 1:
            return found.pop(), n
        if len(found) > 1:
            # Ambiguous at the smallest size: refuse rather than guess.
            return None, -1
    return None, -2


LENGTH_CODES = {
    "1": "2991mm (10ft)",
    "2": "6058mm (20ft)",
    "3": "9125mm (30ft)",
    "4": "12192mm (40ft)",
    "A": "7150mm",
    "B": "7315mm",
    "C": "7430mm",
    "D": "7450mm",
    "E": "7820mm",
    "F": "8100mm",
    "G": "12500mm",
    "H": "13106mm",
    "K": "13600mm",
    "L": "13716mm (45ft)",
    "M": "14630mm",
    "N": "14935mm",
    "P": "16154mm",
}

# Letter keys mark over-width containers.
HEIGHT_CODES = {
    "0": "2438mm",
    "2": "2591mm",
    "4": "2743mm",
    "5": "2895mm",
    "6": "2926mm",
    "8": "1295mm",
    "9": "1219mm or less",
    "C": "2591mm, over-width",
    "D": "2743mm, over-width",
    "E": "2895mm, over-width",
    "F": "2926mm, over-width",
    "L": "2591mm, over-width",
    "M": "2743mm, over-width",
    "N": "2895mm, over-width",
    "P": "2926mm, over-width",
}

# Type group -> (listed subtype digits, description).
TYPE_CODES = {
    "G": ({"0", "1", "2", "3"}, "general purpose (no ventilation)"),
    "V": ({"0", "2", "4"}, "general purpose (ventilated)"),
    "B": ({"0", "1", "3", "4", "5", "6"}, "dry bulk"),
    "S": ({"0", "1", "2"}, "named cargo"),
    "R": ({"0", "1", "2", "3"}, "refrigerated"),
    "H": ({"0", "1", "2", "5", "6"}, "refrigerated/heated"),
    "U": ({"0", "1", "2", "3", "4", "5"}, "open top"),
    "P": ({"0", "1", "2", "3", "4", "5"}, "platform / flat rack"),
    "T": ({"0", "1", "2", "3", "4", "5", "6", "7", "8"}, "tank"),
    "A": ({"0"}, "air/surface"),
}


def is_valid_size_type(code: str | None, strict: bool = False) -> bool:
    """Whether a 4-character size-type code is made of known length, height,
    type group and subtype characters.

    By default any digit is accepted as the subtype; with ``strict`` only the
    subtypes listed for the type group are.
    """
    text = normalize(code)
    if len(text) != 4:
        return False
    length, height, type_char, subtype = text
    if length not in LENGTH_CODES or height not in HEIGHT_CODES:
        return False
    if type_char not in TYPE_CODES or not subtype.isdigit():
        return False
    if strict:
        return subtype in TYPE_CODES[type_char][0]
    return True


def describe_size_type(code: str | None) -> str | None:
    """Describe a valid size-type code in words; None if it is not valid."""
    text = normalize(code)
    if not is_valid_size_type(text):
        return None
    return (
        "length "
        + LENGTH_CODES[text[0]]
        + ", height "
        + HEIGHT_CODES[text[1]]
        + ", "
        + TYPE_CODES[text[2]][1]
        + " "
        + text[3]
    )


def is_valid_owner_code(code: str | None, registry: OwnerCodeRegistry | None = None) -> bool:
    """Check an owner code's format and, given a non-empty registry, that it
    is registered."""
    text = normalize(code)
    if not RE_OWNER_CODE.fullmatch(text):
        return False
    if registry:
        return registry.is_registered(text)
    return True


class OwnerCodeRegistry:
    """The set of owner codes that really exist, supplied by the caller."""

    def __init__(self, codes):
        self.codes = set()
        for entry in codes:
            text = normalize(entry)
            if RE_OWNER_CODE.fullmatch(text):
                self.codes.add(text)
            elif len(text) == 3 and re.fullmatch(r"[A-Z]{3}", text):
                # Three letters register every equipment category.
                self.codes.add(text + "U")
                self.codes.add(text + "J")
                self.codes.add(text + "Z")

    @classmethod
    def from_file(cls, path: str) -> OwnerCodeRegistry:
        """Load a registry file: one code per line, '#' starts a comment."""
        kept = []
        with open(path, encoding="utf-8") as handle:
            first = True
            for line in handle:
                if first:
                    # A byte-order mark is not part of the first entry.
                    if line.startswith("\ufeff"):
                        line = line[1:]
                    first = False
                line = line.split("#", 1)[0].strip()
                if line:
                    kept.append(line)
        return cls(kept)

    def __len__(self) -> int:
        return len(self.codes)

    def __contains__(self, code: str) -> bool:
        return self.is_registered(code)

    def is_registered(self, code: str | None) -> bool:
        return normalize(code) in self.codes

    def prefixes_allowing(self, position: int, prefix: str) -> set[str]:
        """Characters that registered codes beginning with ``prefix`` have at
        index ``position``."""
        prefix = normalize(prefix)
        result = set()
        for code in self.codes:
            if len(code) != 4 or not code.startswith(prefix) or len(prefix) != position:
                continue
            result.add(code[position])
        return result


def _namespace(name, doc, names):
    module = types.ModuleType(name, doc)
    for attribute in names:
        setattr(module, attribute, globals()[attribute])
    return module


boxcode = _namespace(
    "boxcode",
    "Container code rules: ISO 6346 check digit, normalisation, validation,\n"
    "parsing, owner-code registry, confusable repair and size-type codes.",
    [
        "_build_letter_values",
        "LETTER_VALUE",
        "RE_CONTAINER_NO",
        "RE_OWNER_CODE",
        "RE_SERIAL",
        "CONFUSION_PAIRS",
        "compute_check_digit",
        "normalize",
        "is_valid",
        "ContainerNumber",
        "parse",
        "repair",
        "LENGTH_CODES",
        "HEIGHT_CODES",
        "TYPE_CODES",
        "is_valid_size_type",
        "describe_size_type",
        "is_valid_owner_code",
        "OwnerCodeRegistry",
    ],
)
boxcode.__all__ = list(BOXCODE_ALL)


# ===========================================================================
# fusion: fuse the readings of several camera views of one container
# ===========================================================================


def _expect(value, kind, name):
    """Raise TypeError unless ``value`` is of ``kind``."""
    if not isinstance(value, kind):
        raise TypeError(f"expected {name}, got {type(value).__name__}")


def _expect_view(view):
    if view is not None:
        _expect(view, list, "list")


def _spec_ok(category: str, text: str, registry=None) -> bool:
    """Whether ``text`` conforms to the format of field ``category``."""
    if category == "container_no":
        if not boxcode.is_valid(text):
            return False
        if registry:
            # The owner code as passed; is_registered normalises it.
            return registry.is_registered(text[:4])
        return True
    if category == "iso_type":
        return boxcode.is_valid_size_type(text, False)
    if category == "owner_code":
        return boxcode.is_valid_owner_code(text, registry)
    if category == "serial":
        return boxcode.RE_SERIAL.fullmatch(text) is not None
    return bool(text)


def edit_distance(a: str, b: str) -> int:
    """Levenshtein distance with unit costs, two rows at a time."""
    if a == b:
        return 0
    previous = list(range(len(b) + 1))
    for i, char_a in enumerate(a, 1):
        current = [i]
        for j, char_b in enumerate(b, 1):
            cost = 0 if char_a == char_b else 1
            current.append(
                min(
                    previous[j] + 1,  # delete char_a
                    current[j - 1] + 1,  # insert char_b
                    previous[j - 1] + cost,  # keep or substitute
                )
            )
        previous = current
    return previous[-1]


def has_consensus(views: list[list[tuple[str, float]]], max_ratio: float = 0.3) -> bool:
    """Whether every view's first choice lies close enough to that of the
    first view with candidates to be a reading of the same object."""
    tops = []
    for view in views:
        _expect_view(view)
        if not view:
            continue
        first = view[0]
        if first is not None:
            _expect(first, tuple, "tuple")
        text = first[0]
        if text is not None:
            _expect(text, str, "str")
        tops.append(text)
    if len(tops) < 2:
        return True
    reference = tops[0]
    # The limit scales with the reference's length: a fixed one is far too
    # permissive on short codes.
    limit = int(len(reference) * max_ratio)
    if limit < 1:
        limit = 1
    for top in tops[1:]:
        if edit_distance(reference, top) > limit:
            return False
    return True


def fuse_candidates(
    views: list[list[tuple[str, float]]],
    category: str,
    registry=None,
    require_consensus: bool = True,
    max_ratio: float = 0.3,
) -> tuple[str, float, bool, str]:
    """Fuse per-view (text, log probability) candidate lists into one answer.

    Returns (text, confidence, spec_ok, mode) with mode one of "empty",
    "single_view", "no_consensus", "candidate_sum", "positional_vote".
    """
    nonempty = []
    for view in views:
        _expect_view(view)
        if view:
            nonempty.append(view)

    if not nonempty:
        return "", 0.0, False, "empty"

    if len(nonempty) == 1:
        view = nonempty[0]
        for text, lp in view:
            if fusion._spec_ok(category, text, registry):
                return text, math.exp(min(lp, 0.0)), True, "single_view"
        text, lp = view[0]
        return text, math.exp(min(lp, 0.0)), False, "single_view"

    if require_consensus and not fusion.has_consensus(views, max_ratio):
        # The views disagree: answer from the most confident view alone.
        best_view = None
        best_lp = None
        for view in nonempty:
            first = view[0]
            _expect(first, tuple, "tuple")
            _, lp = first
            if best_view is None or lp > best_lp:
                best_view = view
                best_lp = lp
        text, lp = best_view[0]
        return text, math.exp(min(lp, 0.0)), fusion._spec_ok(category, text, registry), "no_consensus"

    # Stage 1: sum each text's log probability relative to each view's first
    # choice.
    score = collections.defaultdict(float)
    seen_in = collections.Counter()
    for view in views:
        if not view:
            continue
        first = view[0]
        _expect(first, tuple, "tuple")
        _, first_lp = first
        # A log probability must be a number; a text is refused, not parsed.
        if isinstance(first_lp, (str, bytes, bytearray)):
            raise TypeError(f"must be real number, not {type(first_lp).__name__}")
        best = float(first_lp)
        for candidate in view:
            _expect(candidate, tuple, "tuple")
            text, lp = candidate
            score[text] += lp - best
            seen_in[text] += 1

    n_views = len(nonempty)
    # Descending adjusted score: 3.0 off for every view that missed the text.
    ranked = sorted(
        score.items(),
        key=lambda item: -(item[1] - 3.0 * (n_views - seen_in[item[0]])),
    )
    for text, s in ranked:
        if fusion._spec_ok(category, text, registry):
            return text, min(math.exp(s / max(seen_in[text], 1)), 1.0), True, "candidate_sum"

    return _positional_vote(views, category, registry)


def _positional_vote(views, category, registry):
    """Stage 2 of fuse_candidates: a per-position vote among the first
    choices of the most common length, weighted by their probabilities."""
    lengths = collections.Counter()
    for view in views:
        if not view:
            continue
        first = view[0]
        _expect(first, tuple, "tuple")
        text, _ = first
        _expect(text, str, "str")
        lengths[len(text)] += 1
    # most_common keeps the first-met length among equal counts.
    length = lengths.most_common(1)[0][0]

    votes = [collections.defaultdict(float) for _ in range(length)]
    for view in views:
        if not view:
            continue
        text, lp = view[0]
        if len(text) != length:
            continue
        weight = math.exp(min(lp, 0.0))
        for i, ch in enumerate(text):
            votes[i][ch] += weight

    # max keeps the character that was voted for first among equal weights.
    voted = "".join(max(position, key=position.get) for position in votes)
    ok = fusion._spec_ok(category, voted, registry)

    if length == 0:
        return voted, 0.0, ok, "positional_vote"
    shares = 0.0
    for position, winner in zip(votes, voted):
        total = sum(position.values())
        if total == 0.0:
            share = 0.0
        else:
            share = position[winner] / total
        shares += share
    conf = shares / length
    return voted, conf, ok, "positional_vote"


def group_key(file_name: str) -> str:
    """Capture key of an image file name: the stem up to its second '-'."""
    import os
    import re

    stem = os.path.splitext(os.path.basename(file_name))[0]
    match = re.match(r"([^-]+-[^-]+)", stem)
    if match:
        return match.group(1)
    return stem


fusion = _namespace(
    "fusion",
    "Multi-view fusion: grouping by capture, per-category format checks, the\n"
    "consensus gate, candidate summing and positional voting.",
    ["_spec_ok", "edit_distance", "has_consensus", "fuse_candidates", "group_key"],
)
fusion.boxcode = boxcode


# ===========================================================================
# merge: re-join separately detected owner-code and serial fragments
# ===========================================================================


@dataclass(frozen=True)
class MergeResult:
    """Outcome of joining an owner-code fragment and a serial fragment."""

    number: str | None
    ok: bool
    how: str
    owner: str = ""
    serial: str = ""


def merge_owner_serial(owner: str, serial: str) -> MergeResult:
    """Join an owner code and a serial into a validated number, or refuse."""
    owner = boxcode.normalize(owner)
    serial = boxcode.normalize(serial)

    if len(owner) == 4 and len(serial) == 7:
        joined = owner + serial
        if boxcode.is_valid(joined):
            return MergeResult(joined, True, "joined", owner, serial)
        repaired, _ = boxcode.repair(joined)
        if repaired:
            return MergeResult(repaired, True, "joined", owner, serial)
        return MergeResult(joined, False, "failed", owner, serial)

    if len(owner) == 4 and len(serial) == 6:
        try:
            digit = boxcode.compute_check_digit(owner + serial)
        except ValueError:
            return MergeResult(None, False, "failed", owner, serial)
        number = owner + serial + str(digit)
        # The digit is right by construction, but the layout may still be
        # wrong (a letter in the serial, no category identifier).
        if not boxcode.is_valid(number):
            return MergeResult(None, False, "failed", owner, serial)
        return MergeResult(number, True, "computed_check_digit", owner, serial)

    return MergeResult(None, False, "failed", owner, serial)


def pair_fragments(fragments: list) -> list[tuple]:
    """Pair each owner-code fragment, in input order, with the nearest serial
    fragment not yet taken (by squared distance between box centres)."""
    # Two passes over the fragments: an input that is its own iterator would be used up by
    # the first, so it is read into a list once.
    first_pass = iter(fragments)
    if first_pass is fragments:
        fragments = list(first_pass)
        first_pass = iter(fragments)
    owners = [fragment for fragment in first_pass if fragment.category == "owner_code"]
    serials = [fragment for fragment in fragments if fragment.category == "serial"]
    if not owners or not serials:
        return []

    pairs = []
    used = set()
    for owner in owners:
        ocx, ocy = merge._center(owner.box)
        best_position = None
        best_distance = float("inf")
        for i, serial in enumerate(serials):
            if i in used:
                continue
            scx, scy = merge._center(serial.box)
            distance = (ocx - scx) ** 2 + (ocy - scy) ** 2
            if distance < best_distance:
                best_position = i
                best_distance = distance
        if best_position is not None:
            used.add(best_position)
            pairs.append((owner, serials[best_position]))
    return pairs


def _center(box) -> tuple[float, float]:
    """Centre point of an (x1, y1, x2, y2) box."""
    return ((box[0] + box[2]) / 2, (box[1] + box[3]) / 2)


def order_fragment(owner, serial) -> tuple:
    """Put two fragments into reading order: top to bottom when the owner
    box is taller than wide, otherwise left to right."""
    box = owner.box
    width = box[2] - box[0]
    height = box[3] - box[1]
    if width < height:
        def key(fragment):
            return fragment.box[1]
    else:
        def key(fragment):
            return fragment.box[0]
    first, second = sorted((owner, serial), key=key)
    return (first, second)


merge = _namespace(
    "merge",
    "Fragment merging: joining an owner code and a serial, fragment geometry\n"
    "and reading order, pairing of fragments within an image.",
    ["MergeResult", "merge_owner_serial", "pair_fragments", "_center", "order_fragment"],
)
merge.boxcode = boxcode


# ===========================================================================
# gate: one decision per gate capture from the recogniser's raw output
# ===========================================================================
#
# The rules are those the documentation of quaymark.gate states, in its order. Like the
# extension module, the reader reaches boxcode, fusion and merge through their namespaces at
# call time, and its candidates through ``gate.normalize_reading``.

FIELD_CONTAINER_NO = "container_no"
FIELD_ISO_TYPE = "iso_type"
FIELDS = (FIELD_CONTAINER_NO, FIELD_ISO_TYPE)

CATEGORY_OWNER_CODE = "owner_code"
CATEGORY_SERIAL = "serial"
CATEGORIES = (CATEGORY_OWNER_CODE, CATEGORY_SERIAL)

REASON_AGREED = "agreed"
REASON_REPAIRED = "repaired"
REASON_MERGED = "merged"
REASON_SINGLE_VIEW = "single_view"
REASON_COMPUTED_CHECK_DIGIT = "computed_check_digit"
REASON_NO_READING = "no_reading"
REASON_NO_VALID_NUMBER = "no_valid_number"
REASON_UNREGISTERED = "unregistered"
REASON_DISAGREEMENT = "disagreement"
REASON_UNVERIFIED_CHECK_DIGIT = "unverified_check_digit"
REASON_ONLY_ONE_VIEW = "only_one_view"
REASON_INSUFFICIENT_SUPPORT = "insufficient_support"
REASON_TOO_LARGE = "too_large"

REASONS = (
    REASON_AGREED,
    REASON_REPAIRED,
    REASON_MERGED,
    REASON_SINGLE_VIEW,
    REASON_COMPUTED_CHECK_DIGIT,
    REASON_NO_READING,
    REASON_NO_VALID_NUMBER,
    REASON_UNREGISTERED,
    REASON_DISAGREEMENT,
    REASON_UNVERIFIED_CHECK_DIGIT,
    REASON_ONLY_ONE_VIEW,
    REASON_INSUFFICIENT_SUPPORT,
    REASON_TOO_LARGE,
)
ACCEPTED_REASONS = frozenset(
    (REASON_AGREED, REASON_REPAIRED, REASON_MERGED, REASON_SINGLE_VIEW, REASON_COMPUTED_CHECK_DIGIT)
)

# Log probabilities are capped into [LP_FLOOR, 0.0]; NaN and non-numbers sit below the floor.
LP_FLOOR = -100.0
LP_NAN = -101.0

# Kinds of reading, strongest first; the order is the one the accepting reason is chosen by.
_KIND_READ = 0
_KIND_JOINED = 1
_KIND_REPAIRED = 2
_KIND_COMPUTED = 3
_KIND_PARTIAL = 4
_SERIAL_AND_CHECK = 7
# The serial digits of a number, the places where a second container's number differs.
_SERIAL_START = 4
_CHECK_PLACE = 10

_NUMBER_LENGTH = 11
_SIZE_TYPE_LENGTH = 4
# Characters of an 11-character text that may fit their place neither as read nor swapped.
_NUMBER_MISFITS = 2
# Edits past which a reading is of another number, as the consensus gate counts them (30 %).
_FAR = 3
# Edits in its serial and check digit past which a far reading is another container's, not this
# one's with the owner code garbled.
_FAR_SERIAL = 2
# Views a lone rival view is outvoted by (one fewer when the rival is not that view's first
# choice), and the margin a valid number a few characters off the answer needs to be outvoted.
_OUTVOTING = 3
_CLOSE_MARGIN = 2
_SIZE_TYPE_MISFITS = 1
# The fragments of each category an image's pairs are made from: its first ones.
_PAIRED_FRAGMENTS = 32
# What one capture may hold by default (images, items of a candidate list, items of a fragment
# list), and the largest value min_support and the limits may take.
_DEFAULT_MAX_IMAGES = 100
_DEFAULT_MAX_CANDIDATES = 100
_DEFAULT_MAX_FRAGMENTS = 100
_LARGEST_SETTING = 1_000_000_000

_LETTERS = "ABCDEFGHIJKLMNOPQRSTUVWXYZ"
_DIGITS = "0123456789"
# The recogniser's digit/letter confusions, as boxcode.repair swaps them.
_PARTNER = {
    "0": "O", "O": "0", "1": "I", "I": "1", "2": "Z",
    "Z": "2", "5": "S", "S": "5", "6": "G", "G": "6", "8": "B", "B": "8",
}


@dataclass(frozen=True)
class Policy:
    """The settings of the decision; the defaults are the safe ones."""

    min_support: int = 2
    accept_single_view: bool = False
    accept_computed_check_digit: bool = False
    require_registered: bool = True
    max_images: int = _DEFAULT_MAX_IMAGES
    max_candidates: int = _DEFAULT_MAX_CANDIDATES
    max_fragments: int = _DEFAULT_MAX_FRAGMENTS

    def __post_init__(self) -> None:
        _validate_policy(self)


def _validate_policy(policy: Policy) -> None:
    """Every field of its kind and within its range: the one rule at construction and when the
    reader reads a policy."""
    for name in ("min_support", "max_images", "max_candidates", "max_fragments"):
        value = getattr(policy, name)
        if type(value) is not int:
            raise TypeError("Policy." + name + ": expected int, got " + type(value).__name__)
        if not 1 <= value <= _LARGEST_SETTING:
            if value >= 2**63:
                got = "an int larger than " + str(_LARGEST_SETTING)
            elif value < -(2**63):
                got = "an int smaller than 1"
            else:
                got = str(value)
            raise ValueError(
                "Policy." + name + ": must be from 1 to " + str(_LARGEST_SETTING) + ", got " + got
            )
    for name in ("accept_single_view", "accept_computed_check_digit", "require_registered"):
        value = getattr(policy, name)
        if type(value) is not bool:
            raise TypeError("Policy." + name + ": expected bool, got " + type(value).__name__)


@dataclass(frozen=True)
class ImageEvidence:
    """What one image contributed: its best reading of each field that can be one."""

    file: str | None
    container_no: str | None
    iso_type: str | None


@dataclass(frozen=True)
class CaptureReading:
    """The decision for one capture."""

    container_no: str | None
    accepted: bool
    reason: str
    confidence: float
    support: int
    views: int
    iso_type: str | None
    iso_type_accepted: bool
    iso_type_description: str | None
    evidence: tuple[ImageEvidence, ...]


@dataclass(frozen=True)
class _Fragment:
    """A fragment as merge wants it, once its parts have been checked."""

    category: str
    text: str
    box: tuple[float, float, float, float]


# --- normalisation ------------------------------------------------------------------------------


def _fold(text: str) -> str | None:
    """The A-Z0-9 form of a text, or None when a character cannot belong to a code."""
    out = []
    for source in text:
        produced = 0
        # One character at a time, so that a compatibility form that spells several (a fraction,
        # a ligature, a roman numeral) is refused instead of growing the code.
        for ch in unicodedata.normalize("NFKC", source):
            if "A" <= ch <= "Z" or "0" <= ch <= "9":
                out.append(ch)
            elif "a" <= ch <= "z":
                out.append(chr(ord(ch) - 32))
            elif ch.isdecimal():
                out.append(chr(ord("0") + unicodedata.decimal(ch)))
            else:
                kind = unicodedata.category(ch)
                # Separators, punctuation, symbols (box lines) and control or format characters
                # are what the recogniser saw around a code, never part of it.
                if kind[0] in "ZPS" or kind == "Cc" or kind == "Cf":
                    continue
                return None
            produced += 1
        if produced > 1:
            return None
    if not out:
        return None
    return "".join(out)


def normalize_reading(text: object, field: str) -> str | None:
    """The normalised form of one candidate text for ``field``, or None when it cannot be one."""
    if field not in FIELDS:
        raise ValueError("unknown field " + repr(field) + "; known fields: " + ", ".join(FIELDS))
    if not isinstance(text, str):
        return None
    return _fold(text)


def _fits(ch: str, allowed: str) -> bool:
    if ch in allowed:
        return True
    partner = _PARTNER.get(ch)
    return partner is not None and partner in allowed


def _number_shaped(text: str, shortest: int, longest: int) -> bool:
    """Whether a text of shortest..longest characters reads as letters then digits, but for
    at most two characters that fit neither as read nor swapped."""
    if len(text) < shortest or len(text) > longest:
        return False
    misfits = 0
    for i in range(len(text)):
        if not _fits(text[i], _LETTERS if i < 4 else _DIGITS):
            misfits += 1
    return misfits <= _NUMBER_MISFITS


def _can_be_number(text: str) -> bool:
    # Ten characters are an owner code and serial whose check digit went unread.
    return _number_shaped(text, _NUMBER_LENGTH - 1, _NUMBER_LENGTH)


def _compatible(read: str, wanted: str) -> bool:
    return read == wanted or _PARTNER.get(read) == wanted


def _contradicted(number: str, tops: list[str], places: list[int]) -> bool:
    """Whether at one of the places the views' first choices agree on a character that is
    neither the number's nor its confusable partner, two or more and more than agree with it."""
    for i in places:
        agree = 0
        differ = 0
        for top in tops:
            if i < len(top):
                if _compatible(top[i], number[i]):
                    agree += 1
                else:
                    differ += 1
        if differ >= 2 and differ > agree:
            return True
    return False


def _can_be_size_type(text: str) -> bool:
    if len(text) != _SIZE_TYPE_LENGTH:
        return False
    places = (
        "".join(sorted(boxcode.LENGTH_CODES)),
        "".join(sorted(boxcode.HEIGHT_CODES)),
        _LETTERS,
        _DIGITS,
    )
    misfits = 0
    for i in range(_SIZE_TYPE_LENGTH):
        if not _fits(text[i], places[i]):
            misfits += 1
    return misfits <= _SIZE_TYPE_MISFITS


def _log_probability(value: object) -> float:
    # bool is an int to Python, but never a log probability.
    if type(value) is bool or not isinstance(value, (int, float)):
        return LP_NAN
    if isinstance(value, int):
        if value > 0:
            return 0.0
        if value < LP_FLOOR:
            return LP_FLOOR
        return float(value)
    if math.isnan(value):
        return LP_NAN
    if value > 0.0:
        return 0.0
    if value < LP_FLOOR:
        return LP_FLOOR
    return float(value)


def _add_log(a: float, b: float) -> float:
    """log(exp(a) + exp(b)), larger first, capped at 0.0."""
    if a < b:
        a, b = b, a
    total = a + math.log1p(math.exp(b - a))
    if total > 0.0:
        return 0.0
    return total


def _candidates(
    raw: object, field: str, limit: int | None = None
) -> tuple[list[tuple[str, float]], str | None, int]:
    """An image's candidates for a field, normalised, merged and ranked, the recogniser's own
    first choice among them (its best-ranked one before spellings that normalise alike add up),
    and the list's length: a list longer than `limit` is not read."""
    if not isinstance(raw, (list, tuple)):
        return [], None, 0
    listed = len(raw)
    if (limit is not None and listed > limit) or listed == 0:
        return [], None, listed
    texts: list[str] = []
    lps: list[float] = []
    first: str | None = None
    first_lp = LP_NAN
    for pair in raw:
        if not isinstance(pair, (list, tuple)) or len(pair) != 2:
            continue
        text = gate.normalize_reading(pair[0], field)
        if text is None:
            continue
        lp = _log_probability(pair[1])
        if first is None or lp > first_lp:
            first = text
            first_lp = lp
        found = -1
        for j in range(len(texts)):
            if texts[j] == text:
                found = j
                break
        if found < 0:
            texts.append(text)
            lps.append(lp)
        elif lp != LP_NAN or lps[found] == LP_NAN:
            # A NaN adds no probability, but two NaNs stay a NaN.
            lps[found] = lp if lps[found] == LP_NAN else _add_log(lps[found], lp)
    order = sorted(range(len(texts)), key=lambda j: (-lps[j], j))
    return [(texts[j], lps[j]) for j in order], first, listed


def _fragments(raw: object, limit: int | None = None) -> tuple[list[_Fragment], int]:
    """An image's usable fragments, and the list's length: a list longer than `limit` is not
    read."""
    if not isinstance(raw, (list, tuple)):
        return [], 0
    listed = len(raw)
    if (limit is not None and listed > limit) or listed == 0:
        return [], listed
    out = []
    for item in raw:
        if isinstance(item, Mapping):
            category = item.get("category")
            text = item.get("text")
            box = item.get("box")
        else:
            category = getattr(item, "category", None)
            text = getattr(item, "text", None)
            box = getattr(item, "box", None)
        if not isinstance(category, str) or category not in CATEGORIES:
            continue
        if not isinstance(text, str):
            continue
        folded = _fold(text)
        if folded is None:
            continue
        if not isinstance(box, (list, tuple)) or len(box) != 4:
            continue
        corners = []
        for value in box:
            if type(value) is bool or not isinstance(value, (int, float)):
                break
            try:
                number = float(value)
            except OverflowError:  # an int beyond a float's range: a corner out of any image
                break
            if not math.isfinite(number):
                break
            corners.append(number)
        if len(corners) != 4:
            continue
        out.append(_Fragment(category, folded, (corners[0], corners[1], corners[2], corners[3])))
    return out, listed


# --- one image ----------------------------------------------------------------------------------


@dataclass
class _Image:
    file: str | None
    numbers: list[tuple[str, float]]
    sizes: list[tuple[str, float]]
    fragments: list[_Fragment]
    first_choice: str | None  # the number field's first candidate as the recogniser ranked it
    candidates_listed: int = 0  # the length of its longer candidate list
    fragments_listed: int = 0  # the length of its fragment list


def _image(
    item: object, position: str, max_candidates: int | None = None,
    max_fragments: int | None = None
) -> _Image:
    """The image `item`; a list longer than its limit is not read (the capture is then too
    large)."""
    if isinstance(item, Mapping):
        file = item.get("file")
        fields = item.get("fields")
        fragments = item.get("fragments")
    elif hasattr(item, "fields") or hasattr(item, "fragments"):
        file = getattr(item, "file", None)
        fields = getattr(item, "fields", None)
        fragments = getattr(item, "fragments", None)
    else:
        raise TypeError(
            position
            + ": expected a mapping or an object with fields and fragments, got "
            + type(item).__name__
        )
    numbers: list[tuple[str, float]] = []
    sizes: list[tuple[str, float]] = []
    first_choice: str | None = None
    file = file if isinstance(file, str) else None
    listed = 0
    if isinstance(fields, Mapping):
        numbers, first_choice, listed = _candidates(
            fields.get(FIELD_CONTAINER_NO), FIELD_CONTAINER_NO, max_candidates
        )
        sizes, _first, listed_sizes = _candidates(
            fields.get(FIELD_ISO_TYPE), FIELD_ISO_TYPE, max_candidates
        )
        listed = max(listed, listed_sizes)
    found, fragments_listed = _fragments(fragments, max_fragments)
    return _Image(file, numbers, sizes, found, first_choice, listed, fragments_listed)


# --- the decision -------------------------------------------------------------------------------


class _Tally:
    """What the views say about one number."""

    def __init__(self, number: str, order: int) -> None:
        self.number = number
        self.order = order
        self.views: list[int] = []  # indices of the supporting views
        self.kinds: list[int] = []  # the strongest kind per supporting view
        self.weights: list[float] = []  # the largest weight per supporting view
        self.first = 0  # views whose first valid reading, in rank order, is this number
        self.top = 0  # views whose first choice itself reads as this number
        self.plain_top = 0  # views whose first choice is this number as it stands
        self.tails: list[int] = []  # views that read its serial and check digit as they stand
        self.swapped: list[str] = []  # the 11-character readings that swaps turned into it

    def add(self, view: int, kind: int, weight: float) -> None:
        for i in range(len(self.views)):
            if self.views[i] == view:
                if kind < self.kinds[i]:
                    self.kinds[i] = kind
                if weight > self.weights[i]:
                    self.weights[i] = weight
                return
        self.views.append(view)
        self.kinds.append(kind)
        self.weights.append(weight)

    def support(self) -> int:
        return len(self.views)

    def weight(self) -> float:
        total = 0.0
        for w in self.weights:
            total += w
        return total

    def direct(self) -> int:
        count = 0
        for kind in self.kinds:
            if kind == _KIND_READ or kind == _KIND_JOINED:
                count += 1
        return count

    def verified(self) -> int:
        """Views that read its check digit with the rest (read, joined or repaired), or 1 when
        one view's first ten characters, completed, give the check digit another view read
        with the serial."""
        count = 0
        for kind in self.kinds:
            if kind != _KIND_COMPUTED and kind != _KIND_PARTIAL:
                count += 1
        if count > 0:
            return count
        for i in range(len(self.views)):
            if self.kinds[i] == _KIND_COMPUTED:
                for tail in self.tails:
                    if tail != self.views[i]:
                        return 1
        return 0


def _completed(prefix: str) -> str | None:
    """The valid number an owner code and serial make with their computed check digit."""
    try:
        digit = boxcode.compute_check_digit(prefix)
    except ValueError:
        return None
    number = prefix + str(digit)
    if not boxcode.is_valid(number):
        return None
    return number


def _tally(tallies: dict[str, _Tally], number: str) -> _Tally:
    found = tallies.get(number)
    if found is None:
        found = _Tally(number, len(tallies))
        tallies[number] = found
    return found


def _ranked(tallies: list[_Tally]) -> list[_Tally]:
    # A number some view verified comes before one whose check digit was only ever computed.
    return sorted(
        tallies,
        key=lambda t: (t.verified() == 0, -t.support(), -t.first, -t.weight(), t.order),
    )


def _serial(number: str) -> str:
    return number[_SERIAL_START:_CHECK_PLACE]


def _registered(number: str, registry: boxcode.OwnerCodeRegistry | None) -> bool:
    return registry is not None and registry.is_registered(number[:4])


def _paired(fragments: list[_Fragment]) -> list[_Fragment]:
    """The fragments an image's pairs are made from: its first _PAIRED_FRAGMENTS of each
    category, in their order."""
    taken = {CATEGORY_OWNER_CODE: 0, CATEGORY_SERIAL: 0}
    out = []
    for fragment in fragments:
        taken[fragment.category] += 1
        if taken[fragment.category] <= _PAIRED_FRAGMENTS:
            out.append(fragment)
    return out


def _read_numbers(
    images: list[_Image], registry: boxcode.OwnerCodeRegistry | None, policy: Policy
) -> tuple[str | None, bool, str, float, int, int, list[str | None], list[str | None]]:
    """(number, accepted, reason, confidence, support, views, per-image best reading and first
    reading)."""
    use_register = registry is not None and len(registry) > 0
    tallies: dict[str, _Tally] = {}
    evidence: list[str | None] = []
    firsts: list[str | None] = []
    parts: list[list[str]] = []  # per image: its readings of a serial and check digit alone
    image_views: list[int] = []  # per image: its view, or -1
    fusion_views: list[list[tuple[str, float]]] = []
    tops: list[str] = []  # the views' first choices, where they have a number's shape
    shaped_readings: list[tuple[int, str]] = []  # (image, its first number-shaped reading)
    view = 0
    for image in images:
        found: list[str] = []
        for text, _lp in image.numbers:
            if len(text) == _SERIAL_AND_CHECK:
                found.append(text)
        for fragment in image.fragments:
            if fragment.category == CATEGORY_SERIAL and len(fragment.text) == _SERIAL_AND_CHECK:
                found.append(fragment.text)
        parts.append(found)
        image_views.append(-1)
        best: str | None = None
        for text, _lp in image.numbers:
            if _can_be_number(text) and (best is None or len(text) > len(best)):
                best = text
                if len(text) == _NUMBER_LENGTH:
                    break
        evidence.append(best)
        shaped: str | None = None
        for text, _lp in image.numbers:
            if _number_shaped(text, _NUMBER_LENGTH - 1, _NUMBER_LENGTH + 1):
                shaped = text
                break
        first: str | None = None
        if best is not None:
            top_text, top = image.numbers[0]
            shown = image.first_choice
            if shown is not None and len(shown) == _NUMBER_LENGTH and _can_be_number(shown):
                tops.append(shown)
            for text, lp in image.numbers:
                relative = math.exp(lp - top)
                number: str | None = None
                if boxcode.is_valid(text):
                    number = text
                    _tally(tallies, text).add(view, _KIND_READ, relative)
                elif len(text) == _NUMBER_LENGTH:
                    repaired, swaps = boxcode.repair(text)
                    if repaired is not None and swaps > 0:
                        number = repaired
                        _tally(tallies, repaired).add(view, _KIND_REPAIRED, 0.5 * relative)
                        tallies[repaired].swapped.append(text)
                elif len(text) == _NUMBER_LENGTH - 1:
                    completed = _completed(text)
                    if completed is not None:
                        number = completed
                        _tally(tallies, completed).add(view, _KIND_COMPUTED, 0.5 * relative)
                if first is None:
                    first = number
                    if number is not None and text == top_text:
                        tallies[number].top += 1
                        if number == text:
                            tallies[number].plain_top += 1
            fusion_views.append(list(image.numbers))
        if first is None:
            # Fragments only where the image read no whole number.
            joined_any = False
            for owner, serial in merge.pair_fragments(_paired(image.fragments)):
                result = merge.merge_owner_serial(owner.text, serial.text)
                if len(owner.text) + len(serial.text) == _NUMBER_LENGTH:
                    joined_any = True
                if not result.ok or result.number is None:
                    continue
                joined_any = True
                if result.how == "computed_check_digit":
                    kind, weight = _KIND_COMPUTED, 0.5
                elif result.number == result.owner + result.serial:
                    kind, weight = _KIND_JOINED, 1.0
                else:
                    kind, weight = _KIND_REPAIRED, 0.5
                _tally(tallies, result.number).add(view, kind, weight)
                if first is None:
                    first = result.number
                    if best is None:
                        evidence[-1] = result.number
                    tallies[first].top += 1
            if best is None and not joined_any:
                firsts.append(None)
                if shaped is not None:
                    shaped_readings.append((len(firsts) - 1, shaped))
                continue
        firsts.append(first)
        image_views[-1] = view
        if shaped is not None:
            shaped_readings.append((len(firsts) - 1, shaped))
        if first is not None:
            tallies[first].first += 1
        view += 1
    views = view
    if views == 0:
        return None, False, REASON_NO_READING, 0.0, 0, 0, evidence, firsts

    if len(fusion_views) > 1:
        fused, _conf, ok, _mode = fusion.fuse_candidates(
            fusion_views,
            FIELD_CONTAINER_NO,
            registry if use_register and policy.require_registered else None,
            False,
        )
        if ok and boxcode.is_valid(fused) and fused not in tallies:
            # Rebuilt from pieces that no view read or repaired into it: a proposal for the
            # person who settles the capture, with no view to support it.
            _tally(tallies, fused)

    # An image that read a serial and check digit alone (the owner code cut off, or a block of its
    # own) agrees with every number that ends in them, as far as it read.
    for i in range(len(images)):
        if not parts[i]:
            continue
        for tally in list(tallies.values()):
            if tally.number[4:] in parts[i]:
                if image_views[i] < 0:
                    image_views[i] = view
                    view += 1
                tally.add(image_views[i], _KIND_PARTIAL, 0.5)
                tally.tails.append(image_views[i])
    # A reading that is no valid number but agrees with one as far as it goes is part of it: one
    # that ends in its serial and check digit behind other letters (the owner code misread,
    # doubled or cut short), or a first choice one character off it (a boxed check digit read as
    # another or with a stroke of its box, a character dropped or doubled).
    numbers = list(tallies.values())
    for i in range(len(images)):
        image = images[i]
        for rank in range(len(image.numbers)):
            text, lp = image.numbers[rank]
            if len(text) < _NUMBER_LENGTH - 1 or len(text) > _NUMBER_LENGTH + 1:
                continue
            if boxcode.is_valid(text):
                continue
            weight = 0.5 * math.exp(lp - image.numbers[0][1])
            for tally in numbers:
                tail = text[-_SERIAL_AND_CHECK:] == tally.number[_SERIAL_START:]
                if not tail and (rank > 0 or fusion.edit_distance(text, tally.number) != 1):
                    continue
                if image_views[i] < 0:
                    image_views[i] = view
                    view += 1
                tally.add(image_views[i], _KIND_PARTIAL, weight)
                if tail:
                    tally.tails.append(image_views[i])
    views = view

    denominator = float(views if views > policy.min_support else policy.min_support)
    candidates = list(tallies.values())
    if not candidates:
        return None, False, REASON_NO_VALID_NUMBER, 0.0, 0, views, evidence, firsts
    if use_register:
        eligible = [t for t in candidates if _registered(t.number, registry)]
        if policy.require_registered:
            if not eligible:
                best_unregistered = _ranked(candidates)[0]
                return (
                    best_unregistered.number,
                    False,
                    REASON_UNREGISTERED,
                    best_unregistered.weight() / denominator,
                    best_unregistered.support(),
                    views,
                    evidence,
                    firsts,
                )
            ranked = _ranked(eligible)
        else:
            others = [t for t in candidates if not _registered(t.number, registry)]
            ranked = _ranked(eligible) + _ranked(others)
    else:
        ranked = _ranked(candidates)
    answer = ranked[0]
    confidence = answer.weight() / denominator
    if confidence > 1.0:
        confidence = 1.0
    support = answer.support()

    def refuse(
        reason: str,
    ) -> tuple[str | None, bool, str, float, int, int, list[str | None], list[str | None]]:
        return answer.number, False, reason, confidence, support, views, evidence, firsts

    for rival in candidates:
        if rival is answer:
            continue
        if (
            use_register
            and policy.require_registered
            and not _registered(rival.number, registry)
            and _serial(rival.number) == _serial(answer.number)
        ):
            continue
        # A verified rival supported as widely is as good an answer.
        if rival.verified() > 0 and rival.support() >= support:
            return refuse(REASON_DISAGREEMENT)
        if rival.direct() == 0:
            # A rival that no view read as it stands, only completed with a computed digit (a
            # dropped character gives ten characters too) or repaired, counts only when it is
            # what two views read first that do not support the answer: ten characters that are
            # the answer with one dropped are the answer's.
            own = 0
            for i in range(len(images)):
                if firsts[i] == rival.number and image_views[i] not in answer.views:
                    own += 1
            if own >= 2:
                return refuse(REASON_DISAGREEMENT)
            continue
        # Read first by two views, or by as many as the answer, unless it is a lone view against
        # three, or against two when that view itself put another reading first.
        if rival.first >= 2:
            return refuse(REASON_DISAGREEMENT)
        lone = rival.support() == 1 and (
            support >= _OUTVOTING or (rival.top == 0 and support >= _OUTVOTING - 1)
        )
        if rival.first > 0 and rival.first >= answer.first and not lone:
            return refuse(REASON_DISAGREEMENT)
        # Two valid numbers a few characters apart, one a view's first choice as it stands: a
        # misread that happened to validate in one of them, which only a clear majority settles.
        if (
            rival.plain_top > 0
            and support < rival.support() + _CLOSE_MARGIN
            and fusion.edit_distance(rival.number, answer.number) <= _FAR
        ):
            return refuse(REASON_DISAGREEMENT)
    # Images that read a number far from the answer, valid or not, saw something else: a second
    # container whose own number none of them read right.  Far in its serial and check digit
    # too, or it is this container with the owner code garbled.
    dissent = 0
    for i, text in shaped_readings:
        if image_views[i] >= 0 and image_views[i] in answer.views:
            continue
        if fusion.edit_distance(text, answer.number) <= _FAR:
            continue
        serial = answer.number[_SERIAL_START:]
        if fusion.edit_distance(text[_SERIAL_START:], serial) <= _FAR_SERIAL:
            continue
        dissent += 1
    if dissent >= 2 or (dissent > 0 and dissent >= support):
        return refuse(REASON_DISAGREEMENT)
    # A number that only lower-ranked candidates hold, where the first choices agree on another
    # serial digit, is a misread that happened to validate (a serial digit changed to fit a
    # check digit that was read wrong).  At the check digit itself the first choices read the
    # boxed digit badly, and the first ten characters they agree on are the number's.
    serial_places = list(range(_SERIAL_START, _CHECK_PLACE))
    if answer.top == 0 and _contradicted(answer.number, tops, serial_places):
        return refuse(REASON_DISAGREEMENT)
    # A number that only swaps gave is contradicted where views read, at a serial place a swap
    # changed, another digit than the swap made (a lower-case g read for a 9 is no 6).
    if answer.direct() == 0 and answer.swapped:
        swapped_places = []
        for text in answer.swapped:
            for i in serial_places:
                if text[i] != answer.number[i] and i not in swapped_places:
                    swapped_places.append(i)
        if _contradicted(answer.number, tops, swapped_places):
            return refuse(REASON_DISAGREEMENT)

    if support == 0:
        return refuse(REASON_INSUFFICIENT_SUPPORT)
    if answer.verified() == 0 and not policy.accept_computed_check_digit:
        return refuse(REASON_UNVERIFIED_CHECK_DIGIT)
    if views == 1:
        if not policy.accept_single_view:
            return refuse(REASON_ONLY_ONE_VIEW)
        reason = REASON_SINGLE_VIEW
    elif support < policy.min_support:
        return refuse(REASON_INSUFFICIENT_SUPPORT)
    elif answer.verified() == 0:
        reason = REASON_COMPUTED_CHECK_DIGIT
    else:
        kinds = sorted(answer.kinds)
        weakest = kinds[policy.min_support - 1]
        if weakest == _KIND_READ:
            reason = REASON_AGREED
        elif weakest == _KIND_REPAIRED:
            reason = REASON_REPAIRED
        else:
            reason = REASON_MERGED
    return answer.number, True, reason, confidence, support, views, evidence, firsts


def _read_size_types(
    images: list[_Image], policy: Policy, elsewhere: list[bool]
) -> tuple[str | None, bool, list[str | None]]:
    """(code, accepted, per-image best reading) of the size-type field, from the images not
    marked as looking elsewhere."""
    tallies: dict[str, _Tally] = {}
    evidence: list[str | None] = []
    view = 0
    for i in range(len(images)):
        image = images[i]
        best: str | None = None
        for text, _lp in image.sizes:
            if _can_be_size_type(text):
                best = text
                break
        evidence.append(best)
        if best is None or elsewhere[i]:
            continue
        top = image.sizes[0][1]
        first: str | None = None
        for text, lp in image.sizes:
            if boxcode.is_valid_size_type(text, True):
                _tally(tallies, text).add(view, _KIND_READ, math.exp(lp - top))
                if first is None:
                    first = text
        if first is not None:
            tallies[first].first += 1
        view += 1
    if not tallies:
        return None, False, evidence
    # With no check digit, a code further down a view's list is as valid as the right one (15G1
    # for L5G1), so the vote is among first readings, and the rest only breaks ties.
    ranked = sorted(tallies.values(), key=lambda t: (-t.first, -t.support(), -t.weight(), t.order))
    answer = ranked[0]
    for rival in ranked[1:]:
        # No check digit backs a majority, and a recogniser repeats its misreads across views
        # (A2G1 for 42G1 in three of four): any image that first reads another code refuses.
        if rival.first > 0:
            return answer.number, False, evidence
    if view == 1:
        return answer.number, policy.accept_single_view and answer.first == 1, evidence
    return answer.number, answer.first >= policy.min_support, evidence


def _check_registry(registry: object) -> boxcode.OwnerCodeRegistry | None:
    if registry is None or isinstance(registry, boxcode.OwnerCodeRegistry):
        return registry
    raise TypeError(
        "registry: expected a boxcode.OwnerCodeRegistry or None, got " + type(registry).__name__
    )


def _check_policy(policy: object) -> Policy:
    if policy is None:
        return Policy()
    if not isinstance(policy, Policy):
        raise TypeError("policy: expected a gate.Policy or None, got " + type(policy).__name__)
    _validate_policy(policy)
    return policy


def _too_large(images: list[_Image], policy: Policy) -> bool:
    """Whether the capture holds more than the policy allows."""
    return len(images) > policy.max_images or any(
        image.candidates_listed > policy.max_candidates
        or image.fragments_listed > policy.max_fragments
        for image in images
    )


def _refused_as_too_large(images: list[_Image]) -> CaptureReading:
    """The refusal of a capture too large, with the images read by their file names alone."""
    evidence = tuple(ImageEvidence(image.file, None, None) for image in images)
    return CaptureReading(None, False, REASON_TOO_LARGE, 0.0, 0, 0, None, False, None, evidence)


def _iterate(images: Iterable[object]) -> Iterator[object]:
    if isinstance(images, (Mapping, str, bytes, bytearray)):
        raise TypeError(
            "images: expected an iterable of images, got " + type(images).__name__
        )
    try:
        return iter(images)
    except TypeError:
        raise TypeError(
            "images: expected an iterable of images, got " + type(images).__name__
        ) from None


def _decide(
    images: list[_Image], registry: boxcode.OwnerCodeRegistry | None, policy: Policy
) -> CaptureReading:
    if _too_large(images, policy):
        return _refused_as_too_large(images)
    number, accepted, reason, confidence, support, views, numbers, firsts = _read_numbers(
        images, registry, policy
    )
    # Beside an accepted number, an image whose first reading is another container's number read
    # that container's size type.  Without one, no image can be said to look elsewhere.
    elsewhere = []
    for first in firsts:
        elsewhere.append(accepted and first is not None and number is not None
                         and _serial(first) != _serial(number))
    size_type, size_accepted, sizes = _read_size_types(images, policy, elsewhere)
    if reason == REASON_DISAGREEMENT:
        # Two containers in view: which of them a size type belongs to is for a person to say.
        size_accepted = False
    description = None
    if size_accepted and size_type is not None:
        description = boxcode.describe_size_type(size_type)
    evidence = []
    for i in range(len(images)):
        evidence.append(ImageEvidence(images[i].file, numbers[i], sizes[i]))
    return CaptureReading(
        number,
        accepted,
        reason,
        confidence,
        support,
        views,
        size_type,
        size_accepted,
        description,
        tuple(evidence),
    )


def read_capture(
    images: Iterable[object], registry: object = None, policy: object = None
) -> CaptureReading:
    """The decision for the images of one capture."""
    checked_registry = _check_registry(registry)
    checked = _check_policy(policy)
    parsed = []
    index = 0
    # A capture past a limit is refused as it is found to be: what follows is not read.
    for item in _iterate(images):
        if index == checked.max_images:
            return _refused_as_too_large(parsed)
        image = _image(
            item, "images[" + str(index) + "]", checked.max_candidates, checked.max_fragments
        )
        parsed.append(image)
        index += 1
        if _too_large([image], checked):
            break
    return _decide(parsed, checked_registry, checked)


def _read_stream(
    items: Iterator[object], registry: boxcode.OwnerCodeRegistry | None, policy: Policy
) -> Iterator[tuple[str, CaptureReading]]:
    key: str | None = None
    pending: list[_Image] = []
    # A capture keeps no image past max_images: it is too large, whatever else comes.
    overflow = False
    index = 0

    def decided() -> CaptureReading:
        if overflow:
            return _refused_as_too_large(pending)
        return _decide(pending, registry, policy)

    for item in items:
        image = _image(item, "images[" + str(index) + "]")
        index += 1
        # An image without a file name cannot be told to belong with any other.
        image_key = fusion.group_key(image.file) if image.file is not None else None
        if pending and (image_key is None or image_key != key):
            yield (key if key is not None else ""), decided()
            pending, overflow = [], False
        key = image_key
        if len(pending) < policy.max_images:
            pending.append(image)
        else:
            overflow = True
        if image_key is None:
            yield "", decided()
            pending, overflow = [], False
    if pending:
        yield (key if key is not None else ""), decided()


def read_captures(
    images: Iterable[object], registry: object = None, policy: object = None
) -> Iterator[tuple[str, CaptureReading]]:
    """(capture key, decision) for a stream of images, one capture at a time."""
    checked_registry = _check_registry(registry)
    checked = _check_policy(policy)
    return _read_stream(_iterate(images), checked_registry, checked)


gate = _namespace(
    "gate",
    "One decision per gate capture: a container number to use, or a refusal that says why.",
    [
        "FIELD_CONTAINER_NO",
        "FIELD_ISO_TYPE",
        "FIELDS",
        "CATEGORY_OWNER_CODE",
        "CATEGORY_SERIAL",
        "CATEGORIES",
        "REASON_AGREED",
        "REASON_REPAIRED",
        "REASON_MERGED",
        "REASON_SINGLE_VIEW",
        "REASON_COMPUTED_CHECK_DIGIT",
        "REASON_NO_READING",
        "REASON_NO_VALID_NUMBER",
        "REASON_UNREGISTERED",
        "REASON_DISAGREEMENT",
        "REASON_UNVERIFIED_CHECK_DIGIT",
        "REASON_ONLY_ONE_VIEW",
        "REASON_INSUFFICIENT_SUPPORT",
        "REASON_TOO_LARGE",
        "REASONS",
        "ACCEPTED_REASONS",
        "LP_FLOOR",
        "LP_NAN",
        "Policy",
        "ImageEvidence",
        "CaptureReading",
        "_Fragment",
        "normalize_reading",
        "read_capture",
        "read_captures",
    ],
)
gate.boxcode = boxcode
gate.fusion = fusion
gate.merge = merge


# ===========================================================================
# Self-check
# ===========================================================================

if __name__ == "__main__":
    assert boxcode.compute_check_digit("CSQU305438") == 3
    assert boxcode.compute_check_digit("TEMU310800") == 0
    assert boxcode.is_valid("csqu 305438-3") and not boxcode.is_valid("CSQU3054384")
    assert str(boxcode.parse(" csqu 305438-3 ")) == "CSQU3054383"
    assert boxcode.repair("TEMU3IO8252") == ("TEMU3108252", 2)
    assert boxcode.repair("CSQU3854383", confusion={"3": "8", "8": "3"}) == (None, -1)
    assert boxcode.describe_size_type("l5r1") == "length 13716mm (45ft), height 2895mm, refrigerated 1"
    registry = boxcode.OwnerCodeRegistry(["mscu", "MSC", " GLD-U ", "XX", "ABCD", "", None])
    assert registry.codes == {"MSCU", "MSCJ", "MSCZ", "GLDU"}

    assert fusion.group_key("dir/1-122700001-OCR-AH-A01.jpg") == "1-122700001"
    assert fusion.edit_distance("GLDU2298153", "EITU0316625") == 10
    assert not fusion.has_consensus([[("22G1", -0.1)], [("45G1", -0.1)]])
    views = [
        [("A", -0.1), ("B", -0.5)],
        [("C", -0.2), ("B", -0.4)],
        [("D", -0.05), ("B", -0.3)],
    ]
    text, conf, ok, mode = fusion.fuse_candidates(views, "plate", require_consensus=False)
    assert (text, ok, mode) == ("B", True, "candidate_sum") and abs(conf - 0.75327) < 1e-5
    views = [
        [("CSQU3O54383", -0.3), ("CSQU3O54388", -1.2)],
        [("CSQU3054883", -0.5), ("CSQU3054888", -1.4)],
        [("C5QU3054383", -0.4)],
    ]
    text, conf, ok, mode = fusion.fuse_candidates(views, "container_no")
    assert (text, ok, mode) == ("CSQU3054383", True, "positional_vote")
    assert abs(conf - 10 / 11) < 1e-9
    assert fusion.fuse_candidates([[("", -0.1)], [("", -0.2)]], "serial") == ("", 0.0, False, "positional_vote")

    assert merge.merge_owner_serial("BM0U", "5479794") == merge.MergeResult(
        "BMOU5479794", True, "joined", "BM0U", "5479794"
    )
    assert merge.merge_owner_serial("temu", "3108-25 ").number == "TEMU3108252"
    assert merge.merge_owner_serial("TEMU", "31O825").how == "failed"
    assert merge._center((1, 2, 2, 3)) == (1.5, 2.5)
    print("pure_python self-check passed")
