"""Candidate fusion and positional voting: fuse_candidates of quaymark.fusion."""

import copy
import gc
import math
import os
import pathlib
import struct
import sys

import pytest
from hypothesis import HealthCheck, example, given, settings
from hypothesis import strategies as st

import quaymark.boxcode as boxcode
import quaymark.fusion as fusion

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "benchmarks"))
import pure_python  # noqa: E402

plain = pure_python.fusion

# The two worked examples: stage 1 where no view chose the winner first, and the vote.
from public_calls import WORKED_SUM, WORKED_VOTE  # noqa: E402

TWO_CONTAINERS = [[("GLDU2298153", -0.5)], [("EITU0316625", -0.1)]]


@pytest.fixture(autouse=True, scope="module")
def plain_sums_as_on_3_10():
    """The plain rendering sums the shares of a vote with the builtin `sum`, which adds naively
    on 3.10 but compensates from 3.12 on; give it 3.10's arithmetic on every interpreter."""

    def naive_sum(values):
        total = 0
        for value in values:
            total = total + value
        return total

    pure_python.sum = naive_sum
    yield
    del pure_python.sum


@pytest.fixture
def spec_ok_for(monkeypatch):
    """Makes _spec_ok pass exactly the given texts, recording every call."""

    def install(passing):
        calls = []

        def spec_ok(*args, **kwargs):
            assert not kwargs
            calls.append(args)
            return args[1] in passing

        monkeypatch.setattr(fusion, "_spec_ok", spec_ok)
        return calls

    return install


def bits(x):
    return "nan" if isinstance(x, float) and math.isnan(x) else struct.pack("<d", x)


def same_result(ours, theirs):
    if ours[0] != theirs[0]:
        return False
    if ours[0] == "error":
        return ours[1:] == theirs[1:]
    a, b = ours[1], theirs[1]
    return (
        type(a) is type(b) is tuple
        and len(a) == len(b) == 4
        and (a[0], a[2], a[3]) == (b[0], b[2], b[3])
        and type(a[1]) is type(b[1]) is float
        and bits(a[1]) == bits(b[1])
    )


def outcome(fn, *args, **kwargs):
    try:
        return ("ok", fn(*args, **kwargs))
    except Exception as error:  # noqa: BLE001 - the kind and text of an error are compared
        return ("error", type(error), str(error))


# ---- the modes ----


@pytest.mark.parametrize(
    "views",
    [[], [[], []], [None, None], [None, [], None]],
)
def test_no_view_with_candidates_is_empty(views):
    assert fusion.fuse_candidates(views, "container_no") == ("", 0.0, False, "empty")


@pytest.mark.parametrize(
    "views, category, expected",
    [
        ([[], None, [("CSQU3054383", -0.2)]], "container_no", ("CSQU3054383", math.exp(-0.2), True)),
        ([[("CSQU3054384", -0.1), ("CSQU3054383", -0.7)]], "container_no",
         ("CSQU3054383", math.exp(-0.7), True)),
        ([[("CSQU3054384", -0.1), ("CSQU305438", -0.7)]], "container_no",
         ("CSQU3054384", math.exp(-0.1), False)),
        ([[("anything", 0.5)]], "plate", ("anything", 1.0, True)),
        ([[("", -1)], None], "plate", ("", math.exp(-1), False)),
        # The single view is not kind-tested: any pair will do, unpacked by the host.
        ([[["ab", -0.25]]], "plate", ("ab", math.exp(-0.25), True)),
        ([["xy"]], "plate", ("x", None, None)),
    ],
)
def test_single_view(views, category, expected):
    if expected[1] is None:
        # "xy" unpacks to ("x", "y"): min("y", 0.0) cannot compare.
        with pytest.raises(TypeError):
            fusion.fuse_candidates(views, category)
        return
    assert fusion.fuse_candidates(views, category) == expected + ("single_view",)


def test_single_view_stops_at_the_first_passing_candidate(spec_ok_for):
    calls = spec_ok_for({"B"})
    views = [None, [("A", -0.1), ("B", -0.2), ("C", -0.3)]]
    assert fusion.fuse_candidates(views, "plate", "reg") == ("B", math.exp(-0.2), True, "single_view")
    assert calls == [("plate", "A", "reg"), ("plate", "B", "reg")]
    calls.clear()
    assert fusion.fuse_candidates([[("A", -0.1), ("C", -3)]], "plate") == (
        "A", math.exp(-0.1), False, "single_view")
    assert calls == [("plate", "A", None), ("plate", "C", None)]  # not called again


@pytest.mark.parametrize(
    "views, category, expected",
    [
        (TWO_CONTAINERS, "container_no", ("EITU0316625", math.exp(-0.1), True)),
        ([[("GLDU2298153", -0.1)], [("EITU0316625", -0.1)]], "container_no",
         ("GLDU2298153", math.exp(-0.1), True)),  # a tie keeps the earlier view
        ([[("GLDU2298153", float("nan"))], [("EITU0316625", -0.1)]], "plate",
         ("GLDU2298153", None, True)),  # nothing is greater than a NaN, nor a NaN than anything
        ([[("GLDU2298153", -9)], [("EITU0316625", float("nan"))], [("EITU0316620", -3)]], "plate",
         ("EITU0316620", math.exp(-3), True)),
        ([[("GLDU2298154", 2.0)], [("EITU0316625", 1)]], "container_no",
         ("GLDU2298154", 1.0, False)),
    ],
)
def test_no_consensus_answers_from_the_most_confident_view(views, category, expected):
    text, conf, ok, mode = fusion.fuse_candidates(views, category)
    assert (text, ok, mode) == (expected[0], expected[2], "no_consensus")
    assert conf == expected[1] or (expected[1] is None and math.isnan(conf))


def test_without_the_gate_two_containers_go_through_stage_1():
    assert fusion.fuse_candidates(TWO_CONTAINERS, "container_no", None, False) == (
        "GLDU2298153", 1.0, True, "candidate_sum")


def test_worked_example_of_candidate_summing():
    text, conf, ok, mode = fusion.fuse_candidates(WORKED_SUM, "plate", require_consensus=False)
    assert (text, ok, mode) == ("B", True, "candidate_sum")
    assert conf == math.exp(((-0.5 - -0.1) + (-0.4 - -0.2) + (-0.3 - -0.05)) / 3)
    assert round(conf, 5) == 0.75327


@pytest.mark.parametrize(
    "passing, expected",
    [
        ({"A", "B"}, ("B", math.exp(-0.85 / 3))),
        ({"A"}, ("A", 1.0)),  # the penalty orders, it does not enter the confidence
        ({"D", "C"}, ("C", 1.0)),  # equal adjusted scores: first met first
    ],
)
def test_stage_1_returns_the_best_ranked_passing_text(spec_ok_for, passing, expected):
    calls = spec_ok_for(passing)
    text, conf, ok, mode = fusion.fuse_candidates(WORKED_SUM, "plate", None, False)
    assert (text, ok, mode) == (expected[0], True, "candidate_sum")
    assert math.isclose(conf, expected[1], rel_tol=1e-15)
    ranked = ["B", "A", "C", "D"]
    assert [c[1] for c in calls] == ranked[: ranked.index(expected[0]) + 1]


def test_a_text_listed_twice_by_one_view_is_added_and_counted_twice():
    views = [[("A", -0.1), ("B", -0.2), ("B", -0.3)], [("A", -0.1)]]
    text, conf, ok, mode = fusion.fuse_candidates(views, "plate", None, False)
    assert (text, mode) == ("A", "candidate_sum")
    # B: seen twice in two views, so no penalty: adjusted -0.3 against A's 0.0.
    calls = []
    fusion_spec_ok = fusion._spec_ok
    try:
        fusion._spec_ok = lambda c, t, r: calls.append(t) or t == "B"
        assert fusion.fuse_candidates(views, "plate", None, False)[:2] == (
            "B", math.exp(((-0.2 - -0.1) + (-0.3 - -0.1)) / 2))
    finally:
        fusion._spec_ok = fusion_spec_ok
    assert calls == ["A", "B"]


def test_a_mean_above_zero_gives_confidence_one_and_beyond_the_exponential_overflows():
    out_of_order = [[("A", -2.0), ("B", -0.5)], [("B", -0.1)]]
    assert fusion.fuse_candidates(out_of_order, "plate", None, False) == (
        "B", 1.0, True, "candidate_sum")
    overflowing = [[("A", -800.0), ("B", 0.0)], [("C", 0.0)]]
    with pytest.raises(OverflowError, match="^math range error$"):
        fusion.fuse_candidates(overflowing, "plate", None, False)


def test_nan_and_infinite_log_probabilities_are_ranked_as_the_hosts_sort_ranks_them():
    nan, inf = float("nan"), float("inf")
    for views in (
        [[("A", -0.1), ("B", nan), ("C", -0.2)], [("C", -0.3), ("D", -0.1)]],
        [[("A", nan), ("B", -1.0)], [("B", -0.5), ("C", -2.0)], [("C", -0.1)]],
        [[("A", -inf), ("B", -1.0)], [("B", -inf), ("A", -2.0)]],
        [[("A", 0.0), ("B", -inf), ("C", inf)], [("C", -1.0), ("B", nan)]],
    ):
        for category in ("plate", "serial"):
            assert same_result(
                outcome(fusion.fuse_candidates, views, category, None, False),
                outcome(plain.fuse_candidates, views, category, None, False),
            ), views


def test_worked_example_of_positional_voting():
    text, conf, ok, mode = fusion.fuse_candidates(WORKED_VOTE, "container_no")
    assert (text, ok, mode) == ("CSQU3054383", True, "positional_vote")
    w = [math.exp(-0.3), math.exp(-0.5), math.exp(-0.4)]
    shares = [1.0] * 11
    shares[1] = (w[0] + w[1]) / ((w[0] + w[1]) + w[2])
    shares[5] = (w[1] + w[2]) / (w[0] + (w[1] + w[2]))
    shares[8] = (w[0] + w[2]) / ((w[0] + w[2]) + w[1])
    total = 0.0
    for share in shares:
        total += share
    assert conf == total / 11
    assert round(conf, 5) == 0.90909


@pytest.mark.parametrize(
    "views, category, expected_text, expected_conf, expected_ok",
    [
        # Lengths 11, 10, 11, 10: the tie goes to 11, met first; only those two vote.
        ([[("ABCDEFGHIJK", -0.1)], [("ABCDEFGHIJ", -0.1)], [("ABCDEFGHIJX", -0.1)],
          [("ABCDEFGHIZ", -0.1)]], "serial", "ABCDEFGHIJK", (10 + 0.5) / 11, False),
        # Equal weights that disagree at one place: the earlier view wins there with 0.5.
        ([[("1234", -0.2)], [("1235", -0.2)]], "serial", "1234", (3 + 0.5) / 4, False),
        # A view of another length votes not at all, however probable.
        ([[("12345", 0.0)], [("1234", -2.0)], [("1239", -1.0)]], "plate", "1239", None, None),
        # The second candidate never votes.
        ([[("123", -0.1), ("9999", -0.1)], [("9998", -0.1)], [("124", -0.1)]], "serial",
         "123", (2 + 0.5) / 3, False),
        # A positive log probability weighs exactly 1.0; unanimous positions give 1.0.
        ([[("ab", 3.0)], [("ab", 0.0)], [("ac", math.log(0.5))]], "serial", "ab",
         (1 + 2 / 2.5) / 2, False),
        ([[("CSQU3054384", -0.1)], [("CSQU3054384", -0.3)]], "container_no", "CSQU3054384", 1.0,
         False),
    ],
)
def test_positional_vote(views, category, expected_text, expected_conf, expected_ok, spec_ok_for):
    if expected_conf is None:
        spec_ok_for(set())  # stage 1 finds nothing, and neither does the vote
    text, conf, ok, mode = fusion.fuse_candidates(views, category, None, False)
    assert (text, mode) == (expected_text, "positional_vote")
    if expected_conf is not None:
        assert math.isclose(conf, expected_conf, rel_tol=1e-15)
        assert ok is expected_ok


def test_the_vote_never_divides_by_zero(monkeypatch):
    # The most common first choice is the empty text: no positions, confidence 0.0.
    views = [[("", -0.1)], [("", -0.2)], [("xyz", -0.1)]]
    assert fusion.fuse_candidates(views, "serial", None, False) == (
        "", 0.0, False, "positional_vote")
    calls = []

    def spec_ok(category, text, registry):
        calls.append(text)
        return "the vote's own answer" if len(calls) == 3 else 0

    monkeypatch.setattr(fusion, "_spec_ok", spec_ok)
    assert fusion.fuse_candidates(views, "plate", "reg", False) == (
        "", 0.0, "the vote's own answer", "positional_vote")
    assert calls == ["", "xyz", ""]
    monkeypatch.undo()
    # Every vote at a position weighs 0.0: that position's share is 0.0.
    views = [[("ab", -math.inf)], [("cb", -math.inf)], [("db", -math.inf)]]
    assert fusion.fuse_candidates(views, "serial", None, False) == (
        "ab", 0.0, False, "positional_vote")


def test_spec_ok_is_called_positionally_through_the_module_and_its_value_is_kept(monkeypatch):
    answers = iter(["", 0, None, "first", "x"])
    calls = []

    def spec_ok(category, text, registry):
        calls.append((category, text, registry))
        return next(answers)

    monkeypatch.setattr(fusion, "_spec_ok", spec_ok)
    registry = object()
    # Stage 1 ranks AB and AD (equal keys, met in that order) before AC, and all three fail
    # ("", 0, None); the vote's own call answers "first".
    views = [[("AB", -0.1), ("AC", -0.2)], [("AD", -0.3)]]
    share = math.exp(-0.1) / (math.exp(-0.1) + math.exp(-0.3))
    assert fusion.fuse_candidates(views, "cat", registry, False) == (
        "AB", (1.0 + share) / 2, "first", "positional_vote")
    assert calls == [("cat", t, registry) for t in ("AB", "AD", "AC", "AB")]
    calls.clear()
    answers = iter([7])
    assert fusion.fuse_candidates(TWO_CONTAINERS, "cat", registry) == (
        "EITU0316625", math.exp(-0.1), 7, "no_consensus")
    assert calls == [("cat", "EITU0316625", registry)]


def test_has_consensus_is_called_through_the_module_with_the_callers_views(monkeypatch):
    calls = []

    def has_consensus(*args, **kwargs):
        calls.append((args, kwargs))
        return []  # false by its truth

    monkeypatch.setattr(fusion, "has_consensus", has_consensus)
    views = [[("A", -0.5)], None, [("B", -0.2)]]
    assert fusion.fuse_candidates(views, "plate", None, True, 7) == (
        "B", math.exp(-0.2), True, "no_consensus")
    assert len(calls) == 1 and calls[0][0][0] is views and calls[0][0][1] == 7 and not calls[0][1]
    calls.clear()
    fusion.fuse_candidates(views, "plate", None, 0)
    fusion.fuse_candidates([[("A", -0.5)], []], "plate")
    assert calls == []  # not required, or fewer than two views with candidates


def test_names_deleted_from_the_module_fail_as_globals_do(monkeypatch):
    monkeypatch.delattr(fusion, "has_consensus")
    with pytest.raises(NameError, match="has_consensus"):
        fusion.fuse_candidates(WORKED_SUM, "plate")
    monkeypatch.delattr(fusion, "_spec_ok")
    with pytest.raises(NameError, match="_spec_ok"):
        fusion.fuse_candidates(WORKED_SUM, "plate", None, False)


def test_errors_of_the_callbacks_propagate(monkeypatch):
    def fail(*args):
        raise LookupError("from the callback")

    monkeypatch.setattr(fusion, "_spec_ok", fail)
    with pytest.raises(LookupError, match="from the callback"):
        fusion.fuse_candidates(WORKED_SUM, "plate")

    class Truthless:
        def __bool__(self):
            raise ArithmeticError("no truth")

    monkeypatch.setattr(fusion, "has_consensus", lambda views, ratio: Truthless())
    with pytest.raises(ArithmeticError, match="no truth"):
        fusion.fuse_candidates(WORKED_SUM, "plate")
    with pytest.raises(ArithmeticError, match="no truth"):
        fusion.fuse_candidates(WORKED_SUM, "plate", None, Truthless())


# ---- kinds and malformed views ----


@pytest.mark.parametrize(
    "views, require_consensus",
    [
        ([5], True),
        ([[("A", -1)], (("A", -1),)], True),
        # A candidate that is not a tuple: in the gate, in stage 1, in stage 2.
        ([[["A", -1]], [("A", -1)]], True),
        ([[("A", -1)], [("A", -1), ["B", -2]]], False),
        ([[("A", -1)], [("B", -1), "B"]], False),
        # A first candidate whose text is not a text, in stage 2 (stage 1 hashes anything).
        ([[(0, -1)], [(0, -1)]], False),
        ([[(None, -1)], [(None, -1)]], False),
        # Unpacking.
        ([[("A",)], [("B", -1.0)]], False),
        ([[("A", -1, 0)], [("B", -1.0)]], False),
        ([[("A", -1), ("B",)], [("B", -1.0)]], False),
        ([[()], [("B", -1.0)]], True),
        # Log probabilities that are not numbers.
        ([[("a", "b")], [("a", -1.0)]], False),
        ([[("a", -1.0), ("b", "x")], [("a", -1.0)]], False),
        ([[("a", -1), ("a", None)], [("a", -1.0)]], False),
        ([[("a", 10**400)], [("a", -1.0)]], False),
        ([[("a", -1), ("a", -(10**400))], [("a", -1.0)]], False),
        # Texts that cannot be summed by.
        ([[(["unhashable"], -1)], [("a", -1.0)]], False),
        ([[({}, -1)], [({}, -1.0)]], False),
        # Any iterable of views will do.
        ((v for v in [[("a", -1)]]), True),
        (5, True),
    ],
)
def test_malformed_views_fail_as_the_plain_rendering_does(views, require_consensus):
    # (The plain rendering converts a log probability with float(); it agrees with the host's
    # C API conversion for numbers and texts, and these cases hold nothing else.)
    if hasattr(views, "__next__"):
        views = list(views)
        assert fusion.fuse_candidates(iter(views), "plate") == plain.fuse_candidates(
            iter(views), "plate")
        return
    ours = outcome(fusion.fuse_candidates, views, "plate", None, require_consensus)
    assert ours[0] == "error", ours
    assert same_result(ours, outcome(plain.fuse_candidates, views, "plate", None, require_consensus))


def test_kind_errors_name_the_expected_and_the_received_kind():
    with pytest.raises(TypeError, match="^expected list, got tuple$"):
        fusion.fuse_candidates([(("A", -1),)], "plate")
    with pytest.raises(TypeError, match="^expected tuple, got list$"):
        fusion.fuse_candidates([[("A", -1), ["B", -2]], [("A", -1)]], "plate", None, False)
    with pytest.raises(TypeError, match="^expected str, got int$"):
        fusion.fuse_candidates([[(0, -1)], [(0, -1)]], "plate", None, False)
    # A log probability is converted as the host's C API converts a number.
    with pytest.raises(TypeError, match="^must be real number, not str$"):
        fusion.fuse_candidates([[("a", "b")], [("a", -1.0)]], "plate", None, False)
    with pytest.raises(TypeError, match="^must be real number, not list$"):
        fusion.fuse_candidates([[("a", [])], [("b", -1.0)]], "plate")


def test_values_of_other_kinds_are_used_as_python_code_uses_them():
    # Stage 1 sums by any hashable text, and an int log probability is a number.
    assert fusion.fuse_candidates([[(5, -1)], [(5, 0)]], "plate", None, False) == (
        5, 1.0, True, "candidate_sum")
    views = [[("A", True), ("B", False)], [("B", -1)]]
    assert same_result(outcome(fusion.fuse_candidates, views, "plate", None, False),
                       outcome(plain.fuse_candidates, views, "plate", None, False))
    from fractions import Fraction

    views = [[("A", Fraction(-1, 3)), ("B", Fraction(-1, 2))], [("B", Fraction(-1, 5))]]
    assert same_result(outcome(fusion.fuse_candidates, views, "plate", None, False),
                       outcome(plain.fuse_candidates, views, "plate", None, False))

    class L(list):
        pass

    class T(tuple):
        pass

    views = L([L([T(("CSQU3054383", -0.1))]), [T(("CSQU3054383", -0.2))]])
    assert fusion.fuse_candidates(views, "container_no") == ("CSQU3054383", 1.0, True,
                                                             "candidate_sum")


class Chunked(str):
    """A text that counts and yields its characters two at a time."""

    def __len__(self):
        return (str.__len__(self) + 1) // 2

    def __iter__(self):
        return iter([self[i:i + 2] for i in range(0, str.__len__(self), 2)])


class Backwards(str):
    def __iter__(self):
        return reversed(str(self))


class Letters(list):
    """A view whose candidates come out back to front."""

    def __iter__(self):
        return reversed(list(list.__iter__(self)))

    def __getitem__(self, i):
        return list.__getitem__(self, -1 - i) if isinstance(i, int) else list.__getitem__(self, i)


@pytest.mark.parametrize(
    "views",
    [
        [[(Chunked("ABCD"), -0.1)], [(Chunked("ABXY"), -0.2)], [("QR", -0.3)]],
        [[(Chunked("ABC"), -0.1)], [("ZZ", -0.2)]],
        [[(Backwards("ABC"), -0.1)], [("ABD", -0.3)], [("XBD", -0.2)]],
        [[(Chunked("AB"), -0.1)], [(Chunked(""), -0.2)]],
        [Letters([("A", -0.9), ("B", -0.1)]), [("A", -0.2)]],
        [Letters([("AB", -0.9), ("CD", -0.1)]), Letters([("AD", -0.2)])],
    ],
)
def test_subclasses_are_read_through_their_own_methods_as_python_reads_them(views):
    for category in ("serial", "plate"):
        for require in (True, False):
            assert same_result(
                outcome(fusion.fuse_candidates, views, category, None, require),
                outcome(plain.fuse_candidates, views, category, None, require),
            )


class Number:
    """A log probability of its own numeric kind, with arithmetic the host performs."""

    def __init__(self, value):
        self.value = value

    def __float__(self):
        return float(self.value)

    def __lt__(self, other):
        return self.value < float(other)

    def __gt__(self, other):
        return self.value > float(other)

    def __sub__(self, other):
        return Number(self.value - other)

    def __radd__(self, other):
        return Number(other + self.value)

    def __add__(self, other):
        return Number(self.value + float(other))

    def __neg__(self):
        return Number(-self.value)

    def __truediv__(self, other):
        return Number(self.value / other)


def test_a_numeric_kind_of_the_callers_own_goes_through_the_hosts_arithmetic():
    views = [[("A", Number(-0.1)), ("B", Number(-0.5))], [("B", Number(-0.2)), ("C", -1.0)]]
    for require in (False, True):
        ours = fusion.fuse_candidates(views, "plate", None, require)
        theirs = plain.fuse_candidates(views, "plate", None, require)
        assert ours == theirs
    views = [[("GLDU2298153", Number(-0.5))], [("EITU0316625", Number(-0.1))]]
    assert fusion.fuse_candidates(views, "serial") == (
        "EITU0316625", math.exp(-0.1), False, "no_consensus")


@pytest.mark.parametrize("seed", range(6))
def test_many_views_of_many_candidates_agree_with_the_plain_rendering(seed):
    # Past 32 texts the ranking sorts by merging, past 64 the texts are indexed by a mapping.
    import random

    rng = random.Random(seed)
    views = [
        [("".join(rng.choice("AB8C") for _ in range(4)), -rng.random() * 3 - k)
         for k in range(rng.randrange(1, 12))]
        for _ in range(rng.randrange(6, 14))
    ]
    if seed % 2:
        views[0].append((1234, -5.0))  # a text that is no str, met early
    for category in ("plate", "serial"):
        assert same_result(
            outcome(fusion.fuse_candidates, views, category, None, False),
            outcome(plain.fuse_candidates, views, category, None, False),
        )


# ---- the caller's objects ----


def test_nothing_the_caller_passes_is_changed():
    views = copy.deepcopy(WORKED_VOTE) + [None, []]
    before = copy.deepcopy(views)
    registry = boxcode.OwnerCodeRegistry(["CSQU"])
    for category in ("container_no", "plate", "serial"):
        for require in (True, False):
            fusion.fuse_candidates(views, category, registry, require)
    assert views == before
    assert registry.codes == {"CSQU"}


def hostile(module, action):
    """A _spec_ok that changes the caller's lists while fusion is running."""

    original = module._spec_ok

    def spec_ok(category, text, registry):
        action()
        return original(category, text, registry)

    return spec_ok


def clearing(views):
    def action():
        for view in views:
            if view:
                view.clear()
        views.clear()

    return action


def dropping(views):
    def action():
        if views and views[0]:
            del views[0][0]
        views.append([("ZZ", -9)])

    return action


@pytest.mark.parametrize("change", [clearing, dropping])
@pytest.mark.parametrize(
    "views, category, require",
    [
        (WORKED_SUM, "plate", False),
        (WORKED_VOTE, "container_no", True),
        (TWO_CONTAINERS, "container_no", True),
        ([[("A", -0.1), ("B", -0.2), ("C", -0.3)]], "serial", True),
    ],
)
def test_a_callback_that_changes_the_callers_lists_is_survived_as_python_survives_it(
    views, category, require, change
):
    results = []
    for module in (fusion, plain):
        mine = copy.deepcopy(views)
        saved = module._spec_ok
        module._spec_ok = hostile(module, change(mine))
        try:
            results.append(outcome(module.fuse_candidates, mine, category, None, require))
        finally:
            module._spec_ok = saved
    assert same_result(*results), results


def test_a_gate_that_empties_the_views_leaves_stage_2_with_no_length(monkeypatch):
    def emptying(views, ratio):
        views.clear()
        return True

    for module in (fusion, plain):
        monkeypatch.setattr(module, "has_consensus", emptying)
    ours = outcome(fusion.fuse_candidates, copy.deepcopy(WORKED_SUM), "plate")
    assert ours == ("error", IndexError, "list index out of range")
    assert ours == outcome(plain.fuse_candidates, copy.deepcopy(WORKED_SUM), "plate")


# ---- against the plain rendering ----

TEXT = st.one_of(
    st.sampled_from(["CSQU3054383", "CSQU3O54383", "C5QU3054383", "CSQU3054388", "45G1", "22G1",
                     "305438", "3054383", "GLDU", "gldu"]),
    st.text("AB\u0101", max_size=3),
)
LP = st.one_of(
    st.floats(min_value=-5, max_value=0.5),
    st.floats(allow_nan=True, allow_infinity=True),
    st.integers(-3, 1),
    st.sampled_from([-0.0, 0.0, -1e-300, 800.0, -800.0, 1e308, -1e308]),
)
VIEW = st.one_of(st.none(), st.lists(st.tuples(TEXT, LP), max_size=4))
CATEGORY = st.sampled_from(["plate", "container_no", "serial", "iso_type", "owner_code"])
RATIO = st.sampled_from([0.3, 0.0, 0.5, 1.0, 2, float("nan")])


class Registry:
    """A registry both renderings can consult: a set of codes behind is_registered."""

    def __init__(self, codes):
        self.codes = set(codes)

    def __len__(self):
        return len(self.codes)

    def is_registered(self, code):
        return boxcode.normalize(code) in self.codes


REGISTRY = st.sampled_from([None, Registry([]), Registry(["CSQU", "GLDU"]), Registry(["C5QU"])])


@settings(max_examples=600, deadline=None, suppress_health_check=[HealthCheck.too_slow])
@given(st.lists(VIEW, max_size=5), CATEGORY, REGISTRY, st.booleans(), RATIO)
@example(WORKED_SUM, "plate", None, False, 0.3)
@example(WORKED_VOTE, "container_no", None, True, 0.3)
@example([[("A", -800.0), ("B", 0.0)], [("C", 0.0)]], "plate", None, False, 0.3)
def test_fusion_agrees_with_the_plain_rendering_call_for_call(views, category, registry, require,
                                                              ratio):
    logs = []
    results = []
    for module in (fusion, plain):
        log = []
        saved = module._spec_ok, module.has_consensus
        spec_ok, has_consensus = saved

        def recording_spec_ok(*args, spec_ok=spec_ok, log=log):
            log.append(("_spec_ok",) + args)
            return spec_ok(*args)

        def recording_has_consensus(*args, has_consensus=has_consensus, log=log):
            log.append(("has_consensus", args[0] is views) + args[1:])
            return has_consensus(*args)

        module._spec_ok, module.has_consensus = recording_spec_ok, recording_has_consensus
        try:
            results.append(outcome(module.fuse_candidates, views, category, registry, require,
                                   ratio))
        finally:
            module._spec_ok, module.has_consensus = saved
        logs.append(log)
    assert same_result(*results), results
    assert logs[0] == logs[1]


# ---- references ----

NAN = float("nan")
ROUNDS_OF_PATHS = {
    "host sort of NaN keys": lambda: fusion.fuse_candidates(
        [[("A", NAN), ("B", -1.0)], [("B", -0.5), ("C", -2.0)]], "plate", None, False),
    "caller's numbers": lambda: fusion.fuse_candidates(
        [[("A", Number(-0.1)), ("B", Number(-0.5))], [("B", Number(-0.2))]], "serial", None, True),
    "texts indexed by the host": lambda: fusion.fuse_candidates(
        [[(0, -1), ("x", -2)], [(0, -1.5)]] + [[(str(i), -1)] for i in range(70)], "plate",
        None, False),
    "kind error in stage 2": lambda: fusion.fuse_candidates([[(0, -1)], [(0, -1)]], "plate",
                                                            None, False),
    "unpacking error": lambda: fusion.fuse_candidates([[("a", -1, 0)], [("b", -1)]], "plate",
                                                      None, False),
    "overflow": lambda: fusion.fuse_candidates([[("A", -800.0), ("B", 0.0)], [("C", 0.0)]],
                                               "plate", None, False),
    "vote": lambda: fusion.fuse_candidates(WORKED_VOTE, "container_no"),
    "hostile callback": lambda: hostile_round(),
    "generic edit distance": lambda: fusion.edit_distance([1, 2, "x"], (1, "y")),
    "long edit distance": lambda: fusion.edit_distance("ab\u0101" * 40, "ba\u0101" * 41),
    "generic group key": lambda: fusion.group_key(pathlib.PurePosixPath("d/1-2-3.jpg")),
}


def hostile_round():
    views = copy.deepcopy(WORKED_VOTE)
    saved = fusion._spec_ok
    fusion._spec_ok = hostile(fusion, clearing(views))
    try:
        fusion.fuse_candidates(views, "container_no")
    except IndexError:
        pass
    finally:
        fusion._spec_ok = saved


@pytest.mark.parametrize("path", ROUNDS_OF_PATHS)
def test_no_path_leaks_references(path):
    call = ROUNDS_OF_PATHS[path]

    calls = 100

    def round_of_calls():
        for _ in range(calls):
            try:
                call()
            except (TypeError, ValueError, OverflowError):
                pass

    def blocks():
        sys._clear_type_cache()
        gc.collect()
        return sys.getallocatedblocks()

    for _ in range(5):
        round_of_calls()
    growth = []
    for _ in range(5):
        before = blocks()
        round_of_calls()
        growth.append(blocks() - before)
    # A path that keeps what it allocated keeps at least a block a call, in every round; the
    # interpreter's own caches and other threads move the count by a few blocks now and then.
    assert min(growth) < calls // 2, growth
