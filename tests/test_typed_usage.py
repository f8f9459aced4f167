"""What the stubs promise, held against what the modules do.

.ci/typecheck.sh checks this file with mypy --strict and with pyright in strict mode: each
``assert_type`` pins a type the stubs give, and each ``type: ignore`` marks a call that the stubs
refuse (both checkers fail on an ignore that is not needed). Run by pytest, the same calls show
the modules accepting what the stubs accept and refusing what they refuse.
"""

from __future__ import annotations

import os
import pathlib
from collections.abc import Iterator
from dataclasses import dataclass
from typing import TYPE_CHECKING, Literal, NamedTuple

import pytest

from quaymark import boxcode, fusion, gate, merge

if TYPE_CHECKING:
    from typing_extensions import assert_type
else:

    def assert_type(value, _type):
        return value


class LaneRegistry(boxcode.OwnerCodeRegistry):
    """A caller's own registry class, which from_file must build."""


def test_registry_files_open_as_open_opens_them(tmp_path: pathlib.Path) -> None:
    path = tmp_path / "owner_codes.txt"
    path.write_text("MSCU\nGLD\n", encoding="utf-8")
    assert len(boxcode.OwnerCodeRegistry.from_file(path)) == 4
    assert len(boxcode.OwnerCodeRegistry.from_file(str(path))) == 4
    assert len(boxcode.OwnerCodeRegistry.from_file(os.fsencode(path))) == 4
    fd = os.open(path, os.O_RDONLY)
    try:
        registry = LaneRegistry.from_file(fd)
    finally:
        try:
            os.close(fd)
        except OSError:
            pass  # open() closed it
    assert_type(registry, LaneRegistry)
    assert type(registry) is LaneRegistry and "GLDZ" in registry
    assert None not in registry
    with pytest.raises(TypeError):
        boxcode.OwnerCodeRegistry.from_file(4.5)  # type: ignore[arg-type]


def test_group_key_takes_paths_of_text_only() -> None:
    name = "lane2/1-122700001-OCR-AH-A01.jpg"
    assert fusion.group_key(pathlib.PurePosixPath(name)) == "1-122700001"
    with pytest.raises(TypeError):
        fusion.group_key(name.encode())  # type: ignore[arg-type]


Mode = Literal["empty", "single_view", "no_consensus", "candidate_sum", "positional_vote"]


def test_views_that_read_nothing_may_be_none() -> None:
    views: list[list[tuple[str, float]] | None] = [None, [("CSQU3054383", -0.2)], []]
    text, confidence, spec_ok, mode = fusion.fuse_candidates(views, "container_no")
    assert_type(mode, Mode)
    assert (text, spec_ok, mode) == ("CSQU3054383", True, "single_view") and confidence > 0.8
    # has_consensus reads the views once, so a generator will do; fuse_candidates needs a
    # sequence, which it reads several times.
    assert fusion.has_consensus(view for view in views)
    with pytest.raises(TypeError):
        tuple_view = [(("CSQU3054383", -0.2),)]
        fusion.fuse_candidates(tuple_view, "container_no")  # type: ignore[arg-type]


@dataclass(frozen=True)
class Detection:
    """A detector's fragment with more than merge reads of it."""

    category: str
    text: str
    box: tuple[int, int, int, int]
    score: float


class Block(NamedTuple):
    category: str
    text: str
    box: list[float]


How = Literal["joined", "computed_check_digit", "failed"]


def test_fragments_come_back_as_the_callers_own() -> None:
    detections = [
        Detection("serial", "3108252", (812, 450, 852, 760), 0.9),
        Detection("owner_code", "temu", (812, 240, 852, 420), 0.8),
    ]
    one_shot: Iterator[Detection] = iter(detections)
    pairs = merge.pair_fragments(one_shot)
    assert_type(pairs, list[tuple[Detection, Detection]])
    [(owner, serial)] = pairs
    assert owner.score == 0.8 and serial.score == 0.9
    result = merge.merge_owner_serial(owner.text, serial.text)
    assert_type(result.how, How)
    assert (result.number, result.ok, result.how) == ("TEMU3108252", True, "joined")
    first, second = merge.order_fragment(owner, serial)
    assert_type(first, Detection)
    assert (first, second) == (owner, serial)

    # Two kinds of fragment in one call: each comes back as what it was.
    block = Block("serial", "3108252", [812.0, 450.0, 852.0, 760.0])
    mixed = merge.order_fragment(owner, block)
    assert_type(mixed, tuple[Detection | Block, Detection | Block])
    assert mixed == (owner, block)
    assert merge.merge_owner_serial(None, "3108252").how == "failed"


def test_capture_readings_are_typed_to_their_reasons() -> None:
    image: dict[str, object] = {
        "file": "1-122700001-OCR-AH-A01.jpg",
        "fields": {"container_no": [["CSQU3054383", -0.1]], "iso_type": [["45G1", -0.1]]},
        "fragments": [],
    }
    [(key, reading)] = list(gate.read_captures([image, dict(image, file="1-122700001-OCR-AS")]))
    assert_type(key, str)
    assert_type(reading.container_no, str | None)
    assert (key, reading.container_no, reading.accepted) == ("1-122700001", "CSQU3054383", True)
    assert reading.reason in gate.ACCEPTED_REASONS and reading.reason in gate.REASONS
    assert gate.normalize_reading(" csqu 305438-3 ", gate.FIELD_CONTAINER_NO) == "CSQU3054383"
    with pytest.raises(ValueError):
        gate.normalize_reading("CSQU3054383", "number")  # type: ignore[arg-type]
