"""View grouping (group_key) and the category check (_spec_ok) of quaymark.fusion."""

import os
import pathlib
import re
import subprocess
import sys

import pytest
from hypothesis import given, settings
from hypothesis import strategies as st

import quaymark.boxcode as boxcode
import quaymark.fusion as fusion

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "benchmarks"))
from pure_python import fusion as plain  # noqa: E402


def test_the_module_body_defines_its_names_in_order():
    # In a fresh interpreter: other tests patch and restore attributes, which reorders them.
    script = (
        "import quaymark.fusion as f, quaymark.boxcode as b, sys; assert f.boxcode is b; "
        "print([n for n in vars(f) if not n.startswith('__')]); "
        "print(sorted(m for m in ('collections', 'math') if m in sys.modules))"
    )
    out = subprocess.run([sys.executable, "-c", script], check=True, capture_output=True,
                         text=True).stdout.splitlines()
    assert out == [
        "['boxcode', '_spec_ok', 'edit_distance', 'has_consensus', 'fuse_candidates', "
        "'group_key']",
        "['collections', 'math']",
    ]


# ---- group_key ----


@pytest.mark.parametrize(
    "file_name, key",
    [
        ("1-122700001-OCR-AH-A01.jpg", "1-122700001"),
        ("/data/gate/1-122700001-OCR-AH-A01.jpg", "1-122700001"),
        ("1-122700001-OCR-AH-A01", "1-122700001"),
        ("1-122700001.jpg", "1-122700001"),
        ("capture.jpg", "capture"),
        ("-1-122700001-OCR.jpg", "-1-122700001-OCR"),
        ("1--2-x.jpg", "1--2-x"),
        ("1-2-", "1-2"),
        ("1-", "1-"),
        ("a.b-c.d-e.png", "a.b-c.d"),
        ("1-2-3.tar.gz", "1-2"),
        ("x-y.tar.gz", "x-y.tar"),  # only one extension is removed
        ("..1-2-3", "..1-2"),
        (".jpg", ".jpg"),
        ("...", "..."),
        ("a.", "a"),
        ("", ""),
        ("dir/", ""),
        ("d.ir/abc", "abc"),
        ("\u0101-\U0001f600-x.jpg", "\u0101-\U0001f600"),
        ("a-b\nc-d.jpg", "a-b\nc"),
    ],
)
def test_group_key(file_name, key):
    assert fusion.group_key(file_name) == key
    assert plain.group_key(file_name) == key


@settings(max_examples=500, deadline=None)
@given(st.text("-./a1\u0101\U0001f600\n", max_size=12))
def test_group_key_splits_as_the_hosts_path_functions_and_pattern_do(file_name):
    assert fusion.group_key(file_name) == plain.group_key(file_name)


# ASCII names up to 40 characters: shorter and longer than the 16- and 32-character blocks in
# which the separators of a short name are found.
@settings(max_examples=500, deadline=None)
@given(st.text("-./a1", max_size=40))
def test_group_key_of_ascii_names_of_every_length(file_name):
    assert fusion.group_key(file_name) == plain.group_key(file_name)


def test_group_key_of_names_in_a_row():
    # The images of a capture arrive together: the same key, then keys that differ only in
    # their bytes, then in their length.
    names = ["1-122700001-OCR-AH-A01.jpg", "1-122700001-OCR-AH-A02.jpg", "dir/1-122700001.png",
             "2-122700001-OCR.jpg", "1-12270000-OCR.jpg", "1-122700001-OCR.jpg"]
    keys = [fusion.group_key(n) for n in names]
    assert keys == ["1-122700001", "1-122700001", "1-122700001", "2-122700001", "1-12270000",
                    "1-122700001"]
    assert all(type(k) is str for k in keys)
    # A key the caller extends stays what it was for the next name of the capture.
    key = fusion.group_key(names[0])
    key += "-x"
    assert fusion.group_key(names[1]) == "1-122700001"


def test_group_key_returns_the_name_itself_when_it_is_the_key():
    name = "".join(["capture", "1"])
    assert fusion.group_key(name) is name


class Name(str):
    pass


@pytest.mark.parametrize(
    "file_name",
    [b"1-2-3.jpg", pathlib.PurePosixPath("dir/1-2-3.jpg"), Name("dir/1-2-3.jpg"), None, 5,
     bytearray(b"x")],
)
def test_other_kinds_go_through_the_hosts_path_splitting_and_pattern(file_name):
    try:
        expected = plain.group_key(file_name)
    except Exception as error:  # noqa: BLE001 - the host's own error is the expectation
        with pytest.raises(type(error)) as raised:
            fusion.group_key(file_name)
        assert str(raised.value) == str(error)
    else:
        assert fusion.group_key(file_name) == expected
        assert type(fusion.group_key(file_name)) is type(expected)


def test_group_key_imports_os_and_re_when_it_runs_for_other_kinds(monkeypatch):
    imported = []
    real_import = __builtins__["__import__"] if isinstance(__builtins__, dict) else \
        __builtins__.__import__

    def recording_import(name, *args, **kwargs):
        imported.append(name)
        return real_import(name, *args, **kwargs)

    monkeypatch.setattr("builtins.__import__", recording_import)
    assert fusion.group_key(pathlib.PurePosixPath("1-2-3.jpg")) == "1-2"
    assert imported[:2] == ["os", "re"]


# ---- _spec_ok ----

REGISTRY = boxcode.OwnerCodeRegistry(["CSQU"])
OTHER_REGISTRY = boxcode.OwnerCodeRegistry(["GLDU"])
EMPTY = boxcode.OwnerCodeRegistry([])


@pytest.mark.parametrize(
    "category, text, registry, ok",
    [
        ("container_no", "CSQU3054383", None, True),
        ("container_no", "CSQU3054384", None, False),  # check digit
        ("container_no", "csqu 3054383", None, True),  # is_valid normalises
        ("container_no", "csqu3054383", REGISTRY, True),
        # The first four characters as passed: a space and CSQ normalise to CSQ.
        ("container_no", " CSQU3054383", REGISTRY, False),
        ("container_no", "csqu3054383", OTHER_REGISTRY, False),
        ("container_no", "csqu3054383", EMPTY, True),  # an empty registry is none
        ("container_no", None, None, False),
        ("iso_type", "45G1", None, True),
        ("iso_type", "2WG1", None, False),
        ("iso_type", None, REGISTRY, False),
        ("owner_code", "gldu", None, True),
        ("owner_code", "gldu", REGISTRY, False),
        ("owner_code", "gldu", OTHER_REGISTRY, True),
        ("owner_code", "gldu", EMPTY, True),
        ("owner_code", "GLDX", None, False),
        ("serial", "305438", None, True),
        ("serial", "3054383", None, True),
        ("serial", "\u0663\u0660\u0665\u0664\u0663\u0668", None, True),  # \d: decimal digits
        ("serial", "30543", None, False),
        ("serial", "305438A", None, False),
        ("serial", " 305438", None, False),  # no normalisation
        ("serial", "305438\n", None, False),
        ("serial", "30543833", None, False),
        ("Container_No", "anything", None, True),  # categories are compared exactly
        ("plate", "", None, False),
        ("plate", None, None, False),
        ("plate", [0], None, True),
        (None, "x", None, True),
    ],
)
def test_spec_ok(category, text, registry, ok):
    assert fusion._spec_ok(category, text, registry) is ok
    if registry is None:
        assert fusion._spec_ok(category, text) is ok
        assert plain._spec_ok(category, text) is ok


@pytest.mark.parametrize(
    "category, text",
    [("serial", None), ("serial", 305438), ("serial", b"305438"), ("container_no", 5),
     ("iso_type", 5), ("owner_code", 5)],
)
def test_texts_of_other_kinds_fail_with_the_hosts_errors(category, text):
    with pytest.raises(TypeError) as ours:
        fusion._spec_ok(category, text)
    with pytest.raises(TypeError) as theirs:
        plain._spec_ok(category, text)
    assert str(ours.value) == str(theirs.value)


def test_a_category_of_another_kind_is_compared_by_its_own_equality():
    class Category:
        def __init__(self, value):
            self.value = value
            self.compared = []

        def __eq__(self, other):
            self.compared.append(other)
            return other == self.value

        __hash__ = None

    serial = Category("serial")
    assert fusion._spec_ok(serial, "305438") is True
    assert serial.compared == ["container_no", "iso_type", "owner_code", "serial"]
    other = Category("nothing")
    assert fusion._spec_ok(other, "") is False
    assert other.compared == ["container_no", "iso_type", "owner_code", "serial"]

    class Broken:
        def __eq__(self, other):
            raise RuntimeError("no comparison")

    with pytest.raises(RuntimeError, match="no comparison"):
        fusion._spec_ok(Broken(), "x")


@pytest.fixture
def recorder(monkeypatch):
    """Replaces `owner.name` by a recording stand-in that answers `answer`."""

    def install(owner, name, answer):
        calls = []

        def stand_in(*args, **kwargs):
            assert not kwargs
            calls.append(args)
            return answer

        monkeypatch.setattr(owner, name, stand_in)
        return calls

    return install


def test_boxcode_members_are_found_when_called(recorder):
    calls = recorder(boxcode, "is_valid", "valid?")
    assert fusion._spec_ok("container_no", "anything") is True
    assert calls == [("anything",)]
    calls = recorder(boxcode, "is_valid_size_type", "size")
    assert fusion._spec_ok("iso_type", "45G1", REGISTRY) == "size"
    assert calls == [("45G1", False)]
    calls = recorder(boxcode, "is_valid_owner_code", 0)
    assert fusion._spec_ok("owner_code", "GLDU", EMPTY) == 0
    assert calls == [("GLDU", EMPTY)]
    assert fusion._spec_ok("plate", "x") is True  # boxcode plays no part


def test_the_serial_pattern_is_found_when_called(monkeypatch):
    monkeypatch.setattr(boxcode, "RE_SERIAL", re.compile(r"\d{3}"))
    assert fusion._spec_ok("serial", "305") is True
    assert fusion._spec_ok("serial", "305438") is False

    class Pattern:
        def __init__(self):
            self.texts = []

        def fullmatch(self, text):
            self.texts.append(text)
            return None if text == "no" else text

    pattern = Pattern()
    monkeypatch.setattr(boxcode, "RE_SERIAL", pattern)
    assert fusion._spec_ok("serial", "no") is False
    assert fusion._spec_ok("serial", "") is True
    assert pattern.texts == ["no", ""]


def test_the_modules_boxcode_is_found_when_called(monkeypatch):
    class Rules:
        @staticmethod
        def is_valid(code):
            return code == "yes"

    monkeypatch.setattr(fusion, "boxcode", Rules())
    assert fusion._spec_ok("container_no", "yes") is True
    assert fusion._spec_ok("container_no", "CSQU3054383") is False
    with pytest.raises(AttributeError):
        fusion._spec_ok("serial", "305438")
    monkeypatch.delattr(fusion, "boxcode")
    with pytest.raises(NameError, match="boxcode"):
        fusion._spec_ok("iso_type", "45G1")
    assert fusion._spec_ok("plate", "x") is True


class AskingRegistry(boxcode.OwnerCodeRegistry):
    """A registry that records what it is asked and answers in its own words."""

    def __init__(self, codes, answer):
        super().__init__(codes)
        self.answer = answer
        self.asked = []
        self.sized = 0

    def __len__(self):
        self.sized += 1
        return super().__len__()

    def is_registered(self, code):
        self.asked.append(code)
        return self.answer


def test_the_registry_is_consulted_through_its_own_methods():
    registry = AskingRegistry(["CSQU"], "registered, says the registry")
    assert fusion._spec_ok("container_no", "csqu-3054383", registry) == (
        "registered, says the registry")
    assert registry.asked == ["csqu"]  # the first four characters as passed
    assert registry.sized == 1
    assert fusion._spec_ok("container_no", "csqu-3054384", registry) is False
    assert registry.asked == ["csqu"] and registry.sized == 1  # not valid: no consultation
    empty = AskingRegistry([], "never")
    assert fusion._spec_ok("container_no", "CSQU3054383", empty) is True
    assert empty.asked == [] and empty.sized == 1

    plain_registry = boxcode.OwnerCodeRegistry(["CSQU"])
    plain_registry.is_registered = lambda code: ("instance", code)
    assert fusion._spec_ok("container_no", "CSQU3054383", plain_registry) == ("instance", "CSQU")


def test_a_registry_without_the_method_fails_with_the_hosts_error():
    class NotARegistry:
        def __len__(self):
            return 1

    with pytest.raises(AttributeError, match="is_registered"):
        fusion._spec_ok("container_no", "CSQU3054383", NotARegistry())
    assert fusion._spec_ok("container_no", "CSQU3054384", NotARegistry()) is False


def test_a_text_of_another_kind_is_cut_by_its_own_indexing(monkeypatch):
    monkeypatch.setattr(boxcode, "is_valid", lambda code: True)
    registry = AskingRegistry(["CSQU"], True)
    assert fusion._spec_ok("container_no", ["C", "S", "Q", "U", "3"], registry) is True
    assert registry.asked == [["C", "S", "Q", "U"]]
    with pytest.raises(TypeError):
        fusion._spec_ok("container_no", 5, registry)
