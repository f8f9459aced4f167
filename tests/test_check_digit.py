"""Letter values and the ISO 6346 check digit."""

import sys
from pathlib import Path

import pytest

import quaymark.boxcode as boxcode

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "benchmarks"))
from pure_python import boxcode as plain  # noqa: E402

ARABIC_INDIC = {str(d): chr(0x660 + d) for d in range(10)}


def arabic(digits: str) -> str:
    return "".join(ARABIC_INDIC[d] for d in digits)


def test_letter_values_skip_multiples_of_eleven():
    values = boxcode.LETTER_VALUE
    assert list(values) == [chr(c) for c in range(ord("A"), ord("Z") + 1)]
    assert values["A"] == 10 and values["B"] == 12 and values["L"] == 23 and values["V"] == 34
    assert values["Z"] == 38
    assert not {11, 22, 33} & set(values.values())


def test_build_letter_values_makes_a_fresh_mapping_each_call():
    first, second = boxcode._build_letter_values(), boxcode._build_letter_values()
    assert first is not second and first == second == boxcode.LETTER_VALUE
    assert boxcode._build_letter_values.__doc__ == (
        "A=10 upward, skipping every multiple of 11 (ISO 6346 rule)."
    )


@pytest.mark.parametrize(
    "code10, digit",
    [
        ("CSQU305438", 3),
        ("TEMU310825", 2),
        ("MSCU123456", 6),
        ("TEMU310800", 0),  # remainder 10 is written as 0
        ("0000000000", 0),
        ("A234567890", 3),  # no layout test
        ("AAAAAAAAAA", 0),
        ("  csqu305438\n", 3),  # trimmed and upper-cased
        ("CSQU" + arabic("305438"), 3),  # decimal digits of other scripts
    ],
)
def test_check_digit(code10, digit):
    assert boxcode.compute_check_digit(code10) == digit


@pytest.mark.parametrize(
    "code10, message",
    [
        ("CSQU30543", "expected 10 characters: 'CSQU30543'"),
        ("CSQU 305438", "expected 10 characters: 'CSQU 305438'"),
        ("CSQU-305438", "expected 10 characters: 'CSQU-305438'"),
        ("", "expected 10 characters: ''"),
        ("it's  a test", "expected 10 characters: \"IT'S  A TEST\""),
        ("CSQ\u00c4305438", "unknown character: '\u00c4'"),
        ("CSQU3054*8", "unknown character: '*'"),
        ("CSQU30\t438", "unknown character: '\\t'"),
        ("*SQ\u00c4305438", "unknown character: '*'"),  # the first offender from the left
    ],
)
def test_check_digit_refusals(code10, message):
    with pytest.raises(ValueError) as err:
        boxcode.compute_check_digit(code10)
    assert str(err.value) == message


def answer(f, code10):
    try:
        return f(code10)
    except ValueError as err:
        return str(err)


def test_every_ascii_character_in_every_place_is_read_as_python_reads_it():
    for i in range(10):
        for c in map(chr, range(128)):
            code10 = "CSQU305438"[:i] + c + "CSQU305438"[i + 1 :]
            ours = answer(boxcode.compute_check_digit, code10)
            assert ours == answer(plain.compute_check_digit, code10), repr(code10)


def test_digit_without_decimal_value_fails_in_int_conversion():
    with pytest.raises(ValueError, match="invalid literal for int"):
        boxcode.compute_check_digit("CSQU30543\u00b2")


def test_check_digit_of_other_kinds_fails_where_python_would():
    with pytest.raises(AttributeError, match="strip"):
        boxcode.compute_check_digit(None)
    with pytest.raises(AttributeError, match="isalpha"):
        boxcode.compute_check_digit(b"CSQU305438")  # bytes strip and upper, ints have no isalpha

    class Code(str):
        def strip(self):
            return "CSQU305438"

    assert boxcode.compute_check_digit(Code("junk")) == 3


def test_check_digit_doc_gives_the_example():
    doc = boxcode.compute_check_digit.__doc__
    assert doc.startswith("Compute the check digit from the 4-character owner code + 6-digit serial.")
    assert 'compute_check_digit("CSQU305438")' in doc
