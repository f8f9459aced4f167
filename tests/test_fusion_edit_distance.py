"""Edit distance and the consensus gate of quaymark.fusion."""

import os
import random
import sys

import pytest
from hypothesis import example, given, settings
from hypothesis import strategies as st

import quaymark.fusion as fusion

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "benchmarks"))
from pure_python import fusion as plain  # noqa: E402


def row_by_row(a, b):
    """The two-row dynamic programme, for any sequences."""
    previous = list(range(len(b) + 1))
    for i, x in enumerate(a, 1):
        current = [i]
        for j, y in enumerate(b, 1):
            current.append(min(previous[j] + 1, current[j - 1] + 1, previous[j - 1] + (x != y)))
        previous = current
    return previous[-1]


@pytest.mark.parametrize(
    "a, b, distance",
    [
        ("UACU8365635", "UACU8361635", 1),
        ("GLDU2298153", "EITU0316625", 10),
        ("22G1", "45G1", 2),
        ("45G1", "45G", 1),
        ("", "TEMU", 4),
        ("TEMU", "", 4),
        ("", "", 0),
        ("CSQU3054383", "CSQU3054383", 0),
        ("CSQU3054383", "CSQU3504383", 2),  # neighbours swapped
        ("temu", "TEMU", 4),  # case matters
        ("stra\u00dfe", "strasse", 2),
        ("\u0101b\U0001f600", "ab\U0001f600", 1),  # 2- and 4-byte storage against 1-byte
        ("x" * 64, "y" * 64, 64),
        ("ab\0", "\0\0ab\0", 2),  # NUL matches nothing it should not
        ("a" * 65 + "b", "b" + "a" * 65, 2),
        ("ab" * 100, "ba" * 100, 2),
    ],
)
def test_edit_distance(a, b, distance):
    assert fusion.edit_distance(a, b) == distance
    assert fusion.edit_distance(b, a) == distance


# Short alphabets so that texts share characters; code points of all three storage widths.
ALPHABETS = ["ab", "a\0b", "ab\u0101", "a\U0001f600\u0101-", "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ"]


@st.composite
def text_pairs(draw):
    alphabet = draw(st.sampled_from(ALPHABETS))
    size = draw(st.sampled_from([12, 70, 140]))
    a = draw(st.text(alphabet, max_size=size))
    b = draw(st.one_of(st.text(alphabet, max_size=size), st.just(a[::-1]), st.just(a + "a")))
    return a, b


@settings(max_examples=400, deadline=None)
@given(text_pairs())
@example(("a" * 63 + "b", "b" * 63 + "a"))
@example(("a" * 64 + "\u0101" * 70, "\u0101" * 64 + "a" * 70))
def test_edit_distance_equals_the_row_by_row_programme(pair):
    a, b = pair
    assert fusion.edit_distance(a, b) == row_by_row(a, b)


# About 16 code points, where two texts of 1-byte storage (ASCII, or Latin-1 beyond it) are
# compared in registers: either text empty, one character, 15 to 17 characters, NUL (the pad
# of the pattern's comparison), a common prefix or suffix that leaves an empty or one-character
# remainder, and the same lengths with one character of 2-byte storage.
READING = "CSQU3054383\0\xe9AB5"
SHORT_TEXTS = [
    "",
    "C",
    "\xe9",
    "\0",
    READING[:15],
    READING,
    READING + "X",
    READING[:8] + READING[9:],
    READING[::-1],
    READING.replace("S", "5").replace("3", "8"),
    "\0" * 16,
    "\xe9" * 17,
    "\u0101" + READING[1:],
]


def test_short_texts_have_the_row_by_row_distance():
    for a in SHORT_TEXTS:
        for b in SHORT_TEXTS:
            assert fusion.edit_distance(a, b) == row_by_row(a, b), (a, b)


def rows_in_numpy(a, b):
    """The row-by-row programme a row at a time, for texts of thousands of characters: within a
    row, D[i][j] = min over k <= j of (the row's candidates from above)[k] + (j - k)."""
    np = pytest.importorskip("numpy")
    codes = np.array([ord(c) for c in b], dtype=np.int64)
    steps = np.arange(len(b) + 1)
    previous = steps.copy()
    for i, c in enumerate(a, 1):
        above = np.empty_like(previous)
        above[0] = i
        above[1:] = np.minimum(previous[1:] + 1, previous[:-1] + (codes != ord(c)))
        previous = np.minimum.accumulate(above - steps) + steps
    return int(previous[-1])


def misread(text, rate, seed, alphabet):
    """`text` with about one character in `rate` substituted, deleted or doubled."""
    rng = random.Random(seed)
    out = []
    for c in text:
        r = rng.randrange(rate)
        if r == 0:
            out.append(rng.choice(alphabet))
        elif r == 1:
            out.append(c * 2)
        elif r != 2:
            out.append(c)
    return "".join(out)


def drawn(n, seed, alphabet):
    rng = random.Random(seed)
    return "".join(rng.choice(alphabet) for _ in range(n))


OCR = "ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789"
WIDE = OCR + "\u0101\u3042\u30a2\U0001f600\U0001f4e6"  # 1-, 2- and 4-byte code points
KANA = "".join(chr(0x3041 + i) for i in range(80))  # only code points of 256 and more


def long_pairs():
    """Pairs at the sizes where the long-pattern code changes its ways: the 64-position words
    (63 to 129), the widest window (up to 1,024 code points; 512 without AVX2) and past it,
    where a first pass bounds the distance and a second computes the band of that bound; the
    distance below and above what the first pass settles; strips of columns that do not fill
    the text; one text much longer than the other."""
    pairs = []
    for n in (63, 64, 65, 127, 128, 129, 511, 512, 513, 1024, 1025):
        a = drawn(n, n, OCR)
        pairs += [(a, misread(a, 9, n, OCR)), (a, drawn(n, -n, OCR))]
    for n, rate in ((1500, 4), (2500, 3), (2500, 30), (3001, 8)):
        a = drawn(n, n, OCR)
        pairs.append((a, misread(a, rate, rate, OCR)))
    pairs.append((drawn(2000, 1, OCR), drawn(2100, 2, OCR)))
    a = drawn(1200, 3, WIDE)
    pairs += [(a, misread(a, 5, 3, WIDE)), (drawn(700, 4, KANA), drawn(700, 5, KANA))]
    pairs += [(a[:90], a), (drawn(100, 6, OCR), drawn(5000, 7, OCR))]
    pairs.append((drawn(1300, 8, OCR), drawn(4000, 9, OCR)))
    return pairs


@pytest.mark.parametrize("a, b", long_pairs(), ids=lambda t: f"{len(t)}")
def test_long_texts_have_the_row_by_row_distance(a, b):
    expected = rows_in_numpy(a, b)
    assert fusion.edit_distance(a, b) == expected
    assert fusion.edit_distance(b, a) == expected


def along_the_band_edge(e, gap, top):
    """A pair whose only cheapest path runs along the top (or the bottom) edge of Ukkonen's band
    of e, at cost n - m + 2e: b = Q + P and a = P + S (or a = S + P and b = P + Q), where S and
    Q are e and e + gap characters found nowhere else."""
    middle = drawn(1100, e, OCR)
    s, q = "s" * e, "q" * (e + gap)
    return (middle + s, q + middle) if top else (s + middle, middle + q)


# The widest bands the first pass settles: 456 rows with SSE2, 976 with AVX2, and one more.
EDGES = [(e, gap, top) for e in (228, 229, 488, 489) for gap in (0, 1) for top in (True, False)]


@pytest.mark.parametrize("e, gap, top", EDGES)
def test_a_cheapest_path_along_the_band_edge_is_found(e, gap, top):
    a, b = along_the_band_edge(e, gap, top)
    assert fusion.edit_distance(a, b) == fusion.edit_distance(b, a) == gap + 2 * e


@pytest.mark.parametrize(
    "a, b, distance",
    [
        ("x" * 5000 + "ab" + "x" * 5000, "x" * 5000 + "ba" + "x" * 5000, 2),  # only the middle
        ("\U0001f600" * 3000 + "a", "\U0001f600" * 3000 + "b", 1),
        ("ab" * 2000, "ab" * 2000, 0),
        ("a" * 3000, "b" * 3000, 3000),
        ("a" * 3000, "a" * 1000, 2000),
        ("a" * 1000 + "b" * 1000, "b" * 1000 + "a" * 1000, 2000),
        ("\u3042" * 700 + "a" * 700, "a" * 700 + "\u3042" * 700, 1400),
    ],
)
def test_long_texts_of_known_distance(a, b, distance):
    assert fusion.edit_distance(a, b) == distance
    assert fusion.edit_distance(b, a) == distance


class Item:
    """An item whose equality is its value's, counted."""

    comparisons = 0

    def __init__(self, value):
        self.value = value

    def __eq__(self, other):
        Item.comparisons += 1
        return self.value == other.value

    __hash__ = None


def test_values_other_than_texts_are_compared_by_the_host_as_python_code_would():
    assert fusion.edit_distance([1, 2, 3], (1, 3)) == 1
    assert fusion.edit_distance(["ab", "c"], ["ab", "d"]) == 1
    assert fusion.edit_distance(b"kitten", b"sitting") == 3
    assert fusion.edit_distance([1, 2], [1, 2]) == 0  # equal: no row is computed
    a, b = [Item(c) for c in "abc"], [Item(c) for c in "abd"]
    Item.comparisons = 0
    assert fusion.edit_distance(a, b) == plain.edit_distance(a, b) == 1
    # list == list compares item by item first (3), then one == per cell, in each rendering.
    assert Item.comparisons == 2 * (3 + 9)
    nan = float("nan")
    assert fusion.edit_distance([nan], [nan]) == plain.edit_distance([nan], [nan]) == 0
    assert fusion.edit_distance([nan, 1], [nan, 2]) == plain.edit_distance([nan, 1], [nan, 2])


class Str(str):
    pass


@pytest.mark.parametrize(
    "a, b",
    [
        (None, "a"),
        ("a", None),
        (5, "ab"),
        ("ab", 5),
        ([1, 2], iter([1, 2])),
        (Str("ab"), "ba"),
    ],
)
def test_edit_distance_of_other_kinds_fails_or_answers_as_python_code_would(a, b):
    try:
        expected = plain.edit_distance(a, b)
    except Exception as error:  # noqa: BLE001 - the oracle's own error is the expectation
        with pytest.raises(type(error)) as raised:
            fusion.edit_distance(a, b)
        assert str(raised.value) == str(error)
    else:
        assert fusion.edit_distance(a, b) == expected


def test_an_error_in_an_items_comparison_propagates():
    class Bad:
        def __eq__(self, other):
            raise KeyError("compared")

    with pytest.raises(KeyError, match="compared"):
        fusion.edit_distance([Bad()], [1, 2])


def test_a_sequence_longer_than_its_length_fails_as_the_row_by_row_code_does():
    class Liar(list):
        def __len__(self):
            return 1

    with pytest.raises(IndexError, match="list index out of range"):
        fusion.edit_distance(["a"], Liar(["b", "c", "d"]))
    with pytest.raises(IndexError, match="list index out of range"):
        plain.edit_distance(["a"], Liar(["b", "c", "d"]))


# ---- the consensus gate ----


def views_of(*tops):
    return [None if t is None else [] if t == "" else [(t, -0.1), ("ZZZZ", -2.0)] for t in tops]


@pytest.mark.parametrize(
    "views, max_ratio, agree",
    [
        (views_of("UACU8365635", "UACU8361635"), 0.3, True),
        (views_of("GLDU2298153", "EITU0316625"), 0.3, False),
        (views_of("22G1", "45G1"), 0.3, False),  # distance 2, limit 1
        (views_of("22G1", "45G1"), 0.5, True),  # limit 2
        ([], 0.3, True),
        (views_of("", None, ""), 0.3, True),
        (views_of("GLDU2298153"), 0.3, True),
        # Each at distance 3 from the first, 6 from each other: measured against the first only.
        (views_of("CSQU3054383", "XXXU3054383", "CSQU3054XXX"), 0.3, True),
        (views_of("XXXU3054383", "CSQU3054383", "CSQU3054XXX"), 0.3, False),
        # Views without candidates are skipped; the reference is the first view's top.
        (views_of("", None, "GLDU2298153", "", "GLDU2298158"), 0.3, True),
        (views_of("123456", "123499"), 0.3, False),  # 6 * 0.3 truncates to 1
        (views_of("123456789", "123456700"), 0.3, True),  # 9 * 0.3 truncates to 2
        (views_of("ABCD", "ABXY"), 0.0, False),  # a limit below 1 is raised to 1
        (views_of("ABCD", "ABCX"), -5.0, True),
        (views_of("ABCD", "WXYZ"), 1, True),  # an int ratio: int arithmetic
        (views_of("ABCD", "WXYZ"), True, True),
        (views_of("ABCD", "WXYZ"), 1e300, True),
        (views_of("", "A"), 0.3, True),  # an empty top is a top
        ([[("AB", -1)], [("", -1)], [("ABCDEFG", -1)]], 0.3, False),
    ],
)
def test_has_consensus(views, max_ratio, agree):
    assert fusion.has_consensus(views, max_ratio) is agree
    assert plain.has_consensus(views, max_ratio) is agree


def test_has_consensus_defaults_to_a_ratio_of_three_tenths():
    assert fusion.has_consensus(views_of("1234567890", "1234567XXX")) is True
    assert fusion.has_consensus(views_of("1234567890", "123456XXXX")) is False


class Ratio:
    """A ratio of its own kind: the product is the host's."""

    def __rmul__(self, length):
        return length / 2


@pytest.mark.parametrize(
    "views, max_ratio",
    [
        ([5], 0.3),
        ([(("A", -1),)], 0.3),  # a view that is a tuple, not a list
        ([[["x", 1]], [("y", 1)]], 0.3),
        ([[("x", 1)], [["y", 1]]], 0.3),
        ([[None], [("a", 0)]], 0.3),  # an absent first candidate cannot be indexed
        ([[()], [("a", 0)]], 0.3),
        ([[(5, 0)], [("a", 0)]], 0.3),
        ([[(None, 0)], [("a", 0)]], 0.3),  # an absent reference has no length
        ([[("a", 0)], [(None, 0)]], 0.3),  # an absent top cannot be measured
        ([[("a", 0)], [("b", 0)]], None),
        ([[("a", 0)], [("b", 0)]], "0.3"),
        ([[("a", 0)], [("b", 0)]], float("nan")),
        ([[("a", 0)], [("b", 0)]], float("inf")),
        ([[("a", 0)], [("b", 0)]], Ratio()),
        ([[("abcd", 0)], [("wxyz", 0)]], Ratio()),
        (5, 0.3),
        # Nothing is measured when fewer than two tops exist, nor after the first one too far.
        ([[(None, 0)]], 0.3),
        ([[("abcdefgh", 0)], [("zzzzzzzz", 0)], [(None, 0)]], 0.3),
        ([[("a", 0), "not a candidate"], [("a", 0)]], 0.3),
    ],
)
def test_malformed_views_fail_with_the_hosts_errors(views, max_ratio):
    try:
        expected = plain.has_consensus(views, max_ratio)
    except Exception as error:  # noqa: BLE001
        with pytest.raises(type(error)) as raised:
            fusion.has_consensus(views, max_ratio)
        assert str(raised.value) == str(error)
    else:
        assert fusion.has_consensus(views, max_ratio) is expected


def test_kind_errors_name_the_expected_and_the_received_kind():
    with pytest.raises(TypeError, match="^expected list, got int$"):
        fusion.has_consensus([5])
    with pytest.raises(TypeError, match="^expected tuple, got list$"):
        fusion.has_consensus([[["x", 1]]])
    with pytest.raises(TypeError, match="^expected str, got bytes$"):
        fusion.has_consensus([[(b"x", 1)]])


def test_subclasses_of_list_tuple_and_str_pass_the_kind_tests():
    class L(list):
        pass

    class T(tuple):
        pass

    views = L([L([T(("UACU8365635", -0.1))]), [T((Str("UACU8361635"), -0.2))]])
    assert fusion.has_consensus(views) is True
    views = (x for x in [[("GLDU2298153", 0)], [("EITU0316625", 0)]])
    assert fusion.has_consensus(views) is False  # any iterable of views

