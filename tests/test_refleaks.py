"""Reference and memory leaks, hunted as CPython's `regrtest -R` does.

Every public callable runs its answer, refusal and error calls (public_calls.CALLS) in rounds.
Warm-up rounds fill the caches and free lists: at least three, and more while a round still
grows a counter, up to a limit. Before each reading the type attribute cache is emptied, as
regrtest does (on 3.10 it keeps every fresh attribute-name object it was asked about). Then six
rounds are measured, and a callable leaks only if *every* measured round grows a counter: `sys.getallocatedblocks()`
(objects and buffers of the host's allocator), the C heap in use (glibc's `mallinfo2`, which
sees the C++ side too), and on a debug interpreter `sys.gettotalrefcount()`. A single noisy
round therefore never fails a test, and a leak of one reference per round always does.
"""

import array
import ctypes
import ctypes.util
import gc
import os
import sys

import pytest

import public_calls
from public_calls import CALLS, available

WARMUP = 3
MAX_WARMUP = 20
REPEATS = 6
CALLS_PER_ROUND = 200


class _MallInfo2(ctypes.Structure):
    _fields_ = [
        (name, ctypes.c_size_t)
        for name in ("arena", "ordblks", "smblks", "hblks", "hblkhd", "usmblks", "fsmblks",
                     "uordblks", "fordblks", "keepcost")
    ]


def _heap_counter():
    """Bytes of the C heap in use, or None where glibc's `mallinfo2` is not what allocates (a
    sanitizer's allocator, another C library)."""
    if "asan" in os.environ.get("LD_PRELOAD", "") or not sys.platform.startswith("linux"):
        return None
    try:
        libc = ctypes.CDLL(ctypes.util.find_library("c"))
        mallinfo2 = libc.mallinfo2
    except (OSError, AttributeError, TypeError):
        return None
    mallinfo2.restype = _MallInfo2
    mallinfo2.argtypes = []

    def in_use():
        info = mallinfo2()
        return info.uordblks + info.hblkhd

    return in_use


COUNTERS = {"allocated blocks": sys.getallocatedblocks}
if hasattr(sys, "gettotalrefcount"):
    COUNTERS["total refcount"] = sys.gettotalrefcount
if _heap_counter() is not None:
    COUNTERS["C heap bytes"] = _heap_counter()


def leak_deltas(fn, calls):
    """Growth of each counter over each measured round of calls to `fn`."""
    batch = calls * -(-CALLS_PER_ROUND // len(calls))
    counters = tuple(COUNTERS.values())
    n = len(counters)
    # Readings go into C longs allocated up front, so that keeping them creates no object.
    marks = array.array("q", bytes(8 * n * (MAX_WARMUP + REPEATS + 1)))

    def one_round():
        for call in batch:
            try:
                public_calls.invoke(fn, call)
            except Exception:  # noqa: BLE001 - the error paths are part of what is measured
                pass

    def mark(row):
        sys._clear_type_cache()
        gc.collect()
        for j in range(n):
            marks[row * n + j] = counters[j]()

    def grew(row, j):
        return marks[row * n + j] - marks[(row - 1) * n + j]

    mark(0)
    row = 0
    while row < MAX_WARMUP:
        one_round()
        row += 1
        mark(row)
        if row >= WARMUP and not any(grew(row, j) > 0 for j in range(n)):
            break
    first = row + 1
    for _ in range(REPEATS):
        one_round()
        row += 1
        mark(row)
    return {name: [grew(r, j) for r in range(first, row + 1)] for j, name in enumerate(COUNTERS)}


def leaking(deltas):
    return {name: d for name, d in deltas.items() if all(x > 0 for x in d)}


def test_every_public_callable_is_in_the_table():
    # Both ways: a callable the table lacks goes unchecked, and one the discovery misses (as
    # when each module had a function type of its own) would leave a whole module unguarded.
    found = set(public_calls.discover())
    assert sorted(found - set(CALLS)) == []
    assert sorted(set(CALLS) - found) == []


@pytest.mark.parametrize("dotted", CALLS)
def test_answers_and_refusals_return_and_errors_raise(dotted):
    # Keeps the table honest: each kind of call takes the path it is listed for.
    fn = available(dotted)
    if fn is None:
        pytest.skip(f"{dotted} is not built yet")
    case = CALLS[dotted]
    for call in case.answers + case.refusals:
        public_calls.invoke(fn, call)
    for call in case.errors:
        with pytest.raises(Exception):
            public_calls.invoke(fn, call)


@pytest.mark.parametrize("dotted", CALLS)
def test_no_leak(dotted):
    fn = available(dotted)
    if fn is None:
        pytest.skip(f"{dotted} is not built yet")
    found = leaking(leak_deltas(fn, CALLS[dotted].all_calls()))
    assert not found, f"{dotted} grows every round: {found}"


# ---- the hunt finds what it is meant to find ----

_kept = []


def _keeps_a_reference(code):
    ctypes.pythonapi.Py_IncRef(ctypes.py_object([code]))


def _keeps_an_object(code):
    _kept.append([code])


def _keeps_heap_memory(code):
    ctypes.CDLL(None).malloc(64)


def _keeps_nothing(code):
    return [code] * 3


@pytest.mark.parametrize(
    "fn, counter",
    [
        (_keeps_a_reference, "allocated blocks"),
        (_keeps_an_object, "allocated blocks"),
        (_keeps_heap_memory, "C heap bytes"),
    ],
)
def test_a_leak_is_found(fn, counter):
    if counter not in COUNTERS:
        pytest.skip(f"no {counter} counter here")
    if counter == "allocated blocks" and sys.getallocatedblocks() == 0:
        pytest.skip("the host's allocator is not in use (PYTHONMALLOC=malloc)")
    found = leaking(leak_deltas(fn, [public_calls.Call("CSQU3054383")]))
    assert counter in found
    _kept.clear()


def test_a_clean_callable_passes():
    assert leaking(leak_deltas(_keeps_nothing, [public_calls.Call("CSQU3054383")])) == {}
