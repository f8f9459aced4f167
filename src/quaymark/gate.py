"""One decision per gate capture: a container number to use, or a refusal that says why.

``read_capture(images, registry, policy)`` takes the recogniser's output for the images of one
capture and returns a ``CaptureReading``; ``read_captures`` does the same for a stream of images
grouped by ``fusion.group_key`` of their file names.  A refusal is the cheap outcome: a wrong
number accepted misroutes a box, so every rule below errs towards refusing.

How each image's readings are prepared
--------------------------------------

* Every candidate text is normalised (``normalize_reading``): each character's compatibility form
  taken (Unicode NFKC: full-width letters, superscript digits), decimal digits of any script
  written as ASCII digits, ASCII letters upper-cased, and whitespace, hyphens, punctuation,
  symbols (box lines such as ``| [ ] ( )``) and control and format characters dropped.  A text
  with any other character (a letter outside A-Z, a combining mark, a character whose
  compatibility form spells more than one, such as a fraction or a ligature) or with nothing left
  cannot be a code and is dropped.  Both fields are written in A-Z0-9, so the fold is the same
  for both.
* Log probabilities: a positive one (or plus infinity) counts as 0.0, one below -100.0 (or minus
  infinity) as -100.0, and NaN, or a value that is not a number, as -101.0, below every number.
  Texts that normalise alike are one reading whose probabilities add up.  An image's readings
  are then ranked by log probability, ties kept in the order the recogniser gave them.  A pair
  that is not a (text, log probability) list or tuple of two, or whose text is not a str, is
  dropped.
* An image *can read a number* when one of its candidates has 11 characters, or 10 (an owner
  code and serial whose check digit went unread), of which at most two fit neither the place
  they stand in (a letter in the first four, a digit after) nor do so after one of the
  confusable swaps 0/O 1/I 2/Z 5/S 6/G 8/B.  Such images are the capture's *views*; the others
  (an unreadable image, a short garbage reading, a size-type code in the number's list) take no
  part in the vote.
* An image whose candidates give no valid number (below) and that has owner-code and serial
  fragments gives its fragments to ``merge.pair_fragments`` and each pair to
  ``merge.merge_owner_serial``.  An image with a pair that merges, or that joins into 11
  characters, is a view as well.

What a view says about the number
---------------------------------

Each view supports a set of valid numbers (check digit right), each with a kind, strongest
first:

* *read*: one of its candidates, at any rank, is the number;
* *joined*: one of its fragment pairs joined into the number with the check digit it read;
* *repaired*: ``boxcode.repair`` of one of its 11-character candidates (or ``merge_owner_serial``
  on its fragments) reached the number by confusable swaps;
* *computed*: a 10-character candidate, or a 6-digit serial fragment, completed with its
  computed check digit: it verifies nothing;
* *partial*: a reading that is no valid number but agrees with the number as far as it goes:

  - a candidate or serial fragment of 7 characters, the serial and check digit read alone (the
    owner code cut off), that the number ends in;
  - a candidate of 10 to 12 characters, at any rank, that ends in the number's serial and check
    digit behind other letters: an owner code misread, with a letter doubled or cut off, which
    the register settles;
  - the view's first choice, of 10 to 12 characters, one character off the number (one
    misread, dropped or added, as ``fusion.edit_distance`` counts): a boxed check digit read as
    another digit or with a stroke of its box, a letter doubled, a serial digit misread.
    Further down a list such readings are the variants every list holds, and count for nothing.

  An image that reads only that much becomes a view.  It verifies nothing on its own either.

*Direct* support is support of the first two kinds.  A number is *verified* when a view read
its check digit with the rest of it (support of the first three kinds), or when one view's
computed reading and another view's reading of the serial and check digit as they stand (the
first two partial readings above) meet in it: the check digit one view read is the one that the
first ten characters another view read give.  A view's *first reading* is the number its
best-ranked candidate gives (read, repaired or computed), or the first number its fragment
pairs merge into: what the image itself says it saw; its *first choice* is its best-ranked
candidate as it stands, and the *recogniser's first choice* the candidate the recogniser ranked
best, before spellings that normalise alike add up.

``fusion.fuse_candidates`` over the views' normalised candidates (its consensus gate off: the
rules below take its place) may rebuild a number by candidate sums or by its per-position vote.
Such a number joins the numbers to choose from, with the support of the views that read or
repair into it; one that no view supports stays a proposal for review, never an answer.

A number's *support* is the count of views that support it, of any kind, and its *weight* the
sum over those views of the largest probability of the view's candidates for it relative to the
view's first choice (a repaired, computed or partial reading counts half, a serial and check
digit read alone 0.5 at any rank, a joined fragment 1.0).
With a non-empty register and ``Policy.require_registered``, only numbers whose owner code is
registered can be chosen; with a register that is not required, registered ones come first.

The rules, in the order they are applied, and the reason each refusal gives
---------------------------------------------------------------------------

1. No view: ``"no_reading"``.  Nothing in the capture can be a number.
2. No valid number among what the views support: ``"no_valid_number"``.
3. Valid numbers, but none with a registered owner code (when one is required):
   ``"unregistered"``.
4. The answer is the verified number before one that is not, then the most support, then the
   most first readings, then the most weight, then the one met first (earlier image, then
   earlier candidate).  The capture is a ``"disagreement"`` when another number (a *rival*):

   * is verified and has as much support as the answer;
   * has direct support and is the first reading of two views, or of one when the answer is the
     first reading of at most one, unless only that view supports the rival and three views
     support the answer, or two when the rival is not that view's first choice but a candidate
     further down its list: a single view that contradicts an agreeing majority is outvoted;
   * has direct support, is some view's first choice as it stands and is at most 3 edits from
     the answer, and the answer has fewer than two views more: two valid numbers a few
     characters apart are a misread that happened to validate in one of them;
   * has no direct support (only repaired, computed or partial readings) and is the first
     reading of two views that do not support the answer: ten characters that are the answer
     with one dropped also complete into a valid number, and are the answer's.

   A number that only turns up further down the lists of views that first read the answer is
   no rival.  An unregistered rival with the answer's six serial digits is a misread of its
   owner code, which the register settles; any other unregistered rival counts, so that a
   register that lacks a code in use cannot hide a second container.  The capture is a
   disagreement as well when:

   * images that do not support the answer read something of a number's shape (10 to 12
     characters) more than 3 edits from it, and more than 2 in the characters after the first
     four from its serial and check digit, two of them or as many as support the answer: a
     second container whose own number none of them read right (a reading far from the
     answer only in its first four characters is this container with the owner code garbled);
   * no view's first choice reads as the answer, and at a serial place the recognisers' first
     choices of 11 characters agree, two or more and more than agree with the answer, on a
     character that is neither the answer's nor its confusable partner: a misread that a
     changed serial digit happened to make valid.  The check digit is left out: a boxed one is
     read badly, and first choices that differ only there agree on the answer's first ten
     characters.  The owner code is the register's to settle;
   * no view read the answer as it stands, only swaps reached it, and at a serial place a swap
     changed the recognisers' first choices agree in the same way on another character: the
     swap guessed a digit that the views read as another (a lower-case g, a 9, upper-cased and
     swapped for a 6).
5. No view supports the answer (a number only the vote rebuilt): ``"insufficient_support"``.
6. The answer is not verified: ``"unverified_check_digit"``, unless
   ``Policy.accept_computed_check_digit`` (then ``"computed_check_digit"``).
7. Only one view in the capture: ``"only_one_view"``, unless ``Policy.accept_single_view``
   (then ``"single_view"``).
8. Fewer views support the answer than ``Policy.min_support``: ``"insufficient_support"``.
9. Otherwise the number is accepted, and the reason names the weakest reading it needed to
   reach ``min_support`` views: ``"agreed"`` (candidates as read), ``"repaired"`` (confusable
   swaps) or ``"merged"`` (fragments joined, or readings of part of the number, computed or
   partial, that the verified readings complete).

On a refusal ``container_no`` still holds the number the rules looked at (always a valid number)
for the person who settles it, or None: use it only when ``accepted`` is true.

The size-type code
------------------

``iso_type`` is read with the same care on its own field, without fragments, repair or check
digit.  An image reads a size type when one of its normalised candidates has four characters
that fit their places (length, height, type and subtype codes, confusable swaps allowed, one
misfit at most).  A code counts only when ``boxcode.is_valid_size_type(code, strict=True)``
holds: the subtype must be one listed for its type group, so a misread subtype such as 45G7 is
refused, not described.  With no check digit, a valid code further down a list is as plausible
as the right one (15G1 for L5G1), so the vote is among first readings: each image's first valid
code.  When the number is accepted, images whose first number reading is another container's
(other serial digits) do not vote.  The code first read by the most images is proposed (ties: the
most images listing it, then weight, then the earlier).  It is accepted when it is the first
reading of at least ``min_support`` images (or of the only image that reads a size type, when
``accept_single_view`` holds) and no voting image reads another code first; never when the
number is a disagreement, since a capture with two containers in view has two size types.
``iso_type_description`` is given for an accepted code only.

Confidence
----------

``confidence`` is the answer's weight divided by the capture's views, counting at least
``min_support`` views: 1.0 when every view read the answer as its first choice, less for views
that read it further down their list, needed a repair, read only part of it or one character
off, or read something else; a capture whose
only view read the number scores at most 1 / min_support.  It is 0.0 when there is no number.
It grades answers for review; it does not replace the rules.

Policy
------

``Policy(min_support=2, accept_single_view=False, accept_computed_check_digit=False,
require_registered=True)``: how many views must support an accepted number (and size type);
whether a capture with only one view may be accepted; whether a number whose check digit was
only computed may be; and whether, with a non-empty register, the owner code must be registered.

Errors
------

A value of the wrong kind for the whole input raises ``TypeError`` naming the argument and the
position: ``images`` not iterable (or a single mapping), an image that is neither a mapping nor
an object with ``fields`` or ``fragments``, a registry or policy of the wrong type.  Bad data
inside an image never raises: it is evidence, and the reading's reason says what it came to.

This module is the plain rendering that defines the behaviour; it calls the other modules only
through their module attributes, at call time.
"""

from __future__ import annotations

import math
import unicodedata
from collections.abc import Iterable, Iterator, Mapping
from dataclasses import dataclass

from quaymark import boxcode, fusion, merge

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

    def __post_init__(self) -> None:
        if type(self.min_support) is not int:
            raise TypeError(
                "Policy.min_support: expected int, got " + type(self.min_support).__name__
            )
        if self.min_support < 1:
            raise ValueError("Policy.min_support: must be at least 1, got " + str(self.min_support))
        for name in ("accept_single_view", "accept_computed_check_digit", "require_registered"):
            value = getattr(self, name)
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


def _candidates(raw: object, field: str) -> tuple[list[tuple[str, float]], str | None]:
    """An image's candidates for a field, normalised, merged and ranked, and the recogniser's
    own first choice among them: its best-ranked one before spellings that normalise alike add
    up."""
    if not isinstance(raw, (list, tuple)):
        return [], None
    texts: list[str] = []
    lps: list[float] = []
    first: str | None = None
    first_lp = LP_NAN
    for pair in raw:
        if not isinstance(pair, (list, tuple)) or len(pair) != 2:
            continue
        text = normalize_reading(pair[0], field)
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
    return [(texts[j], lps[j]) for j in order], first


def _fragments(raw: object) -> list[_Fragment]:
    if not isinstance(raw, (list, tuple)):
        return []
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
            number = float(value)
            if not math.isfinite(number):
                break
            corners.append(number)
        if len(corners) != 4:
            continue
        out.append(_Fragment(category, folded, (corners[0], corners[1], corners[2], corners[3])))
    return out


# --- one image ----------------------------------------------------------------------------------


@dataclass
class _Image:
    file: str | None
    numbers: list[tuple[str, float]]
    sizes: list[tuple[str, float]]
    fragments: list[_Fragment]
    first_choice: str | None  # the number field's first candidate as the recogniser ranked it


def _image(item: object, position: str) -> _Image:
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
    if isinstance(fields, Mapping):
        numbers, first_choice = _candidates(fields.get(FIELD_CONTAINER_NO), FIELD_CONTAINER_NO)
        sizes = _candidates(fields.get(FIELD_ISO_TYPE), FIELD_ISO_TYPE)[0]
    return _Image(
        file if isinstance(file, str) else None, numbers, sizes, _fragments(fragments), first_choice
    )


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
            for owner, serial in merge.pair_fragments(list(image.fragments)):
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
    return policy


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
    for item in _iterate(images):
        parsed.append(_image(item, "images[" + str(index) + "]"))
        index += 1
    return _decide(parsed, checked_registry, checked)


def _read_stream(
    items: Iterator[object], registry: boxcode.OwnerCodeRegistry | None, policy: Policy
) -> Iterator[tuple[str, CaptureReading]]:
    key: str | None = None
    pending: list[_Image] = []
    index = 0
    for item in items:
        image = _image(item, "images[" + str(index) + "]")
        index += 1
        # An image without a file name cannot be told to belong with any other.
        image_key = fusion.group_key(image.file) if image.file is not None else None
        if pending and (image_key is None or image_key != key):
            yield (key if key is not None else ""), _decide(pending, registry, policy)
            pending = []
        key = image_key
        pending.append(image)
        if image_key is None:
            yield "", _decide(pending, registry, policy)
            pending = []
    if pending:
        yield (key if key is not None else ""), _decide(pending, registry, policy)


def read_captures(
    images: Iterable[object], registry: object = None, policy: object = None
) -> Iterator[tuple[str, CaptureReading]]:
    """(capture key, decision) for a stream of images, one capture at a time."""
    checked_registry = _check_registry(registry)
    checked = _check_policy(policy)
    return _read_stream(_iterate(images), checked_registry, checked)
