"""Joining an owner-code fragment and a serial fragment: MergeResult and merge_owner_serial."""

import copy
import dataclasses
import pathlib
import pickle
import subprocess
import sys
import types

import pytest
from hypothesis import given, settings
from hypothesis import strategies as st

import quaymark.boxcode as boxcode
import quaymark.merge as merge

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1] / "benchmarks"))
import pure_python  # noqa: E402

MergeResult = merge.MergeResult

ARABIC = {str(d): chr(0x660 + d) for d in range(10)}


def fields(result):
    return dataclasses.astuple(result)


# ---- the module and its record ----


def test_loading_merge_loads_boxcode_and_holds_that_very_module():
    code = (
        "import sys; import quaymark.merge as m; "
        "assert 'quaymark.boxcode' in sys.modules; "
        "assert m.boxcode is sys.modules['quaymark.boxcode']; "
        "print(' '.join(k for k in vars(m) if not k.startswith('__')))"
    )
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True)
    assert out.stdout.split() == [
        "boxcode",
        "MergeResult",
        "merge_owner_serial",
        "pair_fragments",
        "_center",
        "order_fragment",
    ]
    assert merge.__doc__ and not hasattr(merge, "__all__")


def test_merge_result_is_a_frozen_dataclass_with_empty_text_defaults():
    r = MergeResult(None, False, "failed")
    assert fields(r) == (None, False, "failed", "", "")
    assert dataclasses.is_dataclass(r) and MergeResult.__dataclass_params__.frozen
    assert [f.name for f in dataclasses.fields(r)] == ["number", "ok", "how", "owner", "serial"]
    assert MergeResult.__annotations__ == {
        "number": "str | None",
        "ok": "bool",
        "how": "str",
        "owner": "str",
        "serial": "str",
    }
    assert MergeResult.__doc__ and MergeResult.__module__ == "quaymark.merge"
    with pytest.raises(TypeError):
        MergeResult(None, False)
    with pytest.raises(dataclasses.FrozenInstanceError):
        r.ok = True
    with pytest.raises(dataclasses.FrozenInstanceError):
        del r.number


def test_a_result_equals_hashes_and_prints_as_one_built_by_hand():
    made = merge.merge_owner_serial("TEMU", "3108252")
    by_hand = MergeResult(number="TEMU3108252", ok=True, how="joined", owner="TEMU",
                          serial="3108252")
    assert made == by_hand and hash(made) == hash(by_hand) and {made, by_hand} == {made}
    assert repr(made) == (
        "MergeResult(number='TEMU3108252', ok=True, how='joined', owner='TEMU', serial='3108252')"
    )
    assert made != pure_python.merge.MergeResult(*fields(made))  # another class
    assert pickle.loads(pickle.dumps(made)) == made
    assert dataclasses.replace(made, ok=False).ok is False
    with pytest.raises(TypeError):
        made < by_hand  # noqa: B015


# ---- merge_owner_serial ----

JOINED = ("TEMU3108252", True, "joined", "TEMU", "3108252")


@pytest.mark.parametrize(
    "owner, serial, expected",
    [
        ("TEMU", "3108252", JOINED),
        ("temu", " 310 825-2\t", JOINED),
        ("TEMU", "310825", ("TEMU3108252", True, "computed_check_digit", "TEMU", "310825")),
        ("Temu ", "3108-25 ", ("TEMU3108252", True, "computed_check_digit", "TEMU", "310825")),
        (None, "3108252", (None, False, "failed", "", "3108252")),
        ("", "3108252", (None, False, "failed", "", "3108252")),
        ("TEMU", None, (None, False, "failed", "TEMU", "")),
        (0, "3108252", (None, False, "failed", "", "3108252")),  # false counts as empty
        ("TEM", "3108252", (None, False, "failed", "TEM", "3108252")),
        ("TEMUX", "310825", (None, False, "failed", "TEMUX", "310825")),
        ("TEMU", "31082521", (None, False, "failed", "TEMU", "31082521")),
        ("TEMU", "31082", (None, False, "failed", "TEMU", "31082")),
        # The check digit has no value for the hash sign; int() refuses a superscript two.
        ("TEMU", "31082#", (None, False, "failed", "TEMU", "31082#")),
        ("TEMU", "31082\u00b2", (None, False, "failed", "TEMU", "31082\u00b2")),
        ("TE#U", "310825", (None, False, "failed", "TE#U", "310825")),
        # A computed check digit does not make a number of what lacks the layout of one.
        ("TEMU", "31O825", (None, False, "failed", "TEMU", "31O825")),
        ("1234", "310825", (None, False, "failed", "1234", "310825")),
        ("TEMA", "310825", (None, False, "failed", "TEMA", "310825")),
        # Decimal digits of other scripts are digits of a valid number.
        (
            "TEMU",
            "".join(ARABIC[d] for d in "310825"),
            ("TEMU\u0663\u0661\u0660\u0668\u0662\u06652", True, "computed_check_digit", "TEMU",
             "\u0663\u0661\u0660\u0668\u0662\u0665"),
        ),
        # A letter whose upper case is two letters changes the length before it is counted.
        ("TE\u00df", "310825", (None, False, "failed", "TESS", "310825")),
    ],
)
def test_merge_paths(owner, serial, expected):
    result = merge.merge_owner_serial(owner, serial)
    assert type(result) is MergeResult
    assert fields(result) == expected
    assert fields(pure_python.merge.merge_owner_serial(owner, serial)) == expected


@pytest.mark.parametrize(
    "owner, serial, expected",
    [
        # repair's single reading carries how "joined"; the fields keep the fragments as read.
        ("BM0U", "5479794", ("BMOU5479794", True, "joined", "BM0U", "5479794")),
        ("bm0u", "547-9794", ("BMOU5479794", True, "joined", "BM0U", "5479794")),
        # No confusable partner for 9: the joined text comes back, not None.
        ("TEMU", "9999999", ("TEMU9999999", False, "failed", "TEMU", "9999999")),
        ("TEMU", "3108253", ("TEMU3108253", False, "failed", "TEMU", "3108253")),
        ("TE#U", "3108252", ("TE#U3108252", False, "failed", "TE#U", "3108252")),
        ("TE\u00df", "3108252", ("TESS3108252", False, "failed", "TESS", "3108252")),
    ],
)
def test_a_join_that_does_not_validate_goes_through_repair(owner, serial, expected):
    assert fields(merge.merge_owner_serial(owner, serial)) == expected
    assert fields(pure_python.merge.merge_owner_serial(owner, serial)) == expected


def test_keywords_and_the_host_errors_of_normalize():
    assert fields(merge.merge_owner_serial(serial="310825", owner="TEMU"))[0] == "TEMU3108252"
    with pytest.raises(TypeError):
        merge.merge_owner_serial("TEMU")
    for bad in (5, b"TEMU", ["T"]):
        with pytest.raises(TypeError) as ours:
            merge.merge_owner_serial(bad, "310825")
        with pytest.raises(TypeError) as theirs:
            pure_python.merge.merge_owner_serial(bad, "310825")
        assert str(ours.value) == str(theirs.value)


class Text(str):
    """A str subclass: the general paths of normalize and of the check digit."""


@pytest.mark.parametrize("owner, serial", [(Text("temu"), Text("310825")),
                                           (Text("TEMU"), "3108252")])
def test_str_subclasses_merge_like_str(owner, serial):
    result = merge.merge_owner_serial(owner, serial)
    assert fields(result) == fields(merge.merge_owner_serial(str(owner), str(serial)))
    assert all(type(v) is str for v in (result.number, result.owner, result.serial))


ALPHABET = "TEMUBO0123456789S5Ig6 -#a\u00b2\u0663"


@settings(max_examples=400, deadline=None)
@given(st.text(ALPHABET, max_size=6), st.text(ALPHABET, max_size=9))
def test_agrees_with_the_plain_rendering(owner, serial):
    ours = merge.merge_owner_serial(owner, serial)
    assert fields(ours) == fields(pure_python.merge.merge_owner_serial(owner, serial))


# ---- late binding: boxcode and its members are found at call time ----


class Recorder:
    """A stand-in for boxcode that delegates to the plain rendering and logs each call."""

    def __init__(self):
        self.calls = []

    def __getattr__(self, name):
        target = getattr(pure_python.boxcode, name)

        def logged(*args):
            self.calls.append(name)
            return target(*args)

        return logged


@pytest.mark.parametrize(
    "owner, serial, calls",
    [
        ("TEMU", "3108252", ["normalize", "normalize", "is_valid"]),
        ("BM0U", "5479794", ["normalize", "normalize", "is_valid", "repair"]),
        ("TEMU", "310825", ["normalize", "normalize", "compute_check_digit", "is_valid"]),
        ("TEMU", "31082#", ["normalize", "normalize", "compute_check_digit"]),
        ("TEM", "310825", ["normalize", "normalize"]),
    ],
)
def test_a_replaced_boxcode_module_is_used_for_every_member(monkeypatch, owner, serial, calls):
    recorder = Recorder()
    monkeypatch.setattr(merge, "boxcode", recorder)
    ours = merge.merge_owner_serial(owner, serial)
    assert recorder.calls == calls
    monkeypatch.undo()
    assert ours == merge.merge_owner_serial(owner, serial)


def test_patched_members_of_boxcode_are_honoured(monkeypatch):
    monkeypatch.setattr(boxcode, "normalize", lambda text: text)
    # The check digit upper-cases what it is given; the number keeps the text as passed.
    assert fields(merge.merge_owner_serial("temu", "310825")) == (
        "temu3108252", True, "computed_check_digit", "temu", "310825")
    monkeypatch.setattr(boxcode, "is_valid", lambda text: text.startswith("T"))
    assert fields(merge.merge_owner_serial("TEMU", "1111111"))[:3] == ("TEMU1111111", True,
                                                                      "joined")
    digit = str(boxcode.compute_check_digit("TEMU31O825"))
    assert fields(merge.merge_owner_serial("TEMU", "31O825"))[:3] == ("TEMU31O825" + digit, True,
                                                                     "computed_check_digit")
    monkeypatch.setattr(boxcode, "is_valid", lambda text: 0)
    monkeypatch.setattr(boxcode, "repair", lambda text: ["FIXED", "ignored"])
    assert fields(merge.merge_owner_serial("TEMU", "3108252"))[:3] == ("FIXED", True, "joined")
    monkeypatch.setattr(boxcode, "compute_check_digit", lambda text: 7)
    assert fields(merge.merge_owner_serial("TEMU", "310825"))[0] is None  # is_valid says 0


def test_only_the_value_error_of_the_check_digit_is_a_refusal(monkeypatch):
    def raising(error):
        def compute(text):
            raise error

        return compute

    monkeypatch.setattr(boxcode, "compute_check_digit", raising(UnicodeError("a ValueError")))
    assert fields(merge.merge_owner_serial("TEMU", "310825")) == (None, False, "failed", "TEMU",
                                                                  "310825")
    monkeypatch.setattr(boxcode, "compute_check_digit", raising(KeyError("x")))
    with pytest.raises(KeyError):
        merge.merge_owner_serial("TEMU", "310825")
    monkeypatch.setattr(boxcode, "is_valid", raising(ValueError("not caught here")))
    with pytest.raises(ValueError, match="not caught here"):
        merge.merge_owner_serial("TEMU", "3108252")


def test_a_missing_member_fails_only_where_it_is_used(monkeypatch):
    monkeypatch.delattr(boxcode, "compute_check_digit")
    assert merge.merge_owner_serial("TEMU", "3108252").ok
    with pytest.raises(AttributeError, match="compute_check_digit"):
        merge.merge_owner_serial("TEMU", "310825")
    monkeypatch.delattr(merge, "boxcode")
    with pytest.raises(NameError, match="boxcode"):
        merge.merge_owner_serial("TEMU", "3108252")


def test_results_of_other_kinds_from_patched_members_are_used_as_python_would(monkeypatch):
    monkeypatch.setattr(boxcode, "normalize", lambda text: list(text))
    monkeypatch.setattr(boxcode, "is_valid", lambda text: True)
    result = merge.merge_owner_serial("TEMU", "3108252")
    assert fields(result) == (list("TEMU3108252"), True, "joined", list("TEMU"),
                              list("3108252"))
    monkeypatch.setattr(boxcode, "repair", lambda text: (None, -2, "extra"))
    monkeypatch.setattr(boxcode, "is_valid", lambda text: False)
    with pytest.raises(ValueError, match=r"too many values to unpack \(expected 2\)"):
        merge.merge_owner_serial("TEMU", "3108252")
    monkeypatch.setattr(boxcode, "repair", lambda text: 5)
    with pytest.raises(TypeError, match="cannot unpack non-iterable int object"):
        merge.merge_owner_serial("TEMU", "3108252")


def test_a_boxcode_patched_before_merge_loads_is_not_taken_for_boxcode():
    code = (
        "import quaymark.boxcode as b; b.is_valid = lambda text: False; "
        "import quaymark.merge as m; "
        "print(m.merge_owner_serial('TEMU', '310825'))"
    )
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True)
    assert "number=None, ok=False, how='failed'" in out.stdout


def test_the_record_class_is_the_one_the_module_body_made(monkeypatch):
    monkeypatch.setattr(merge, "MergeResult", types.SimpleNamespace)
    assert type(merge.merge_owner_serial("TEMU", "3108252")) is MergeResult


def test_records_made_in_bulk_are_the_ones_the_class_makes():
    # The class's shared layout changes as instances come and go; records made at any point
    # must be instances the class itself could have made.
    made = [merge.merge_owner_serial("CSQU", "3054383") for _ in range(3000)]
    called = merge.MergeResult("CSQU3054383", True, "joined", "CSQU", "3054383")
    for r in made[::500] + made[-3:]:
        assert r == called and hash(r) == hash(called) and repr(r) == repr(called)
        assert list(vars(r).items()) == list(vars(called).items())
        assert pickle.loads(pickle.dumps(r)) == r and copy.deepcopy(r) == r
    with pytest.raises(dataclasses.FrozenInstanceError):
        made[-1].ok = False
    object.__setattr__(made[0], "extra", 1)  # an attribute of its own, as any instance may have
    assert vars(made[0])["extra"] == 1 and merge.merge_owner_serial("CSQU", "3054383") == called
