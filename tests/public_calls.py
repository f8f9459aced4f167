"""Every public callable of the four modules with argument sets of three kinds.

`CALLS` maps a dotted name ("boxcode.repair", "boxcode.OwnerCodeRegistry.is_registered") to
a `Case`: calls that give an answer, calls that give a "no" answer (False, None, a refusal)
and calls that raise. The refleak, thread and hostile-object tests drive every entry; names
that the build does not have yet are skipped (`available`), and `discover` finds the project's
own callables in the modules so that a new one cannot land without an entry here.

Methods are called unbound with the instance as the first argument; properties through their
getter; class methods through the class. A call that returns an iterator (a stream of readings)
is drained, so that its work is done and its errors are raised.
"""

from __future__ import annotations

import atexit
import collections.abc
import os
import shutil
import tempfile
from dataclasses import dataclass, field
from types import SimpleNamespace

import quaymark.boxcode as boxcode
import quaymark.fusion as fusion
import quaymark.gate as gate
import quaymark.merge as merge

MODULES = {"boxcode": boxcode, "fusion": fusion, "merge": merge, "gate": gate}
FUNCTION_TYPE = type(boxcode.normalize)


class Call:
    """One call: positional and keyword arguments."""

    __slots__ = ("args", "kwargs")

    def __init__(self, *args, **kwargs):
        self.args = args
        self.kwargs = kwargs

    def __repr__(self):
        parts = [repr(a) for a in self.args] + [f"{k}={v!r}" for k, v in self.kwargs.items()]
        return f"({', '.join(parts)})"


@dataclass
class Case:
    answers: list = field(default_factory=list)  # calls that return an answer
    refusals: list = field(default_factory=list)  # calls that return a "no" (False, None, ...)
    errors: list = field(default_factory=list)  # calls that raise the host's error

    def all_calls(self):
        return self.answers + self.refusals + self.errors


class Fragment:
    """A detector's fragment as a caller would pass it."""

    def __init__(self, category, text, box):
        self.category = category
        self.text = text
        self.box = box

    def __repr__(self):
        box = getattr(self, "box", "<no box>")
        return f"Fragment({self.category!r}, {self.text!r}, {box!r})"


# ---- shared inputs (built once; the tests check that no call changes them) ----

_files = tempfile.mkdtemp(prefix="quaymark-calls-")
atexit.register(shutil.rmtree, _files, True)
REGISTRY_FILE = os.path.join(_files, "owners.txt")
with open(REGISTRY_FILE, "w", encoding="utf-8") as f:
    f.write("# registered owner codes\nMSCU\nmsku\nGLD\nTGH-U   # inline comment\n\nCSQU\n")
BAD_UTF8_FILE = os.path.join(_files, "bad.txt")
with open(BAD_UTF8_FILE, "wb") as f:
    f.write(b"MSCU\nGL\xffDU\nTGHU\n")
MISSING_FILE = os.path.join(_files, "missing.txt")
A_DIRECTORY = _files

ARABIC_INDIC = "".join(chr(0x660 + int(d)) for d in "3054383")


class _NotBuilt:
    """Stands for a shared input whose class is not built yet; calls that use it are skipped."""

    def __repr__(self):
        return "<not built>"


NOT_BUILT = _NotBuilt()

_Registry = getattr(boxcode, "OwnerCodeRegistry", None)
REGISTRY = _Registry(["MSCU", "MSKU", "GLDU", "CSQU", "TEM"]) if _Registry else NOT_BUILT
EMPTY_REGISTRY = _Registry([]) if _Registry else NOT_BUILT
SCRATCH_REGISTRY = _Registry([]) if _Registry else NOT_BUILT  # re-initialised by the calls

_Record = getattr(boxcode, "ContainerNumber", None)
RECORD = _Record("CSQ", "U", "305438", 3) if _Record else NOT_BUILT
ODD_RECORD = _Record(1, 2, 3, 4) if _Record else NOT_BUILT  # 1 + 2 + 3 + "4" fails in the host

WORKED_SUM = [
    [("A", -0.1), ("B", -0.5)],
    [("C", -0.2), ("B", -0.4)],
    [("D", -0.05), ("B", -0.3)],
]
WORKED_VOTE = [
    [("CSQU3O54383", -0.3), ("CSQU3O54388", -1.2)],
    [("CSQU3054883", -0.5), ("CSQU3054888", -1.4)],
    [("C5QU3054383", -0.4)],
]
TWO_CONTAINERS = [[("GLDU2298153", -0.1)], [("EITU0316625", -0.3)]]
CLOSE = [[("UACU8365635", -0.1)], [("UACU8361635", -0.2)]]
ONE_VIEW = [[], None, [("CSQU3054383", -0.2)]]
SIZE_CODES = [[("22G1", -0.1)], [("45G1", -0.1)]]

OWNER = Fragment("owner_code", "TEMU", (0, 0, 100, 20))
SERIAL = Fragment("serial", "3108252", (150, 0, 300, 20))
TALL_OWNER = Fragment("owner_code", "TEMU", (0, 100, 20, 200))
TALL_SERIAL = Fragment("serial", "3108252", (0, 0, 20, 90))
OWNER_A = Fragment("owner_code", "MSCU", (0, 0, 0, 0))
OWNER_B = Fragment("owner_code", "TEMU", (10, 0, 10, 0))
SERIAL_1 = Fragment("serial", "1234565", (9, 0, 9, 0))
SERIAL_2 = Fragment("serial", "3108252", (30, 0, 30, 0))
PLATE = Fragment("plate", "AB-123", (0, 0, 5, 5))
SHORT_BOX = Fragment("owner_code", "TEMU", (0, 0, 10))
NO_BOX = Fragment("serial", "3108252", None)
del NO_BOX.box


def _image(*numbers, iso=(), fragments=(), file=None):
    """An image as json.loads gives it; candidates get falling log probabilities."""
    return {
        "file": file,
        "fields": {
            "container_no": [[text, -0.1 - i] for i, text in enumerate(numbers)],
            "iso_type": [[text, -0.2 - i] for i, text in enumerate(iso)],
        },
        "fragments": [{"category": c, "text": t, "box": list(b)} for c, t, b in fragments],
    }


CAPTURE = [_image("CSQU3054383", iso=("45G1",), file="1-1-OCR-AH.jpg"),
           _image("CSQU 305438 3", "CSQU3054388", iso=("45G1",), file="1-1-OCR-AS.jpg"),
           _image("C5QU3O54383", file="1-1-OCR-LB.jpg")]
AS_OBJECTS = (
    SimpleNamespace(fields={"container_no": (("CSQU3054383", -0.1),)}, fragments=()),
    SimpleNamespace(fields={}, fragments=[
        SimpleNamespace(category="owner_code", text="CSQU", box=(800, 240, 840, 420)),
        SimpleNamespace(category="serial", text="3054383", box=(800, 450, 840, 760))]),
)
TWO_CONTAINERS_CAPTURE = [_image("CSQU3054383"), _image("GLDU2298153"), _image("CSQU3054383"),
                          _image("GLDU2298153")]
JUNK_CAPTURE = [{}, {"fields": None}, {"fields": {"container_no": "CSQU3054383"}},
                {"fields": {"container_no": [[None, 0.0], ["ß", -1.0], ["CSQU3054383", "x"]]}},
                {"fragments": [None, {"category": "serial", "text": 5, "box": [0, 0, 1, 1]}]}]
HUGE_BOX = [{"fragments": [{"category": "serial", "text": "3054383", "box": [0, 0, 10**400, 1]}]}]
STREAM = CAPTURE + [_image("GLDU2298153", file="1-2-OCR-AH.jpg"), _image("GLDU2298153")]
POLICY = gate.Policy(min_support=1, accept_single_view=True)
TOO_SMALL_POLICY = gate.Policy(max_images=1)  # the capture is too large for it
BYPASSED_POLICY = gate.Policy()
object.__setattr__(BYPASSED_POLICY, "min_support", 0)
EVIDENCE = gate.ImageEvidence("1-1-OCR-AH.jpg", "CSQU3054383", "45G1")


class NotARegistry:
    """Tests true but has no `is_registered`."""

    def __len__(self):
        return 1


CALLS = {
    "boxcode._build_letter_values": Case(answers=[Call()], errors=[Call(1)]),
    "boxcode.compute_check_digit": Case(
        answers=[
            Call("CSQU305438"),
            Call("  csqu305438\n"),
            Call("TEMU310800"),
            Call("CSQU" + ARABIC_INDIC[:6]),
            Call(code10="MSCU123456"),
        ],
        errors=[
            Call("CSQU30543"),
            Call("CSQU 305438"),
            Call("CSQ\u00c4305438"),
            Call("CSQU3054*8"),
            Call("CSQU30543\u00b2"),
            Call(None),
            Call(5),
            Call(),
        ],
    ),
    "boxcode.normalize": Case(
        answers=[
            Call("CSQU3054383"),
            Call(" tem-u 310825 2 "),
            Call("stra\u00dfe"),
            Call("\u00a0ab\u2003c\u2013d"),
            Call(code="x-y"),
        ],
        refusals=[Call(None), Call(""), Call(" \t\n")],
        errors=[Call(5), Call(b"ab"), Call([1]), Call("a", "b")],
    ),
    "boxcode.is_valid": Case(
        answers=[Call("CSQU3054383"), Call("csqu 305438-3"), Call("CSQU" + ARABIC_INDIC)],
        refusals=[
            Call("CSQU3054384"),
            Call(None),
            Call(""),
            Call("CSQA3054383"),
            Call("CSQU\u20133054383"),
            Call("X" * 200),
        ],
        errors=[Call(5), Call(3.5), Call()],
    ),
    "boxcode.parse": Case(
        answers=[Call("CSQU3054383"), Call(" csqu 305438-3 "), Call("CSQU" + ARABIC_INDIC)],
        refusals=[Call("CSQU3054384"), Call(None), Call("")],
        errors=[Call(5), Call(code=[1])],
    ),
    "boxcode.ContainerNumber": Case(
        answers=[Call("CSQ", "U", "305438", 3), Call(owner_code="A", category="B", serial="C",
                                                     check_digit=0)],
        errors=[Call(), Call("CSQ", "U", "305438")],
    ),
    "boxcode.ContainerNumber.code": Case(
        answers=[Call(RECORD)], errors=[Call(ODD_RECORD), Call(object())]
    ),
    "boxcode.ContainerNumber.__str__": Case(
        answers=[Call(RECORD)], errors=[Call(ODD_RECORD), Call(object())]
    ),
    "boxcode.repair": Case(
        answers=[
            Call("BM0U5479794"),
            Call("TEMU3IO8252"),
            Call("CSQU3054383"),
            Call("TEMU3IOB252", 3),
            Call("TEM23108256"),
            Call("CSQU3854383", confusion={"8": "0", "0": "8"}),
        ],
        refusals=[
            Call("APZU334349"),
            Call(None),
            Call("TEMU3IO8252", 1),
            Call("CSQU3854383", 2, {"3": "8", "8": "3"}),
            Call("CSQU3854383", 2, {}),
            Call("TEMU3IO8252", 0),
        ],
        errors=[Call(5), Call("TEMU3IO8252", "2"), Call("TEMU3IO8252", 2, 5), Call("a", 1, None, 3)],
    ),
    "boxcode.is_valid_size_type": Case(
        answers=[Call("45G1"), Call("45 g-1"), Call("22V3", False), Call("45A0", strict=True)],
        refusals=[Call("2WG1"), Call("45G4", True), Call(None), Call("45G"), Call("45GA")],
        errors=[Call(5), Call()],
    ),
    "boxcode.describe_size_type": Case(
        answers=[Call("45G1"), Call("l5r1"), Call("2CG1"), Call("45G9")],
        refusals=[Call("2WG1"), Call(None), Call("")],
        errors=[Call(5)],
    ),
    "boxcode.is_valid_owner_code": Case(
        answers=[
            Call("GLDU"),
            Call("gld-u"),
            Call("GLDU", REGISTRY),
            Call("GLUU", EMPTY_REGISTRY),
        ],
        refusals=[Call("GLD"), Call("GLDX"), Call(None), Call("GLUU", REGISTRY)],
        errors=[Call(5), Call("GLDU", NotARegistry())],
    ),
    "boxcode.OwnerCodeRegistry": Case(
        answers=[
            Call(["mscu", "MSC", " GLD-U ", "XX", "ABCD", "", None]),
            Call(("TEM", "csqu")),
            Call(codes={"MSKU"}),
        ],
        refusals=[Call([]), Call("MSCU")],
        errors=[Call([5]), Call(5), Call(None), Call()],
    ),
    "boxcode.OwnerCodeRegistry.__init__": Case(
        answers=[Call(SCRATCH_REGISTRY, ["MSC", "gldu"])],
        errors=[Call(SCRATCH_REGISTRY, [5]), Call(SCRATCH_REGISTRY)],
    ),
    "boxcode.OwnerCodeRegistry.from_file": Case(
        answers=[Call(REGISTRY_FILE)],
        errors=[Call(MISSING_FILE), Call(A_DIRECTORY), Call(BAD_UTF8_FILE), Call(None)],
    ),
    "boxcode.OwnerCodeRegistry.__len__": Case(
        answers=[Call(REGISTRY), Call(EMPTY_REGISTRY)], errors=[Call(object())]
    ),
    "boxcode.OwnerCodeRegistry.__contains__": Case(
        answers=[Call(REGISTRY, "MSCU"), Call(REGISTRY, "gld-u")],
        refusals=[Call(REGISTRY, "GLUU"), Call(REGISTRY, None), Call(EMPTY_REGISTRY, "MSCU")],
        errors=[Call(REGISTRY, 5), Call(object(), "MSCU")],
    ),
    "boxcode.OwnerCodeRegistry.is_registered": Case(
        answers=[Call(REGISTRY, "gldu"), Call(REGISTRY, code="TEMZ")],
        refusals=[Call(REGISTRY, "TEM"), Call(REGISTRY, None), Call(REGISTRY, "")],
        errors=[Call(REGISTRY, 5), Call(object(), "MSCU"), Call(REGISTRY)],
    ),
    "boxcode.OwnerCodeRegistry.prefixes_allowing": Case(
        answers=[Call(REGISTRY, 0, ""), Call(REGISTRY, 2, "ms"), Call(REGISTRY, 3, "GLD")],
        refusals=[Call(REGISTRY, 2, "M"), Call(REGISTRY, 1, "X"), Call(REGISTRY, 4, "MSKJ"),
                  Call(REGISTRY, -1, None)],
        errors=[Call(REGISTRY, 4, "MSCU"), Call(REGISTRY, 0, 5), Call(object(), 0, "")],
    ),
    "fusion._spec_ok": Case(
        answers=[
            Call("container_no", "CSQU3054383"),
            Call("container_no", "csqu3054383", REGISTRY),
            Call("iso_type", "45G1"),
            Call("owner_code", "gldu", EMPTY_REGISTRY),
            Call("serial", "3054383"),
            Call("Container_No", "anything"),
        ],
        refusals=[
            Call("container_no", "CSQU3054384"),
            Call("container_no", " CSQU3054383", REGISTRY),
            Call("iso_type", "2WG1"),
            Call("serial", " 305438"),
            Call("plate", ""),
            Call("container_no", None),
        ],
        errors=[Call("serial", None), Call("container_no", "CSQU3054383", NotARegistry())],
    ),
    "fusion.edit_distance": Case(
        answers=[
            Call("UACU8365635", "UACU8361635"),
            Call("GLDU2298153", "EITU0316625"),
            Call("", "TEMU"),
            Call("stra\u00dfe", "strasse"),
            Call(b="45G1", a="45G"),
        ],
        refusals=[Call("CSQU3054383", "CSQU3054383")],
        errors=[Call(None, "a"), Call("a", None), Call("a")],
    ),
    "fusion.has_consensus": Case(
        answers=[Call(CLOSE), Call([]), Call(SIZE_CODES, 0.5), Call(ONE_VIEW)],
        refusals=[Call(TWO_CONTAINERS), Call(SIZE_CODES)],
        errors=[Call([5]), Call([[["x", 1]], [("y", 1)]]), Call(CLOSE, None),
                Call([[None], [("a", 0)]])],
    ),
    "fusion.fuse_candidates": Case(
        answers=[
            Call(WORKED_SUM, "plate", None, False),
            Call(WORKED_VOTE, "container_no"),
            Call(ONE_VIEW, "container_no"),
            Call(CLOSE, "container_no", REGISTRY, True, 0.3),
            Call(views=SIZE_CODES, category="iso_type", max_ratio=0.5),
        ],
        refusals=[
            Call([], "container_no"),
            Call([None, []], "serial"),
            Call(TWO_CONTAINERS, "container_no"),
        ],
        errors=[
            Call([5], "plate"),
            Call([[("a", "b")], [("a", -1.0)]], "plate", None, False),
            Call([[("a",)], [("b", -1.0)]], "plate", None, False),
            Call(CLOSE, "container_no", NotARegistry()),
            Call(CLOSE),
        ],
    ),
    "fusion.group_key": Case(
        answers=[
            Call("1-122700001-OCR-AH-A01.jpg"),
            Call("dir/1-122700001-OCR-AH-A01.jpg"),
            Call("..1-2-3"),
            Call("a.b-c.d-e.png"),
        ],
        refusals=[Call(""), Call("dir/")],
        errors=[Call(None), Call(5)],
    ),
    "merge.MergeResult": Case(
        answers=[Call(None, False, "failed"), Call("TEMU3108252", True, "joined", "TEMU", "3108252")],
        errors=[Call(None, False), Call(None, False, "failed", "", "", "")],
    ),
    "merge.merge_owner_serial": Case(
        answers=[
            Call("TEMU", "3108252"),
            Call("temu", "3108-25 "),
            Call("BM0U", "5479794"),
        ],
        refusals=[
            Call("TEMU", "9999999"),
            Call(None, "3108252"),
            Call("TEMU", "31082#"),
            Call("TEM", "3108252"),
        ],
        errors=[Call(5, "3108252"), Call("TEMU", 3108252), Call("TEMU")],
    ),
    "merge.pair_fragments": Case(
        answers=[
            Call([OWNER, SERIAL]),
            Call([OWNER_A, OWNER_B, SERIAL_1, SERIAL_2, PLATE]),
            Call((OWNER_B, OWNER_A, SERIAL_1, SERIAL_2)),
        ],
        refusals=[Call([]), Call([OWNER]), Call([SERIAL, PLATE])],
        errors=[Call([object()]), Call([SHORT_BOX, SERIAL]), Call([OWNER, NO_BOX]), Call(5)],
    ),
    "merge._center": Case(
        answers=[Call((0, 0, 10, 20)), Call([1, 2, 2, 3]), Call((0.5, 1, 2, 3, 99))],
        errors=[Call((1, 2, 3)), Call(("a", "b", "c", "d")), Call(None)],
    ),
    "merge.order_fragment": Case(
        answers=[
            Call(OWNER, SERIAL),
            Call(TALL_OWNER, TALL_SERIAL),
            Call(serial=OWNER, owner=SERIAL),
        ],
        errors=[Call(object(), SERIAL), Call(SHORT_BOX, SERIAL), Call(OWNER, NO_BOX)],
    ),
    "gate.normalize_reading": Case(
        answers=[
            Call(" csqu 305438-3 ", "container_no"),
            Call("ＣＳＱＵ３０５４３８３", "iso_type"),
            Call(text="[45 G1]", field="iso_type"),
        ],
        refusals=[Call(None, "container_no"), Call("CSQU305438\u00bd", "container_no"),
                  Call(" | ", "iso_type"), Call(b"CSQU3054383", "container_no")],
        errors=[Call("CSQU3054383", "size_type"), Call("CSQU3054383", []), Call("CSQU3054383")],
    ),
    "gate.read_capture": Case(
        answers=[Call(CAPTURE, REGISTRY), Call(AS_OBJECTS), Call(tuple(CAPTURE), None, POLICY)],
        refusals=[Call([]), Call(JUNK_CAPTURE, REGISTRY), Call(TWO_CONTAINERS_CAPTURE, REGISTRY),
                  Call(CAPTURE[:1], EMPTY_REGISTRY), Call(HUGE_BOX),
                  Call(CAPTURE, None, TOO_SMALL_POLICY)],
        errors=[Call(5), Call(CAPTURE[0]), Call("CSQU3054383"), Call([CAPTURE[0], None]),
                Call([], ["CSQU"]), Call([], None, {"min_support": 1}),
                Call(CAPTURE, NotARegistry())],
    ),
    "gate.read_captures": Case(
        answers=[Call(STREAM, REGISTRY), Call(iter(()), None, POLICY),
                 Call(STREAM, None, None, images_per_capture=2, open_captures=3),
                 Call(STREAM, open_captures=2**70)],
        refusals=[Call(JUNK_CAPTURE), Call(TWO_CONTAINERS_CAPTURE), Call(HUGE_BOX)],
        errors=[Call(7), Call(STREAM + [42]), Call([], None, 2),
                Call([], None, None, images_per_capture=0), Call([], None, None, 0),
                Call([], open_captures=0), Call([], open_captures=1.0),
                Call([{"capture": 5}]), Call([{"capture": ""}])],
    ),
    "gate.Policy": Case(
        answers=[Call(), Call(3, True, True, False), Call(min_support=1)],
        errors=[Call(0), Call("2"), Call(2.0), Call(True), Call(accept_single_view=1),
                Call(1, False, False, False, 5, 5, 5, 5), Call(max_images=0),
                Call(min_support=2**63)],
    ),
    "gate.Policy.__post_init__": Case(
        answers=[Call(POLICY)], errors=[Call(BYPASSED_POLICY), Call(object())]
    ),
    "gate.ImageEvidence": Case(
        answers=[Call("1-1-OCR-AH.jpg", "CSQU3054383", "45G1"), Call(None, None, None)],
        errors=[Call(), Call(None, None)],
    ),
    "gate.CaptureReading": Case(
        answers=[Call("CSQU3054383", True, "agreed", 1.0, 2, 2, "45G1", True, "a box",
                      (EVIDENCE, EVIDENCE))],
        errors=[Call(), Call(None, False, "no_reading")],
    ),
    "gate._Fragment": Case(
        answers=[Call("serial", "3054383", (0.0, 0.0, 1.0, 1.0))], errors=[Call("serial")]
    ),
}


def resolve(dotted):
    """The callable named `dotted`, or None when the build does not have it yet."""
    module, *path = dotted.split(".")
    obj = MODULES[module]
    for i, name in enumerate(path):
        holder = obj
        obj = getattr(obj, name, None)
        if obj is None:
            return None
        if isinstance(holder, type) and i == len(path) - 1:
            raw = holder.__dict__.get(name)
            if isinstance(raw, property):
                return raw.fget
    return obj


def available(dotted):
    """The callable, or None if it or a shared input of its calls is not built yet."""
    fn = resolve(dotted)
    if fn is None:
        return None
    for call in CALLS[dotted].all_calls():
        if any(a is NOT_BUILT for a in (*call.args, *call.kwargs.values())):
            return None
    return fn


def invoke(fn, call):
    result = fn(*call.args, **call.kwargs)
    if isinstance(result, collections.abc.Iterator):
        return list(result)
    return result


def outcome(fn, call):
    """What a call gives, in a form that compares equal across runs: the result (a registry by
    its class and codes), or the kind and text of its error."""
    try:
        result = invoke(fn, call)
    except Exception as e:  # noqa: BLE001 - every error is part of the outcome
        return ("raised", type(e), str(e))
    if _Registry is not None and isinstance(result, _Registry):
        return ("registry", type(result), frozenset(result.codes))
    return ("ok", result)


def discover():
    """Dotted names of the project's own callables in the three modules: its functions,
    its classes, and the functions, properties and class methods those classes define."""
    found = []
    for mname, module in MODULES.items():
        for name, value in vars(module).items():
            if name.startswith("__"):
                continue
            if isinstance(value, FUNCTION_TYPE):
                found.append(f"{mname}.{name}")
            elif isinstance(value, type) and value.__module__ == module.__name__:
                found.append(f"{mname}.{name}")
                for attr, member in vars(value).items():
                    inner = member
                    if isinstance(member, (classmethod, staticmethod)):
                        inner = member.__func__
                    elif isinstance(member, property):
                        inner = member.fget
                    if isinstance(inner, FUNCTION_TYPE):
                        found.append(f"{mname}.{name}.{attr}")
    return found
