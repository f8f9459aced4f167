"""Hostile objects, after CPython's TestErrorHandlingC: dunders that raise, subclasses of the
host's types, callbacks and registries that change the caller's objects while a call runs, and
numpy arrays as boxes.

Where the plain rendering (benchmarks/pure_python.py) defines the outcome, ours must match it:
the same value, or an error of the same kind (the very exception a hostile dunder raised). Where
a callback changes the caller's objects mid-call, the answer must be sound (a result of the
declared shape or a host error), never a crash. No call changes the caller's inputs itself.
"""

import copy
import math
import os
import sys

import pytest

import quaymark.boxcode as boxcode
import quaymark.fusion as fusion
import quaymark.merge as merge

sys.path.insert(0, os.path.join(os.path.dirname(__file__), os.pardir, "benchmarks"))
import pure_python as plain  # noqa: E402

OURS = {"boxcode": boxcode, "fusion": fusion, "merge": merge}
THEIRS = {"boxcode": plain.boxcode, "fusion": plain.fusion, "merge": plain.merge}
MODES = ("empty", "single_view", "no_consensus", "candidate_sum", "positional_vote")


class Boom(Exception):
    """What every hostile dunder raises."""


def boom(*_):
    raise Boom


# ---- hostile objects ----


class RaisingCompare:
    __eq__ = __ne__ = __lt__ = __le__ = __gt__ = __ge__ = boom
    __hash__ = object.__hash__


class RaisingHash(str):
    __hash__ = boom


class RaisingLen(str):
    __len__ = boom


class ZeroLen(str):
    def __len__(self):
        return 0


class OddMethods(str):
    """A text whose str methods answer something else; the host's pattern engine and the
    buffer still see the text itself."""

    def upper(self):
        return "OVERRIDDEN"

    def strip(self, *args):
        return "CSQU305438"


class UpperGivesList(str):
    def strip(self, *args):
        return self

    def upper(self):
        return list("CSQU305438")


class RaisingIndex:
    __index__ = boom


class AddGivesRaisingIndex:
    def __add__(self, other):
        return RaisingIndex()


class RaisingFloat:
    """A number-like log probability: compares like -0.5, but cannot become a float."""

    def __lt__(self, other):
        return -0.5 < other

    def __gt__(self, other):
        return -0.5 > other

    __float__ = boom


class EqualsEverything(str):
    __eq__ = lambda self, other: True  # noqa: E731
    __ne__ = lambda self, other: False  # noqa: E731
    __hash__ = str.__hash__


class AlwaysEqualPosition:
    __eq__ = lambda self, other: True  # noqa: E731
    __ne__ = lambda self, other: False  # noqa: E731
    __index__ = boom


class RaisingContains(dict):
    __contains__ = boom


class RaisingGetitemTuple(tuple):
    __getitem__ = boom
    __iter__ = boom


class RaisingIterList(list):
    __iter__ = boom


class ReversedList(list):
    """A list that iterates and indexes back to front."""

    def __iter__(self):
        return reversed(list(list.__iter__(self)))

    def __getitem__(self, i):
        return list.__getitem__(self, -1 - i) if isinstance(i, int) else list.__getitem__(self, i)


class RaisingItems:
    __getitem__ = boom


class Fragment:
    def __init__(self, category, box, text=""):
        self.category = category
        self.box = box
        self.text = text

    def __repr__(self):
        return f"Fragment({self.category!r}, {self.box!r})"


def registry_class():
    return getattr(boxcode, "OwnerCodeRegistry")


def plain_registry_class():
    return plain.boxcode.OwnerCodeRegistry


def registries(codes, kind=None):
    """The same registry built by ours and by the plain rendering (of a hostile subclass
    `kind(base)` when given)."""
    ours_cls, theirs_cls = registry_class(), plain_registry_class()
    if kind is not None:
        ours_cls, theirs_cls = kind(ours_cls), kind(theirs_cls)
    return ours_cls(codes), theirs_cls(codes)


def with_codes(make):
    """Registries whose `codes` the caller replaced by `make()` (or removed, for None)."""
    pair = registries([])
    for registry in pair:
        codes = make()
        if codes is None:
            del registry.codes
        else:
            registry.codes = codes
    return pair


def lying_length(base):
    class LyingLength(base):
        def __len__(self):
            return 0

    return LyingLength


def raising_length(base):
    class RaisingLength(base):
        __len__ = boom

    return RaisingLength


def answering(value):
    def kind(base):
        class Answering(base):
            def is_registered(self, code):
                return value

        return Answering

    return kind


# ---- the same outcome as the plain rendering ----


def outcome(fn, args):
    try:
        return "ok", fn(*args)
    except Exception as e:  # noqa: BLE001
        return "raised", e


def same(a, b):
    if isinstance(a, float) and isinstance(b, float):
        return (a == b) or (math.isnan(a) and math.isnan(b))
    if isinstance(a, (tuple, list)) and isinstance(b, (tuple, list)):
        return type(a) is type(b) and len(a) == len(b) and all(map(same, a, b))
    if hasattr(a, "codes") and hasattr(b, "codes"):
        return a.codes == b.codes
    if type(a).__name__ in ("MergeResult", "ContainerNumber", "Fragment"):
        return repr(a) == repr(b)
    return type(a) is type(b) and a == b


def snapshot(args):
    try:
        return repr(args)
    except Exception:  # noqa: BLE001 - a hostile repr
        return None


# (callable, arguments for ours and theirs built afresh by a factory). Registries, records and
# fragments are built per side, as a caller of either would build its own.
EXACT = {
    # truth, length and methods of texts
    "normalize: __len__ raises": ("boxcode.normalize", lambda: (RaisingLen("abc"),)),
    "normalize: __len__ says empty": ("boxcode.normalize", lambda: (ZeroLen("abc"),)),
    "normalize: str methods overridden": ("boxcode.normalize", lambda: (OddMethods(" ab-c "),)),
    "is_valid: str methods overridden": ("boxcode.is_valid", lambda: (OddMethods("csqu 3054383"),)),
    "is_valid: hash raises": ("boxcode.is_valid", lambda: (RaisingHash("CSQU3054383"),)),
    "parse: str subclass": ("boxcode.parse", lambda: (OddMethods(" csqu 305438-3 "),)),
    "check digit: strip overridden": ("boxcode.compute_check_digit", lambda: (OddMethods("x"),)),
    "check digit: upper gives a list": (
        "boxcode.compute_check_digit", lambda: (UpperGivesList("x"),)),
    "check digit: a list": ("boxcode.compute_check_digit", lambda: (list("CSQU305438"),)),
    # integers and mappings of repair
    "repair: limit without __add__": ("boxcode.repair", lambda: ("TEMU3IO8252", RaisingIndex())),
    "repair: limit whose sum has a raising __index__": (
        "boxcode.repair", lambda: ("TEMU3IO8252", AddGivesRaisingIndex())),
    "repair: limit True": ("boxcode.repair", lambda: ("TEMU3I08252", True)),
    "repair: limit a float": ("boxcode.repair", lambda: ("TEMU3IO8252", 2.0)),
    "repair: __contains__ raises": (
        "boxcode.repair", lambda: ("TEMU3IO8252", 2, RaisingContains({"I": "1"}))),
    "repair: values of several characters": (
        "boxcode.repair", lambda: ("TEMU3IO8252", 2, {"I": "11", "O": ""})),
    "repair: value not a text": ("boxcode.repair", lambda: ("TEMU3IO8252", 2, {"I": 1})),
    "size type: strict that raises in truth": (
        "boxcode.is_valid_size_type", lambda: ("45G1", RaisingLen("x"))),
    # registries
    "owner code: registry __len__ raises": (
        "boxcode.is_valid_owner_code", lambda: ("GLDU", *registries(["GLDU"], raising_length))),
    "owner code: registry __len__ says empty": (
        "boxcode.is_valid_owner_code", lambda: ("GLUU", *registries(["GLDU"], lying_length))),
    "owner code: is_registered answers a text": (
        "boxcode.is_valid_owner_code", lambda: ("GLDU", *registries(["X"], answering("yes")))),
    "registry: an entry whose __len__ raises": (
        "boxcode.OwnerCodeRegistry", lambda: ([RaisingLen("MSCU")],)),
    "registry: entries with raising hashes": (
        "boxcode.OwnerCodeRegistry", lambda: ([RaisingHash("mscu"), RaisingHash("GLD")],)),
    "registry: a tuple subclass that cannot be iterated": (
        "boxcode.OwnerCodeRegistry", lambda: (RaisingGetitemTuple(("MSCU",)),)),
    "registry: a generator": ("boxcode.OwnerCodeRegistry", lambda: ((c for c in ["MSC", "x"]),)),
    "is_registered: raising hash": (
        "boxcode.OwnerCodeRegistry.is_registered",
        lambda: (registries(["MSCU"]), RaisingHash("MSCU"))),
    "is_registered: codes a list": (
        "boxcode.OwnerCodeRegistry.is_registered", lambda: (with_codes(lambda: ["MSCU"]), "mscu")),
    "is_registered: codes a dict": (
        "boxcode.OwnerCodeRegistry.__contains__", lambda: (with_codes(lambda: {"MSCU": 0}), "MSCU")),
    "is_registered: codes removed": (
        "boxcode.OwnerCodeRegistry.is_registered", lambda: (with_codes(lambda: None), "MSCU")),
    "length: codes a generator": (
        "boxcode.OwnerCodeRegistry.__len__", lambda: (with_codes(lambda: iter(["MSCU"])),)),
    "prefixes: codes a list with other texts": (
        "boxcode.OwnerCodeRegistry.prefixes_allowing",
        lambda: (with_codes(lambda: ["MSCU", "MS", "MSKUX", 5]), 2, "MS")),
    "prefixes: codes with a text whose length lies": (
        "boxcode.OwnerCodeRegistry.prefixes_allowing",
        lambda: (with_codes(lambda: [ZeroLen("MSCU"), "MSKU"]), 2, "MS")),
    "owner code: a registry whose codes are a list": (
        "boxcode.is_valid_owner_code", lambda: ("MSCU", with_codes(lambda: ["MSCU"]))),
    "prefixes: position with raising __index__": (
        "boxcode.OwnerCodeRegistry.prefixes_allowing",
        lambda: (registries(["MSCU"]), RaisingIndex(), "")),
    "prefixes: position equal to everything": (
        "boxcode.OwnerCodeRegistry.prefixes_allowing",
        lambda: (registries(["MSCU"]), AlwaysEqualPosition(), "")),
    # fusion
    "category compares by raising": ("fusion._spec_ok", lambda: (RaisingCompare(), "x")),
    "category equal to everything": (
        "fusion._spec_ok", lambda: (EqualsEverything("plate"), "CSQU3054384")),
    "serial a str subclass": ("fusion._spec_ok", lambda: ("serial", OddMethods("305438"))),
    "container_no with an answering registry": (
        "fusion._spec_ok",
        lambda: ("container_no", "CSQU3054383", *registries(["X"], answering(0)))),
    "edit distance of lists whose items raise": (
        "fusion.edit_distance", lambda: ([RaisingCompare()], [RaisingCompare()])),
    "edit distance of lists": ("fusion.edit_distance", lambda: (list("abc"), list("abd"))),
    "consensus: a candidate tuple that raises": (
        "fusion.has_consensus",
        lambda: ([[RaisingGetitemTuple(("a", 0.0))], [("b", 0.0)]],)),
    "fuse: a candidate tuple that raises, stage 1": (
        "fusion.fuse_candidates",
        lambda: ([[("a", -0.1)], [RaisingGetitemTuple(("a", -0.2))]], "plate", None, False)),
    "fuse: a candidate tuple that raises, consensus gate": (
        "fusion.fuse_candidates",
        lambda: ([[RaisingGetitemTuple(("a", -0.1))], [("b", -0.2)]], "plate")),
    "fuse: views in a list whose iteration raises": (
        "fusion.fuse_candidates", lambda: (RaisingIterList([[("a", -0.1)]]), "plate")),
    "fuse: a view whose iteration raises": (
        "fusion.fuse_candidates",
        lambda: ([RaisingIterList([("a", -0.1)]), [("a", -0.2)]], "plate", None, False)),
    "fuse: views back to front": (
        "fusion.fuse_candidates",
        lambda: (ReversedList([[("A", -0.1), ("B", -0.5)], [("C", -0.2), ("B", -0.4)],
                               [("D", -0.05)]]), "plate", None, False)),
    "fuse: a view back to front": (
        "fusion.fuse_candidates",
        lambda: ([ReversedList([("A", -0.9), ("B", -0.1)]), [("A", -0.2)]], "plate", None, False)),
    "consensus: views back to front": (
        "fusion.has_consensus",
        lambda: (ReversedList([[("GLDU2298153", 0.0)], [("GLDU2298153", 0.0)],
                               [("EITU0316625", 0.0)]]),)),
    "consensus: max_ratio a text": (
        "fusion.has_consensus", lambda: ([[("ab", 0.0)], [("cd", 0.0)]], "2")),
    "consensus: max_ratio cannot multiply": (
        "fusion.has_consensus", lambda: ([[("ab", 0.0)], [("cd", 0.0)]], RaisingFloat())),
    "fuse: a log probability that is no float": (
        "fusion.fuse_candidates", lambda: ([[("CSQU3054383", RaisingFloat())]], "container_no")),
    "fuse: texts whose hash raises": (
        "fusion.fuse_candidates",
        lambda: ([[(RaisingHash("A"), -0.1)], [(RaisingHash("B"), -0.2)]], "plate", None, False)),
    "fuse: lists whose comparisons raise as log probabilities": (
        "fusion.fuse_candidates",
        lambda: ([[("A", RaisingCompare())], [("B", -0.1)]], "plate", None, False)),
    "fuse: integer and boolean log probabilities": (
        "fusion.fuse_candidates", lambda: ([[("A", 0), ("B", -1)], [("B", True)]], "plate")),
    "fuse: require_consensus whose truth raises": (
        "fusion.fuse_candidates",
        lambda: ([[("A", -0.1)], [("B", -0.2)]], "plate", None, RaisingLen("x"))),
    "group key of a str subclass": ("fusion.group_key", lambda: (OddMethods("1-2-3.jpg"),)),
    # merge
    "merge: owner __len__ raises": (
        "merge.merge_owner_serial", lambda: (RaisingLen("TEMU"), "3108252")),
    "merge: str subclasses": ("merge.merge_owner_serial", lambda: (OddMethods("temu"), "310825")),
    "centre: items that raise": ("merge._center", lambda: (RaisingItems(),)),
    "centre: texts": ("merge._center", lambda: (("a", "b", "c", "d"),)),
    "pairing: fragments whose iteration raises": (
        "merge.pair_fragments", lambda: (RaisingIterList([Fragment("serial", (0, 0, 1, 1))]),)),
    "pairing: fragments back to front": (
        "merge.pair_fragments",
        lambda: (ReversedList([Fragment("owner_code", (0, 0, 1, 1)),
                               Fragment("owner_code", (5, 5, 6, 6)),
                               Fragment("serial", (4, 4, 5, 5))]),)),
    "centre: a box back to front": ("merge._center", lambda: (ReversedList([0, 1, 2, 4]),)),
    "pairing: a category that compares by raising": (
        "merge.pair_fragments", lambda: ([Fragment(RaisingCompare(), (0, 0, 1, 1))],)),
    "order: box items that compare by raising": (
        "merge.order_fragment",
        lambda: (Fragment("owner_code", (0, 0, 2, RaisingCompare())),
                 Fragment("serial", (0, 0, 1, 1)))),
}


def resolve(modules, dotted):
    module, *path = dotted.split(".")
    obj = modules[module]
    for name in path:
        obj = getattr(obj, name, None)
        if obj is None:
            return None
    return obj


def split_sides(args):
    """Per-side arguments: a pair made by `registries` stands for (ours, theirs)."""
    ours, theirs = [], []
    for a in args:
        if (isinstance(a, tuple) and len(a) == 2 and isinstance(a[0], registry_class())
                and isinstance(a[1], plain_registry_class())):
            ours.append(a[0])
            theirs.append(a[1])
        else:
            ours.append(a)
            theirs.append(a)
    return ours, theirs


@pytest.mark.parametrize("case", EXACT)
def test_hostile_objects_get_the_hosts_answer(case):
    dotted, factory = EXACT[case]
    fn = resolve(OURS, dotted)
    if fn is None:
        pytest.skip(f"{dotted} is not built yet")
    try:
        ours_args, _ = split_sides(factory())
        _, theirs_args = split_sides(factory())
    except AttributeError:
        pytest.skip("a class it needs is not built yet")
    before = snapshot(ours_args)
    ours = outcome(fn, ours_args)
    theirs = outcome(resolve(THEIRS, dotted), theirs_args)
    assert ours[0] == theirs[0], (ours, theirs)
    if ours[0] == "ok":
        assert same(ours[1], theirs[1]), (ours, theirs)
    else:
        assert type(ours[1]) is type(theirs[1]), (ours, theirs)
    assert snapshot(ours_args) == before


# ---- numpy arrays as boxes ----


def numpy_boxes(np):
    return [
        np.array([0, 0, 10, 20]),
        np.array([1.5, 2, 2, 3], dtype=np.float32),
        np.array([10, 0, 110, 20, 7], dtype=np.int16),
    ]


@pytest.mark.parametrize("which", range(3))
def test_numpy_boxes(which):
    np = pytest.importorskip("numpy")
    for fn_name in ("_center",):
        if not hasattr(merge, fn_name):
            pytest.skip("merge is not built yet")
    box = numpy_boxes(np)[which]
    ours, theirs = merge._center(box), plain.merge._center(box)
    assert [type(x) for x in ours] == [type(x) for x in theirs] and ours == theirs
    assert box.tolist() == numpy_boxes(np)[which].tolist()

    owner = Fragment("owner_code", box)
    serial = Fragment("serial", np.array([0, 30, 140, 50]))
    other = Fragment("owner_code", np.array([5, 5, 6, 6]))
    assert merge.order_fragment(owner, serial) == plain.merge.order_fragment(owner, serial)
    fragments = [owner, other, serial]
    got = merge.pair_fragments(fragments)
    expected = plain.merge.pair_fragments(fragments)
    assert [tuple(map(id, p)) for p in got] == [tuple(map(id, p)) for p in expected]


# ---- callbacks that change the caller's objects while the call runs ----


def unique(text):
    """A text object of its own, freed as soon as the caller drops it."""
    return "".join(list(text))


def views():
    return [
        [(unique("CSQU3O54383"), -0.3), (unique("CSQU3O54388"), -1.2)],
        [(unique("CSQU3054883"), -0.5), (unique("CSQU3054888"), -1.4)],
        [(unique("C5QU3054383"), -0.4)],
    ]


def sound_fusion(result):
    text, confidence, spec_ok, mode = result
    assert isinstance(text, str) and isinstance(confidence, float) and mode in MODES
    assert 0.0 <= confidence <= 1.0


MUTATIONS = {
    "clear every view": lambda vs: [v.clear() for v in vs],
    "empty the list of views": lambda vs: vs.clear(),
    "replace the candidates": lambda vs: [v.__setitem__(slice(None), [5, None]) for v in vs],
    "drop the first view": lambda vs: vs.pop(0) if vs else None,
    "grow the views": lambda vs: vs.extend([[(unique("X"), -9.0)]] * 50),
}


@pytest.mark.parametrize("patched", ["fusion._spec_ok", "boxcode.is_valid"])
@pytest.mark.parametrize("mutation", MUTATIONS)
@pytest.mark.parametrize("consensus", [True, False])
def test_callbacks_that_change_the_views(monkeypatch, patched, mutation, consensus):
    if not hasattr(fusion, "fuse_candidates"):
        pytest.skip("fusion is not built yet")
    module_name, name = patched.split(".")
    module = {"fusion": fusion, "boxcode": boxcode}[module_name]
    original = getattr(module, name)
    the_views = views()
    calls = []

    def callback(*args):
        calls.append(args)
        if len(calls) in (1, 3):
            MUTATIONS[mutation](the_views)
        return original(*args) if len(calls) > 3 else False

    monkeypatch.setattr(module, name, callback)
    try:
        result = fusion.fuse_candidates(the_views, "container_no", None, consensus)
    except (TypeError, ValueError, IndexError, ZeroDivisionError):
        return  # the host's error for what the callback left behind
    sound_fusion(result)


def test_a_registry_that_changes_its_codes_mid_call():
    if not hasattr(fusion, "fuse_candidates"):
        pytest.skip("fusion is not built yet")

    class Shifting(registry_class()):
        def is_registered(self, code):
            self.codes.clear()
            self.codes.update(unique(c) for c in ("CSQU", "MSCU", "GLDU"))
            return super().is_registered(code)

    registry = Shifting(["CSQU"])
    for _ in range(3):
        assert boxcode.is_valid_owner_code("CSQU", registry) is True
        sound_fusion(fusion.fuse_candidates(views(), "container_no", registry))
        assert fusion._spec_ok("container_no", "CSQU3054383", registry) is True


def test_codes_that_change_the_registry_while_it_is_walked():
    class Meddling(str):
        registry = None

        def startswith(self, prefix, *args):
            Meddling.registry.codes.add(unique("ZZZU"))
            return str.startswith(self, prefix, *args)

        __hash__ = str.__hash__

    registry = registry_class()(["MSCU"])
    registry.codes = {Meddling("MSCU"), Meddling("MSKU"), "GLDU"}
    Meddling.registry = registry
    try:
        result = registry.prefixes_allowing(0, "")
    except RuntimeError:
        return  # the set's own "changed size during iteration"
    assert result <= {"M", "G", "Z"}


def test_fragments_whose_attributes_change_the_list(monkeypatch):
    if not hasattr(merge, "pair_fragments"):
        pytest.skip("merge is not built yet")
    fragments = []

    class Vanishing(Fragment):
        @property
        def category(self):
            fragments.clear()
            return "owner_code"

        @category.setter
        def category(self, value):
            pass

        @property
        def box(self):
            fragments[:] = [Fragment("serial", (0, 0, 1, 1))] * 3
            return (0, 0, 1, 1)

        @box.setter
        def box(self, value):
            pass

    fragments[:] = [Vanishing("owner_code", None), Fragment("serial", (1, 1, 2, 2))] * 4
    result = merge.pair_fragments(fragments)
    assert isinstance(result, list)
    for pair in result:
        assert isinstance(pair, tuple) and len(pair) == 2

    original_center = merge._center

    def shrinking_center(box):
        del fragments[:]
        return original_center(box)

    fragments[:] = [Fragment("owner_code", (0, 0, 1, 1)), Fragment("serial", (3, 3, 4, 4))] * 3
    monkeypatch.setattr(merge, "_center", shrinking_center)
    result = merge.pair_fragments(fragments)
    assert all(isinstance(p, tuple) and len(p) == 2 for p in result)


@pytest.mark.parametrize(
    "name, replacement",
    [
        ("normalize", lambda code: list(code or "")),
        ("normalize", lambda code: None),
        ("repair", lambda code: 5),
        ("repair", lambda code: ("X",)),
        ("repair", lambda code: ("TEMU3108252", 1, 2)),
        ("is_valid", lambda code: RaisingLen("x")),
        ("compute_check_digit", lambda code: boom()),
        ("compute_check_digit", lambda code: 10**30),
    ],
)
def test_merge_with_odd_boxcode_functions(monkeypatch, name, replacement):
    if not hasattr(merge, "merge_owner_serial"):
        pytest.skip("merge is not built yet")
    results = []
    for module, target in ((merge, boxcode), (plain.merge, plain.boxcode)):
        monkeypatch.setattr(target, name, replacement)
        results.append([outcome(module.merge_owner_serial, args) for args in
                        [("TEMU", "3108252"), ("BM0U", "5479794"), ("TEMU", "310825")]])
        monkeypatch.undo()
    for ours, theirs in zip(*results):
        assert ours[0] == theirs[0], (ours, theirs)
        if ours[0] == "ok":
            assert repr(ours[1]) == repr(theirs[1])
        else:
            assert type(ours[1]) is type(theirs[1]), (ours, theirs)


def test_inputs_are_never_changed():
    if not hasattr(fusion, "fuse_candidates"):
        pytest.skip("fusion is not built yet")
    the_views = views()
    kept = copy.deepcopy(the_views)
    for consensus in (True, False):
        fusion.fuse_candidates(the_views, "container_no", None, consensus)
        fusion.has_consensus(the_views)
    assert the_views == kept
