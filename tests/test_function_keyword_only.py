"""Keyword-only parameters of the package's function type, against a Python `def` of the same
signature: the same binding, the same TypeError texts, the same introspection."""

import inspect
import pickle

import pytest

import quaymark.boxcode as boxcode
import quaymark.gate as gate

ours = type(boxcode.normalize)._arguments


class function:  # noqa: N801 - the qualified name of `ours`, which the messages carry
    @staticmethod
    def _arguments(a, b=None, c=2, *, d, e="e", g):
        return (a, b, c, d, e, g)


_arguments = function._arguments


def read_captures(
    images: "Iterable[object]",
    registry: "object" = None,
    policy: "object" = None,
    *,
    images_per_capture: "int | None" = None,
    open_captures: "int" = 1,
) -> "Iterator[tuple[str, CaptureReading]]":
    pass


KW = {"d": 4, "g": 6}

CALLS = [
    # bound
    ((1,), KW),
    ((1, 2, 3), KW),
    ((), dict(KW, a=1, e=5, c=3)),
    # too many positional arguments, with and without keyword-only ones given
    ((1, 2, 3, 4), {}),
    ((1, 2, 3, 4), {"d": 4}),
    ((1, 2, 3, 4, 5), KW),
    # missing arguments: positional ones are reported first, keyword-only ones in order
    ((), {}),
    ((1,), {}),
    ((1,), {"g": 6}),
    ((1, 2), {"e": 5, "d": 4}),
    # keywords: unknown, twice
    ((1,), dict(KW, h=1)),
    ((1, 2), dict(KW, b=2)),
    ((1,), dict(KW, a=1)),
]


def outcome(fn, args, kwargs):
    try:
        return fn(*args, **kwargs)
    except TypeError as e:
        return str(e).split(".<locals>.")[-1]


@pytest.mark.parametrize("args, kwargs", CALLS)
def test_binding_and_its_errors_match_a_def(args, kwargs):
    assert outcome(ours, args, kwargs) == outcome(_arguments, args, kwargs)


@pytest.mark.parametrize(
    "args, kwargs",
    [
        ((1, 2, 3, 4), {}),
        ((1, 2, 3, 4), {"open_captures": 2}),
        ((1, 2, 3, 4, 5), {"open_captures": 2, "images_per_capture": 1}),
        ((), {"open_captures": 2}),
        (([],), {"registry": None, "open_captures": 0, "images_per_capture": 1, "x": 1}),
    ],
)
def test_read_captures_binds_as_a_def(args, kwargs):
    assert outcome(gate.read_captures, args, kwargs) == outcome(read_captures, args, kwargs)


@pytest.mark.parametrize(
    "fn, python",
    [(ours, _arguments), (gate.read_captures, read_captures)],
)
def test_introspection_matches_a_def(fn, python):
    assert inspect.signature(fn) == inspect.signature(python)
    assert fn.__defaults__ == python.__defaults__
    assert fn.__kwdefaults__ == python.__kwdefaults__
    # the dict given out is a copy: changing it changes no call
    fn.__kwdefaults__.clear()
    assert fn.__kwdefaults__ == python.__kwdefaults__
    assert inspect.getfullargspec(fn) == inspect.getfullargspec(python)


def test_a_function_with_keyword_only_parameters_pickles_by_reference():
    assert pickle.loads(pickle.dumps(gate.read_captures)) is gate.read_captures


def test_keyword_only_defaults_are_used_on_every_path():
    assert ours(1, d=4, g=6) == (1, None, 2, 4, "e", 6)
    assert list(gate.read_captures([])) == list(gate.read_captures([], None, None)) == []
    # the positional call of read_captures fills its keyword-only defaults itself
    (key, reading), = gate.read_captures(
        [{"file": "1-122700001-OCR-AH-A01.jpg", "fields": {}}], None, None
    )
    assert key == "1-122700001" and reading is not None
