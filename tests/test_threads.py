"""Eight threads call every public callable on the same registries and inputs.

The calls are those of public_calls.CALLS (answers, refusals and errors), each thread walking
the whole list from its own starting point, with the interpreter switching threads as often as
it can. Every outcome must be the one a single thread saw, and no input may change.
"""

import sys
import threading

import pytest

from public_calls import CALLS, REGISTRY, available, outcome

THREADS = 8
CALLS_PER_THREAD = 100_000


def snapshot(entries):
    shared = sorted(REGISTRY.codes) if hasattr(REGISTRY, "codes") else None
    return [repr(call) for _, call, _ in entries], shared


def test_threads_see_what_one_thread_sees():
    entries = []
    for dotted in CALLS:
        fn = available(dotted)
        if fn is None:
            continue
        for call in CALLS[dotted].all_calls():
            entries.append((fn, call, outcome(fn, call)))
    if not entries:
        pytest.skip("nothing is built yet")
    before = snapshot(entries)

    start = threading.Barrier(THREADS)
    mismatches = [[] for _ in range(THREADS)]
    done = [0] * THREADS

    def worker(k):
        n = len(entries)
        offset = k * n // THREADS
        start.wait()
        for i in range(CALLS_PER_THREAD):
            fn, call, expected = entries[(offset + i) % n]
            got = outcome(fn, call)
            if got != expected and len(mismatches[k]) < 5:
                mismatches[k].append((call, expected, got))
        done[k] = CALLS_PER_THREAD

    interval = sys.getswitchinterval()
    sys.setswitchinterval(1e-4)
    try:
        threads = [threading.Thread(target=worker, args=(k,)) for k in range(THREADS)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
    finally:
        sys.setswitchinterval(interval)

    assert done == [CALLS_PER_THREAD] * THREADS
    assert [m for m in mismatches if m] == []
    assert snapshot(entries) == before
