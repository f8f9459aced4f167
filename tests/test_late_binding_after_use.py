"""Names found at call time stay found at call time after the calls have run many times.

The modules remember what a lookup found until the namespace changes; these tests make sure a
change made after many calls is seen by the very next call, and that undoing it is seen too.
"""

import subprocess
import sys

import quaymark.boxcode as boxcode
import quaymark.fusion as fusion
import quaymark.gate as gate
import quaymark.merge as merge
import pytest

NUMBER = "CSQU3054383"


def warm(f, *args):
    for _ in range(1000):
        f(*args)
    return f(*args)


def test_a_patched_boxcode_function_is_seen_by_the_next_call_and_so_is_its_removal(monkeypatch):
    assert warm(fusion._spec_ok, "container_no", NUMBER) is True
    assert warm(merge.merge_owner_serial, "CSQU", "3054383").ok is True

    monkeypatch.setattr(boxcode, "is_valid", lambda code: False)
    assert fusion._spec_ok("container_no", NUMBER) is False
    result = merge.merge_owner_serial("CSQU", "3054383")
    assert (result.ok, result.how) == (True, "joined")  # through repair, which is not patched

    monkeypatch.undo()
    assert fusion._spec_ok("container_no", NUMBER) is True
    assert merge.merge_owner_serial("CSQU", "3054383").how == "joined"


def test_a_change_to_another_name_of_the_module_keeps_the_answers(monkeypatch):
    assert warm(fusion._spec_ok, "container_no", NUMBER) is True
    monkeypatch.setattr(boxcode, "some_new_name", 1, raising=False)
    assert fusion._spec_ok("container_no", NUMBER) is True
    assert fusion._spec_ok("container_no", "CSQU3054384") is False


def test_a_replaced_boxcode_module_is_seen_by_the_next_call(monkeypatch):
    class Fake:
        @staticmethod
        def is_valid(code):
            return code == "X"

    assert warm(fusion._spec_ok, "container_no", NUMBER) is True
    monkeypatch.setattr(fusion, "boxcode", Fake)
    assert fusion._spec_ok("container_no", NUMBER) is False
    assert fusion._spec_ok("container_no", "X") is True
    monkeypatch.undo()
    assert fusion._spec_ok("container_no", NUMBER) is True


class _FakeBoxcode:
    @staticmethod
    def is_valid(code):
        return _FakeBoxcode.seen.append(code) or code == "CSQU3054383"


# The reader runs fusion's stages itself while fuse_candidates is fusion's own: what that
# function calls through fusion's globals must still be called, with the same texts in the
# same order, once they are replaced.
@pytest.mark.parametrize("stage", ["candidate_sum", "positional_vote"])
@pytest.mark.parametrize("replaced", ["_spec_ok", "boxcode"])
def test_the_reader_calls_what_fusion_finds_under_its_own_names(monkeypatch, stage, replaced):
    if stage == "candidate_sum":
        views = [[("CSQU3O54383", -0.3), ("CSQU3054383", -0.9)],
                 [("CSQU3054388", -0.2), ("CSQU3054383", -0.7)]]
    else:
        # The vote of the first choices rebuilds a number that none of them is.
        views = [[("CSQU3O54383", -0.1)], [("CSQU3054388", -0.2)], [("CSQU3084383", -0.3)]]
    images = [{"fields": {"container_no": [list(c) for c in view]}, "fragments": []}
              for view in views]
    reading = warm(gate.read_capture, images)
    seen = _FakeBoxcode.seen = []
    if replaced == "_spec_ok":
        monkeypatch.setattr(fusion, "_spec_ok",
                            lambda category, text, registry=None: seen.append(text) or False)
    else:
        monkeypatch.setattr(fusion, "boxcode", _FakeBoxcode)
    assert gate.read_capture(images) == reading
    by_reader = list(seen)
    seen.clear()
    fused = fusion.fuse_candidates(views, "container_no", None, False)
    assert fused[3] == stage or replaced == "_spec_ok"
    assert by_reader == seen and seen


def test_a_deleted_member_fails_at_once_after_many_calls(monkeypatch):
    assert warm(fusion._spec_ok, "container_no", NUMBER) is True
    monkeypatch.delattr(boxcode, "is_valid")
    try:
        fusion._spec_ok("container_no", NUMBER)
    except AttributeError:
        pass
    else:
        raise AssertionError("the deleted is_valid was still found")


def test_a_changed_confusion_table_is_seen_by_the_next_repair(monkeypatch):
    table = dict(boxcode.CONFUSION_PAIRS)
    monkeypatch.setattr(boxcode, "CONFUSION_PAIRS", table)
    assert warm(boxcode.repair, "BM0U5479794") == ("BMOU5479794", 1)
    del table["0"]
    assert boxcode.repair("BM0U5479794") == (None, -2)
    table["0"] = "O"
    assert boxcode.repair("BM0U5479794") == ("BMOU5479794", 1)
    monkeypatch.setattr(boxcode, "CONFUSION_PAIRS", {"0": "O"})
    assert boxcode.repair("BM0U5479794") == ("BMOU5479794", 1)
    # A substitute that is no normal form is joined in as it is.
    monkeypatch.setattr(boxcode, "CONFUSION_PAIRS", {"0": "o"})
    assert boxcode.repair("BM0U5479794") == ("BMoU5479794", 1)
    monkeypatch.setattr(boxcode, "CONFUSION_PAIRS", {})
    assert boxcode.repair("BM0U5479794") == (None, -2)


def test_a_patch_made_before_fusion_and_merge_load_is_honoured():
    # The direct path is taken only for boxcode's own functions, not for whatever the
    # attribute held when the importing module loaded.
    script = (
        "import quaymark.boxcode as b\n"
        "calls = []\n"
        "b.is_valid = lambda code: calls.append(code) or False\n"
        "b.compute_check_digit = lambda code10: 7\n"
        "import quaymark.fusion as f, quaymark.merge as m\n"
        "assert f._spec_ok('container_no', 'CSQU3054383') is False\n"
        "assert f.fuse_candidates([[('CSQU3054383', -0.1)]], 'container_no')[2] is False\n"
        "result = m.merge_owner_serial('CSQU', '305438')\n"
        "assert (result.number, result.ok) == (None, False), result\n"
        "assert calls == ['CSQU3054383', 'CSQU3054383', 'CSQU3054387'], calls\n"
    )
    subprocess.run([sys.executable, "-c", script], check=True)


def test_a_patch_of_fusion_made_before_gate_loads_is_honoured():
    # The reader's direct paths stand in for fusion's own functions only: what the attributes
    # held when gate was imported is called like any later patch.
    script = (
        "import quaymark.fusion as f\n"
        "calls = []\n"
        "fuse, distance, spec_ok = f.fuse_candidates, f.edit_distance, f._spec_ok\n"
        "f.fuse_candidates = lambda *a: calls.append('fuse') or fuse(*a)\n"
        "f.edit_distance = lambda a, b: calls.append('distance') or distance(a, b)\n"
        "f._spec_ok = lambda *a: calls.append('spec_ok') or spec_ok(*a)\n"
        "import quaymark.gate as g\n"
        "views = [[('CSQU3O54383', -0.3), ('CSQU3054383', -0.9)],\n"
        "         [('CSQU3054388', -0.2), ('CSQU3054383', -0.7)]]\n"
        "images = [{'fields': {'container_no': [list(c) for c in v]}, 'fragments': []}\n"
        "          for v in views]\n"
        "g.read_capture(images)\n"
        "assert {'fuse', 'distance', 'spec_ok'} <= set(calls), calls\n"
    )
    subprocess.run([sys.executable, "-c", script], check=True)
