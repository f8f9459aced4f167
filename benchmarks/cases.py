"""The workloads that benchmarks/run.py times and benchmarks/callgrind.py counts.

Each `Case` names one operation on one input, says how to get the callable and
its arguments from the extension modules (`prepare`), from the plain Python
rendering and from the peer libraries, and what goal it has.  A `prepare` that
meets a name the modules do not define yet raises AttributeError, and the
benchmark shows the row as "not built".

Everything here is deterministic: the generated texts and the 14,000-code
owner register come from a seeded random generator.
"""

from __future__ import annotations

import dataclasses
import os
import random
import sys
import tempfile
import types
from dataclasses import dataclass, field
from typing import Any, Callable

HERE = os.path.dirname(os.path.abspath(__file__))
if HERE not in sys.path:
    sys.path.insert(0, HERE)

import pure_python  # noqa: E402  (the plain rendering beside this file)

Prepared = tuple[Callable[..., Any], tuple]
Prepare = Callable[[types.SimpleNamespace], Prepared]


# ---- goals ----


@dataclass(frozen=True)
class Goal:
    """`max_len`: at most this many times `len(s)`; `max_floor`: at most this many times a call
    of the package's function type that does nothing; `min_speedup`: at least this many times
    faster than the peer named `peer`; `max_peer`: at most this many times the time of the peer
    named `peer`; `beat_peers`: faster than every peer of the row."""

    max_len: float | None = None
    min_speedup: float | None = None
    peer: str | None = None
    beat_peers: bool = False
    max_floor: float | None = None
    max_peer: float | None = None

    def describe(self) -> str:
        parts = []
        if self.max_len is not None:
            parts.append(f"<= {self.max_len:g}x len")
        if self.max_floor is not None:
            parts.append(f"<= {self.max_floor:g}x floor")
        if self.min_speedup is not None:
            parts.append(f">= {self.min_speedup:g}x faster than {self.peer}")
        if self.max_peer is not None:
            parts.append(f"<= {self.max_peer:g}x {self.peer}")
        if self.beat_peers:
            parts.append("faster than every peer")
        return "; ".join(parts) or "-"


@dataclass
class Peer:
    name: str
    prepare: Callable[[], Prepared]  # raises ImportError when the library is missing
    convert: Callable[[Any], Any] = lambda value: value  # its answer in quaymark's terms
    yardstick: bool = False  # another operation timed for scale: its answer is not quaymark's


@dataclass
class Case:
    operation: str
    label: str  # the input, as shown in the table
    prepare: Prepare  # from the namespace of the three extension modules
    peers: list[Peer] = field(default_factory=list)
    goal: Goal = Goal()
    size: str = "small"  # "small" calls take nanoseconds, "medium" microseconds, "large" ms


# ---- inputs ----

PLAIN = "plain Python"


def _texts(n: int, seed: int) -> tuple[str, str]:
    """Two texts of `n` characters over the recogniser's alphabet, the second a misreading of
    the first: about one character in four substituted, one deleted, one inserted."""
    rng = random.Random(seed)
    alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789"
    a = [rng.choice(alphabet) for _ in range(n)]
    b = list(a)
    for _ in range(max(1, n // 4)):
        b[rng.randrange(n)] = rng.choice(alphabet)
    del b[rng.randrange(n)]
    b.insert(rng.randrange(n), rng.choice(alphabet))
    return "".join(a), "".join(b)


EDIT_TEXTS = {
    4: ("45G1", "4SGI"),
    11: ("CSQU3054383", "C5QU3O54388"),
    64: _texts(64, 64),
    256: _texts(256, 256),
    1000: _texts(1000, 1000),
    10000: _texts(10000, 10000),
}

# Stage 1 answers: five views, five 11-character candidates each, the true number among the
# candidates of most views but the first choice of none.
VIEWS_STAGE1 = [
    [("CSQU3O54383", -0.31), ("CSQU3054383", -0.90), ("CSQU3054388", -1.70),
     ("C5QU3054383", -2.40), ("CSQU3O54388", -3.10)],
    [("CSQU3054883", -0.42), ("CSQU3054383", -0.75), ("CSQU3O54883", -1.90),
     ("CSQU3054888", -2.60), ("CSOU3054383", -3.30)],
    [("C5QU3054383", -0.38), ("CSQU3054383", -0.61), ("C5QU3O54383", -2.05),
     ("CSQU3084383", -2.70), ("C5QU3054388", -3.40)],
    [("CSQU3054388", -0.27), ("CSQU3054383", -1.12), ("CSQU3054388", -1.95),
     ("CSQU8054383", -2.85), ("CSQU3O54383", -3.60)],
    [("CSQU3O54383", -0.52), ("CSQU3O54388", -1.05), ("CSQU3054383", -1.46),
     ("C5QU3O54383", -2.95), ("CSQU3054383", -3.75)],
]

# Stage 2 answers: the same shape with no candidate that validates, so stage 1 tries all 25
# candidates and the per-position vote decides.
def _wide_views(width: int) -> list[list[tuple[str, float]]]:
    """Five views of `width` (at least 8) distinct candidates each, their first choices close
    enough to pass the consensus gate; the right number is in every view, a few places down, so
    that stage 1 finds it after summing everything."""
    views = []
    for v in range(5):
        view = [(f"CSQU{(v * 1000 + i) * 7919 % 10**7:07d}", -0.05 * i) for i in range(width)]
        view[0] = (f"CSQU305438{(v + 4) % 10}", 0.0)
        view[3 + v] = ("CSQU3054383", -0.05 * (3 + v))
        views.append(view)
    return views


VIEWS_WIDE = _wide_views(50)

VIEWS_VOTE = [
    [("CSQU3O54383", -0.31), ("CSQU3054388", -0.90), ("CSQU3084383", -1.70),
     ("C5QU3054383", -2.40), ("CSQU3O54388", -3.10)],
    [("CSQU3054883", -0.42), ("CSQU3054384", -0.75), ("CSQU3O54883", -1.90),
     ("CSQU3054888", -2.60), ("CSOU3054383", -3.30)],
    [("C5QU3054383", -0.38), ("CSQU3054381", -0.61), ("C5QU3O54383", -2.05),
     ("CSQU3084385", -2.70), ("C5QU3054388", -3.40)],
    [("CSQU3054388", -0.27), ("CSQU3054389", -1.12), ("CSQU3058383", -1.95),
     ("CSQU8054383", -2.85), ("CSQU3O54385", -3.60)],
    [("CSQU3O54383", -0.52), ("CSQU3O54388", -1.05), ("CSQU3054380", -1.46),
     ("C5QU3O54381", -2.95), ("CSQU3054382", -3.75)],
]

FILE_NAME = "2-122700001-OCR-AH-A01.jpg"


@dataclass(frozen=True)
class Fragment:
    category: str
    text: str
    box: tuple[int, int, int, int]


FRAGMENTS = [
    Fragment("serial", "1779463", (424, 396, 640, 433)),
    Fragment("owner_code", "ZPCJ", (417, 345, 527, 381)),
    Fragment("serial", "2298153", (1210, 400, 1420, 436)),
    Fragment("owner_code", "GLDU", (1205, 350, 1318, 386)),
]

REGISTER_SIZE = 14_000


def register_lines(size: int = REGISTER_SIZE, seed: int = 6346) -> list[str]:
    """An owner-code register of `size` distinct codes, as a register file would hold them: a
    comment header, one code a line, now and then a comment after the code."""
    rng = random.Random(seed)
    letters = "ABCDEFGHIJKLMNOPQRSTUVWXYZ"
    every = [a + b + c + u for a in letters for b in letters for c in letters for u in "UJZ"]
    codes = sorted(rng.sample(every, size))
    lines = ["# Owner-code register (generated for the benchmarks)", "# one code a line"]
    for i, code in enumerate(codes):
        lines.append(f"{code}    # line {i}" if i % 97 == 0 else code)
    return lines


_register_path: str | None = None


def register_path() -> str:
    """The generated register file (written once per process, removed at exit)."""
    global _register_path
    if _register_path is None:
        import atexit

        handle, path = tempfile.mkstemp(prefix="quaymark-register-", suffix=".txt")
        with os.fdopen(handle, "w", encoding="utf-8") as out:
            out.write("\n".join(register_lines()) + "\n")
        atexit.register(os.unlink, path)
        _register_path = path
    return _register_path


# ---- how each side is called ----


def plain() -> types.SimpleNamespace:
    return types.SimpleNamespace(
        boxcode=pure_python.boxcode, fusion=pure_python.fusion, merge=pure_python.merge,
        gate=pure_python.gate,
    )


def _plain_peer(prepare: Prepare) -> Peer:
    return Peer(PLAIN, lambda: prepare(plain()))


def _call(path: str, *args: Any) -> Prepare:
    """`module.name(*args)`, with `path` as "module.name"."""
    module, name = path.split(".", 1)

    def prepare(mods: types.SimpleNamespace) -> Prepared:
        obj: Any = getattr(mods, module)
        for part in name.split("."):
            obj = getattr(obj, part)
        return obj, args

    return prepare


def _registry(mods: types.SimpleNamespace) -> Any:
    return mods.boxcode.OwnerCodeRegistry.from_file(register_path())


def _method(name: str, *args: Any) -> Prepare:
    """`registry.name(*args)` on the generated register, called as a method is called (the
    function from the class, the instance as its first argument)."""

    def prepare(mods: types.SimpleNamespace) -> Prepared:
        registry = _registry(mods)
        return getattr(type(registry), name), (registry, *args)

    return prepare


def _import_peer(name: str, module: str, attribute: str, *args: Any,
                 convert: Callable[[Any], Any] = lambda value: value) -> Peer:
    def prepare() -> Prepared:
        import importlib

        obj: Any = importlib.import_module(module)
        for part in attribute.split("."):
            obj = getattr(obj, part)
        return obj, args

    return Peer(name, prepare, convert)


def _edit_distance_peers(a: str, b: str) -> list[Peer]:
    return [
        _import_peer("rapidfuzz", "rapidfuzz.distance.Levenshtein", "distance", a, b),
        _import_peer("Levenshtein", "Levenshtein", "distance", a, b),
        _import_peer("editdistance", "editdistance", "eval", a, b),
        _import_peer("polyleven", "polyleven", "levenshtein", a, b),
    ]


def _both(operation: str, label: str, prepare: Prepare, goal: Goal = Goal(),
          size: str = "small", peers: list[Peer] | None = None) -> Case:
    """A case timed against the plain Python rendering as well (and any further peers)."""
    return Case(operation, label, prepare, [*(peers or []), _plain_peer(prepare)], goal, size)


# The capture reader's inputs: the views of the fusion rows as the recogniser's images (mappings
# as json.loads gives them, the candidate lists as they are), and the simulated sample.
def as_images(views: list[list[tuple[str, float]]]) -> list[dict[str, Any]]:
    return [{"file": f"2-122700001-OCR-{camera}-A01.jpg", "fields": {"container_no": view},
             "fragments": []} for camera, view in zip(("AH", "AS", "LB", "LF", "RF"), views)]


DATA = os.path.join(os.path.dirname(HERE), "examples", "data")


def sample_images() -> list[dict[str, Any]]:
    import json

    with open(os.path.join(DATA, "captures.jsonl"), encoding="utf-8") as lines:
        return [json.loads(line) for line in lines if line.strip()]


def _read_capture(views: list[list[tuple[str, float]]]) -> Prepare:
    def prepare(mods: types.SimpleNamespace) -> Prepared:
        return mods.gate.read_capture, (as_images(views),)

    return prepare


def _fusion_yardstick(views: list[list[tuple[str, float]]]) -> Peer:
    """fuse_candidates of the extension module on the same views, for the goal of the row."""

    def prepare() -> Prepared:
        import quaymark.fusion

        return quaymark.fusion.fuse_candidates, (views, "container_no")

    return Peer("fuse_candidates", prepare, yardstick=True)


def _read_sample(mods: types.SimpleNamespace) -> Prepared:
    reader = mods.gate.read_captures

    def read_all(images: list[dict[str, Any]], registry: Any) -> list[Any]:
        return list(reader(images, registry))

    registry = mods.boxcode.OwnerCodeRegistry.from_file(os.path.join(DATA, "owner_codes.txt"))
    return read_all, (sample_images(), registry)


NUMBER = "CSQU3054383"
# From 3.11 the interpreter calls exact builtins through instructions of their own and every
# other callable, the package's function type among them, by the general path: len(s) got
# cheaper, a call of the package's type did not, and the goals allow for it.
LATER = sys.version_info >= (3, 11)
LEN2 = Goal(max_len=2.5 if LATER else 2, max_floor=1.3)
FAST30 = Goal(min_speedup=30, peer=PLAIN)


def cases() -> list[Case]:
    c = [
        _both("is_valid", NUMBER, _call("boxcode.is_valid", NUMBER), LEN2,
              peers=[_import_peer("stdnum", "stdnum.iso6346", "is_valid", NUMBER)]),
        _both("is_valid", "'csqu 305438 3'", _call("boxcode.is_valid", "csqu 305438 3"),
              peers=[_import_peer("stdnum", "stdnum.iso6346", "is_valid", "csqu 305438 3")]),
        _both("normalize", NUMBER + " (normal)", _call("boxcode.normalize", NUMBER), LEN2),
        _both("normalize", "' csqu 305438-3 '", _call("boxcode.normalize", " csqu 305438-3 ")),
        _both("compute_check_digit", "CSQU305438", _call("boxcode.compute_check_digit",
                                                         "CSQU305438"), LEN2,
              peers=[_import_peer("stdnum", "stdnum.iso6346", "calc_check_digit",
                                  "CSQU305438", convert=int)]),
        _both("is_valid_owner_code", "CSQU", _call("boxcode.is_valid_owner_code", "CSQU"),
              LEN2),
        _both("is_valid_size_type", "45G1", _call("boxcode.is_valid_size_type", "45G1"), LEN2),
        _both("_spec_ok", "container_no, " + NUMBER,
              _call("fusion._spec_ok", "container_no", NUMBER), LEN2),
        _both("group_key", FILE_NAME, _call("fusion.group_key", FILE_NAME), LEN2),
        _both("parse", NUMBER, _call("boxcode.parse", NUMBER), Goal(max_len=8)),
        _both("describe_size_type", "45G1", _call("boxcode.describe_size_type", "45G1")),
    ]
    for n, (a, b) in EDIT_TEXTS.items():
        goal = Goal(max_len=(4 if LATER else 3) if n == 11 else None, beat_peers=True)
        size = "small" if n <= 64 else "medium" if n <= 1000 else "large"
        c.append(Case("edit_distance", f"{n:,} characters", _call("fusion.edit_distance", a, b),
                      _edit_distance_peers(a, b), goal, size))
    c += [
        _both("has_consensus", "5 views", _call("fusion.has_consensus", VIEWS_STAGE1)),
        _both("fuse_candidates", "5x5, candidate_sum",
              _call("fusion.fuse_candidates", VIEWS_STAGE1, "container_no"), FAST30),
        _both("fuse_candidates", "5x5, positional_vote",
              _call("fusion.fuse_candidates", VIEWS_VOTE, "container_no"), FAST30),
        _both("fuse_candidates", "5x50, candidate_sum",
              _call("fusion.fuse_candidates", VIEWS_WIDE, "container_no"), FAST30, size="medium"),
        _both("read_capture", "5x5 of candidate_sum", _read_capture(VIEWS_STAGE1),
              Goal(max_peer=3, peer="fuse_candidates"), size="medium",
              peers=[_fusion_yardstick(VIEWS_STAGE1)]),
        _both("read_capture", "5x5 of positional_vote", _read_capture(VIEWS_VOTE),
              Goal(max_peer=3, peer="fuse_candidates"), size="medium",
              peers=[_fusion_yardstick(VIEWS_VOTE)]),
        _both("read_captures", "simulated sample, 300", _read_sample, FAST30, size="large"),
        _both("repair", "TEMU3IO8252 (2 subst.)", _call("boxcode.repair", "TEMU3IO8252"),
              FAST30),
        _both("merge_owner_serial", "CSQU + 3054383",
              _call("merge.merge_owner_serial", "CSQU", "3054383"), FAST30),
        _both("merge_owner_serial", "BM0U + 5479794 (repair)",
              _call("merge.merge_owner_serial", "BM0U", "5479794"), FAST30),
        _both("merge_owner_serial", "CSQU + 305438 (digit)",
              _call("merge.merge_owner_serial", "CSQU", "305438"), FAST30),
        _both("pair_fragments", "4 fragments", _call("merge.pair_fragments", FRAGMENTS)),
        _both("is_registered", "MSCU, 14,000 codes", _method("is_registered", "MSCU")),
        _both("from_file", f"{REGISTER_SIZE:,} codes",
              lambda mods: (mods.boxcode.OwnerCodeRegistry.from_file, (register_path(),)),
              Goal(min_speedup=5, peer=PLAIN), size="large"),
        _both("prefixes_allowing", "2, 'MS'; 14,000 codes", _method("prefixes_allowing", 2, "MS"),
              Goal(min_speedup=3, peer=PLAIN), size="large"),
    ]
    return c


def comparable(value: Any) -> Any:
    """A form of a result that compares equal between the extension modules and the plain
    rendering: records by their class name and fields, a registry by its length."""
    if dataclasses.is_dataclass(value) and not isinstance(value, type):
        return (type(value).__name__, dataclasses.astuple(value))
    if type(value).__name__ == "OwnerCodeRegistry":
        return ("OwnerCodeRegistry", len(value))
    if isinstance(value, list):
        return [comparable(v) for v in value]
    if isinstance(value, tuple):
        return tuple(comparable(v) for v in value)
    return value
