"""The plain rendering of the principled decision (benchmarks/principled.py): each principle with
the fault it prevents, on small captures made here."""

from __future__ import annotations

import sys
from pathlib import Path

import pytest

from quaymark import boxcode

ROOT = Path(__file__).resolve().parent.parent
sys.path.insert(0, str(ROOT / "benchmarks"))

import principled  # noqa: E402

REGISTER = boxcode.OwnerCodeRegistry(["CSQU", "MSKU", "VINU", "YLNU"])


def number(code10: str) -> str:
    return code10 + str(boxcode.compute_check_digit(code10))


A = number("CSQU305438")
B = number("MSKU123456")


def image(camera: str, *candidates: tuple[str, float], key: str = "5-300000001") -> dict:
    return {"file": f"{key}-OCR-{camera}-A01.jpg", "camera": camera,
            "fields": {"container_no": [list(c) for c in candidates]}, "fragments": []}


def blank(camera: str) -> dict:
    return image(camera)


@pytest.fixture
def stream() -> principled.Stream:
    """A stream whose readable first choices score about -0.9, as Tesseract's do."""
    s = principled.Stream()
    s.observe([image("AS", (number(f"CSQU{n:06d}"), -0.9)) for n in range(40)])
    return s


def test_one_verified_view_contradicted_by_nothing_is_accepted(stream):
    capture = [image("AS", (A, -0.9)), blank("AH"), blank("LB"), blank("LF"), blank("RF")]
    d = principled.decide(capture, REGISTER, stream)
    assert (d.container_no, d.accepted, d.support) == (A, True, 1)
    assert d.risk <= principled.Settings().max_risk


def test_noise_is_evidence_of_nothing(stream):
    # Readings the recogniser scores about one in a million make no second container.
    noise = number("MSKU654321")
    capture = [image("AS", (A, -0.9)), image("LB", (noise, -25.0)), image("LF", (noise, -28.0))]
    d = principled.decide(capture, REGISTER, stream)
    assert (d.container_no, d.accepted, len(d.containers)) == (A, True, 1)


@pytest.mark.parametrize("again", [
    image("AS", (A, -0.9)),                                   # the same file
    dict(image("AS", (A, -0.9)), file="5-300000001-OCR-AS-A02.jpg"),  # the same camera
])
def test_each_image_counts_once(stream, again):
    capture = [image("AS", (A, -0.9)), again, blank("LB")]
    assert principled.decide(capture, REGISTER, stream).support == 1


def test_without_a_register_the_owner_code_must_be_some_first_reading(stream):
    # Every image first read "YINU 117612 2"; VINU only further down: the truth was YLNU.
    vinu = number("VINU117612")
    first = "YINU117612" + vinu[-1]
    capture = [image(c, (first, -0.9), (vinu, -1.5)) for c in ("AH", "AS", "LB", "LF")]
    d = principled.decide(capture, None, stream)
    assert not d.accepted and d.reason == "owner_code_not_read"
    with_register = principled.decide(capture, REGISTER, stream)
    assert with_register.accepted and with_register.container_no == vinu


def test_a_computed_check_digit_verifies_nothing(stream):
    capture = [image(c, (A[:10], -0.8)) for c in ("AH", "AS", "LB", "LF", "RF")]
    d = principled.decide(capture, REGISTER, stream)
    assert (d.container_no, d.accepted, d.reason) == (A, False, "unverified_check_digit")
    assert principled.decide(capture, REGISTER, stream,
                             principled.Settings(accept_computed_check_digit=True)).accepted


def test_two_boxes_on_one_chassis_and_the_site_layout(stream):
    capture = [image("AH", (A, -0.9)), image("LF", (A, -0.9)),
               image("AS", (B, -0.9)), image("LB", (B, -0.9))]
    # Read by as many images, which box is the capture's is not known without the layout.
    assert principled.decide(capture, REGISTER, stream).reason == "disagreement"
    rear = principled.Settings(rear_cameras=frozenset({"AS", "LB"}))
    d = principled.decide(capture, REGISTER, stream, rear)
    assert d.accepted and {c.container_no for c in d.containers if c.accepted} == {A, B}
    lanes = principled.Settings(neighbour_cameras=frozenset({"AS", "LB"}))
    d = principled.decide(capture, REGISTER, stream, lanes)
    assert (d.container_no, d.accepted) == (A, True)
    assert [(c.container_no, c.reason) for c in d.containers[1:]] == [(B, "neighbour_lane")]


def test_pre_advice_supports_a_near_reading_and_a_list_without_it_changes_nothing(stream):
    # One image read the number with its serial's last digit misread: no valid number alone.
    misread = A[:9] + str((int(A[9]) + 1) % 10) + A[10]
    capture = [image("AS", (misread, -0.9)), blank("LB")]
    decoys = [number(f"MSKU{n:06d}") for n in range(100, 150)]
    assert not principled.decide(capture, REGISTER, stream).accepted
    d = principled.decide(capture, REGISTER, stream, expected=decoys[:49] + [A], learn=False)
    assert (d.container_no, d.accepted) == (A, True)
    lacking = principled.decide(capture, REGISTER, stream, expected=decoys, learn=False)
    assert not lacking.accepted
