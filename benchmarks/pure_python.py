"""Plain Python rendering of quaymark's three extension modules.

The benchmarks time the C++ modules against this file, and the differential
tests use it as their oracle.  It follows the algorithms step by step with the
standard library and makes no attempt to be fast.  It is never shipped in the
package.

The file is one module that exposes three namespaces mirroring the extension
modules::

    from pure_python import boxcode, fusion, merge

Like the real modules, ``fusion`` and ``merge`` reach ``boxcode`` through the
namespace object at call time, and ``fuse_candidates`` / ``pair_fragments``
look up ``fusion._spec_ok``, ``fusion.has_consensus`` and ``merge._center`` at
call time, so monkeypatching a namespace attribute changes behaviour the same
way it does on the extension modules.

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
