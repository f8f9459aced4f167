"""Random junk captures: the reader never raises, and what it accepts always conforms."""

from __future__ import annotations

import math

from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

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
