"""Size-type codes: the three tables, validation and description."""

import sys
from pathlib import Path

import pytest
from hypothesis import given, settings, strategies as st

import quaymark.boxcode as boxcode

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "benchmarks"))
from pure_python import boxcode as plain  # noqa: E402


def test_tables_hold_every_entry_in_order():
    assert list(boxcode.LENGTH_CODES.items()) == [
        ("1", "2991mm (10ft)"), ("2", "6058mm (20ft)"), ("3", "9125mm (30ft)"),
        ("4", "12192mm (40ft)"), ("A", "7150mm"), ("B", "7315mm"), ("C", "7430mm"),
        ("D", "7450mm"), ("E", "7820mm"), ("F", "8100mm"), ("G", "12500mm"),
        ("H", "13106mm"), ("K", "13600mm"), ("L", "13716mm (45ft)"), ("M", "14630mm"),
        ("N", "14935mm"), ("P", "16154mm"),
    ]  # fmt: skip
    assert list(boxcode.HEIGHT_CODES.items()) == [
        ("0", "2438mm"), ("2", "2591mm"), ("4", "2743mm"), ("5", "2895mm"), ("6", "2926mm"),
        ("8", "1295mm"), ("9", "1219mm or less"), ("C", "2591mm, over-width"),
        ("D", "2743mm, over-width"), ("E", "2895mm, over-width"), ("F", "2926mm, over-width"),
        ("L", "2591mm, over-width"), ("M", "2743mm, over-width"), ("N", "2895mm, over-width"),
        ("P", "2926mm, over-width"),
    ]  # fmt: skip
    assert list(boxcode.TYPE_CODES.items()) == [
        ("G", ({"0", "1", "2", "3"}, "general purpose (no ventilation)")),
        ("V", ({"0", "2", "4"}, "general purpose (ventilated)")),
        ("B", ({"0", "1", "3", "4", "5", "6"}, "dry bulk")),
        ("S", ({"0", "1", "2"}, "named cargo")),
        ("R", ({"0", "1", "2", "3"}, "refrigerated")),
        ("H", ({"0", "1", "2", "5", "6"}, "refrigerated/heated")),
        ("U", ({"0", "1", "2", "3", "4", "5"}, "open top")),
        ("P", ({"0", "1", "2", "3", "4", "5"}, "platform / flat rack")),
        ("T", ({"0", "1", "2", "3", "4", "5", "6", "7", "8"}, "tank")),
        ("A", ({"0"}, "air/surface")),
    ]
    for table in (boxcode.LENGTH_CODES, boxcode.HEIGHT_CODES, boxcode.TYPE_CODES):
        assert type(table) is dict
    for subtypes, text in boxcode.TYPE_CODES.values():
        assert type(subtypes) is set and type(text) is str


@pytest.mark.parametrize(
    "code, valid, strict_valid",
    [
        ("45G1", True, True),
        ("2WG1", False, False),  # W is no height code
        ("45G4", True, False),  # G lists 0 to 3
        ("45g1", True, True),
        ("45 G1", True, True),
        ("45-G1", True, True),
        ("\t4 5-g 1\n", True, True),
        ("45G", False, False),
        ("45G10", False, False),
        ("I5G1", False, False),
        ("43G1", False, False),
        ("45X1", False, False),
        ("45GA", False, False),
        ("22V3", True, False),
        ("45A0", True, True),
        ("45A1", True, False),
        ("45G9", True, False),
        ("L5R1", True, True),
        ("45G\u00b2", True, False),  # a superscript two has the digit property
        ("45G\u0661", True, False),  # so has an Arabic-Indic one
        ("45G\u2155", False, False),  # a vulgar fraction is numeric, not a digit
        ("4\u0665G1", False, False),  # the height table has only ASCII keys
        ("", False, False),
        (None, False, False),
        ("\u00df5G", False, False),  # sharp s upper-cases to two letters: SS5G
    ],
)
def test_is_valid_size_type(code, valid, strict_valid):
    assert boxcode.is_valid_size_type(code) is valid
    assert boxcode.is_valid_size_type(code, False) is valid
    assert boxcode.is_valid_size_type(code, strict=True) is strict_valid
    assert plain.is_valid_size_type(code, True) is strict_valid


class Truth:
    def __init__(self, value):
        self.value = value
        self.asked = 0

    def __bool__(self):
        self.asked += 1
        if self.value is None:
            raise ZeroDivisionError("no truth")
        return self.value


def test_strict_is_taken_by_its_truth_and_only_for_a_code_that_passed():
    assert boxcode.is_valid_size_type("45G4", [1]) is False
    assert boxcode.is_valid_size_type("45G4", []) is True
    assert boxcode.is_valid_size_type("45G4", "") is True
    yes = Truth(True)
    assert boxcode.is_valid_size_type("45G4", yes) is False and yes.asked == 1
    failing = Truth(None)
    assert boxcode.is_valid_size_type("2WG1", failing) is False and failing.asked == 0
    with pytest.raises(ZeroDivisionError):
        boxcode.is_valid_size_type("45G1", failing)


@pytest.mark.parametrize(
    "code, text",
    [
        ("45G1", "length 12192mm (40ft), height 2895mm, general purpose (no ventilation) 1"),
        ("2CG1", "length 6058mm (20ft), height 2591mm, over-width, general purpose (no ventilation) 1"),
        ("2LG1", "length 6058mm (20ft), height 2591mm, over-width, general purpose (no ventilation) 1"),
        ("l5r1", "length 13716mm (45ft), height 2895mm, refrigerated 1"),
        ("45G9", "length 12192mm (40ft), height 2895mm, general purpose (no ventilation) 9"),
        ("P9T8", "length 16154mm, height 1219mm or less, tank 8"),
        ("22P-0", "length 6058mm (20ft), height 2591mm, platform / flat rack 0"),
        ("45G\u00b2", "length 12192mm (40ft), height 2895mm, general purpose (no ventilation) \u00b2"),
        ("45G\U0001d7ce", "length 12192mm (40ft), height 2895mm, general purpose (no ventilation) \U0001d7ce"),
        ("2WG1", None),
        ("45G", None),
        ("", None),
        (None, None),
    ],
)  # fmt: skip
def test_describe_size_type(code, text):
    assert boxcode.describe_size_type(code) == text
    assert plain.describe_size_type(code) == text


@pytest.mark.parametrize("code", [5, b"45G1", ["45G1"]])
def test_other_kinds_fail_in_normalisation(code):
    for fn in (boxcode.is_valid_size_type, boxcode.describe_size_type):
        with pytest.raises(TypeError) as ours:
            fn(code)
        with pytest.raises(TypeError) as theirs:
            getattr(plain, fn.__name__)(code)
        assert str(ours.value) == str(theirs.value)


SIZE_CHARS = "0123456789ACDEFGHKLMNPRSTUVWXIabcglpr \t-\u00b2\u0661\u00df"


@settings(max_examples=500, deadline=None)
@given(st.text(SIZE_CHARS, max_size=6), st.booleans())
def test_agrees_with_the_plain_rendering(code, strict):
    assert boxcode.is_valid_size_type(code, strict) is plain.is_valid_size_type(code, strict)
    assert boxcode.describe_size_type(code) == plain.describe_size_type(code)


def test_agrees_with_the_plain_rendering_on_every_ascii_character():
    # Each ASCII character at each place of a code, in either case: the tables read from bytes.
    codes = [
        base[:i] + chr(c) + base[i + 1 :]
        for base in ("45G1", "l5r1", "2Ct0")
        for i in range(4)
        for c in range(128)
    ]
    mismatches = [
        (code, strict)
        for code in codes
        for strict in (False, True)
        if boxcode.is_valid_size_type(code, strict) is not plain.is_valid_size_type(code, strict)
    ]
    assert mismatches == []
