"""Owner-code validation and confusable repair."""

import sys
from collections import UserDict
from pathlib import Path

import pytest
from hypothesis import given, settings, strategies as st

import quaymark.boxcode as boxcode

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "benchmarks"))
from pure_python import boxcode as plain  # noqa: E402


def test_confusion_pairs_table():
    assert list(boxcode.CONFUSION_PAIRS.items()) == [
        ("0", "O"), ("O", "0"), ("1", "I"), ("I", "1"), ("2", "Z"), ("Z", "2"),
        ("5", "S"), ("S", "5"), ("6", "G"), ("G", "6"), ("8", "B"), ("B", "8"),
    ]  # fmt: skip
    assert type(boxcode.CONFUSION_PAIRS) is dict


@pytest.mark.parametrize(
    "args, result",
    [
        (("BM0U5479794",), ("BMOU5479794", 1)),
        (("APZU334349",), (None, -2)),  # ten characters
        (("CSQU3054383",), ("CSQU3054383", 0)),
        (("temu 3108-252",), ("TEMU3108252", 0)),  # the normalised text
        (("TEMU3I08252",), ("TEMU3108252", 1)),
        (("TEMU3IO8252",), ("TEMU3108252", 2)),
        (("TEMU3IO8252", 1), (None, -2)),
        (("TEMU3IOB252",), (None, -2)),
        (("TEMU3IOB252", 3), ("TEMU3108252", 3)),
        (("TEM23108256",), ("TEMZ3108256", 1)),  # the category position takes 2 -> Z
        ((None,), (None, -2)),
        (("",), (None, -2)),
        (("TEMU3IO8252", 0), (None, -2)),
        (("TEMU3IO8252", -5), (None, -2)),
        (("TEMU3IO8252", 10**40), ("TEMU3108252", 2)),
        (("TEMU3IO8252", True), (None, -2)),  # True + 1 == 2: one substitution
        (("TEMU3I08252", True), ("TEMU3108252", 1)),
        (("CSQU3854383", 2, {"3": "8", "8": "3"}), (None, -1)),  # CSQU8354383, CSQU3354333
        (("CSQU3854383", 2, {"8": "0", "0": "8"}), ("CSQU3054383", 1)),
        (("CSQU3854383", 2, {}), (None, -2)),  # a mapping given is used, even when empty
        (("CSQU3054383", 2, {}), ("CSQU3054383", 0)),
        # Two combinations giving the same reading count once.
        (("CSQU3854383", 2, {"8": "0", "0": "0"}), ("CSQU3054383", 1)),
        # Values that are not one character: wrong lengths, unless they make up for each other.
        (("CSQU3854383", 2, {"8": "00"}), (None, -2)),
        (("CSQU38X54383", 2, {"8": "", "X": "0"}), (None, -2)),  # 12 long: no candidate
        (("CSQU385438", 2, {"8": "08"}), (None, -2)),  # 10 long: no candidate
        (("CSQUX854383", 2, {"X": "30", "8": ""}), ("CSQU30" + "54383", 2)),
        # A candidate is validated after normalisation, and returned as it was made.
        (("TEMX3108252", 2, {"X": "u"}), ("TEMu3108252", 1)),
        (("TEMX3108252", 2, {"X": "-U"}), ("TEM-U3108252", 1)),
        (("TXMU3108265", 2, {"X": "\u0131"}), ("T\u0131MU3108265", 1)),  # dotless i -> I
        (("TEMX3108252", 2, {"X": "\u0131"}), (None, -2)),
        # Decimal digits of other scripts stay digits.
        (("CSQU" + "\u0663\u0660\u0665\u0664\u0663\u0668" + "4", 2, {"4": "3"}),
         ("CSQU" + "\u0663\u0660\u0665\u0664\u0663\u0668" + "3", 1)),
    ],
)
def test_repair(args, result):
    assert boxcode.repair(*args) == result
    assert plain.repair(*args) == result


def test_repair_calls_by_keyword_and_position_alike():
    assert boxcode.repair(code="BM0U5479794", max_substitutions=1) == boxcode.repair(
        "BM0U5479794", 1
    )
    assert boxcode.repair("CSQU3854383", confusion={"8": "0", "0": "8"}) == ("CSQU3054383", 1)
    with pytest.raises(TypeError):
        boxcode.repair("BM0U5479794", 1, None, 3)


def host_error(fn, *args):
    with pytest.raises(Exception) as info:
        fn(*args)
    return type(info.value), str(info.value)


@pytest.mark.parametrize(
    "args",
    [
        (5,),  # normalisation rejects a non-empty value that is not text
        (b"BM0U5479794",),
        ("BM0U5479794", 2.0),  # range() of a float
        ("BM0U5479794", "2"),  # "2" + 1
        ("BM0U5479794", None),
        ("BM0U5479794", 2, {"0": 5}),  # "".join of a non-str substitute
        ("BM0U5479794", 2, {"0": b"O"}),
        ("BM0U5479794", 2, {"B": "8", "0": None}),
        ("BM0U5479794", 2, 5),  # `in` of an int
        ("BM0U5479794", 2, ["0"]),  # a list has "0" but no item "0"
    ],
)
def test_repair_fails_where_the_host_operation_fails(args):
    assert host_error(boxcode.repair, *args) == host_error(plain.repair, *args)


def test_repair_is_not_troubled_by_the_limit_when_the_number_is_valid_or_short():
    # The limit is read only once there is something to search.
    assert boxcode.repair("CSQU3054383", "x") == ("CSQU3054383", 0)
    assert boxcode.repair("CSQU305438", "x") == (None, -2)


class Recording(UserDict):
    """A mapping that records how it is consulted."""

    def __init__(self, data, log):
        super().__init__(data)
        self.log = log

    def __contains__(self, key):
        self.log.append(("in", key))
        return super().__contains__(key)

    def __getitem__(self, key):
        self.log.append(("get", key))
        return super().__getitem__(key)


@pytest.mark.parametrize(
    "code, pairs",
    [
        ("TEMU3IO8252", boxcode.CONFUSION_PAIRS),
        ("CSQU3854383", {"3": "8", "8": "3"}),
        ("CSQU3854383", {"8": "0", "0": "8"}),
    ],
)
def test_any_mapping_is_consulted_as_the_host_would(code, pairs):
    ours, theirs = [], []
    assert boxcode.repair(code, 2, Recording(pairs, ours)) == plain.repair(
        code, 2, Recording(pairs, theirs)
    )
    assert ours == theirs


class Limit:
    def __init__(self, n):
        self.n = n

    def __add__(self, other):
        return Index(self.n + other)


class Index:
    def __init__(self, n):
        self.n = n

    def __index__(self):
        return self.n


def test_the_limit_is_taken_by_the_hosts_addition_and_index_conversion():
    assert boxcode.repair("TEMU3IO8252", Limit(2)) == ("TEMU3108252", 2)
    assert boxcode.repair("TEMU3IO8252", Limit(1)) == (None, -2)


def test_a_rebound_confusion_table_is_the_default():
    original = boxcode.CONFUSION_PAIRS
    try:
        boxcode.CONFUSION_PAIRS = {"8": "0", "0": "8"}
        assert boxcode.repair("CSQU3854383") == ("CSQU3054383", 1)
        del boxcode.CONFUSION_PAIRS
        with pytest.raises(NameError):
            boxcode.repair("CSQU3854383")
    finally:
        boxcode.CONFUSION_PAIRS = original
    assert boxcode.repair("CSQU3854383") == (None, -2)


CHARS = "0O1I2Z5S6G8B3479AUJEMTXk- \u0663"


@settings(max_examples=400, deadline=None)
@given(
    code=st.text(CHARS, min_size=9, max_size=13),
    pairs=st.one_of(
        st.none(),
        st.dictionaries(st.sampled_from(CHARS), st.text(CHARS, max_size=2), max_size=8),
    ),
    limit=st.integers(-1, 4),
)
def test_repair_agrees_with_the_plain_rendering(code, pairs, limit):
    assert boxcode.repair(code, limit, pairs) == plain.repair(code, limit, pairs)


@settings(max_examples=300, deadline=None)
@given(st.text("0123456789", min_size=7, max_size=7), st.sampled_from(["CSQU", "TEMU", "BMOU"]))
def test_the_built_in_table_repairs_single_and_double_misreadings(serial, owner):
    number = owner + serial[:6]
    number += str(boxcode.compute_check_digit(number))
    misread = number.translate(str.maketrans("0158", "OISB", ""))
    assert boxcode.repair(misread, 11) == plain.repair(misread, 11)
    assert boxcode.repair(misread) == plain.repair(misread)


# ---- is_valid_owner_code ----

REGISTRY = boxcode.OwnerCodeRegistry(["GLDU"])
EMPTY = boxcode.OwnerCodeRegistry([])


@pytest.mark.parametrize(
    "code, registry, valid",
    [
        ("GLDU", None, True),
        ("gld-u", None, True),
        ("GLD", None, False),
        ("GLDX", None, False),
        (None, None, False),
        ("", None, False),
        ("GLDU", REGISTRY, True),
        (" gld u", REGISTRY, True),
        ("GLUU", REGISTRY, False),
        ("GLUU", EMPTY, True),  # an empty registry checks the format only
        ("GLDX", REGISTRY, False),
        ("GLDU\u0660", None, False),
    ],
)
def test_is_valid_owner_code(code, registry, valid):
    assert boxcode.is_valid_owner_code(code, registry) is valid


def test_every_ascii_character_in_a_code_as_the_plain_rendering_answers():
    # Each ASCII character at each place of a code in either case, with no registry and with
    # one (which holds only GLDU, so the normalised code must be that).
    codes = [
        base[:i] + chr(c) + base[i + 1 :] for base in ("GLDU", "gldz") for i in range(4)
        for c in range(128)
    ]
    mismatches = [
        code
        for code in codes
        if boxcode.is_valid_owner_code(code) is not plain.is_valid_owner_code(code)
        or boxcode.is_valid_owner_code(code, REGISTRY)
        is not (plain.is_valid_owner_code(code) and code.upper() == "GLDU")
    ]
    assert mismatches == []


def test_is_valid_owner_code_rejects_other_kinds_as_normalisation_does():
    assert host_error(boxcode.is_valid_owner_code, 5) == host_error(plain.is_valid_owner_code, 5)


class Overriding(boxcode.OwnerCodeRegistry):
    def is_registered(self, code):
        self.asked.append(code)
        return code == "GLUU"


def test_a_subclass_is_asked_through_its_own_is_registered():
    registry = Overriding(["GLDU"])
    registry.asked = []
    assert boxcode.is_valid_owner_code("glu-u", registry) is True
    assert boxcode.is_valid_owner_code("GLDU", registry) is False
    assert registry.asked == ["GLUU", "GLDU"]  # normalised before asking
    assert boxcode.is_valid_owner_code("GLDX", registry) is False  # format first
    assert registry.asked == ["GLUU", "GLDU"]
    assert ("GLUU" in registry) is True


def test_an_instance_attribute_or_a_patched_class_method_is_honoured(monkeypatch):
    registry = boxcode.OwnerCodeRegistry(["GLDU"])
    registry.is_registered = lambda code: "answer: " + code
    # The registry's answer is handed back as it gave it.
    assert boxcode.is_valid_owner_code("GLUU", registry) == "answer: GLUU"
    assert registry.__contains__("x") == "answer: x"

    plain_one = boxcode.OwnerCodeRegistry(["GLDU"])
    monkeypatch.setattr(boxcode.OwnerCodeRegistry, "is_registered", lambda self, code: 1)
    assert boxcode.is_valid_owner_code("GLUU", plain_one) == 1
    assert "GLUU" in plain_one
    monkeypatch.undo()
    assert boxcode.is_valid_owner_code("GLUU", plain_one) is False


def test_the_registry_is_consulted_only_when_it_tests_true(monkeypatch):
    registry = boxcode.OwnerCodeRegistry(["GLDU"])
    monkeypatch.setattr(boxcode.OwnerCodeRegistry, "__len__", lambda self: 0)
    assert boxcode.is_valid_owner_code("GLUU", registry) is True
    monkeypatch.undo()
    monkeypatch.setattr(boxcode.OwnerCodeRegistry, "__bool__", lambda self: False, raising=False)
    assert boxcode.is_valid_owner_code("GLUU", registry) is True
    monkeypatch.undo()
    registry.codes = []  # the caller's own collection: its length and `in` are used
    assert boxcode.is_valid_owner_code("GLUU", registry) is True
    registry.codes = ["GLDU"]
    assert boxcode.is_valid_owner_code("GLUU", registry) is False
    assert boxcode.is_valid_owner_code("GLDU", registry) is True


@pytest.mark.parametrize("registry", [{"GLDU"}, ["GLDU"], "GLDU", object()])
def test_a_registry_of_another_kind_fails_as_the_host_does(registry):
    args = ("GLDU", registry)
    if not registry:
        return
    assert host_error(boxcode.is_valid_owner_code, *args) == host_error(
        plain.is_valid_owner_code, *args
    )
    assert boxcode.is_valid_owner_code("GLD", registry) is False  # never consulted
