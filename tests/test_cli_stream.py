"""`quaymark read` on streams as gates write them: capture and camera ids, captures that end,
interleaved lanes, the evidence and the summary."""

from __future__ import annotations

import csv
import io
import json
import select
import subprocess
import time

import pytest
from test_cli import QUAYMARK, REGISTER, SAMPLE, image, jsonl, no_traceback, rows, run

from quaymark import boxcode, cli, gate
from quaymark.cli.grouping import Grouper
from quaymark.cli.output import camera_of_file
from quaymark.cli.parsing import END, IMAGE


def shot(capture: str | None, camera: str, number: str = "CSQU3054383", **members: object) -> dict:
    out = image(None, number, camera=camera, **members)
    if capture is not None:
        out["capture"] = capture
    return out


def end(capture: str) -> dict:
    return {"capture": capture, "end": True}


# Two lanes interleaved, ids without file names, an end line, a capture that comes back after it
# ended, file-name keys beside ids, and images that name no capture.
LANES = [
    shot("t1", "front"),
    shot("t2", "front", "TEMU3108252"),
    shot("t1", "side"),
    shot("t2", "side", "TEMU3108252"),
    end("t1"),
    shot("t2", "top", "TEMU3108252"),
    image("gate4/9-1-OCR-AH.jpg", "BOXU1234561"),
    shot("t1", "rear"),  # t1 again, after its end: a split capture
    image(None, "CSQU3054383"),
    image("gate4/9-1-OCR-AS.jpg", "BOXU1234561"),
    shot("t3", "front", end=True),  # an image that is its capture's last
    end("never-opened"),
]


def read_captures_rows(images, **settings) -> list[dict]:
    ended: set[str] = set()
    out = []
    for key, r in gate.read_captures(images, **settings):
        out.append(cli.decision_row(key, r, split=key in ended))
        if key:
            ended.add(key)
    return out


@pytest.mark.parametrize(
    "options, settings, keys",
    [
        ([], {"open_captures": 4}, ["t1", "", "t3", "t2", "9-1", "t1"]),
        # A fifth lane ends the capture opened first, a keyless image takes a lane too.
        (
            ["--open-captures", "2"],
            {"open_captures": 2},
            ["t1", "t2", "9-1", "", "t1", "t3", "9-1"],
        ),
        # The second image ends a capture; the end line of t1 comes after it ended.
        (
            ["--images-per-capture", "2"],
            {"open_captures": 4, "images_per_capture": 2},
            ["t1", "t2", "", "9-1", "t3", "t2", "t1"],
        ),
    ],
)
@pytest.mark.parametrize("jobs", [["--jobs", "1"], ["--jobs", "2", "--block-bytes", "200"]])
def test_captures_end_as_gate_read_captures_ends_them(tmp_path, options, settings, keys, jobs):
    path = tmp_path / "lanes.jsonl"
    path.write_bytes(jsonl(*LANES))
    done = run("read", path, *options, *jobs)
    assert done.returncode == 0, done.stderr
    got = rows(done.stdout)
    assert [r["capture"] for r in got] == keys
    assert got == read_captures_rows(LANES, **settings)
    assert f"split captures: {sum(r['split'] for r in got)}\n" in done.stderr.decode()
    # Lanes that alternate are read whole: t2's three views agree.
    if "--open-captures" not in options and "--images-per-capture" not in options:
        t2 = next(r for r in got if r["capture"] == "t2")
        assert (t2["views"], t2["container_no"], t2["accepted"]) == (3, "TEMU3108252", True)
        assert [r["capture"] for r in got if r["split"]] == ["t1"]


def test_the_kept_keys_of_ended_captures_are_the_most_recent_only():
    grouper = Grouper(open_captures=1, images_per_capture=None, split_keys=2)
    for key in ["a", "b", "c", "d", "a", "d"]:
        grouper.add(key, IMAGE, 0, 1, 0.0)
    grouper.add("x", END, 0, 0, 0.0)
    # "a" came back after two other keys ended: forgotten, so not a split; "d" is one.
    assert [c.split for c in grouper.finish()] == [True]
    assert grouper.split == 1 and len(grouper.ended) == 2


def read_live(*options: str):
    return subprocess.Popen(
        [*QUAYMARK, "read", "--quiet", *options],
        stdin=subprocess.PIPE,
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
    )


def next_line(child, within: float) -> tuple[dict, float]:
    """The next output line, and when it came."""
    ready, _, _ = select.select([child.stdout], [], [], within)
    assert ready, f"no decision within {within} s while the input stays open"
    return json.loads(child.stdout.readline()), time.monotonic()


@pytest.mark.parametrize("jobs", ["1", "2"])
def test_a_live_capture_ends_on_its_end_line_its_count_or_its_time_out(jobs):
    with read_live("--jobs", jobs, "--images-per-capture", "3", "--capture-timeout", "1") as child:
        assert child.stdin is not None
        send = child.stdin

        def write(*images: dict) -> float:
            send.write(jsonl(*images))
            send.flush()
            return time.monotonic()

        write(shot("t1", "front"), shot("t1", "side"), end("t1"))
        row, _ = next_line(child, 30)
        assert (row["capture"], row["views"]) == ("t1", 2)
        write(shot("t2", "a"), shot("t2", "b"), shot("t2", "c"))
        row, _ = next_line(child, 30)
        assert (row["capture"], row["views"]) == ("t2", 3)
        sent = write(shot("t3", "a"))
        row, came = next_line(child, 30)
        assert row["capture"] == "t3"
        assert came - sent >= 0.9, "ended before its time out"
        send.close()
        assert child.stdout.read() == b""
        assert child.wait(timeout=60) == 0


def test_evidence_says_what_each_image_read_and_what_it_supported():
    stream = [
        shot("t1", "front"),
        shot("t1", "side"),
        image("lane/5-1-OCR-AH-A01.jpg", "CSQU3054383", capture="t1"),
        shot("t1", "top", "TEMU3108252"),
    ]
    done = run("read", "--evidence", stdin=jsonl(*stream))
    assert done.returncode == 0, done.stderr
    (row,) = rows(done.stdout)
    assert list(row) == [*cli.READ_COLUMNS, cli.EVIDENCE_COLUMN]
    ((_, reading),) = gate.read_captures(stream)
    assert row["container_no"] == reading.container_no == "CSQU3054383"
    assert [
        (e["camera"], e["file"], e["container_no"], e["supports"]) for e in row["evidence"]
    ] == [
        ("front", None, "CSQU3054383", ["container_no", "iso_type"]),
        ("side", None, "CSQU3054383", ["container_no", "iso_type"]),
        ("AH", "lane/5-1-OCR-AH-A01.jpg", "CSQU3054383", ["container_no", "iso_type"]),
        ("top", None, "TEMU3108252", ["iso_type"]),
    ]
    # CSV: the same evidence as JSON in a column of its own.
    done = run("read", "--evidence", "--format", "csv", stdin=jsonl(*stream))
    table = list(csv.reader(io.StringIO(done.stdout.decode())))
    assert table[0] == [*cli.READ_COLUMNS, cli.EVIDENCE_COLUMN]
    assert json.loads(table[1][-1]) == row["evidence"]


def test_summary_json_holds_the_figures_of_the_text_summary(tmp_path):
    summary = tmp_path / "summary.json"
    bad = SAMPLE.read_bytes() + b"[]\n" + jsonl(shot("t1", "a"), shot("t1", "b"), shot(None, "x"))
    path = tmp_path / "in.jsonl"
    path.write_bytes(bad + jsonl(shot("t1", "c")))  # t1 again, after it ended: split
    done = run("read", path, "--register", REGISTER, "--skip-bad", "--summary-json", summary,
               "--open-captures", "1")  # fmt: skip
    assert done.returncode == 0, done.stderr
    figures = json.loads(summary.read_text())
    skipped, *text = done.stderr.decode().splitlines()
    got = rows(done.stdout)
    assert figures["captures"] == len(got) and figures["split_captures"] == 1
    assert figures["accepted"] == sum(r["accepted"] for r in got)
    assert figures["bad_lines_skipped"] == 1
    accepted = ", ".join(f"{k} {n}" for k, n in figures["reasons"]["accepted"].items())
    truth = figures["truth"]["container_no"]
    assert text == [
        f"quaymark read: {figures['captures']} captures, {figures['accepted']} accepted, "
        f"{figures['refused']} refused",
        f"  accepted: {accepted}",
        "  refused: " + ", ".join(f"{k} {n}" for k, n in figures["reasons"]["refused"].items()),
        "  split captures: 1",
        "  bad lines skipped: 1",
        f"  container_no against truth ({truth['captures']} captures): right {truth['right']}, "
        f"wrong {truth['wrong']}, refused {truth['refused']}",
        f"  iso_type against truth ({figures['truth']['iso_type']['captures']} captures): "
        + ", ".join(
            f"{k} {figures['truth']['iso_type'][k]}" for k in ("right", "wrong", "refused")
        ),
    ]
    quiet = run("read", path, "--skip-bad", "--quiet")
    assert quiet.stderr.decode().splitlines() == [skipped]  # no summary


def test_one_capture_is_one_capture():
    done = run("read", stdin=jsonl(shot("t1", "a")))
    assert done.stderr.decode().startswith("quaymark read: 1 capture, 0 accepted, 1 refused\n")


def test_the_output_form_follows_the_output_files_extension(tmp_path):
    for name, first in [("out.csv", ",".join(cli.READ_COLUMNS)), ("out.jsonl", '{"capture"')]:
        assert run("read", SAMPLE, "-o", tmp_path / name).returncode == 0
        assert (tmp_path / name).read_text().startswith(first), name
    assert run("read", SAMPLE, "-o", tmp_path / "x.csv", "--format", "jsonl").returncode == 0
    assert (tmp_path / "x.csv").read_text().startswith("{")


def test_read_help_ends_with_examples():
    done = run("read", "--help")
    assert done.returncode == 0
    examples = done.stdout.decode().rpartition("examples:\n")[2]
    assert examples.count("quaymark read") >= 3


def test_describe_refuses_what_the_reader_refuses_unless_loose():
    for code in ("22G7", "45R5"):
        assert not boxcode.is_valid_size_type(code, strict=True)
        assert run("describe", code).returncode == 1
        assert run("describe", "--loose", code).returncode == 0
    no_traceback(run("describe", "--loose", "ZZZZ").stderr)


def test_read_captures_reads_ids_and_end_lines_of_objects_as_of_mappings():
    from types import SimpleNamespace

    def as_object(item: dict) -> SimpleNamespace:
        members = {"fields": None, "fragments": None, **item}
        if item.get("end") and set(item) == {"capture", "end"}:
            members = dict(item)  # an end line: no image members at all
        return SimpleNamespace(**members)

    mappings = list(gate.read_captures(LANES, open_captures=2))
    objects = list(gate.read_captures(map(as_object, LANES), open_captures=2))
    assert objects == mappings
    with pytest.raises(TypeError, match=r"images\[0\]\.capture: expected a str"):
        list(gate.read_captures([SimpleNamespace(capture=7, fields=None)]))


def test_a_capture_keeps_no_more_images_than_the_reader_reads():
    grouper = Grouper(open_captures=1, images_per_capture=None, hold=3)
    for start in range(0, 10, 2):
        grouper.add("k", IMAGE, start, 2, 0.0)
    (capture,) = grouper.finish()
    assert (capture.count, capture.kept, capture.pieces) == (10, 3, [(0, 2), (2, 1)])


@pytest.mark.parametrize(
    "file, camera",
    [
        ("2-122700001-OCR-AH-A01.jpg", "AH"),
        ("gate4/2-122700001-OCR-LB-A01-x.png", "LB"),
        ("C:\\gate4\\2-1-ocr-RF-7", "RF"),
        ("2-122700001-OCR-AH.jpg", None),  # four parts: no camera
        ("2-122700001-0CR-AH-A01.jpg", None),  # the tag is not alphabetic
        ("2-122700001-OCR--A01.jpg", None),
        ("lane3_2024-05-01T10-22-31_cam1.jpg", None),
        ("", None),
        (None, None),
    ],
)
def test_the_camera_of_a_file_name(file, camera):
    assert camera_of_file(file) == camera
