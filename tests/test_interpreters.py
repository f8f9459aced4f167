"""Each module exists once per process, in the main interpreter.

Other interpreters are refused on every attempt, whichever interpreter imports first, and leave
nothing behind in either; importing a module again (after taking it out of sys.modules, or by
importlib.reload) gives the very same module, whose functions read the namespace the caller
holds. Each case runs in a fresh interpreter.
"""

import subprocess
import sys

import pytest

MODULES = ("quaymark.boxcode", "quaymark.fusion", "quaymark.merge", "quaymark.gate")

# Runs `code` in a new subinterpreter of each kind this version offers (3.10 and 3.11: legacy
# ones only; 3.12 on: isolated ones, with their own lock, and legacy ones), raising on failure.
SUBINTERPRETERS = r"""
import sys
try:
    import _interpreters as I
except ImportError:
    import _xxsubinterpreters as I

def kinds():
    if hasattr(I, "new_config"):
        return [lambda: I.create(I.new_config("isolated")), lambda: I.create(I.new_config("legacy"))]
    if sys.version_info >= (3, 12):
        return [lambda: I.create(isolated=True), lambda: I.create(isolated=False)]
    return [I.create]

def in_subinterpreters(code):
    for create in kinds():
        cid = create()
        try:
            if hasattr(I, "exec"):
                failure = I.exec(cid, code)
                assert failure is None, failure
            else:
                I.run_string(cid, code)
        finally:
            I.destroy(cid)
"""

REFUSED = r"""
import sys
for attempt in range(2):
    for name in %r:
        try:
            __import__(name)
        except ImportError as e:
            assert name in str(e), str(e)
        else:
            raise AssertionError(name + " was imported in a subinterpreter")
        left = sorted(n for n in sys.modules if n.startswith("quaymark."))
        assert not left, left
""" % (MODULES,)

WORKS_IN_MAIN = r"""
import quaymark.boxcode as b, quaymark.fusion as f, quaymark.merge as m, quaymark.gate as g
assert b.repair("BM0U5479794") == ("BMOU5479794", 1)
assert m.merge_owner_serial("BM0U", "5479794").number == "BMOU5479794"
assert f.fuse_candidates([[("CSQU3054383", -0.1)], [("CSQU3054383", -0.2)]], "container_no")[3] \
    == "candidate_sum"
assert g.read_capture([{"fields": {"container_no": [["CSQU3054383", -0.1]]}}] * 2).accepted
"""


def run(script):
    done = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True)
    assert done.returncode == 0, done.stderr


@pytest.mark.parametrize("first", ["subinterpreter", "main"])
def test_other_interpreters_are_refused_every_time_whichever_imports_first(first):
    main_first = WORKS_IN_MAIN if first == "main" else ""
    run(
        SUBINTERPRETERS
        + main_first
        + f"in_subinterpreters({REFUSED!r})\n"
        # The main interpreter has not been touched by the refusals...
        + "import sys\n"
        + ("" if main_first else "assert not [n for n in sys.modules if n.startswith('quaymark.')]\n")
        + WORKS_IN_MAIN
        # ...and a subinterpreter that ends takes nothing of the main interpreter's with it.
        + f"in_subinterpreters({REFUSED!r})\n"
        + WORKS_IN_MAIN
    )


def test_importing_again_gives_the_same_modules_and_honours_patches_of_them():
    run(
        r"""
import importlib, sys
import quaymark.boxcode, quaymark.fusion, quaymark.merge, quaymark.gate
names = ("quaymark.boxcode", "quaymark.fusion", "quaymark.merge", "quaymark.gate")
first = {n: sys.modules[n] for n in names}
for n in reversed(names):
    sys.modules.pop(n)
import quaymark.fusion as f2
assert f2 is first["quaymark.fusion"]
# as the first import did, importing fusion imports boxcode too
assert sys.modules["quaymark.boxcode"] is first["quaymark.boxcode"] is f2.boxcode
import quaymark.gate as g2
assert g2 is first["quaymark.gate"]
# and importing gate imports its siblings
assert g2.fusion is f2 and g2.merge is sys.modules["quaymark.merge"] is first["quaymark.merge"]
images, original = [{"fields": {"container_no": [["CSQU3054383", -0.1]]}}] * 2, g2.boxcode.is_valid
g2.boxcode.is_valid = lambda code: False
assert g2.read_capture(images).reason == "no_valid_number"
g2.boxcode.is_valid = original
assert g2.read_capture(images).reason == "agreed"
f2._spec_ok = lambda *a: False
result = f2.fuse_candidates([[("CSQU3054383", -0.1)], [("CSQU3054383", -0.2)]], "container_no")
assert result[2:] == (False, "positional_vote"), result
del f2._spec_ok

import quaymark.merge as m2
assert m2 is first["quaymark.merge"]
m2.boxcode.is_valid = lambda code: False
assert m2.merge_owner_serial("CSQU", "305438").ok is False
del m2.boxcode.is_valid


for name, module in first.items():
    assert importlib.reload(module) is module
import quaymark.boxcode as b2
b2.CONFUSION_PAIRS = {}
assert b2.repair("BM0U5479794") == (None, -2)
"""
    )
