"""The bench of gate conditions: its committed samples (examples/data/bench/), the accuracy matrix
over them, and the baseline rule the reader is measured against (benchmarks/accuracy.py)."""

import json
import math
import pathlib
import re
import subprocess
import sys

import pytest

import quaymark.boxcode as boxcode

ROOT = pathlib.Path(__file__).resolve().parents[1]
BENCH = ROOT / "examples" / "data" / "bench"
CAMERAS = ("AH", "AS", "LB", "LF", "RF")
sys.path.insert(0, str(ROOT / "benchmarks"))

import accuracy  # noqa: E402

REGISTRY = boxcode.OwnerCodeRegistry.from_file(str(ROOT / "examples" / "data" / "owner_codes.txt"))
CELLS = sorted(BENCH.glob("*.jsonl"))


def test_every_cell_is_there_on_both_seeds():
    names = {p.name for p in CELLS}
    assert names, "no bench samples"
    for name in names:
        m = re.fullmatch(r"([a-z0-9_]+)-(tesseract|trocr|simulated)-(dev|fresh)\.jsonl", name)
        assert m, name
        other = "fresh" if m.group(3) == "dev" else "dev"
        assert f"{m.group(1)}-{m.group(2)}-{other}.jsonl" in names, name
    # The real recognisers read the same regimes.
    regimes = {n.split("-")[0] for n in names if "-simulated-" not in n}
    recognisers = {n.split("-")[1] for n in names} - {"simulated"}
    assert "tesseract" in recognisers
    for regime in regimes:
        for recogniser in recognisers:
            assert f"{regime}-{recogniser}-dev.jsonl" in names, (regime, recogniser)


def _valid_registered(number):
    return (isinstance(number, str) and re.fullmatch(r"[A-Z]{4}[0-9]{7}", number)
            and boxcode.is_valid(number) and REGISTRY.is_registered(number[:4]))


@pytest.mark.parametrize("path", CELLS, ids=[p.stem for p in CELLS])
def test_cell_has_the_readers_format_and_carries_its_truth(path):
    lines = path.read_text(encoding="utf-8").splitlines()
    captures = {}
    for n, line in enumerate(lines, 1):
        rec = json.loads(line)
        where = f"{path.name}:{n}"
        assert list(rec) == ["file", "camera", "truth", "fields", "fragments"], where
        # Rendered captures' keys start 5- or 6-3000, simulated ones 1- to 4-1227.
        m = re.fullmatch(r"([56]-3000[0-9]{5}|[1-4]-1227[0-9]{5})-OCR-([A-Z]{2})-A01\.jpg",
                         rec["file"])
        assert m and m.group(2) == rec["camera"], where
        captures.setdefault(m.group(1), []).append(rec)
        truth = rec["truth"]
        assert _valid_registered(truth["container_no"]), where
        assert boxcode.is_valid_size_type(truth["iso_type"], strict=True), where
        boxes = truth.get("containers")
        if boxes is not None:
            assert len(boxes) == 2 and boxes[0]["container_no"] == truth["container_no"], where
            assert all(_valid_registered(b["container_no"]) for b in boxes), where
            assert all(b["iso_type"].startswith("2") for b in boxes), where
            seen = boxes[0]["cameras"] + boxes[1]["cameras"]
            assert len(seen) == len(set(seen)) and set(seen) <= set(CAMERAS), where
        neighbour = truth.get("neighbour")
        if neighbour is not None:
            assert _valid_registered(neighbour["container_no"]), where
            assert neighbour["container_no"] != truth["container_no"], where
            assert 1 <= len(neighbour["cameras"]) <= 2, where
            assert set(neighbour["cameras"]) <= set(CAMERAS), where
        assert set(rec["fields"]) == {"container_no", "iso_type"}, where
        for beam in rec["fields"].values():
            assert len(beam) <= 5, where
            assert all(isinstance(t, str) and t and isinstance(lp, float) and math.isfinite(lp)
                       and lp <= 0 for t, lp in beam), where
            assert [lp for _, lp in beam] == sorted((lp for _, lp in beam), reverse=True), where
        for frag in rec["fragments"]:
            assert frag["category"] in ("owner_code", "serial") and frag["text"], where
    assert 10 <= len(captures) <= 200, path.name
    for key, recs in captures.items():
        cameras = [r["camera"] for r in recs]
        if "-simulated-" in path.name:  # damaged evidence: images dropped, one always kept
            assert cameras and cameras == [c for c in CAMERAS if c in cameras], (path.name, key)
        else:
            assert cameras == list(CAMERAS), (path.name, key)
        assert all(r["truth"] == recs[0]["truth"] for r in recs), (path.name, key)


def test_the_command_reads_every_cell_without_a_bad_line(tmp_path):
    """The reader's own parser takes the camera member and the richer truth."""
    out = tmp_path / "decisions.jsonl"
    done = subprocess.run([sys.executable, "-m", "quaymark", "read", *map(str, CELLS),
                           "-o", str(out)], capture_output=True, text=True)
    assert done.returncode == 0, done.stderr
    total = sum(len({json.loads(line)["file"].split("-OCR-")[0]
                     for line in p.read_text(encoding="utf-8").splitlines()}) for p in CELLS)
    assert len(out.read_text(encoding="utf-8").splitlines()) == total


def _image(*texts, camera=None, truth=None):
    image = {"file": f"1-1-{camera or 'X'}.jpg", "fields": {
        "container_no": [[t, -0.5 - i] for i, t in enumerate(texts)], "iso_type": []},
        "fragments": []}
    if camera:
        image["camera"] = camera
    if truth:
        image["truth"] = truth
    return image


# ALKU3054382 and AFCU1234568 valid and registered; ALKU3054380 not valid; AAAU0000007 valid,
# its owner code unregistered.
@pytest.mark.parametrize("images, registered, expected", [
    # each image's first valid candidate, normalised, at any rank
    ([("alku 305438 [2]",), ("ALKU3054380", "ALKU 305438 2")], True, (True, "ALKU3054382")),
    # one image giving a number and the others nothing is enough
    ([("ALKU3054382",), (), ("noise",)], True, (True, "ALKU3054382")),
    # only the first valid candidate of an image counts: the second one cannot disagree
    ([("ALKU3054382", "AFCU1234568"), ("ALKU3054382",)], True, (True, "ALKU3054382")),
    # two images that give different numbers: refused
    ([("ALKU3054382",), ("AFCU1234568",)], True, (False, None)),
    # an unregistered owner is passed over with a register, taken without one
    ([("AAAU0000007", "ALKU3054382")], True, (True, "ALKU3054382")),
    ([("AAAU0000007", "ALKU3054382")], False, (True, "AAAU0000007")),
    ([("AAAU0000007",), ("ALKU3054382",)], False, (False, None)),
    # nothing valid anywhere
    ([("ALKU3054380",), ()], True, (False, None)),
])
def test_baseline_rule(images, registered, expected):
    assert boxcode.is_valid("AFCU1234568") and not REGISTRY.is_registered("AAAU")
    capture = [_image(*texts) for texts in images]
    assert accuracy.baseline(capture, REGISTRY if registered else None) == expected


def test_a_rear_20_foot_box_is_right_and_another_lanes_box_wrong():
    front, rear, other = "ALKU3054382", "AFCU1234568", "BOXU9876547"
    assert boxcode.is_valid(other)
    twin = {"container_no": front, "iso_type": "22G1", "containers": [
        {"container_no": front, "iso_type": "22G1", "cameras": ["AH", "LF", "RF"]},
        {"container_no": rear, "iso_type": "22G1", "cameras": ["AS", "LB"]}]}
    lane = {"container_no": front, "iso_type": "45G1",
            "neighbour": {"container_no": other, "iso_type": "22G1", "cameras": ["AS", "RF"]}}
    captures = [
        ("twin", [_image(rear, camera=c, truth=twin) for c in CAMERAS]),
        ("lane", [_image(other, camera=c, truth=lane) for c in CAMERAS]),
    ]
    cell = accuracy.score_cell(captures, "r", "tesseract", "dev", REGISTRY)
    assert (cell.base.right, cell.base.wrong, cell.ceiling) == (1, 1, 1)
    assert (cell.gated.right, cell.gated.wrong) == (1, 1)
    assert cell.best.right == 1 and cell.best.wrong == 1 and cell.best_camera in CAMERAS


def test_matrix_report_on_a_slice(capsys, tmp_path):
    args = ["--matrix", "--slice", "3"]
    plotting = True
    try:
        import matplotlib  # noqa: F401
    except ImportError:
        plotting = False
    if plotting:
        args += ["--plot", str(tmp_path / "matrix.png")]
    assert accuracy.main(args) == 0
    out = capsys.readouterr().out
    assert "with the register" in out and "without a register" in out
    rows = [line.split() for line in out.splitlines()
            if re.match(r"\s+\S+\s+(tesseract|trocr|simulated)\s+(dev|fresh)\s", line)]
    assert len(rows) == 2 * len(CELLS)
    for row in rows:
        n, right, wrong, refused = map(int, row[3:7])
        assert n == 3 and right + wrong + refused == 3, row
    if plotting:
        assert (tmp_path / "matrix.png").read_bytes()[:8] == b"\x89PNG\r\n\x1a\n"
