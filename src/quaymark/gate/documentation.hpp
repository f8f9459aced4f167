// The documentation of quaymark.gate: the rules of the reader, as its users read them in
// `help(quaymark.gate)`. The rules in decision.hpp are applied in the order stated here.
#pragma once

namespace quaymark::gate {

// Supplies the text that module.cpp hands to its ModuleFrame as the documentation of
// quaymark.gate. The code neither parses nor checks this text, so the settings, defaults and
// reason strings it quotes are second copies: Policy's fields and kReasonNames in module.cpp hold
// the ones that take effect, and a change there needs the same change here. The raw string keeps
// quotes, backslashes and line breaks as typed, and ends at the first closing parenthesis followed
// by doc and a quote, a sequence the prose must therefore not contain. Being inline constexpr, the
// pointer can be defined in a header without duplicate definitions at link time.
inline constexpr const char* kModuleDoc =
    R"doc(One decision per gate capture: a container number to use, or a refusal that says why.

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

0. The capture holds more than the policy allows: more than ``Policy.max_images`` images, or an
   image whose candidate list for a field or whose fragment list is longer than
   ``Policy.max_candidates`` or ``Policy.max_fragments`` (items of any kind count):
   ``"too_large"``, with no number and no views, and evidence that names the images read
   (their files) with no readings.  No list longer than its limit is read, and
   ``read_capture`` reads no image past ``max_images`` nor past an image found too large, so
   that its evidence then covers only the images read.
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
require_registered=True, max_images=100, max_candidates=100, max_fragments=100)``: how many
views must support an accepted number (and size type); whether a capture with only one view may
be accepted; whether a number whose check digit was only computed may be; whether, with a
non-empty register, the owner code must be registered; and what one capture may hold (rule 0).
A gate sends a few camera views of a beam of 5 to 20 candidates and a few fragments each: the
limits stand far above that, and bound the work a faulty or hostile capture can cause.  Every
field is checked as the policy is made, by the rule the reader reads it by: ``min_support`` and
the limits are ints from 1 to 1,000,000,000 (``ValueError`` naming the field and the range), the
flags bools (``TypeError``).

Within a capture, the work is bounded as well: numbers, serials and near misses are found
through tables, and pairing looks at an image's first 32 fragments of each category (the rest
still count as serials read alone).

Errors
------

A value of the wrong kind for the whole input raises ``TypeError`` naming the argument and the
position: ``images`` not iterable (or a single mapping), an image that is neither a mapping nor
an object with ``fields`` or ``fragments``, a registry or policy of the wrong type.  Bad data
inside an image never raises: it is evidence, and the reading's reason says what it came to.

The reader calls the other modules only through this module's attributes ``boxcode``,
``fusion`` and ``merge``, looked up at every call, so that a function replaced there is
honoured by the very next reading.
)doc";

}  // namespace quaymark::gate
