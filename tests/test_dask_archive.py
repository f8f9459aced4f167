"""examples/dask_archive.py on a local cluster of two worker processes, against `quaymark read`."""

import json
import os
import subprocess
import sys

import pytest

from quaymark import fusion

pytest.importorskip(
    "distributed",
    reason="dask is not installed (pip install '.[dask]'): the archive example runs on a cluster",
)

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
DATA = os.path.join(ROOT, "examples", "data")
EXAMPLE = os.path.join(ROOT, "examples", "dask_archive.py")
REGISTER = os.path.join(DATA, "owner_codes.txt")


def split_at_captures(sample, parts, out_dir, prefix):
    """The sample cut into `parts` files, each holding whole captures; their paths."""
    with open(sample, encoding="utf-8") as f:
        lines = [line for line in f if line.strip()]
    keys = [fusion.group_key(json.loads(line)["file"]) for line in lines]
    starts = [i for i in range(len(lines)) if i == 0 or keys[i] != keys[i - 1]]
    step = len(starts) // parts
    cuts = [starts[k * step] for k in range(parts)] + [len(lines)]
    paths = []
    for k in range(parts):
        path = os.path.join(out_dir, f"{prefix}-{k}.jsonl")
        with open(path, "w", encoding="utf-8") as out:
            out.writelines(lines[cuts[k] : cuts[k + 1]])
        paths.append(path)
    return paths


def test_the_archive_reads_as_quaymark_read_reads_its_files(tmp_path):
    archive = tmp_path / "archive"
    archive.mkdir()
    files = split_at_captures(os.path.join(DATA, "captures.jsonl"), 3, archive, "lane1")
    files += split_at_captures(os.path.join(DATA, "ocr_captures.jsonl"), 2, archive, "lane2")
    # A policy other than the default, so that the workers are seen to read with the one given.
    options = ["--register", REGISTER, "--accept-single-view"]
    summary_path = tmp_path / "summary.json"
    dask_out = tmp_path / "dask.jsonl"
    subprocess.run(
        [sys.executable, EXAMPLE, str(archive), *options, "--workers", "2",
         "-o", str(dask_out), "--summary", str(summary_path)],
        check=True, capture_output=True, timeout=300,
    )  # fmt: skip
    expected = subprocess.run(
        [sys.executable, "-m", "quaymark", "read", *sorted(files), *options],
        check=True, capture_output=True, timeout=300,
    ).stdout.decode().splitlines()  # fmt: skip
    assert dask_out.read_text(encoding="utf-8").splitlines() == expected
    assert len(expected) == 600 and any('"reason": "single_view"' in line for line in expected)

    summary = json.loads(summary_path.read_text(encoding="utf-8"))
    assert (summary["workers"], summary["files"], summary["captures"]) == (2, 5, 600)
    assert summary["accepted"] == sum('"accepted": true' in line for line in expected)
    # Five tasks on two workers, each of which loaded the register once.
    assert sum(summary["files_by_worker"].values()) == 5
    assert set(summary["register_loads"].values()) == {1}
