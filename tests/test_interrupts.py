"""Long calls stop for Ctrl-C as Python code does.

Each call below runs for seconds to hours on inputs the caller chose; a child process starts it,
receives SIGINT while it runs, and must end with KeyboardInterrupt within a second.
"""

import os
import signal
import subprocess
import sys
import time

import pytest

CALLS = {
    "edit_distance, two 1 MB texts": (
        "a, b = 'A' * 10**6, 'B' * 10**6",
        "fusion.edit_distance(a, b)",
    ),
    "edit_distance, two lists": (
        "a, b = list('AB' * 5000), list('BA' * 5000)",
        "fusion.edit_distance(a, b)",
    ),
    "has_consensus, two 1 MB readings": (
        "views = [[('A' * 10**6, -0.1)], [('B' * 10**6, -0.2)]]",
        "fusion.has_consensus(views)",
    ),
    "fuse_candidates, two 1 MB readings": (
        "views = [[('A' * 10**6, -0.1)], [('B' * 10**6, -0.2)]]",
        "fusion.fuse_candidates(views, 'container_no')",
    ),
    "pair_fragments, 30,000 owners and 30,000 serials": (
        "from types import SimpleNamespace as F\n"
        "fragments = [F(category='owner_code', text='CSQU', box=(i, 0, i + 1, 1))"
        " for i in range(30000)]\n"
        "fragments += [F(category='serial', text='3054383', box=(-i, 0, 1 - i, 1))"
        " for i in range(30000)]",
        "merge.pair_fragments(fragments)",
    ),
    "read_captures, a stream of a million one-image captures": (
        "import collections\n"
        "image = {'fields': {'container_no': [('CSQU3054383', -0.1), ('CSQU3O54383', -0.4)],"
        " 'iso_type': [('45G1', -0.2)]}}\n"
        "stream = [image] * 10**6",
        "collections.deque(gate.read_captures(stream), maxlen=0)",
    ),
    "OwnerCodeRegistry, 90 million codes": (
        "codes = ['MSC'] * 3 * 10**7",
        "boxcode.OwnerCodeRegistry(codes)",
    ),
}

# A parent that ignores SIGINT (a shell's background job) hands that on; the child listens again,
# as an interpreter started from a terminal does.
CHILD = """
import signal, sys
signal.signal(signal.SIGINT, signal.default_int_handler)
import quaymark.boxcode as boxcode, quaymark.fusion as fusion, quaymark.merge as merge
import quaymark.gate as gate
{setup}
sys.stdout.write("ready\\n")
sys.stdout.flush()
{call}
sys.stdout.write("finished\\n")
"""


@pytest.mark.skipif(sys.platform == "win32", reason="POSIX signals")
@pytest.mark.parametrize("name", CALLS)
def test_a_long_call_ends_with_keyboard_interrupt_within_a_second(name):
    setup, call = CALLS[name]
    child = subprocess.Popen(
        [sys.executable, "-c", CHILD.format(setup=setup, call=call)],
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        text=True,
    )
    try:
        assert child.stdout.readline() == "ready\n"
        time.sleep(0.3)  # well inside the call
        assert child.poll() is None, "the call ended before the signal"
        os.kill(child.pid, signal.SIGINT)
        sent = time.monotonic()
        out, err = child.communicate(timeout=30)
        elapsed = time.monotonic() - sent
    finally:
        if child.poll() is None:
            child.kill()
            child.wait()
    assert "KeyboardInterrupt" in err, err
    assert out == "" and child.returncode != 0
    assert elapsed < 1.0, f"{elapsed:.2f} s after the signal"
