"""Fragments in an image: box centres, reading order and pairing."""

import math
import pathlib
import sys
from decimal import Decimal
from fractions import Fraction
from types import SimpleNamespace

import pytest
from hypothesis import given, settings
from hypothesis import strategies as st

import quaymark.merge as merge

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1] / "benchmarks"))
import pure_python  # noqa: E402

plain = pure_python.merge


def fragment(category, box, text=""):
    return SimpleNamespace(category=category, text=text, box=box)


def owner(box):
    return fragment("owner_code", box, "TEMU")


def serial(box):
    return fragment("serial", box, "3108252")


def at(x, y=0):
    """A box whose centre is exactly (x, y)."""
    return (x, y, x, y)


def same(a, b):
    """Equal values of the same kinds, NaN matching NaN and the sign of zero counting."""
    if isinstance(a, tuple):
        return type(b) is tuple and len(a) == len(b) and all(map(same, a, b))
    if type(a) is not type(b):
        return False
    if isinstance(a, float):
        return (math.isnan(a) and math.isnan(b)) or (a == b and math.copysign(1, a) ==
                                                      math.copysign(1, b))
    return a == b


# ---- _center ----

BIG = 10**30


@pytest.mark.parametrize(
    "box",
    [
        (0, 0, 10, 20),
        (1, 2, 2, 3),
        [0.5, 1.25, 3.0, -7.5],
        (0, 0, 10, 20, "ignored"),
        (1, 2.5, 2.0, 3),
        (True, False, True, 3),
        (Fraction(1, 3), 0, Fraction(1, 6), Decimal("2.5")),
        (Decimal("1.1"), Decimal("2"), Decimal("3.3"), Decimal(4)),
        (2**53 + 1, 2**62, 2**62, -(2**63)),  # sums beyond 2**53 and 2**63
        (BIG + 1, -BIG, BIG, BIG * 3),
        (2**1024, 0, 0, 0),  # the int is too large for a float, its half is not
        (2**63, 0.5, -(2**63) - 1, 1e308),
        (1e308, 1e308, -1e308, math.inf),
        (math.nan, math.inf, 1.0, -math.inf),
        (-0.0, 0, -0.0, -0.0),
        {0: 1, 1: 2, 2: 3, 3: 4},
    ],
)
def test_center_is_true_division_of_the_edge_sums(box):
    ours = merge._center(box)
    assert same(ours, ((box[0] + box[2]) / 2, (box[1] + box[3]) / 2))


@pytest.mark.parametrize(
    "box, error",
    [
        ((0, 0, 10), IndexError),
        ([0, 0, 10], IndexError),
        (("a", 0, "b", 0), TypeError),
        ((None, 0, 1, 0), TypeError),
        ((0, "a", 1, "b"), TypeError),
        (None, TypeError),
        ((10**400, 0, 0, 0), OverflowError),
        ((10**400, 0, 0.5, 0), OverflowError),
        ({0: 1}, KeyError),
    ],
)
def test_center_fails_with_the_host_error_of_the_same_expression(box, error):
    with pytest.raises(error) as ours:
        merge._center(box)
    with pytest.raises(error) as theirs:
        plain._center(box)
    assert str(ours.value) == str(theirs.value)


def test_center_fetches_items_in_the_order_of_the_expression():
    seen = []

    class Box:
        def __getitem__(self, i):
            seen.append(i)
            if i == 3:
                raise IndexError("three")
            return i

    with pytest.raises(IndexError, match="three"):
        merge._center(Box())
    assert seen == [0, 2, 1, 3]


# ---- order_fragment ----


@pytest.mark.parametrize(
    "owner_box, serial_box, owner_first",
    [
        ((0, 0, 20, 100), (0, 110, 20, 250), True),  # vertical: by the top edges
        ((0, 100, 20, 200), (0, 0, 20, 90), False),
        ((0, 0, 100, 20), (150, 0, 300, 20), True),  # horizontal: by the left edges
        ((150, 0, 300, 20), (0, 0, 100, 20), False),
        ((0, 0, 50, 50), (0, -10, 5, 500), True),  # square counts as horizontal
        ((10, 0, 110, 20), (0, 30, 140, 50), False),  # stacked wide lines: left edge decides
        ((0, 0, 100, 20), (0, 50, 100, 70), True),  # equal keys keep the given order
        ((0, 5, 20, 100), (40, 5, 60, 100), True),
        ((0, 0, 20.5, 100), (0, -1.5, 20, 250), False),
        ((0, 0, Fraction(1, 3), Fraction(1, 2)), (9, Fraction(-1, 2), 0, 0), False),
        ((0, 0, 1, 2**70), (0, 2**69, 1, 0), True),
        ((0, 0, 2**53 + 1, 2.0**53), (2**53 + 1, 0, 0, 0), True),  # exact int/float compare
        ((0, 0, 1, 2), (0, math.nan, 0, 0), True),
    ],
)
def test_order_fragment(owner_box, serial_box, owner_first):
    o, s = owner(owner_box), serial(serial_box)
    result = merge.order_fragment(o, s)
    assert type(result) is tuple
    expected = (o, s) if owner_first else (s, o)
    assert result[0] is expected[0] and result[1] is expected[1]
    assert plain.order_fragment(o, s) == expected
    assert merge.order_fragment(serial=s, owner=o) == expected


@pytest.mark.parametrize(
    "o, s, error",
    [
        (SimpleNamespace(), serial((0, 0, 1, 1)), AttributeError),
        (owner((0, 0, 1, 1)), SimpleNamespace(), AttributeError),
        (owner((0, 0, 1)), serial((0, 0, 1, 1)), IndexError),
        (owner((0, 0, 1, 5)), serial((0,)), IndexError),
        (owner(("a", 0, "b", 0)), serial((0, 0, 1, 1)), TypeError),
        (owner((0, 0, 1, 1)), serial((None, 0, 1, 1)), TypeError),
    ],
)
def test_order_fragment_errors_are_the_hosts(o, s, error):
    with pytest.raises(error) as ours:
        merge.order_fragment(o, s)
    with pytest.raises(error) as theirs:
        plain.order_fragment(o, s)
    assert str(ours.value) == str(theirs.value)


def test_order_fragment_reads_the_owner_box_again_for_its_key():
    reads = []

    class Fragment:
        @property
        def box(self):
            reads.append("owner")
            return (0, 0, 10, 1) if len(reads) == 1 else (99, 0, 10, 1)

    s = serial((50, 0, 60, 1))
    o = Fragment()
    assert merge.order_fragment(o, s) == (s, o)
    assert reads == ["owner", "owner"]


# ---- pair_fragments ----

A, B = owner(at(0)), owner(at(10))
S1, S2 = serial(at(9)), serial(at(30))


@pytest.mark.parametrize(
    "fragments, expected",
    [
        ([A, S1], [(A, S1)]),
        ([S2, fragment("container_no", at(0)), A, fragment("iso_type", at(0))], [(A, S2)]),
        ([A, B], []),
        ([S1, S2], []),
        ([], []),
        ([A, B, S2], [(A, S2)]),  # the first owner takes the serial, the second goes unpaired
        ([A, serial(at(5)), serial(at(-5))], None),  # equal distances: the earlier serial
        ([A, B, S1, S2], [(A, S1), (B, S2)]),  # greedy in owner order, not optimal
        ([B, A, S1, S2], [(B, S1), (A, S2)]),
        ([fragment("Owner_Code", at(0)), fragment("SERIAL", at(0)), S1], []),
        ((S1, A), [(A, S1)]),
    ],
)
def test_pair_fragments(fragments, expected):
    if expected is None:
        expected = [(fragments[0], fragments[1])]
    result = merge.pair_fragments(fragments)
    assert type(result) is list and all(type(p) is tuple for p in result)
    assert [tuple(map(id, p)) for p in result] == [tuple(map(id, p)) for p in expected]
    assert plain.pair_fragments(fragments) == expected


def test_pair_fragments_reads_a_one_shot_iterator_once_and_anything_else_twice():
    # A generator or an iterator is read into a list once, so the second pass is not empty.
    assert merge.pair_fragments(iter([A, S1])) == [(A, S1)]
    assert merge.pair_fragments(f for f in [S1, A]) == [(A, S1)]

    class Twice:
        calls = 0

        def __iter__(self):
            Twice.calls += 1
            return iter([A, S1])

    assert merge.pair_fragments(Twice()) == [(A, S1)]
    assert Twice.calls == 2  # both passes go through the input's own iteration
    assert plain.pair_fragments(f for f in [S1, A]) == [(A, S1)]


def test_a_nan_distance_never_pairs_and_an_infinite_one_does_not_either():
    nan_serial = serial(at(math.nan))
    assert merge.pair_fragments([A, nan_serial]) == []
    assert merge.pair_fragments([A, nan_serial, S2]) == [(A, S2)]
    assert merge.pair_fragments([A, serial(at(math.inf))]) == []
    assert merge.pair_fragments([owner(at(math.inf)), serial(at(math.inf))]) == []


def test_squares_are_the_hosts_float_power_not_a_product():
    # pow(x, 2.0) rounds this x one unit below x * x; with the product the two serials would
    # tie and the first would win.
    x = float.fromhex("0x1.a6adff473ec1ap+9")
    u, v = math.nextafter(x, 0), 2.0**-16
    assert x**2 < x * x == u**2 + v**2
    near = serial(at(x))
    fragments = [owner(at(0)), serial(at(u, v)), near]
    assert merge.pair_fragments(fragments)[0][1] is near
    assert plain.pair_fragments(fragments)[0][1] is near


@pytest.mark.parametrize(
    "fragments, error, text",
    [
        ([owner(at(1e200)), serial(at(-1e200))], OverflowError, "Numerical result out of range"),
        ([owner(at(0, 2e200)), serial(at(0))], OverflowError, "Numerical result out of range"),
        ([owner((10**400, 0, 0.5, 0)), S1], OverflowError, "int too large to convert"),
        ([SimpleNamespace(box=at(0))], AttributeError, "category"),
        ([owner(at(0)), fragment("serial", None)], TypeError, "subscriptable"),
        ([owner((0, 0, 1)), S1], IndexError, "tuple index out of range"),
        # The owner's centre is taken even when no serial is left for it.
        ([A, owner((0, 0)), S1], IndexError, "tuple index out of range"),
        ([owner(at("a")), S1], TypeError, "unsupported operand"),
    ],
)
def test_pair_fragments_errors_are_the_hosts(fragments, error, text):
    with pytest.raises(error, match=text) as ours:
        merge.pair_fragments(fragments)
    with pytest.raises(error) as theirs:
        plain.pair_fragments(fragments)
    assert str(ours.value) == str(theirs.value)


def test_integer_and_exact_coordinates_pair_by_exact_distances():
    # Centres 2**60 + 0.5 and 2**60 + 1.5 apart in ints: their float centres decide.
    big = 2**61
    o = owner((big, 0, big + 1, 0))
    near, far = serial((big + 2, 0, big + 2, 0)), serial((big - 2, 0, big - 2, 0))
    assert merge.pair_fragments([o, far, near]) == plain.pair_fragments([o, far, near])
    fr = [owner(at(Fraction(1, 3))), serial(at(Fraction(2, 3))), serial(at(Fraction(0)))]
    assert merge.pair_fragments(fr) == plain.pair_fragments(fr) == [(fr[0], fr[1])]
    d = Decimal
    dec = [owner(at(d("0.1"), d(0))), serial(at(d("0.35"), d(0))), serial(at(d("-0.15"), d(0)))]
    assert merge.pair_fragments(dec) == plain.pair_fragments(dec) == [(dec[0], dec[1])]


# ---- late binding of _center ----


def test_a_patched_center_is_called_for_every_centre(monkeypatch):
    boxes = []

    def center(box):
        boxes.append(box)
        return box[0], box[1]

    monkeypatch.setattr(merge, "_center", center)
    o1, o2 = owner((0, 0, 0, 0)), owner((100, 0, 0, 0))
    s1, s2 = serial((1, 0, 0, 0)), serial((99, 0, 0, 0))
    assert merge.pair_fragments([o1, o2, s1, s2]) == [(o1, s1), (o2, s2)]
    # One centre per owner, one per serial still free for it.
    assert boxes == [o1.box, s1.box, s2.box, o2.box, s2.box]


@pytest.mark.parametrize(
    "result, error, text",
    [
        ((1.0, 2.0, 3.0), ValueError, r"too many values to unpack \(expected 2\)"),
        ([1.0], ValueError, r"not enough values to unpack \(expected 2, got 1\)"),
        (5, TypeError, "cannot unpack non-iterable int object"),
        (("a", "b"), TypeError, "unsupported operand"),
    ],
)
def test_what_a_patched_center_returns_is_unpacked_as_python_does(monkeypatch, result, error,
                                                                   text):
    monkeypatch.setattr(merge, "_center", lambda box: result)
    with pytest.raises(error, match=text):
        merge.pair_fragments([A, S1])


def test_centres_of_other_kinds_from_a_patched_center(monkeypatch):
    monkeypatch.setattr(merge, "_center", lambda box: iter((Fraction(box[0]), box[1])))
    assert merge.pair_fragments([A, B, S1, S2]) == [(A, S1), (B, S2)]
    monkeypatch.setattr(merge, "_center", lambda box: (box[0], 0))  # ints stay ints
    assert merge.pair_fragments([A, B, S1, S2]) == [(A, S1), (B, S2)]
    monkeypatch.delattr(merge, "_center")
    with pytest.raises(NameError, match="_center"):
        merge.pair_fragments([A, S1])
    assert merge.pair_fragments([A]) == []  # no centre is needed


def test_a_callback_that_empties_the_input_does_not_disturb_the_pairing(monkeypatch):
    fragments = [A, B, S1, S2]

    def center(box):
        fragments.clear()
        return float(box[0]), 0.0

    monkeypatch.setattr(merge, "_center", center)
    assert merge.pair_fragments(fragments) == [(A, S1), (B, S2)]


coordinate = st.one_of(
    st.integers(-(2**70), 2**70),
    st.floats(allow_nan=True, allow_infinity=True, width=64, min_value=None, max_value=None),
    st.floats(-1e6, 1e6),
    st.fractions(max_denominator=50),
)
box = st.tuples(coordinate, coordinate, coordinate, coordinate)
category = st.sampled_from(["owner_code", "serial", "container_no"])


@settings(max_examples=300, deadline=None)
@given(st.lists(st.tuples(category, box), max_size=7))
def test_agrees_with_the_plain_rendering(items):
    fragments = [fragment(c, b) for c, b in items]

    def outcome(f):
        try:
            return [tuple(map(id, p)) for p in f(fragments)]
        except (OverflowError, TypeError) as e:
            return type(e), str(e)

    assert outcome(merge.pair_fragments) == outcome(plain.pair_fragments)
    for b in [b for _, b in items][:2]:
        try:
            expected = plain._center(b)
        except OverflowError as e:
            with pytest.raises(OverflowError, match=str(e)):
                merge._center(b)
            continue
        assert same(merge._center(b), expected)
