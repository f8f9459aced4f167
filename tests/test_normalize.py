"""Normalisation, validation and parsing of container numbers."""

import dataclasses
import pickle
import re

import pytest
from hypothesis import given, strategies as st

import quaymark.boxcode as boxcode

ARABIC_3054383 = "".join(chr(0x660 + int(d)) for d in "3054383")


@pytest.mark.parametrize(
    "code, normal",
    [
        (None, ""),
        ("", ""),
        ("   ", ""),
        (" tem-u 310825 2 ", "TEMU3108252"),
        ("msku\t1234565\n", "MSKU1234565"),
        ("a\u00a0b\u2003c\x1cd", "ABCD"),  # no-break space, em space, file separator
        ("a.b/c_d\u2013e", "A.B/C_D\u2013E"),  # only whitespace and hyphen-minus go
        ("stra\u00dfe", "STRASSE"),  # full case mapping lengthens
        ("CSQU3054383", "CSQU3054383"),
        (0, ""),  # any value that tests false
        ([], ""),
    ],
)
def test_normalize(code, normal):
    assert boxcode.normalize(code) == normal
    assert type(boxcode.normalize(code)) is str


@given(st.text())
def test_normalize_agrees_with_the_host_rules(text):
    assert boxcode.normalize(text) == re.sub(r"[\s\-]", "", text).upper()


@pytest.mark.parametrize("length", [4, 7, 8, 11, 16, 17])
def test_a_normal_ascii_code_comes_back_itself(length):
    # Characters on either side of each edge between what normalising keeps and what it changes,
    # in every place of a code.
    for c in "\x1f -./09:@AZ[`az{\x7f":
        for i in range(length):
            code = ("CSQU3054383" * 2)[:length]
            code = code[:i] + c + code[i + 1 :]
            normal = boxcode.normalize(code)
            assert normal == re.sub(r"[\s\-]", "", code).upper()
            assert (normal is code) == (normal == code), repr(code)


@pytest.mark.parametrize("code", [5, 1.5, b"CSQU3054383", ["CSQU"]])
def test_normalize_of_other_kinds_is_the_pattern_engines_type_error(code):
    with pytest.raises(TypeError) as ours:
        boxcode.normalize(code)
    with pytest.raises(TypeError) as hosts:
        re.sub(r"[\s\-]", "", code)
    assert str(ours.value) == str(hosts.value)


def test_normalize_honours_the_truth_of_str_subclasses():
    class Falsy(str):
        def __len__(self):
            return 0

    assert boxcode.normalize(Falsy("csqu")) == ""
    assert type(boxcode.normalize(type("S", (str,), {})("csqu"))) is str


@pytest.mark.parametrize(
    "code, valid",
    [
        ("CSQU3054383", True),
        ("CSQU3054384", False),
        ("csqu 305438-3", True),
        ("TEMU3108000", True),  # remainder 10 written as 0
        ("CSQU305438", False),
        ("CSQU30543833", False),
        (None, False),
        ("", False),
        ("CSQA3054383", False),  # category must be U, J or Z
        ("CSQU\u20133054383", False),  # an en dash stays
        ("CSQU" + ARABIC_3054383, True),
        ("c\u017fqu3054383", True),  # long s upper-cases to S
        ("\u0130SQU3054383", False),  # dotted capital I stays non-ASCII
        ("CSQU305438\u00b3", False),  # superscript three is no decimal digit
    ],
)
def test_is_valid(code, valid):
    assert boxcode.is_valid(code) is valid


def test_is_valid_of_another_kind_fails_in_normalisation():
    with pytest.raises(TypeError):
        boxcode.is_valid(3054383)


def test_parse_gives_the_normalised_components():
    record = boxcode.parse(" csqu 305438-3 ")
    assert record == boxcode.parse("CSQU3054383") == boxcode.ContainerNumber("CSQ", "U", "305438", 3)
    assert (record.owner_code, record.category, record.serial, record.check_digit) == (
        "CSQ",
        "U",
        "305438",
        3,
    )
    assert record.code == str(record) == "CSQU3054383"
    assert repr(record) == (
        "ContainerNumber(owner_code='CSQ', category='U', serial='305438', check_digit=3)"
    )


def test_parse_keeps_digits_of_other_scripts_in_the_serial():
    record = boxcode.parse("CSQU" + ARABIC_3054383)
    assert record.serial == ARABIC_3054383[:6] and record.check_digit == 3
    assert record.code == "CSQU" + ARABIC_3054383[:6] + "3"


@pytest.mark.parametrize("code", ["CSQU3054384", None, "", "CSQU305438"])
def test_parse_refuses_invalid_numbers(code):
    assert boxcode.parse(code) is None


def test_container_number_is_a_frozen_host_dataclass():
    record = boxcode.parse("CSQU3054383")
    assert dataclasses.is_dataclass(record)
    assert [f.name for f in dataclasses.fields(record)] == [
        "owner_code",
        "category",
        "serial",
        "check_digit",
    ]
    assert hash(record) == hash(boxcode.parse("CSQU3054383"))
    assert vars(record) == vars(boxcode.ContainerNumber("CSQ", "U", "305438", 3))
    with pytest.raises(dataclasses.FrozenInstanceError):
        record.serial = "000000"
    with pytest.raises(dataclasses.FrozenInstanceError):
        del record.serial
    assert dataclasses.replace(record, check_digit=4).code == "CSQU3054384"
    for protocol in range(pickle.HIGHEST_PROTOCOL + 1):
        assert pickle.loads(pickle.dumps(record, protocol)) == record
    assert boxcode.ContainerNumber.__doc__ == (
        "The components of a container number that passed validation."
    )


def test_patterns_are_the_hosts_compiled_patterns():
    assert boxcode.RE_CONTAINER_NO.pattern == r"^[A-Z]{3}[UJZ]\d{7}$"
    assert boxcode.RE_OWNER_CODE.pattern == r"^[A-Z]{3}[UJZ]$"
    assert boxcode.RE_SERIAL.pattern == r"^\d{6,7}$"
    assert all(
        p.flags == re.UNICODE
        for p in (boxcode.RE_CONTAINER_NO, boxcode.RE_OWNER_CODE, boxcode.RE_SERIAL)
    )
    serial = boxcode.RE_SERIAL
    assert serial.fullmatch("310825") and serial.fullmatch("3108252")
    assert not (
        serial.fullmatch("31082") or serial.fullmatch("31082521") or serial.fullmatch("310825\n")
    )


@given(st.text(alphabet="ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789 -abcuz", max_size=14))
def test_is_valid_agrees_with_pattern_and_check_digit(text):
    normal = re.sub(r"[\s\-]", "", text).upper()
    expected = bool(boxcode.RE_CONTAINER_NO.fullmatch(normal)) and (
        boxcode.compute_check_digit(normal[:10]) == int(normal[10])
    )
    assert boxcode.is_valid(text) is expected
    parsed = boxcode.parse(text)
    assert (parsed is not None) is expected
    if parsed is not None:
        assert parsed.code == normal
