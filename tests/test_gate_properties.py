"""Random junk captures: the reader never raises, what it accepts always conforms, and it reads
every capture, junk or well formed, as the plain rendering does."""

from __future__ import annotations

import contextlib
import dataclasses
import json
import math
import os
import random
import sys
from collections.abc import Mapping
from types import MappingProxyType, SimpleNamespace

import pytest
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

import quaymark
from quaymark import boxcode, gate

NUMBERS = ["CSQU3054383", "MSCU1234566", "WSCU1234566", "TEMU3108252", "GLDU2298153",
           "BMOU5479794", "ABCU1234560"]
REGISTRY = boxcode.OwnerCodeRegistry(["CSQU", "MSCU", "TEMU", "GLDU", "BMOU"])
SWAPS = {"0": "O", "O": "0", "1": "I", "I": "1", "5": "S", "S": "5", "8": "B", "B": "8", "3": "8"}


@st.composite
def misread(draw, numbers=st.sampled_from(NUMBERS)):
    """A number with a few characters swapped, dropped or spaced, as a recogniser spells it."""
    chars = list(draw(numbers))
    for _ in range(draw(st.integers(0, 3))):
        i = draw(st.integers(0, len(chars) - 1))
        what = draw(st.sampled_from(["swap", "drop", "space", "lower", "digit"]))
        if what == "swap":
            chars[i] = SWAPS.get(chars[i], chars[i])
        elif what == "drop" and len(chars) > 1:
            del chars[i]
        elif what == "space":
            chars[i] += " "
        elif what == "lower":
            chars[i] = chars[i].lower()
        else:
            chars[i] = draw(st.sampled_from("0123456789"))
    return "".join(chars)


texts = st.one_of(
    misread(),
    st.sampled_from(NUMBERS + ["45G1", "22G1", "15G1", "45G7", "", " ", "|", "TEMU", "3108252",
                               "310825", "ＣＳＱＵ３０５４３８３", "CSQU٣٠٥٤٣٨٣"]),
    st.text(max_size=14),
    st.none(),
    st.integers(),
)
log_probabilities = st.one_of(
    st.floats(allow_nan=True, allow_infinity=True),
    st.floats(min_value=-5.0, max_value=0.0),
    st.integers(min_value=-(10**30), max_value=10**30),
    st.none(),
    st.text(max_size=3),
    st.booleans(),
)
pairs = st.one_of(
    st.tuples(texts, log_probabilities),
    st.lists(st.one_of(texts, log_probabilities), max_size=3),
    texts,
)
candidate_lists = st.one_of(st.lists(pairs, max_size=5), st.none(), texts)
boxes = st.one_of(
    st.tuples(*[st.floats(allow_nan=True, allow_infinity=True)] * 4),
    st.lists(st.integers(-2000, 2000), min_size=0, max_size=5),
    st.none(),
    texts,
)
fragments = st.fixed_dictionaries(
    {},
    optional={
        "category": st.sampled_from(["owner_code", "serial", "container_number", None, 3]),
        "text": texts,
        "box": boxes,
    },
)
images = st.fixed_dictionaries(
    {},
    optional={
        "file": st.one_of(st.sampled_from(["1-1-OCR-AH.jpg", "1-1-OCR-AS.jpg", "1-2-OCR-LB.jpg"]),
                          st.none(), st.integers()),
        "fields": st.one_of(
            st.fixed_dictionaries({}, optional={"container_no": candidate_lists,
                                                "iso_type": candidate_lists,
                                                "size_type": candidate_lists}),
            st.none(),
            st.lists(st.integers(), max_size=2),
        ),
        "fragments": st.one_of(st.lists(fragments, max_size=4), st.none(), st.integers()),
    },
)


@st.composite
def captures(draw):
    """Images of one or two containers, well formed or not, with a junk image now and then."""
    seen = st.sampled_from(draw(st.lists(st.sampled_from(NUMBERS), min_size=1, max_size=2)))
    sizes = st.sampled_from(draw(st.lists(st.sampled_from(["45G1", "15G1", "22G1", "4SG1"]),
                                          min_size=1, max_size=2)))
    out = []
    for _ in range(draw(st.integers(0, 6))):
        if draw(st.integers(0, 4)) == 0:
            out.append(draw(images))
            continue
        numbers = draw(st.lists(st.tuples(st.one_of(seen, misread(seen)), log_probabilities),
                                max_size=4))
        codes = draw(st.lists(st.tuples(sizes, st.floats(-3.0, 0.0)), max_size=2))
        parts = []
        if draw(st.booleans()) and not numbers:
            number = draw(seen)
            owner, serial = number[:4], number[4:draw(st.sampled_from([10, 11]))]
            parts = [{"category": "owner_code", "text": owner, "box": [800, 240, 840, 420]},
                     {"category": "serial", "text": serial, "box": [800, 450, 840, 760]}]
        out.append({"file": draw(st.sampled_from(["1-1-OCR-AH.jpg", "1-1-OCR-AS.jpg", None])),
                    "fields": {"container_no": numbers, "iso_type": codes}, "fragments": parts})
    return out


policies = st.builds(
    gate.Policy,
    min_support=st.integers(1, 4),
    accept_single_view=st.booleans(),
    accept_computed_check_digit=st.booleans(),
    require_registered=st.booleans(),
)


def check(reading, n_images, registry, policy):
    assert reading.reason in gate.REASONS
    assert reading.accepted == (reading.reason in gate.ACCEPTED_REASONS)
    assert len(reading.evidence) == n_images
    assert 0.0 <= reading.confidence <= 1.0 and not math.isnan(reading.confidence)
    assert 0 <= reading.support <= reading.views <= n_images
    for evidence in reading.evidence:
        for text in (evidence.container_no, evidence.iso_type):
            assert text is None or (text.isascii() and text.isalnum() and text == text.upper())
    if reading.container_no is not None:
        assert boxcode.is_valid(reading.container_no) and reading.container_no.isascii()
    if reading.accepted:
        assert boxcode.is_valid(reading.container_no)
        if registry is not None and len(registry) and policy.require_registered:
            assert registry.is_registered(reading.container_no[:4])
        if reading.reason != "single_view":
            assert reading.support >= policy.min_support
    if reading.iso_type_accepted:
        assert boxcode.is_valid_size_type(reading.iso_type, strict=True)
        assert reading.iso_type_description == boxcode.describe_size_type(reading.iso_type)
    else:
        assert reading.iso_type_description is None


@settings(max_examples=300, deadline=None, suppress_health_check=[HealthCheck.too_slow])
@given(st.one_of(captures(), st.lists(images, max_size=6)), st.sampled_from([None, REGISTRY]), st.one_of(st.none(), policies))
def test_junk_captures_never_raise_and_accept_only_conforming_numbers(capture, registry, policy):
    reading = gate.read_capture(capture, registry, policy)
    check(reading, len(capture), registry, policy or gate.Policy())
    total = 0
    for _key, part in gate.read_captures(capture, registry, policy):
        check(part, len(part.evidence), registry, policy or gate.Policy())
        total += len(part.evidence)
    assert total == len(capture)


# --- the module against the plain rendering -------------------------------------------------------

sys.path.insert(0, os.path.join(os.path.dirname(__file__), os.pardir, "benchmarks"))
import pure_python  # noqa: E402

plain = pure_python


class Lp(float):
    """A float subclass, read through its own comparisons and conversion."""


class Whole(int):
    """An int subclass, likewise."""


class Pair(tuple):
    """A tuple subclass, read through its own length and items."""


class Candidates(list):
    """A list subclass, walked through its own iterator."""


class Fields(Mapping):
    """A mapping that is no dict: read through its `get`."""

    def __init__(self, items):
        self._items = dict(items)

    def __getitem__(self, key):
        return self._items[key]

    def __iter__(self):
        return iter(self._items)

    def __len__(self):
        return len(self._items)


odd_texts = st.sampled_from(
    ["ＣＳＱＵ３０５４３８３", "CSQU٣٠٥٤٣٨٣", "CSQU30543\u200b83", "CSQU305438\u00b3", "ﬁ", "½",
     "\u2162", "CSQU3054383\u0301", "\ud800", "ß", "СSQU3054383", "csqu 305438-3", "[CSQU|305438](3)"]
)


@st.composite
def disguised(draw, value):
    """The same content in another of the kinds a caller may pass."""
    if isinstance(value, dict) and draw(st.integers(0, 3)) == 2:
        kind = draw(st.sampled_from(["namespace", "mapping", "proxy"]))
        if kind == "namespace":
            return SimpleNamespace(**value)
        return Fields(value) if kind == "mapping" else MappingProxyType(value)
    if isinstance(value, list) and draw(st.integers(0, 3)) == 2:
        return draw(st.sampled_from([tuple, Candidates, Pair]))(value)
    if isinstance(value, tuple) and draw(st.integers(0, 3)) == 2:
        return draw(st.sampled_from([list, Pair]))(value)
    if type(value) is float and draw(st.integers(0, 4)) == 2:
        return Lp(value)
    if type(value) is int and draw(st.integers(0, 4)) == 2:
        return Whole(value)
    return value


@st.composite
def recast(draw, value):
    """`value` with some of its parts disguised, recursively."""
    if isinstance(value, dict):
        value = {k: draw(recast(v)) for k, v in value.items()}
    elif isinstance(value, (list, tuple)):
        value = type(value)(draw(recast(v)) for v in value)
    return draw(disguised(value))


@st.composite
def inputs(draw):
    """A capture's images as callers pass them, now and then with an item or the whole input of
    the wrong kind."""
    images_ = draw(st.lists(images, max_size=6) if draw(st.integers(0, 3)) == 2 else captures())
    if draw(st.integers(0, 5)) == 3 and images_:
        i = draw(st.integers(0, len(images_) - 1))
        images_[i]["fields"] = {"container_no": [[draw(odd_texts), -0.5], [draw(texts), -1.0]]}
    images_ = [draw(recast(image)) for image in images_]
    if draw(st.integers(0, 12)) == 7:
        images_.insert(draw(st.integers(0, len(images_))),
                       draw(st.sampled_from([None, 3, "image", [TRUTH_NUMBER]])))
    if draw(st.integers(0, 20)) == 11:
        return draw(st.sampled_from([5, "CSQU3054383", {"fields": {}}, b"x"]))
    return images_


TRUTH_NUMBER = NUMBERS[0]
REGISTER_CODES = {"none": None, "empty": [],
                  "some": ["CSQU", "MSCU", "TEMU", "GLDU", "BMOU", "GMRU"]}


def registers(name):
    codes = REGISTER_CODES[name]
    if codes is None:
        return None, None
    return boxcode.OwnerCodeRegistry(codes), plain.boxcode.OwnerCodeRegistry(codes)


def outcome(call):
    """What a call gives, comparable between the module and the rendering: the reading's fields
    as text (floats by repr, so bit for bit), or the kind and text of the error."""
    try:
        result = call()
        if not isinstance(result, gate.CaptureReading | plain.gate.CaptureReading):
            result = list(result)
    except Exception as e:  # noqa: BLE001 - an error is an outcome like any other
        return ("raised", type(e).__name__, str(e))
    return ("ok", repr(tuple(_fields(r) for r in (result if isinstance(result, list) else [result]))))


def _fields(value):
    if isinstance(value, tuple):
        return tuple(_fields(v) for v in value)
    if dataclasses.is_dataclass(value):
        return (type(value).__name__, _fields(dataclasses.astuple(value)))
    return value


def compare(images_, register, settings_, names=("read_capture", "read_captures")):
    ours_registry, theirs_registry = registers(register)
    ours_policy = theirs_policy = None
    if settings_ is not None:
        ours_policy = gate.Policy(**settings_)
        theirs_policy = plain.gate.Policy(**settings_)
    for name in names:
        ours = outcome(lambda: getattr(gate, name)(images_, ours_registry, ours_policy))
        theirs = outcome(lambda: getattr(plain.gate, name)(images_, theirs_registry, theirs_policy))
        assert ours == theirs, name


settings_dicts = st.one_of(
    st.none(),
    st.fixed_dictionaries({"min_support": st.integers(1, 4), "accept_single_view": st.booleans(),
                           "accept_computed_check_digit": st.booleans(),
                           "require_registered": st.booleans()},
                          # Limits near the sizes drawn, so that some captures are too large.
                          optional={"max_images": st.integers(1, 7),
                                    "max_candidates": st.integers(1, 6),
                                    "max_fragments": st.integers(1, 5)}),
)


@settings(max_examples=300, deadline=None, suppress_health_check=[HealthCheck.too_slow])
@given(inputs(), st.sampled_from(sorted(REGISTER_CODES)), settings_dicts)
def test_the_module_reads_as_the_plain_rendering(images_, register, settings_):
    compare(images_, register, settings_)


# Realistic captures: the two samples, read whole, then changed as another recogniser or another
# day would change them, so that every rule meets the cases it is there for.

DATA = os.path.join(os.path.dirname(__file__), os.pardir, "examples", "data")


def _load(name):
    path = os.path.join(DATA, name)
    if not os.path.exists(path):
        return []
    with open(path, encoding="utf-8") as lines:
        images_ = [json.loads(line) for line in lines if line.strip()]
    captures_ = {}
    for image in images_:
        image.pop("truth", None)
        captures_.setdefault(boxcode_key(image["file"]), []).append(image)
    return list(captures_.values())


def boxcode_key(file):
    return file.split("-OCR-")[0]


SAMPLES = {name: _load(name) for name in ("captures.jsonl", "ocr_captures.jsonl")}
SAMPLE_CAPTURES = [c for captures_ in SAMPLES.values() for c in captures_]


@pytest.mark.parametrize("name", sorted(SAMPLES))
@pytest.mark.parametrize(
    "register, settings_",
    [("some", None), ("none", {"min_support": 1, "accept_single_view": True,
                               "accept_computed_check_digit": True, "require_registered": False})],
)
def test_the_samples_read_as_the_plain_rendering(name, register, settings_):
    if not SAMPLES[name]:
        pytest.skip(f"{name} is not in this tree")
    images_ = [image for capture in SAMPLES[name] for image in capture]
    compare(images_, register, settings_, names=("read_captures",))


CHARS = "ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789 |[]()-"


@st.composite
def changed_text(draw, text):
    chars = list(text)
    for _ in range(draw(st.integers(0, 3))):
        if not chars:
            break
        i = draw(st.integers(0, len(chars) - 1))
        what = draw(st.sampled_from(["swap", "drop", "insert", "replace", "lower"]))
        if what == "swap":
            chars[i] = SWAPS.get(chars[i], chars[i])
        elif what == "drop":
            del chars[i]
        elif what == "insert":
            chars.insert(i, draw(st.sampled_from(CHARS)))
        elif what == "replace":
            chars[i] = draw(st.sampled_from(CHARS))
        else:
            chars[i] = chars[i].lower()
    return "".join(chars)


@st.composite
def changed_capture(draw):
    """A capture of the samples with images dropped, repeated or taken from another capture,
    candidates misread, reordered or given odd log probabilities, and numbers split into
    fragments."""
    capture = [json.loads(json.dumps(image)) for image in draw(st.sampled_from(SAMPLE_CAPTURES))]
    if draw(st.integers(0, 3)) == 1:
        stranger = draw(st.sampled_from(draw(st.sampled_from(SAMPLE_CAPTURES))))
        capture.insert(draw(st.integers(0, len(capture))), json.loads(json.dumps(stranger)))
    if len(capture) > 1 and draw(st.integers(0, 3)) == 1:
        del capture[draw(st.integers(0, len(capture) - 1))]
    for image in capture:
        for field in ("container_no", "iso_type"):
            pairs = image["fields"].get(field) or []
            for pair in pairs:
                if draw(st.integers(0, 4)) == 2:
                    pair[0] = draw(changed_text(pair[0]))
                if draw(st.integers(0, 9)) == 5:
                    pair[1] = draw(st.sampled_from([math.nan, math.inf, -math.inf, 0.0, -0.0,
                                                    -150.0, 3, pair[1] * 2, None]))
            if len(pairs) > 1 and draw(st.integers(0, 4)) == 2:
                i = draw(st.integers(0, len(pairs) - 2))
                pairs[i], pairs[i + 1] = pairs[i + 1], pairs[i]
        numbers = image["fields"].get("container_no") or []
        if numbers and draw(st.integers(0, 5)) == 3:
            text = numbers[0][0].replace(" ", "")
            owner, serial = text[:4], draw(changed_text(text[4:]))
            image["fragments"] = [
                {"category": "owner_code", "text": owner, "box": [800, 240, 840, 420]},
                {"category": "serial", "text": serial, "box": [800, 450, 840, 760]},
            ]
            if draw(st.booleans()):
                image["fields"]["container_no"] = []
    return capture


@pytest.mark.skipif(not SAMPLE_CAPTURES, reason="the samples are not in this tree")
@settings(max_examples=300, deadline=None, suppress_health_check=[HealthCheck.too_slow])
@given(changed_capture(), st.sampled_from(sorted(REGISTER_CODES)), settings_dicts)
def test_changed_captures_read_as_the_plain_rendering(capture, register, settings_):
    compare(capture, register, settings_)


@settings(max_examples=300, deadline=None)
@given(st.one_of(st.text(max_size=16), odd_texts, misread()))
def test_texts_normalise_as_in_the_plain_rendering(text):
    for field in gate.FIELDS:
        assert gate.normalize_reading(text, field) == plain.gate.normalize_reading(text, field)


def _image(*numbers, lp=-0.1):
    return {"fields": {"container_no": [[t, lp - i] for i, t in enumerate(numbers)]}}


# Captures at the edges of the rules that random ones seldom reach: far readings of a second
# container beside one, two or three views of the answer (3 and 4 edits away), first choices
# that agree and differ on the serial in equal numbers, and ties of weight and order.
EDGE_CAPTURES = [
    [_image(NUMBERS[0]), _image("CSQU3999983")],
    [_image(NUMBERS[0]), _image(NUMBERS[0]), _image("CSQU3999983")],
    [_image(NUMBERS[0]), _image(NUMBERS[0]), _image("CSQU3999983"), _image("CSQU3999993")],
    [_image(NUMBERS[0]), _image(NUMBERS[0]), _image("CSQU3099983"), _image("CSQU3999993")],
    [_image(NUMBERS[0]), _image("CSQU3999983"), _image("CSQU3999993")],
    [_image(NUMBERS[0]), _image(NUMBERS[0]), _image(NUMBERS[0]), _image("CSQU3999983"),
     _image("CSQU3999993")],
    [_image("GMRU6132649", "GMRU6232649"), _image("GMRU6132646", "GMRU6232649"),
     _image("GMRU6232649")],
    [_image(top, "GMRU6232649") for top in ("GMRU6132649", "GMRU6132649", "GMRU6232689",
                                             "GMRU6232689")],
    [_image(NUMBERS[1], NUMBERS[2]), _image(NUMBERS[2], NUMBERS[1])],
    [_image(NUMBERS[1], lp=-0.5), _image(NUMBERS[2], lp=-0.5), _image(NUMBERS[1], NUMBERS[2])],
]


@pytest.mark.parametrize("capture", EDGE_CAPTURES)
@pytest.mark.parametrize("register", sorted(REGISTER_CODES))
def test_captures_at_the_edges_read_as_the_plain_rendering(capture, register):
    for settings_ in (None, {"min_support": 1}, {"min_support": 3, "require_registered": False}):
        compare(capture, register, settings_)


# The other modules' functions replaced (as a caller patches them in a test of their own): the
# reader calls what it finds under the names, on both sides, and reads its answers alike.
def _patches(side):
    box, fus, mer, gat = side.boxcode, side.fusion, side.merge, side.gate
    is_valid, merge_result = box.is_valid, mer.MergeResult
    return {
        "repair finds nothing": (box, "repair", lambda code, *rest: (None, -2)),
        "is_valid refuses MSCU": (box, "is_valid",
                                  lambda code: is_valid(code) and not code.startswith("MSCU")),
        "check digits are 0": (box, "compute_check_digit", lambda code: 0),
        "fusion proposes CSQU": (fus, "fuse_candidates",
                                 lambda *args: ("CSQU3054383", 1.0, True, "candidate_sum")),
        "nothing is far": (fus, "edit_distance", lambda a, b: 0),
        "keys of four letters": (fus, "group_key", lambda name: name[:4]),
        "merge joins anything": (mer, "merge_owner_serial",
                                 lambda o, s: merge_result(o + s, True, "joined", o, s)),
        "fragments pair themselves": (mer, "pair_fragments", lambda fs: [(f, f) for f in fs]),
        "texts as read": (gat, "normalize_reading",
                          lambda text, field: text if isinstance(text, str) else None),
        "lengths 2 and 4 only": (box, "LENGTH_CODES", {"2": "20ft", "4": "40ft"}),
        "size types of 4": (box, "is_valid_size_type", lambda code, strict=False: code[:1] == "4"),
        "described": (box, "describe_size_type", lambda code: "a " + code),
    }


@contextlib.contextmanager
def patched(name):
    undo = []
    try:
        for side in (sys.modules["quaymark"], plain):
            holder, attribute, value = _patches(side)[name]
            undo.append((holder, attribute, getattr(holder, attribute)))
            setattr(holder, attribute, value)
        yield
    finally:
        for holder, attribute, value in undo:
            setattr(holder, attribute, value)


@pytest.mark.skipif(not SAMPLE_CAPTURES, reason="the samples are not in this tree")
@pytest.mark.parametrize("name", sorted(_patches(plain)))
@settings(max_examples=60, deadline=None, suppress_health_check=[HealthCheck.too_slow])
@given(capture=changed_capture(), register=st.sampled_from(sorted(REGISTER_CODES)))
def test_replaced_functions_are_called_and_read_alike(name, capture, register):
    with_files = [dict(image, file=f"{i // 2}-1-OCR.jpg") for i, image in enumerate(capture)]
    with patched(name):
        compare(with_files, register, None)


# Large captures: many numbers, each read by many views, and readings that are part of them
# (serials alone, owner codes garbled, a character off), so that the reader finds them through
# its tables rather than by comparing each with every number, and must find the same.


def _number(rng):
    owner = "".join(rng.choice("ABCDEFGHIJKLMNOPQRSTUVWXYZ") for _ in range(3)) + "U"
    serial = "".join(rng.choice("0123456789") for _ in range(6))
    return owner + serial + str(boxcode.compute_check_digit(owner + serial) % 10)


def _near(rng, number):
    """A reading that is part of `number`: its serial alone, its owner code garbled, one
    character substituted, dropped or put in, its first ten characters, or a swap."""
    i = rng.randrange(len(number))
    c = rng.choice("ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789")
    return rng.choice([
        number[4:], "XQ" + number[2:], "Z" + number[1:], number[:i] + c + number[i + 1:],
        number[:i] + number[i + 1:], number[:i] + c + number[i:], number[:10],
        number.replace("0", "O", 1), number.replace("1", "I", 1),
    ])


def large_capture(seed):
    rng = random.Random(seed)
    numbers = [_number(rng) for _ in range(rng.choice([20, 60]))]
    heavy = numbers[:3]  # read by many views: their supports outgrow a list
    out = []
    for i in range(rng.choice([40, 80])):
        candidates = []
        for j in range(rng.randrange(1, 30)):
            pool = heavy if rng.random() < 0.4 else numbers
            number = rng.choice(pool)
            text = number if rng.random() < 0.3 else _near(rng, number)
            candidates.append([text, -rng.random() * 6])
        fragments = []
        if rng.random() < 0.2:
            number = rng.choice(heavy)
            fragments = [{"category": "owner_code", "text": number[:4], "box": [0, 0, 40, 10]},
                         {"category": "serial", "text": number[4:], "box": [45, 0, 110, 10]}]
            candidates = candidates if rng.random() < 0.5 else []
        out.append({"file": "1-1-OCR-AH.jpg",
                    "fields": {"container_no": candidates, "iso_type": [["22G1", -0.2]]},
                    "fragments": fragments})
    return out


LIFTED = {"max_images": 10**6, "max_candidates": 10**6, "max_fragments": 10**6}


@pytest.mark.parametrize("seed", range(12))
@pytest.mark.parametrize("register", ["none", "some"])
def test_large_captures_read_as_the_plain_rendering(seed, register):
    capture = large_capture(seed)
    compare(capture, register, {"min_support": 2, "accept_single_view": False,
                                "accept_computed_check_digit": seed % 2 == 1,
                                "require_registered": True, **LIFTED})
