"""The committed sample read by Tesseract (examples/data/ocr_captures.jsonl): the format the
pipeline reads, true numbers the register knows, and readings left as the engine gave them."""

import json
import math
import pathlib
import re

import pytest

import quaymark.boxcode as boxcode

DATA = pathlib.Path(__file__).resolve().parents[1] / "examples" / "data"
CAMERAS = {"AH", "AS", "LB", "LF", "RF"}
FIELDS = {"container_no", "iso_type"}


def load(path):
    with open(path, encoding="utf-8") as f:
        return [json.loads(line) for line in f]


def capture_key(name):
    return "-".join(name.split("-", 2)[:2])


@pytest.fixture(scope="module")
def records():
    return load(DATA / "ocr_captures.jsonl")


@pytest.fixture(scope="module")
def captures(records):
    """Records by capture key, checking on the way that a capture's lines are together."""
    out, previous = {}, None
    for rec in records:
        key = capture_key(rec["file"])
        assert key == previous or key not in out, f"{rec['file']}: capture {key} is split"
        out.setdefault(key, []).append(rec)
        previous = key
    return out


def test_each_capture_has_one_image_per_camera_and_one_truth(captures):
    assert len(captures) >= 100
    simulated = {capture_key(r["file"]) for r in load(DATA / "captures.jsonl")}
    for key, recs in captures.items():
        assert key not in simulated, f"{key} collides with the simulated sample"
        names = [r["file"] for r in recs]
        cams = [re.fullmatch(rf"{re.escape(key)}-OCR-([A-Z]{{2}})-A01\.jpg", n) for n in names]
        assert all(cams), names
        assert sorted(m.group(1) for m in cams) == sorted(CAMERAS), names
        assert all(r["truth"] == recs[0]["truth"] for r in recs), key


def test_truths_are_valid_numbers_and_size_types_with_registered_owners(captures):
    registry = boxcode.OwnerCodeRegistry.from_file(str(DATA / "owner_codes.txt"))
    for key, recs in captures.items():
        truth = recs[0]["truth"]
        assert set(truth) == FIELDS, key
        number = truth["container_no"]
        assert re.fullmatch(r"[A-Z]{4}[0-9]{7}", number) and boxcode.is_valid(number), key
        assert registry.is_registered(number[:4]), f"{key}: {number[:4]} is not registered"
        assert boxcode.is_valid_size_type(truth["iso_type"], strict=True), key


def test_candidate_lists_and_fragments_have_the_shape_the_pipeline_reads(records):
    for rec in records:
        where = rec["file"]
        assert set(rec) == {"file", "truth", "fields", "fragments"}, where
        assert set(rec["fields"]) == FIELDS, where
        for field, beam in rec["fields"].items():
            assert isinstance(beam, list) and len(beam) <= 5, (where, field)
            for pair in beam:
                assert isinstance(pair, list) and len(pair) == 2, (where, field, pair)
                text, lp = pair
                assert isinstance(text, str) and text, (where, field, pair)
                assert isinstance(lp, float) and math.isfinite(lp) and lp <= 0, (where, pair)
            lps = [lp for _, lp in beam]
            assert lps == sorted(lps, reverse=True), (where, field, "not best first")
            assert len({t for t, _ in beam}) == len(beam), (where, field, "repeated text")
        for frag in rec["fragments"]:
            assert set(frag) == {"category", "text", "box"}, where
            assert frag["category"] in ("owner_code", "serial"), where
            assert isinstance(frag["text"], str) and frag["text"], where
            box = frag["box"]
            assert len(box) == 4 and all(isinstance(v, int) and v >= 0 for v in box), where
            assert box[0] < box[2] and box[1] < box[3], (where, box)


def test_readings_are_raw_as_the_engine_spelt_them(records):
    """A regenerated sample whose texts were cleaned up would hide what a caller must handle."""
    texts = [t for r in records for beam in r["fields"].values() for t, _ in beam]
    texts += [f["text"] for r in records for f in r["fragments"]]
    assert any(" " in t for t in texts), "no word breaks"
    assert any("\n" in t for t in texts), "no line breaks"
    assert any(re.search(r"[a-z]", t) for t in texts), "no lower case"
    assert any(re.search(r"[|\[\](){}]", t) for t in texts), "no strokes of a boxed check digit"
    assert any(not r["fields"]["container_no"] for r in records), "no view that read nothing"
    assert any(r["fragments"] for r in records), "no fragments"
