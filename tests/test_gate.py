"""The capture reader's decisions: each rule with the fault it prevents, and its errors."""

from __future__ import annotations

import dataclasses
import itertools
import json
import math
import os
import pickle
import random
import string
import sys
from pathlib import Path
from types import SimpleNamespace

import pytest

from quaymark import boxcode, fusion, gate

sys.path.insert(0, os.path.join(os.path.dirname(__file__), os.pardir, "benchmarks"))
import pure_python as plain  # noqa: E402

DATA = Path(__file__).resolve().parent.parent / "examples" / "data"

TRUTH = "CSQU3054383"
MISREAD = "CSQU3084883"  # two serial digits read wrong: no longer this number as far as it goes
OTHER = "GLDU2298153"  # a second container in view
THIRD = "EITU0316625"
REGISTRY = boxcode.OwnerCodeRegistry(["CSQU", "GLDU", "EITU", "TEMU", "MSCU", "BMOU"])


def image(*numbers, iso=(), fragments=(), file=None):
    """One image's record as json.loads gives it; candidates get falling log probabilities."""
    return {
        "file": file,
        "fields": {
            "container_no": [[text, -0.1 - i] for i, text in enumerate(numbers)],
            "iso_type": [[text, -0.1 - i] for i, text in enumerate(iso)],
        },
        "fragments": [
            {"category": category, "text": text, "box": list(box)}
            for category, text, box in fragments
        ],
    }


def stacked(owner, serial, x=800):
    """An owner code above its serial on a door post, as the detector reports them."""
    return (("owner_code", owner, (x, 240, x + 40, 420)), ("serial", serial, (x, 450, x + 40, 760)))


def read(*images, registry=REGISTRY, **policy):
    return gate.read_capture(list(images), registry, gate.Policy(**policy) if policy else None)


def test_names_and_reasons():
    assert gate.FIELDS == ("container_no", "iso_type")
    assert (gate.FIELD_CONTAINER_NO, gate.FIELD_ISO_TYPE) == gate.FIELDS
    assert gate.CATEGORIES == ("owner_code", "serial")
    assert (gate.CATEGORY_OWNER_CODE, gate.CATEGORY_SERIAL) == gate.CATEGORIES
    assert len(set(gate.REASONS)) == len(gate.REASONS)
    assert gate.ACCEPTED_REASONS < set(gate.REASONS)
    assert gate.Policy() == gate.Policy(2, False, False, True)


@pytest.mark.parametrize(
    "text, expected",
    [
        (" csqu 305438-3 ", TRUTH),
        ("CSQU 305438 3", TRUTH),
        ("[CSQU|305438](3)", TRUTH),  # box lines around a painted code
        ("CSQU.305438_3\t", TRUTH),
        ("ＣＳＱＵ３０５４３８３", TRUTH),  # full-width forms
        ("CSQU٣٠٥٤٣٨٣", TRUTH),  # Arabic-Indic digits
        ("CSQU३०५४३८३", TRUTH),  # Devanagari digits
        ("CSQU30543\u200b83", TRUTH),  # a zero-width space
        ("CSQU305438\u00b3", TRUTH),  # a superscript three
        ("СSQU3054383", None),  # the first letter is Cyrillic
        ("CSQU3054383ß", None),
        ("CSQU305438½", None),  # NFKC would spell "1⁄2"
        ("CSQU305438\u2162", None),  # a roman numeral three: "III"
        ("", None),
        (" - | ", None),
        (None, None),
        (3054383, None),
        (b"CSQU3054383", None),
    ],
)
def test_normalize_reading(text, expected):
    assert gate.normalize_reading(text, "container_no") == expected
    assert gate.normalize_reading(text, "iso_type") == expected


def test_normalize_reading_unknown_field_names_the_known_ones():
    for field in ("container_number", "size_type", "", "Container_No"):
        with pytest.raises(ValueError, match="container_no, iso_type"):
            gate.normalize_reading("CSQU3054383", field)


# --- the faults of the plain recipe, each prevented by a rule ----------------------------------


def test_neighbour_read_most_confidently_is_outvoted_not_followed():
    # The old recipe took the most confident view on "no_consensus": here the neighbour.
    images = [
        {"fields": {"container_no": [[OTHER, -0.01]]}, "fragments": []},
        image(TRUTH),
        image(TRUTH),
    ]
    views = [[tuple(p) for p in i["fields"]["container_no"]] for i in images]
    assert fusion.fuse_candidates(views, "container_no", REGISTRY)[0] == OTHER
    reading = gate.read_capture(images, REGISTRY)
    assert (reading.container_no, reading.accepted, reading.reason) == (TRUTH, True, "agreed")
    assert (reading.support, reading.views) == (2, 3)


@pytest.mark.parametrize(
    "numbers",
    [
        [OTHER, OTHER, TRUTH, TRUTH],  # two containers, two views each
        [OTHER, OTHER, TRUTH, TRUTH, TRUTH],  # even outnumbered, two views are not a misread
        [OTHER, TRUTH],  # one view each
        [OTHER, TRUTH, THIRD],
    ],
)
def test_two_numbers_read_by_several_views_are_a_disagreement(numbers):
    reading = read(*[image(n) for n in numbers])
    assert not reading.accepted and reading.reason == "disagreement"
    assert reading.container_no in numbers


def test_spellings_of_one_number_agree():
    reading = read(image("csqu3054383"), image("CSQU 305438 3"), image("CSQU3054383"))
    assert (reading.container_no, reading.reason, reading.support) == (TRUTH, "agreed", 3)
    assert [e.container_no for e in reading.evidence] == [TRUTH] * 3
    alone = read(image("CSQU 305438 3"), accept_single_view=True)
    assert (alone.container_no, alone.accepted, alone.reason) == (TRUTH, True, "single_view")


def test_non_ascii_digits_come_back_as_ascii():
    reading = read(image("ＣＳＱＵ３０５４３８３"), image("CSQU٣٠٥٤٣٨٣"))
    assert reading.container_no == TRUTH and reading.container_no.isascii()
    assert reading.accepted


def test_nan_log_probability_never_decides():
    nan_first = {"fields": {"container_no": [[OTHER, math.nan], [TRUTH, -2.0]]}, "fragments": []}
    reading = gate.read_capture([nan_first, image(TRUTH)], REGISTRY)
    assert reading.evidence[0].container_no == TRUTH
    assert (reading.container_no, reading.accepted) == (TRUTH, True)
    # A NaN ranks below minus infinity too, which is capped at the floor.
    ranked = {"fields": {"container_no": [[OTHER, math.nan], [TRUTH, -math.inf]]}}
    assert gate.read_capture([ranked], REGISTRY).evidence[0].container_no == TRUTH


def test_unreadable_first_view_takes_no_part():
    garbage = image("EE", iso=("X",))
    size_code = image("45G1")  # a size-type code in the number's list
    reading = read(garbage, size_code, image("CSQU3O54383", TRUTH), image(TRUTH))
    assert (reading.accepted, reading.container_no, reading.views) == (True, TRUTH, 2)
    assert reading.evidence[0] == gate.ImageEvidence(None, None, None)


def test_computed_check_digit_is_never_accepted_alone():
    # Six serial digits: merge computes the check digit, so a misread serial looks valid.
    misread = [image(fragments=stacked("TEMU", "310826", x)) for x in (700, 800)]
    reading = read(*misread)
    assert (reading.accepted, reading.reason) == (False, "unverified_check_digit")
    assert reading.container_no == "TEMU3108268"
    allowed = read(*misread, accept_computed_check_digit=True)
    assert (allowed.accepted, allowed.reason) == (True, "computed_check_digit")
    # Another view that read the check digit verifies the first ten characters.
    verified = read(image(fragments=stacked("TEMU", "310825")), image("TEMU3108252"))
    assert (verified.container_no, verified.accepted, verified.reason) == (
        "TEMU3108252",
        True,
        "merged",
    )


# --- the other rules ---------------------------------------------------------------------------


def test_nothing_that_can_be_a_number_is_no_reading():
    for images in ([], [image()], [image("EE"), image("45G1", iso=("45G1",))], [{}]):
        reading = read(*images)
        assert (reading.container_no, reading.accepted, reading.reason) == (None, False, "no_reading")
        assert (reading.support, reading.views, reading.confidence) == (0, 0, 0.0)


def test_no_valid_number():
    reading = read(image("CSQU3054384"), image("CSQU3054388"))  # wrong check digits
    assert (reading.container_no, reading.reason, reading.views) == (None, "no_valid_number", 2)


def test_register_decides_owner_letters_the_check_digit_cannot():
    # M and W are 11 apart: both numbers validate, and only the register tells them apart.
    swapped = [image("WSCU1234566", "MSCU1234566"), image("WSCU1234566"), image("MSCU1234566")]
    reading = read(*swapped)
    assert (reading.container_no, reading.accepted) == ("MSCU1234566", True)
    unregistered = read(image("WSCU1234566"), image("WSCU1234566"))
    assert (unregistered.container_no, unregistered.reason) == ("WSCU1234566", "unregistered")
    assert read(image("WSCU1234566"), image("WSCU1234566"), require_registered=False).accepted
    # An empty register is no register.
    empty = boxcode.OwnerCodeRegistry([])
    assert read(image("WSCU1234566"), image("WSCU1234566"), registry=empty).accepted


def test_unregistered_second_container_still_disagrees():
    # Not the same serial: a register that lacks a code in use must not hide a second container.
    reading = read(image("ABCU1234560"), image("ABCU1234560"), image(TRUTH), image(TRUTH))
    assert boxcode.is_valid("ABCU1234560") and "ABCU" not in REGISTRY
    assert reading.reason == "disagreement"


def test_single_view_needs_the_policy():
    reading = read(image(TRUTH), image("EE"))
    assert (reading.container_no, reading.accepted, reading.reason) == (TRUTH, False, "only_one_view")
    assert read(image(TRUTH), accept_single_view=True).reason == "single_view"


def test_support_below_the_policy_is_refused():
    reading = read(image(TRUTH), image(MISREAD))
    assert (reading.container_no, reading.reason, reading.support) == (
        TRUTH,
        "insufficient_support",
        1,
    )
    three = [image(TRUTH), image(TRUTH), image(MISREAD)]
    assert read(*three).accepted and not read(*three, min_support=3).accepted
    assert read(*three, min_support=3).reason == "insufficient_support"
    assert read(image(TRUTH), image(MISREAD), min_support=1).reason == "agreed"


def test_repair_rebuilds_a_number_no_view_read():
    reading = read(image("CSQU3O54383"), image("C5QU3054383"), image(MISREAD))
    assert (reading.container_no, reading.accepted, reading.reason) == (TRUTH, True, "repaired")
    assert reading.support == 2 and reading.views == 3


def test_repairs_count_through_the_module_attribute(monkeypatch):
    images = [image("CSQU3O54383"), image("C5QU3054383")]
    assert read(*images).accepted
    monkeypatch.setattr(boxcode, "repair", lambda code, *args: (None, -2))
    assert read(*images).reason == "no_valid_number"


def test_fragments_are_merged_where_no_image_read_a_whole_number():
    joined = [image(fragments=stacked("TEMU", "3108252")), image(fragments=stacked("temu", "3108-252"))]
    reading = read(*joined)
    assert (reading.container_no, reading.accepted, reading.reason) == ("TEMU3108252", True, "merged")
    # A joined pair that fails its check digit reads something, but nothing valid.
    failed = read(image(fragments=stacked("TEMU", "9999999")), image(fragments=stacked("TEMU", "9999999")))
    assert (failed.reason, failed.views) == ("no_valid_number", 2)
    # An image that read the whole number keeps to it: its fragments are not asked.
    mixed = read(image(TRUTH, fragments=stacked("TEMU", "3108252")), image(TRUTH))
    assert (mixed.container_no, mixed.reason, mixed.support) == (TRUTH, "agreed", 2)


def test_parts_of_a_number_corroborate_a_whole_reading():
    # Ten characters (the check digit unread) and seven (the owner code cut off) agree as far
    # as they go; neither verifies the check digit itself.
    for part in ("CSQU305438", "CSQU 305438 [", "3054383", "305438 [3]"):
        reading = read(image(TRUTH), image(part))
        assert (reading.container_no, reading.accepted, reading.reason) == (TRUTH, True, "merged")
        assert (reading.support, reading.views) == (2, 2)
    serial_block = {"fragments": [{"category": "serial", "text": "305438 3", "box": [0, 0, 9, 9]}]}
    assert read(image(TRUTH), serial_block).reason == "merged"
    unverified = read(image("CSQU305438"), image("CSQU305438"))
    assert (unverified.container_no, unverified.reason) == (TRUTH, "unverified_check_digit")
    assert read(image("3054383"), image("3054383")).reason == "no_reading"


@pytest.mark.parametrize(
    "first_choice",
    [
        "CSQU3054388",  # the boxed check digit read as another digit
        "CSQU305438 13",  # a stroke of the box read as a 1
        "CSSQU3054383",  # a letter doubled
        "SQU3054383",  # the first letter cut off
        "CSQU3054883",  # one serial digit misread: the check digit still read
    ],
)
def test_a_first_choice_one_character_off_corroborates(first_choice):
    reading = read(image(TRUTH), image(first_choice))
    assert (reading.container_no, reading.accepted, reading.reason) == (TRUTH, True, "merged")
    assert (reading.support, reading.views) == (2, 2)


def test_what_one_character_off_does_not_do():
    # Further down a list it is one of the variants every list holds.
    lower = read(image(TRUTH), image(MISREAD, "CSQU3054388"))
    assert (lower.reason, lower.support) == ("insufficient_support", 1)
    # It verifies nothing: with ten characters read elsewhere the check digit is still computed.
    assert read(image("CSQU305438"), image("CSQU3054388")).reason == "unverified_check_digit"


def test_a_serial_and_check_digit_behind_a_misread_owner_code_corroborate():
    # Two owner letters misread, at any rank: the register settles the owner code.
    reading = read(image(TRUTH), image("EE", "GOQU3054383"))
    assert (reading.container_no, reading.reason, reading.support) == (TRUTH, "merged", 2)
    # And the check digit it read verifies ten characters that another view read.
    for tail in ("GOQU3054383", "3054383"):
        verified = read(image("CSQU305438"), image(tail))
        assert (verified.container_no, verified.accepted) == (TRUTH, True)
        assert verified.reason == "merged"


def test_a_dropped_digit_is_no_rival():
    # "CSQU354383" lost its 0: completed, it is another valid number, listed by two views.
    dropped = "CSQU354383"
    assert boxcode.is_valid(dropped + str(boxcode.compute_check_digit(dropped)))
    reading = read(image(TRUTH, dropped), image(TRUTH, dropped), image(TRUTH))
    assert (reading.accepted, reading.support) == (True, 3)
    # Read first by two views it is still the answer less one character, not a second number.
    first = read(image(dropped), image(dropped), image(TRUTH), image(TRUTH))
    assert (first.container_no, first.reason, first.support) == (TRUTH, "agreed", 4)
    # Ten characters that are not the answer less one are a rival like any other.
    other = "CSQU305439"
    assert boxcode.is_valid(other + str(boxcode.compute_check_digit(other)))
    assert read(image(other), image(other), image(TRUTH), image(TRUTH)).reason == "disagreement"


def test_views_that_read_another_number_badly_still_disagree():
    # Two views read a second container, neither well enough to give a valid number.
    far = [image("GLDU2298154"), image("GLDU 229815")]
    assert read(image(TRUTH), image(TRUTH), *far).reason == "disagreement"
    assert read(image(TRUTH), image(TRUTH), far[0]).accepted  # one such view is outvoted
    assert read(image(TRUTH), image(TRUTH), image("CSQU3054388"), image("CSQU3054389")).accepted


def test_far_readings_with_this_serial_are_this_container():
    # Owner codes garbled beyond recognition, the serial and check digit nearly right: no
    # second container, unlike two views that read another serial (above).
    garbled = [image("ORUA3054388"), image("EEEE305438B")]
    reading = read(image(TRUTH), image(TRUTH), *garbled)
    assert (reading.container_no, reading.accepted) == (TRUTH, True)
    assert (reading.support, reading.views) == (2, 4)


def test_a_lone_rival_view_is_outvoted():
    # One view read the answer, two read it one character off, one read a neighbour.
    three = read(image(OTHER), image(TRUTH), image("CSQU3054388"), image("CSSQU3054383"))
    assert (three.container_no, three.accepted, three.support) == (TRUTH, True, 3)
    assert read(image(OTHER), image(TRUTH), image("CSQU3054388")).reason == "disagreement"
    # Two outvote a neighbour that its view only lists below a reading of its own.
    lower = read(image(MISREAD, OTHER), image(TRUTH), image("CSQU3054388"))
    assert (lower.container_no, lower.accepted, lower.support) == (TRUTH, True, 2)


def test_a_valid_number_a_few_characters_off_needs_a_clear_majority():
    # Two serial digits apart and both valid: one view's misread validated, or two views'.
    close = "CSQU0754383"
    assert boxcode.is_valid(close) and fusion.edit_distance(close, TRUTH) == 2
    assert read(image(TRUTH), image(TRUTH), image(close)).reason == "disagreement"
    assert read(image(TRUTH), image(TRUTH), image(TRUTH), image(close)).accepted
    # A neighbour far from the answer is a second container, outvoted as before.
    assert read(image(TRUTH), image(TRUTH), image(OTHER)).accepted


def test_two_numbers_rebuilt_by_swaps_in_as_many_views_disagree():
    # Each view holds both; neither number was read as it stands.
    close = "CSQU0754383"
    reading = read(image("CSQU3O54383", "CSQUO754383"), image("CSQU07S4383", "C5QU3054383"))
    assert reading.container_no in (TRUTH, close) and reading.support == 2
    assert reading.reason == "disagreement"


def test_first_choices_contradict_a_number_that_only_lower_ranks_hold():
    # The check digit 0 misread as 9 or 6 everywhere; a changed serial digit makes it validate.
    registry = boxcode.OwnerCodeRegistry(["GMRU"])
    misread = [image("GMRU6132649", "GMRU6232649"), image("GMRU6132646", "GMRU6232649"),
               image("GMRU6132649", "GMRU6232649")]
    reading = read(*misread, registry=registry)
    assert (reading.container_no, reading.reason, reading.support) == ("GMRU6232649", "disagreement", 3)
    # A view whose first choice it is makes it a reading, not an artefact of the lists.
    assert read(image("GMRU6232649"), *misread[1:], registry=registry).accepted
    # First choices that disagree only at the check digit read a boxed digit badly: the ten
    # characters they agree on are the number's.
    boxed = read(image("CSQU3054389", TRUTH), image("CSQU3054389", TRUTH), image("CSQU3054386"))
    assert (boxed.container_no, boxed.accepted, boxed.reason) == (TRUTH, True, "agreed")


def test_first_choices_contradict_a_swap():
    # A lower-case g read for a 9, upper-cased and swapped for a 6, makes "CSQU3064381" valid;
    # the recogniser's own first choices read the 9 there, so the swap is a guess they refute.
    swapped = "CSQU3064381"
    view = {"fields": {"container_no": [["CSQU3094381", -1.0], ["CSQU30g4381", -1.1],
                                        ["CSQU30G4381", -1.2]]}}
    assert gate.read_capture([view], REGISTRY).evidence[0].container_no == "CSQU30G4381"
    reading = gate.read_capture([view, view, view], REGISTRY)
    assert (reading.container_no, reading.reason, reading.support) == (swapped, "disagreement", 3)
    # The same swap where the first choices read the G is accepted.
    plain = read(image("CSQU30G4381"), image("CSQU30G4381"))
    assert (plain.container_no, plain.reason) == (swapped, "repaired")


def test_confidence():
    assert read(image(TRUTH), image(TRUTH)).confidence == 1.0
    half = read(image(TRUTH), image(TRUTH), image("EE"), image(OTHER[:5]), image(MISREAD),
                image("CSQU3054884"))
    assert half.accepted and half.views == 4 and half.confidence == 0.5
    lower = read(image(TRUTH), image(MISREAD, TRUTH))  # second choice in one view
    assert lower.accepted and lower.confidence == pytest.approx((1.0 + math.exp(-1.0)) / 2)
    lonely = read(image(TRUTH), accept_single_view=True)
    assert lonely.confidence == 0.5  # one view, counted against min_support of two


def test_size_type():
    # 15G1 further down a list is no dissent: without a check digit, lists are full of valid codes.
    reading = read(image(TRUTH, iso=("45G1",)), image(TRUTH, iso=("45G1", "15G1")), image(iso=("45 G1",)))
    assert (reading.iso_type, reading.iso_type_accepted) == ("45G1", True)
    assert reading.iso_type_description == boxcode.describe_size_type("45G1")
    assert [e.iso_type for e in reading.evidence] == ["45G1", "45G1", "45G1"]
    # No check digit outvotes a dissent: recognisers repeat a misread across views.
    dissent = [image(iso=("45G1",)), image(iso=("45G1",)), image(iso=("45G1",)), image(iso=("15G1",))]
    assert [read(*dissent[:n]).iso_type_accepted for n in (2, 3, 4)] == [True, True, False]
    rival = read(image(iso=("45G1",)), image(iso=("22G1",)))
    assert not rival.iso_type_accepted and rival.iso_type_description is None
    assert rival.iso_type == "45G1"  # the earlier image's on a tie
    # An unlisted subtype is a misread, not a code to describe.
    strict = read(image(iso=("45G7",)), image(iso=("45G7",)))
    assert (strict.iso_type, strict.iso_type_accepted) == (None, False)
    lone = read(image(iso=(" 45g1 ",)))
    assert (lone.iso_type, lone.iso_type_accepted) == ("45G1", False)
    assert read(image(iso=("45G1",)), accept_single_view=True).iso_type_accepted


def test_size_type_of_a_second_container():
    # Images that read another container's number read its size type too.
    intruder = [image(OTHER, iso=("22G1",)), image(TRUTH, iso=("45G1",)), image(TRUTH, iso=("45G1",)),
                image(TRUTH)]
    reading = read(*intruder)
    assert (reading.container_no, reading.iso_type, reading.iso_type_accepted) == (TRUTH, "45G1", True)
    two = read(*intruder, image(OTHER, iso=("22G1",)))
    assert two.reason == "disagreement" and not two.iso_type_accepted
    # An owner code misread is the same container: its image still votes.
    swapped = read(image("WSCU1234566", iso=("22G1",)), image("MSCU1234566", iso=("22G1",)),
                   image("MSCU1234566"))
    assert swapped.accepted and swapped.iso_type_accepted
    # So does one whose misread owner code gave its ten characters another computed check digit.
    computed = read(image(TRUTH, iso=("45G1",)), image(TRUTH), image("OSQU305438", iso=("45G1",)))
    assert boxcode.compute_check_digit("OSQU305438") != int(TRUTH[-1])
    assert computed.accepted and (computed.iso_type, computed.iso_type_accepted) == ("45G1", True)


# --- inputs --------------------------------------------------------------------------------------


def test_objects_and_tuples_read_like_mappings():
    as_objects = [
        SimpleNamespace(
            file="1-1-OCR-AH.jpg",
            fields={"container_no": ((TRUTH, -0.1),), "iso_type": [("45G1", -0.2)]},
            fragments=(),
        ),
        SimpleNamespace(fields={"container_no": [(TRUTH, -0.1)]}, fragments=[]),
        SimpleNamespace(
            fields={},
            fragments=[SimpleNamespace(category=c, text=t, box=b) for c, t, b in stacked("CSQU", "3054383")],
        ),
    ]
    reading = gate.read_capture(iter(as_objects), REGISTRY)
    assert (reading.container_no, reading.support, reading.views) == (TRUTH, 3, 3)
    assert reading.evidence[0].file == "1-1-OCR-AH.jpg" and reading.evidence[1].file is None


@pytest.mark.parametrize(
    "call, message",
    [
        (lambda: gate.read_capture(5), "images: expected an iterable of images, got int"),
        (lambda: gate.read_capture(image(TRUTH)), "images: expected an iterable of images, got dict"),
        (lambda: gate.read_capture("CSQU3054383"), "images: expected an iterable of images, got str"),
        (
            lambda: gate.read_capture([image(TRUTH), image(TRUTH), None, 3]),
            r"images\[2\]: expected a mapping or an object with fields and fragments, got NoneType",
        ),
        (
            lambda: gate.read_capture([image(TRUTH), [TRUTH]]),
            r"images\[1\]: expected a mapping or an object with fields and fragments, got list",
        ),
        (
            lambda: gate.read_capture([], ["CSQU"]),
            "registry: expected a boxcode.OwnerCodeRegistry or None, got list",
        ),
        (lambda: gate.read_capture([], None, {"min_support": 1}), "policy: expected a gate.Policy or None, got dict"),
        (lambda: gate.read_captures(7), "images: expected an iterable of images, got int"),
        (lambda: gate.read_captures([], REGISTRY.codes), "registry: "),
        (lambda: gate.read_captures([], None, 2), "policy: "),
    ],
)
def test_wrong_kinds_are_type_errors_naming_argument_and_position(call, message):
    with pytest.raises(TypeError, match=message):
        call()


def test_read_captures_names_the_position_in_the_whole_stream():
    stream = [image(TRUTH, file="1-1-OCR-AH.jpg"), image(TRUTH, file="1-1-OCR-AS.jpg"),
              image(TRUTH, file="1-2-OCR-AH.jpg"), 42]
    readings = gate.read_captures(stream)
    assert next(readings)[0] == "1-1"
    with pytest.raises(TypeError, match=r"images\[3\]: .* got int"):
        next(readings)


RANGE = "must be from 1 to 1000000000, got "


@pytest.mark.parametrize(
    "settings, error, message",
    [
        ({"min_support": 0}, ValueError, "Policy.min_support: " + RANGE + "0"),
        ({"min_support": -1}, ValueError, "Policy.min_support: " + RANGE + "-1"),
        ({"min_support": 2**63}, ValueError,
         "Policy.min_support: " + RANGE + "an int larger than 1000000000"),
        ({"min_support": -(10**5000)}, ValueError,
         "Policy.min_support: " + RANGE + "an int smaller than 1"),
        ({"max_images": 0}, ValueError, "Policy.max_images: " + RANGE + "0"),
        ({"max_candidates": 10**9 + 1}, ValueError, "Policy.max_candidates: " + RANGE + "1000000001"),
        ({"max_fragments": -3}, ValueError, "Policy.max_fragments: " + RANGE + "-3"),
        ({"min_support": "2"}, TypeError, "Policy.min_support: expected int, got str"),
        ({"min_support": 2.0}, TypeError, "Policy.min_support: expected int, got float"),
        ({"min_support": True}, TypeError, "Policy.min_support: expected int, got bool"),
        ({"max_images": None}, TypeError, "Policy.max_images: expected int, got NoneType"),
        ({"accept_single_view": 1}, TypeError, "Policy.accept_single_view: expected bool, got int"),
        ({"accept_computed_check_digit": "no"}, TypeError,
         "Policy.accept_computed_check_digit: expected bool, got str"),
        ({"require_registered": None}, TypeError,
         "Policy.require_registered: expected bool, got NoneType"),
    ],
)
def test_policy_settings_are_checked(settings, error, message):
    for policy in (gate.Policy, plain.gate.Policy):
        with pytest.raises(error) as raised:
            policy(**settings)
        assert str(raised.value) == message


def test_a_policy_changed_after_construction_is_checked_by_the_same_rule():
    assert gate.Policy(1, True, True, False, 10**9, 10**9, 10**9).max_images == 10**9
    for name, value, error in (("accept_single_view", 1, TypeError),
                               ("min_support", 2**63, ValueError),
                               ("max_images", 0, ValueError)):
        policy = gate.Policy()
        object.__setattr__(policy, name, value)  # past the frozen dataclass's guard
        with pytest.raises(error, match="Policy." + name):
            gate.read_capture([image(TRUTH)], REGISTRY, policy)
        with pytest.raises(error, match="Policy." + name):
            list(gate.read_captures([image(TRUTH)], REGISTRY, policy))


def _valid(rng):
    owner = "".join(rng.choice(string.ascii_uppercase) for _ in range(3)) + "U"
    serial = "".join(rng.choice(string.digits) for _ in range(6))
    return owner + serial + str(boxcode.compute_check_digit(owner + serial) % 10)


def _big_captures():
    """One capture large along each axis: many images, many candidates per view, many
    fragments per image; each reads TRUTH among rivals that no rule lets win."""
    rng = random.Random(22)
    many_images = [image(TRUTH, _valid(rng)) for _ in range(1500)]
    many_candidates = [{"fields": {"container_no": [(TRUTH, -0.01)] + [
        (_valid(rng) if j % 3 else "".join(rng.choice(string.ascii_uppercase) for _ in range(11)),
         -2.0 - j / 1000) for j in range(1, 3000)]}} for _ in range(3)]
    fragments = []
    for _ in range(3):
        parts = [{"category": "owner_code", "text": TRUTH[:4], "box": [0, 0, 40, 10]},
                 {"category": "serial", "text": TRUTH[4:], "box": [45, 0, 110, 10]}]
        for j in range(1000):
            x, y = rng.uniform(500, 4000), rng.uniform(500, 3000)
            parts.append({"category": "owner_code" if j % 2 else "serial",
                          "text": _valid(rng)[:4] if j % 2 else _valid(rng)[4:],
                          "box": [x, y, x + 40, y + 10]})
        fragments.append({"fields": {}, "fragments": parts})
    captures = [("images", many_images, "agreed"), ("candidates", many_candidates, "agreed"),
                ("fragments", fragments, "merged")]
    for _, images, _ in captures:
        for one in images:
            one["file"] = "1-1-OCR-AH.jpg"  # one capture key for read_captures
    return captures


def test_a_capture_past_a_limit_is_too_large_and_decided_with_the_limits_raised():
    raised = gate.Policy(max_images=10**6, max_candidates=10**6, max_fragments=10**6)
    for axis, images, reason in _big_captures():
        refused = gate.read_capture(images)
        assert (refused.reason, refused.accepted, refused.container_no, refused.views) == (
            "too_large", False, None, 0), axis
        # The images read before the capture was found too large, none of them weighed.
        assert 1 <= len(refused.evidence) <= 100
        assert set(refused.evidence) == {gate.ImageEvidence("1-1-OCR-AH.jpg", None, None)}
        # A stream keeps no image of an open capture past max_images: its memory stays bounded
        # however long the capture's key repeats.
        assert [(r.reason, len(r.evidence)) for _, r in gate.read_captures(images)] == [
            ("too_large", min(len(images), 100))]
        assert [r.reason for _, r in gate.read_captures(images, None, raised)] == [reason]
        reading = gate.read_capture(images, None, raised)
        assert (reading.container_no, reading.accepted, reading.reason) == (TRUTH, True, reason), axis
        assert len(reading.evidence) == len(images)


def test_read_capture_reads_nothing_past_the_item_over_a_limit():
    seen = []

    def images():
        for i in range(10):
            seen.append(i)
            yield image(TRUTH)

    reading = gate.read_capture(images(), REGISTRY, gate.Policy(max_images=3))
    assert reading.reason == "too_large" and seen == [0, 1, 2, 3] and len(reading.evidence) == 3
    assert gate.read_capture([image(TRUTH)] * 3, REGISTRY, gate.Policy(max_images=3)).accepted


JUNK_IMAGES = [
    {},
    {"fields": None, "fragments": None},
    {"fields": [], "fragments": {}},
    {"fields": {"container_no": "CSQU3054383"}},
    {"fields": {"container_no": [TRUTH]}},  # a text, not a pair
    {"fields": {"container_no": [[TRUTH, -0.1, 3]]}},
    {"fields": {"container_no": [[TRUTH]]}},
    {"fields": {"container_no": [[3054383, -0.1], [None, -0.1], [b"CSQU3054383", 0.0]]}},
    {"fields": {"container_no": [[TRUTH, "-0.1"], [TRUTH, None], [TRUTH, True], [TRUTH, [0.0]]]}},
    {"fields": {"container_no": [[TRUTH, math.inf], [OTHER, -math.inf], [THIRD, math.nan]]}},
    {"fields": {"container_no": [[TRUTH, 10**400], [OTHER, -(10**400)], [THIRD, 7]]}},
    {"fields": {"iso_type": [["45G1", math.nan], [None, -1.0]], "other": 5}},
    {"fields": {"container_no": [[TRUTH, -0.1]]}, "fragments": [None, 5, "owner_code", {}]},
    {"fragments": [{"category": "container_number", "text": "TEMU", "box": [0, 0, 1, 1]}]},
    {"fragments": [{"category": "owner_code", "text": 5, "box": [0, 0, 1, 1]}]},
    {"fragments": [{"category": "serial", "text": "3108252", "box": [0, 0, 1]},
                   {"category": "owner_code", "text": "TEMU", "box": [0, math.nan, 1, 1]},
                   {"category": "owner_code", "text": "TEMU", "box": "0 0 1 1"},
                   {"category": "serial", "text": "3108252", "box": [0, 0, 1, None]},
                   {"category": "serial", "text": "3108252", "box": [0, 0, 10**400, 1]}]},
    SimpleNamespace(fields=5),
    SimpleNamespace(fragments=[SimpleNamespace(category="serial")]),
    {"file": 5, "fields": {"container_no": [[TRUTH, -0.1]]}},
]


@pytest.mark.parametrize("junk", JUNK_IMAGES)
def test_bad_data_is_evidence_not_an_error(junk):
    for images in ([junk], [junk, image(TRUTH)], [junk, junk, image(TRUTH), image(TRUTH)]):
        reading = gate.read_capture(images, REGISTRY)
        assert reading.reason in gate.REASONS
        assert 0.0 <= reading.confidence <= 1.0
        assert len(reading.evidence) == len(images)
    reading = gate.read_capture([junk, image(TRUTH), image(TRUTH)], REGISTRY)
    assert reading.accepted and reading.container_no == TRUTH
    assert list(gate.read_captures([junk, junk]))


def test_out_of_range_log_probabilities_are_capped():
    # +inf and 7 count as 0.0 and so tie with a sure reading; the earlier candidate wins the tie.
    view = {"fields": {"container_no": [[OTHER, math.inf], [TRUTH, 7], [THIRD, 0.0]]}}
    reading = gate.read_capture([view], REGISTRY, gate.Policy(accept_single_view=True))
    assert reading.evidence[0].container_no == OTHER and reading.confidence <= 1.0


# --- streams -------------------------------------------------------------------------------------


def test_read_captures_groups_in_order_of_first_appearance():
    def shot(key, camera, number=TRUTH):
        return image(number, file=f"lane1/{key}-OCR-{camera}-A01.jpg")

    stream = [shot("1-7", "AH"), shot("1-7", "AS"), shot("2-3", "AH", OTHER), shot("2-3", "LB", OTHER),
              shot("1-5", "AH"), {"fields": {}}, shot("1-7", "RF")]
    readings = list(gate.read_captures(stream, REGISTRY))
    assert [key for key, _ in readings] == ["1-7", "2-3", "1-5", "", "1-7"]
    assert [r.container_no for _, r in readings] == [TRUTH, OTHER, TRUTH, None, TRUTH]
    assert [len(r.evidence) for _, r in readings] == [2, 2, 1, 1, 1]
    # The key that came back after its capture was read starts a capture of its own.
    assert readings[0][1].accepted and not readings[-1][1].accepted
    assert readings[0][1] == gate.read_capture(stream[:2], REGISTRY)


def test_images_without_file_names_are_captures_of_their_own():
    readings = list(gate.read_captures([image(TRUTH), image(TRUTH), image(TRUTH, file=None)]))
    assert [(key, r.reason) for key, r in readings] == [("", "only_one_view")] * 3


def test_read_captures_yields_each_capture_before_reading_on():
    def stream():
        yield image(TRUTH, file="1-1-OCR-AH.jpg")
        yield image(TRUTH, file="1-1-OCR-AS.jpg")
        yield image(OTHER, file="1-2-OCR-AH.jpg")
        raise RuntimeError("read too far")

    readings = gate.read_captures(stream())
    key, reading = next(readings)
    assert (key, reading.container_no, reading.support) == ("1-1", TRUTH, 2)
    with pytest.raises(RuntimeError, match="read too far"):
        next(readings)


def test_records_are_frozen_equal_and_pickle():
    reading = read(image(TRUTH, iso=("45G1",), file="1-1-OCR-AH.jpg"), image(TRUTH, iso=("45G1",)))
    for record in (reading, reading.evidence[0], gate.Policy(min_support=3)):
        assert pickle.loads(pickle.dumps(record)) == record
        assert hash(pickle.loads(pickle.dumps(record))) == hash(record)
        with pytest.raises(dataclasses.FrozenInstanceError):
            record.__setattr__(dataclasses.fields(record)[0].name, None)
    assert reading == read(image(TRUTH, iso=("45G1",), file="1-1-OCR-AH.jpg"), image(TRUTH, iso=("45G1",)))
    assert reading != read(image(TRUTH, iso=("45G1",)), image(TRUTH, iso=("45G1",)))
    assert [f.name for f in dataclasses.fields(reading)] == [
        "container_no", "accepted", "reason", "confidence", "support", "views",
        "iso_type", "iso_type_accepted", "iso_type_description", "evidence",
    ]


# --- the samples ---------------------------------------------------------------------------------


@pytest.mark.parametrize("name", ["captures.jsonl", "ocr_captures.jsonl"])
def test_no_wrong_number_accepted_on_the_samples(name):
    path = DATA / name
    if not path.exists():
        pytest.skip(f"{name} is not in this tree")
    registry = boxcode.OwnerCodeRegistry.from_file(str(DATA / "owner_codes.txt"))
    with path.open(encoding="utf-8") as lines:
        images = [json.loads(line) for line in lines if line.strip()]
    truths = {fusion.group_key(i["file"]): i["truth"] for i in images}
    right = 0
    for key, reading in gate.read_captures(images, registry):
        truth = truths[key]
        if reading.accepted:
            assert reading.container_no == truth["container_no"], key
            right += 1
        if reading.iso_type_accepted:
            assert reading.iso_type == truth["iso_type"], key
    assert right > len(truths) // 2
