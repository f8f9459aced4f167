"""The ``quaymark`` command line, run as a child process the way a user runs it."""

from __future__ import annotations

import contextlib
import csv
import io
import json
import os
import pty
import select
import signal
import subprocess
import sys
import time
import tty
from pathlib import Path
from typing import Any

import pytest

from quaymark import boxcode, cli, fusion, gate

DATA = Path(__file__).resolve().parent.parent / "examples" / "data"
SAMPLE = DATA / "captures.jsonl"
REGISTER = DATA / "owner_codes.txt"
QUAYMARK = [sys.executable, "-m", "quaymark"]


def run(
    *args: object, stdin: bytes | None = None, **kwargs: Any
) -> subprocess.CompletedProcess[bytes]:
    return subprocess.run(
        [*QUAYMARK, *map(str, args)], input=stdin, capture_output=True, timeout=120, **kwargs
    )


def image(file: str | None, number: str | None = None, **members: object) -> dict:
    out: dict = {} if file is None else {"file": file}
    if number is not None:
        out["fields"] = {"container_no": [[number, -0.1]], "iso_type": [["45G1", -0.1]]}
    out.update(members)
    return out


def jsonl(*images: dict | bytes) -> bytes:
    return b"".join((i if isinstance(i, bytes) else json.dumps(i).encode()) + b"\n" for i in images)


def sample_images() -> list[dict]:
    return [json.loads(line) for line in SAMPLE.read_text(encoding="utf-8").splitlines()]


def rows(stdout: bytes) -> list[dict]:
    return [json.loads(line) for line in stdout.decode().splitlines()]


def expected_rows(images: list[dict], registry=None, policy=None, **grouping) -> list[dict]:
    """What the reader says about these images, in the command's columns: grouped as
    gate.read_captures groups them with the command's default of 4 open captures, a key seen
    again after its capture ended marked split."""
    clean = [{k: v for k, v in i.items() if k != "truth"} for i in images]
    grouping.setdefault("open_captures", 4)
    ended: set[str] = set()
    out = []
    for key, r in gate.read_captures(clean, registry, policy, **grouping):
        out.append(cli.decision_row(key, r, split=key in ended))
        if key:
            ended.add(key)
    return out


def no_traceback(stderr: bytes) -> None:
    for sign in (b"Traceback", b"Exception ignored", b"BrokenPipeError", b"KeyboardInterrupt"):
        assert sign not in stderr, stderr.decode(errors="replace")


# --- read: the main path --------------------------------------------------------------------


def test_read_writes_the_readers_decision_per_capture_and_a_summary():
    done = run("read", SAMPLE, "--register", REGISTER)
    assert done.returncode == 0, done.stderr
    images = sample_images()
    got = rows(done.stdout)
    assert all(list(row) == list(cli.READ_COLUMNS) for row in got)
    registry = boxcode.OwnerCodeRegistry.from_file(str(REGISTER))
    assert got == expected_rows(images, registry)

    truth = {fusion.group_key(i["file"]): i["truth"]["container_no"] for i in images}
    accepted = [r for r in got if r["accepted"]]
    right = sum(r["container_no"] == truth[r["capture"]] for r in accepted)
    summary = done.stderr.decode()
    assert summary.startswith(
        f"quaymark read: {len(got)} captures, {len(accepted)} accepted, "
        f"{len(got) - len(accepted)} refused\n"
    )
    assert (
        f"container_no against truth ({len(got)} captures): right {right}, "
        f"wrong {len(accepted) - right}, refused {len(got) - len(accepted)}"
    ) in summary
    assert "split captures: 0\n" in summary and "bad lines skipped: 0\n" in summary


def test_csv_holds_the_same_decisions_as_jsonl():
    as_json = rows(run("read", SAMPLE).stdout)
    done = run("read", SAMPLE, "--format", "csv")
    assert done.returncode == 0
    table = list(csv.reader(io.StringIO(done.stdout.decode())))
    assert tuple(table[0]) == cli.READ_COLUMNS

    def cell(value: object) -> str:
        if value is None:
            return ""
        if isinstance(value, bool):
            return "true" if value else "false"
        return repr(value) if isinstance(value, float) else str(value)

    assert table[1:] == [[cell(v) for v in row.values()] for row in as_json]


def test_the_reader_never_sees_the_truth(tmp_path, monkeypatch):
    seen = []
    real = gate.read_capture

    def spy(images, registry=None, policy=None):
        seen.extend(images)
        return real(images, registry, policy)

    monkeypatch.setattr(gate, "read_capture", spy)
    assert cli.main(["read", str(SAMPLE), "-o", str(tmp_path / "out.jsonl")]) == 0
    assert len(seen) == len(sample_images())
    assert not any("truth" in i for i in seen)


def test_policy_options_reach_the_reader(tmp_path):
    computed = [
        {"category": "owner_code", "text": "BOXU", "box": [812, 240, 852, 420]},
        {"category": "serial", "text": "310825", "box": [812, 450, 852, 760]},
    ]
    # One capture for each setting, which refuses it by default and accepts it when relaxed.
    images = [
        image("1-1-OCR-AH-A01.jpg", "BOXU1234561"),  # one view
        image("1-2-OCR-AH-A01.jpg", fragments=computed),  # a computed check digit
        image("1-2-OCR-AS-A01.jpg", fragments=computed),
        image("1-3-OCR-AH-A01.jpg", "CSQU3054383"),  # an owner code the register lacks
        image("1-3-OCR-AS-A01.jpg", "CSQU3054383"),
        image("1-4-OCR-AH-A01.jpg", "BOXU6543218"),  # two views, not three
        image("1-4-OCR-AS-A01.jpg", "BOXU6543218"),
    ]
    path = tmp_path / "captures.jsonl"
    path.write_bytes(jsonl(*images))
    registry = boxcode.OwnerCodeRegistry.from_file(str(REGISTER))
    default = rows(run("read", path, "--register", REGISTER).stdout)
    assert [r["accepted"] for r in default] == [False, False, False, True]
    for options, policy, changed in [
        (["--accept-single-view"], gate.Policy(accept_single_view=True), "1-1"),
        (["--accept-computed-check-digit"], gate.Policy(accept_computed_check_digit=True), "1-2"),
        (["--no-require-registered"], gate.Policy(require_registered=False), "1-3"),
        (["--min-support", "3"], gate.Policy(min_support=3), "1-4"),
    ]:
        got = rows(run("read", path, "--register", REGISTER, *options).stdout)
        assert got == expected_rows(images, registry, policy), options
        flipped = [r["capture"] for r, d in zip(got, default) if r["accepted"] != d["accepted"]]
        assert flipped == [changed], options


# --- read: the stream -----------------------------------------------------------------------


def stream_with_everything() -> bytes:
    """The sample, then a split capture, images without file names, and bad lines among them."""
    return SAMPLE.read_bytes() + jsonl(
        image("7-1-OCR-AH-A01.jpg", "CSQU3054383"),
        b"not json",
        image("7-1-OCR-AS-A01.jpg", "CSQU3054383"),
        image("7-2-OCR-AH-A01.jpg", "TEMU3108252"),
        image("7-1-OCR-LB-A01.jpg", "CSQU3054383"),
        image(None, "CSQU3054383"),
        image(None, "CSQU3054383"),
        b"[]",
        image("2-122700001-OCR-AH-A01.jpg", "EFEU0071874"),
    )


@pytest.mark.parametrize("output_format", ["jsonl", "csv"])
def test_jobs_and_block_size_leave_the_output_byte_identical(tmp_path, output_format):
    path = tmp_path / "captures.jsonl"
    path.write_bytes(stream_with_everything())
    common = ["read", path, "--register", REGISTER, "--skip-bad", "--format", output_format]
    reference = run(*common, "--jobs", "1")
    assert reference.returncode == 0, reference.stderr
    for options in (
        ["--jobs", "2", "--block-bytes", "3000"],
        ["--jobs", "1", "--block-bytes", "150"],
    ):
        done = run(*common, *options)
        assert (done.returncode, done.stdout, done.stderr) == (
            0,
            reference.stdout,
            reference.stderr,
        ), options


@pytest.mark.parametrize(
    "open_captures, keys",
    [(1, ["1-1", "1-2", "1-1", "", ""]), (4, ["", "", "1-1", "1-2"])],
)
def test_captures_are_grouped_as_the_reader_groups_them(open_captures, keys):
    stream = jsonl(
        image("a/1-1-OCR-AH-A01.jpg", "CSQU3054383"),
        b"",
        image("b/1-1-OCR-AS-A01.jpg", "CSQU3054383"),
        image("1-2-OCR-AH-A01.jpg", "TEMU3108252"),
        image("1-1-OCR-LB-A01.jpg", "CSQU3054383"),
        image(None, "CSQU3054383"),
        image(None, "CSQU3054383"),
    )
    done = run("read", "-", "--open-captures", open_captures, stdin=stream)
    assert done.returncode == 0
    got = rows(done.stdout)
    assert [r["capture"] for r in got] == keys
    images = [json.loads(line) for line in stream.split(b"\n") if line]
    assert got == expected_rows(images, open_captures=open_captures)
    # Images without a file name are captures of their own, not a key seen twice; with four
    # open captures the lanes of 1-1 and 1-2 alternate and 1-1 is whole.
    split = 1 if open_captures == 1 else 0
    assert [r["capture"] for r in got if r["split"]] == ["1-1"] * split
    assert f"split captures: {split}\n" in done.stderr.decode()


def test_several_inputs_are_one_stream(tmp_path):
    lines = SAMPLE.read_bytes().splitlines(keepends=True)
    # Line 7 lies inside the second capture, which the two parts share.
    (tmp_path / "a.jsonl").write_bytes(b"".join(lines[:7]))
    whole = run("read", SAMPLE)
    done = run("read", tmp_path / "a.jsonl", "-", stdin=b"".join(lines[7:]))
    assert (done.returncode, done.stdout) == (0, whole.stdout)

    (tmp_path / "b.jsonl").write_bytes(b"".join(lines[7:9]) + b"{\n")
    done = run("read", tmp_path / "a.jsonl", tmp_path / "b.jsonl")
    assert done.returncode == 1
    assert done.stderr.decode().startswith(f"{tmp_path / 'b.jsonl'}:3: not JSON")


def test_byte_order_mark_and_crlf_line_ends_are_read_as_plain_lines():
    lines = SAMPLE.read_bytes().splitlines()[:40]
    plain = run("read", "-", stdin=b"\n".join(lines) + b"\n")
    done = run("read", "-", stdin=b"\xef\xbb\xbf" + b"\r\n".join(lines) + b"\r\n")
    assert (done.returncode, done.stdout) == (0, plain.stdout)


# --- read: bad input ------------------------------------------------------------------------

BAD_LINES = [
    (b"\xff{}", "not UTF-8 text (byte 1)"),
    (b'{"file": "x.jpg",', "not JSON: Expecting property name enclosed in double quotes"),
    (b"{} {}", "not JSON: Extra data at column 4"),
    (b"[1, 2]", "expected a JSON object, got an array"),
    (b'{"file": 7}', "file: expected a string, got a number"),
    (b'{"fields": []}', "fields: expected an object, got an array"),
    (b'{"fields": {"container_number": []}}', "fields: unknown field 'container_number'"),
    (
        b'{"fields": {"container_no": "CSQU3054383"}}',
        "fields.container_no: expected a list of candidates, got a string",
    ),
    (b'{"fragments": {}}', "fragments: expected a list, got an object"),
    (b'{"truth": "CSQU3054383"}', "truth: expected an object, got a string"),
    (b'{"truth": {"container_no": 1}}', "truth.container_no: expected a string, got a number"),
    (b'{"file": "x.jpg', "not JSON: Unterminated string starting at column 10\n"),
    (b'{"capture": 5}', "capture: expected a non-empty string, got a number"),
    (b'{"capture": ""}', "capture: expected a non-empty string, got an empty string"),
    (b'{"capture": "a", "camera": ["AH"]}', "camera: expected a string, got an array"),
    (b'{"capture": "a", "end": 1}', "end: expected true or false, got a number"),
    (b'{"end": true}', 'end: an end line names its capture ("capture")'),
]


@pytest.mark.parametrize("line, message", BAD_LINES, ids=[m for _, m in BAD_LINES])
def test_a_bad_line_stops_the_run_with_its_place(tmp_path, line, message):
    path = tmp_path / "captures.jsonl"
    path.write_bytes(jsonl(image("1-1-A.jpg", "CSQU3054383"), image("1-2-A.jpg", "CSQU3054383")))
    path.write_bytes(path.read_bytes() + b"\n" + line + b"\n")
    out = tmp_path / "out.jsonl"
    done = run("read", path, "-o", out)
    assert done.returncode == 1
    assert done.stderr.decode().startswith(f"{path}:4: {message}")
    no_traceback(done.stderr)
    assert sorted(os.listdir(tmp_path)) == ["captures.jsonl"]


def test_standard_output_keeps_the_captures_finished_before_a_bad_line():
    stream = jsonl(image("1-1-A.jpg", "CSQU3054383"), image("1-2-A.jpg", "CSQU3054383"), b"[]")
    for jobs in ("1", "2"):
        done = run("read", "--jobs", jobs, "--open-captures", "1", stdin=stream)
        assert done.returncode == 1
        assert [r["capture"] for r in rows(done.stdout)] == ["1-1"]
        assert done.stderr.decode() == "<stdin>:3: expected a JSON object, got an array\n"


def test_data_inside_the_lists_is_evidence_for_the_reader():
    evidence = [
        {"fields": {"container_no": [["CSQU3054383", float("nan")]]}},
        {"fields": {"container_no": [["CSQU3054383", float("inf")], ["CSQU3054383"]]}},
        {"fields": {"container_no": [[5, -0.1], "CSQU3054383", None]}},
        {"fields": {"container_no": None, "iso_type": [["45G1", "high"]]}},
        {"fields": None, "fragments": [{"category": "serial"}, 3, {"box": "wide"}]},
        {},
    ]
    stream = jsonl(*({"file": f"{n}-1-A.jpg", **e} for n, e in enumerate(evidence)))
    done = run("read", stdin=stream)
    assert done.returncode == 0, done.stderr
    assert rows(done.stdout) == expected_rows([json.loads(line) for line in stream.splitlines()])
    assert not any(r["accepted"] for r in rows(done.stdout))


def test_skip_bad_reports_counts_and_reads_around_bad_lines():
    good = [
        image("1-1-OCR-AH-A01.jpg", "CSQU3054383"),
        image("1-1-OCR-AS-A01.jpg", "CSQU3054383"),
        image("1-2-OCR-AH-A01.jpg", "TEMU3108252"),
    ]
    stream = jsonl(good[0], b"{", good[1], good[2], b'{"fragments": 1}', b"7")
    done = run("read", "--skip-bad", stdin=stream)
    assert done.returncode == 0
    # The bad line inside capture 1-1 does not cut it in two.
    assert done.stdout == run("read", stdin=jsonl(*good)).stdout
    stderr = done.stderr.decode().splitlines()
    assert [line.split(": ")[0] for line in stderr[:3]] == ["<stdin>:2", "<stdin>:5", "<stdin>:6"]
    assert all(line.endswith("(skipped)") for line in stderr[:3])
    assert "  bad lines skipped: 3" in stderr


@pytest.mark.parametrize(
    "make, problem",
    [
        (lambda d: d / "missing.txt", "No such file or directory"),
        (lambda d: d, "Is a directory"),
        (
            lambda d: (d / "empty.txt", (d / "empty.txt").write_text("# none yet\n"))[0],
            "no owner code",
        ),
        (lambda d: (d / "bin.txt", (d / "bin.txt").write_bytes(b"\xff\xfe\n"))[0], "codec"),
    ],
    ids=["missing", "directory", "empty", "not-utf8"],
)
@pytest.mark.parametrize("command", ["read", "check"])
def test_a_register_that_cannot_be_used_is_an_error_naming_it(tmp_path, make, problem, command):
    register = make(tmp_path)
    done = run(command, "--register", register, stdin=b"")
    assert done.returncode == 1
    stderr = done.stderr.decode()
    assert str(register) in stderr and problem in stderr
    no_traceback(done.stderr)


def test_unreadable_inputs_and_unwritable_outputs_fail_before_any_output(tmp_path):
    done = run("read", SAMPLE, tmp_path / "missing.jsonl")
    assert (done.returncode, done.stdout) == (1, b"")
    assert str(tmp_path / "missing.jsonl") in done.stderr.decode()
    for out in (tmp_path / "no" / "out.jsonl", tmp_path):
        done = run("read", SAMPLE, "-o", out)
        assert done.returncode == 1 and f"cannot write {out}" in done.stderr.decode()
        no_traceback(done.stderr)


def test_the_output_file_is_replaced_whole_or_left_alone(tmp_path):
    out = tmp_path / "out.jsonl"
    out.write_text("old\n")
    bad = tmp_path / "bad.jsonl"
    bad.write_bytes(SAMPLE.read_bytes() + b"[]\n")
    assert run("read", bad, "-o", out).returncode == 1
    assert out.read_text() == "old\n"
    assert sorted(os.listdir(tmp_path)) == ["bad.jsonl", "out.jsonl"]

    assert run("read", SAMPLE, "-o", out).returncode == 0
    assert out.read_bytes() == run("read", SAMPLE).stdout
    umask = os.umask(0)
    os.umask(umask)
    assert out.stat().st_mode & 0o777 == 0o666 & ~umask
    assert sorted(os.listdir(tmp_path)) == ["bad.jsonl", "out.jsonl"]


# --- read: signals, pipes, terminals --------------------------------------------------------


@pytest.mark.parametrize(
    "jobs, signum, status",
    [("1", signal.SIGINT, 130), ("2", signal.SIGINT, 130), ("2", signal.SIGTERM, 143)],
)
def test_an_interrupted_run_exits_quietly_and_leaves_no_file(tmp_path, jobs, signum, status):
    out = tmp_path / "out.jsonl"
    child = subprocess.Popen(
        [*QUAYMARK, "read", "--jobs", jobs, "-o", str(out)],
        stdin=subprocess.PIPE,
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        start_new_session=True,
        # Whatever started the tests may have left the signals ignored, which the command keeps.
        preexec_fn=lambda: [
            signal.signal(s, signal.SIG_DFL) for s in (signal.SIGINT, signal.SIGTERM)
        ],
    )
    try:
        # Half a capture on a pipe that stays open: the run is under way and waits for more.
        assert child.stdin is not None
        child.stdin.write(SAMPLE.read_bytes()[:100_000])
        child.stdin.flush()
        deadline = time.monotonic() + 60
        while not os.listdir(tmp_path):
            assert time.monotonic() < deadline, "no temporary output file appeared"
            time.sleep(0.02)
        # As a terminal's Ctrl-C does: to the whole process group, workers included.
        os.killpg(child.pid, signum)
        _, stderr = child.communicate(timeout=60)
    finally:
        if child.poll() is None:
            os.killpg(child.pid, signal.SIGKILL)
            child.wait()
    assert child.returncode == status
    no_traceback(stderr)
    assert os.listdir(tmp_path) == []
    with pytest.raises(ProcessLookupError):  # no worker left behind
        os.killpg(child.pid, 0)


@pytest.mark.parametrize("jobs", ["1", "2"])
def test_captures_fed_live_come_out_while_the_input_stays_open(jobs):
    with subprocess.Popen(
        [*QUAYMARK, "read", "--jobs", jobs],
        stdin=subprocess.PIPE,
        stdout=subprocess.PIPE,
        stderr=subprocess.DEVNULL,
    ) as child:
        assert child.stdin is not None and child.stdout is not None
        # Capture 1-1 ends where an image of 1-2 begins.
        child.stdin.write(jsonl(image("1-1-A.jpg", "CSQU3054383"), image("1-2-A.jpg", "X")))
        child.stdin.flush()
        ready, _, _ = select.select([child.stdout], [], [], 30)
        assert ready, "nothing written while the input is open"
        assert json.loads(child.stdout.readline())["capture"] == "1-1"
        child.stdin.close()
        assert [r["capture"] for r in rows(child.stdout.read())] == ["1-2"]
        assert child.wait(timeout=60) == 0


def children(pid: int) -> list[int]:
    found = []
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            try:
                stat = Path(f"/proc/{entry}/stat").read_text()
            except OSError:
                continue
            if int(stat.rpartition(")")[2].split()[1]) == pid:
                found.append(int(entry))
    return found


@pytest.mark.skipif(not os.path.isdir("/proc"), reason="finds the workers in /proc")
def test_a_worker_that_dies_is_an_error_not_a_hang(tmp_path):
    out = tmp_path / "out.jsonl"
    with subprocess.Popen(
        [*QUAYMARK, "read", "--jobs", "2", "--block-bytes", "3000", "-o", str(out)],
        stdin=subprocess.PIPE,
        stderr=subprocess.PIPE,
    ) as child:
        assert child.stdin is not None and child.stderr is not None
        deadline = time.monotonic() + 60
        while not os.listdir(tmp_path) or len(children(child.pid)) < 2:
            assert time.monotonic() < deadline, "the workers did not start"
            time.sleep(0.02)
        os.kill(children(child.pid)[0], signal.SIGKILL)
        with contextlib.suppress(BrokenPipeError):  # it may stop before reading all of it
            child.stdin.write(SAMPLE.read_bytes())
            child.stdin.close()
        stderr = child.stderr.read()
        assert child.wait(timeout=60) == 1
    assert b"a worker process ended unexpectedly" in stderr
    no_traceback(stderr)
    assert os.listdir(tmp_path) == []


@pytest.mark.parametrize("jobs", ["1", "2"])
def test_a_closed_pipe_ends_the_run_quietly(tmp_path, jobs):
    # More output than a pipe holds, so that the run is still writing when the reader goes.
    path = tmp_path / "captures.jsonl"
    path.write_bytes(SAMPLE.read_bytes() * 3)
    with subprocess.Popen(
        [*QUAYMARK, "read", "--jobs", jobs, str(path)],
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
    ) as child:
        assert child.stdout is not None and child.stderr is not None
        assert json.loads(child.stdout.readline())["capture"]
        child.stdout.close()
        stderr = child.stderr.read()
        assert child.wait(timeout=60) == 1
    assert stderr == b""


def read_terminal(controller: int) -> bytes:
    """All that the other side writes, until it closes."""
    seen = b""
    while True:
        try:
            chunk = os.read(controller, 4096)
        except OSError:  # EIO: the other side closed
            break
        if not chunk:
            break
        seen += chunk
    os.close(controller)
    return seen


def test_progress_is_shown_on_a_terminal_only(tmp_path):
    controller, terminal = pty.openpty()
    tty.setraw(terminal)  # line ends as written, not as the terminal shows them
    child = subprocess.Popen(
        [*QUAYMARK, "read", str(SAMPLE), "-o", str(tmp_path / "out.jsonl")],
        stdout=subprocess.DEVNULL,
        stderr=terminal,
    )
    os.close(terminal)
    seen = read_terminal(controller)
    assert child.wait(timeout=60) == 0
    progress, _, summary = seen.rpartition(b"\r")
    assert b"\rquaymark read: " in progress and b" captures, " in progress
    assert summary.startswith(b"quaymark read: 300 captures")

    piped = run("read", SAMPLE)
    assert b"\r" not in piped.stderr

    # Nor between the output's lines, when they go to that terminal too.
    controller, terminal = pty.openpty()
    tty.setraw(terminal)
    child = subprocess.Popen([*QUAYMARK, "read", str(SAMPLE)], stdout=terminal, stderr=terminal)
    os.close(terminal)
    seen = read_terminal(controller)
    assert child.wait(timeout=60) == 0
    assert b"\r" not in seen and seen.count(b"\n") > 300


# --- check and describe ---------------------------------------------------------------------


def test_check_gives_form_validity_check_digit_register_and_painted_form():
    done = run(
        "check",
        "csqu 305438-3",
        "CSQU3054384",
        "CSQU305438",
        "A",
        "--format",
        "jsonl",
        "--register",
        REGISTER,
    )
    assert done.returncode == 1
    assert rows(done.stdout) == [
        {"input": "csqu 305438-3", "number": "CSQU3054383", "valid": True, "check_digit": 3,
         "registered": False, "formatted": "CSQU 305438 3"},
        {"input": "CSQU3054384", "number": "CSQU3054384", "valid": False, "check_digit": 3,
         "registered": False, "formatted": "CSQU 305438 4"},
        {"input": "CSQU305438", "number": "CSQU305438", "valid": False, "check_digit": 3,
         "registered": False, "formatted": None},
        {"input": "A", "number": "A", "valid": False, "check_digit": None,
         "registered": False, "formatted": None},
    ]  # fmt: skip
    table = run("check", "CSQU3054383").stdout.decode().splitlines()
    assert table[0].split() == list(cli.CHECK_COLUMNS)
    assert table[1].split() == [
        "CSQU3054383",
        "CSQU3054383",
        "yes",
        "3",
        "-",
        "CSQU",
        "305438",
        "3",
    ]


def test_check_exit_status_says_whether_every_number_is_good():
    registered = next(
        r["container_no"]
        for r in rows(run("read", SAMPLE, "--register", REGISTER).stdout)
        if r["accepted"]
    )
    for args, stdin, status in [
        (["CSQU3054383", "TEMU3108252"], None, 0),
        (["CSQU3054383", "CSQU3054384"], None, 1),
        (["-"], b"CSQU3054383\n\n  TEMU3108252  \n", 0),
        ([], b"CSQU3054384\n", 1),
        ([registered, "--register", REGISTER], None, 0),
        (["CSQU3054383", "--register", REGISTER], None, 1),
    ]:
        assert run("check", *args, stdin=stdin).returncode == status, args


def test_describe_says_what_a_size_type_is_or_that_it_is_none():
    done = run("describe", "45g1", "22G7", "4XX1", "--format", "jsonl")
    assert done.returncode == 1
    got = rows(done.stdout)
    assert got[0] == {
        "input": "45g1",
        "iso_type": "45G1",
        "valid": True,
        "strict": True,
        "description": "length 12192mm (40ft), height 2895mm, general purpose (no ventilation): "
        "passive vents at the upper part of the cargo space",
    }
    # A subtype not listed for its group is refused, as the reader refuses it, unless --loose.
    assert (got[1]["valid"], got[1]["strict"]) == (False, False)
    assert "subtype 7 is not listed" in got[1]["description"]
    assert got[2]["valid"] is False and got[2]["description"] == "not a valid size-type code"
    loose = run("describe", "--loose", "22G7", "--format", "jsonl")
    assert loose.returncode == 0
    assert rows(loose.stdout)[0]["valid"] is True
    assert rows(loose.stdout)[0]["description"].endswith("subtype 7, not listed for the group")
    for code, meaning in [("22G1", "passive vents"), ("22T7", "gases"), ("45R1", "heated")]:
        done = run("describe", code)
        assert done.returncode == 0 and meaning in done.stdout.decode(), code


# --- usage ----------------------------------------------------------------------------------


@pytest.mark.parametrize(
    "argv",
    [
        [],
        ["frobnicate"],
        ["read", "--bogus"],
        ["read", "--jobs", "-1"],
        ["read", "--min-support", "0"],
        ["read", "--format", "xml"],
        ["check", "--format", "csv"],
    ],
)
def test_usage_errors_exit_2(argv, capsys):
    with pytest.raises(SystemExit) as exit:
        cli.main(argv)
    assert exit.value.code == 2
    assert "usage: quaymark" in capsys.readouterr().err


def test_python_m_quaymark_is_the_command():
    done = run("--help")
    assert done.returncode == 0 and done.stdout.startswith(b"usage: quaymark")
