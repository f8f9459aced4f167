"""`quaymark read` against careless and hostile use: output paths that must not be destroyed,
failing writes, settings out of range, a parent killed under its workers, and lines whose
evidence is deep, huge or long."""

from __future__ import annotations

import json
import os
import select
import signal
import stat
import subprocess
import threading
import time

import pytest
from test_cli import QUAYMARK, REGISTER, SAMPLE, children, image, no_traceback, rows, run

from quaymark.cli.commands import available_cpus


# --- output that destroys nothing -----------------------------------------------------------


def test_a_fifo_is_written_as_the_run_goes_and_stays_a_fifo(tmp_path):
    fifo = tmp_path / "out.fifo"
    os.mkfifo(fifo)
    got: list[bytes] = []
    reader = threading.Thread(target=lambda: got.append(fifo.read_bytes()))
    reader.start()
    done = run("read", SAMPLE, "-o", fifo)
    reader.join(timeout=60)
    assert done.returncode == 0, done.stderr
    assert got == [run("read", SAMPLE).stdout]
    assert stat.S_ISFIFO(os.lstat(fifo).st_mode)
    assert sorted(os.listdir(tmp_path)) == ["out.fifo"]


@pytest.mark.skipif(os.geteuid() != 0, reason="making a device node needs root")
def test_a_device_is_written_in_place_not_replaced(tmp_path):
    node = tmp_path / "null"
    os.mknod(node, 0o666 | stat.S_IFCHR, os.makedev(1, 3))
    assert run("read", SAMPLE, "-o", node).returncode == 0
    assert stat.S_ISCHR(os.lstat(node).st_mode) and os.lstat(node).st_rdev == os.makedev(1, 3)


def test_a_symlink_is_followed_and_an_existing_file_keeps_its_mode(tmp_path):
    target = tmp_path / "decisions.jsonl"
    target.write_text("old\n")
    target.chmod(0o600)
    link = tmp_path / "latest.jsonl"
    link.symlink_to(target.name)
    assert run("read", SAMPLE, "-o", link).returncode == 0
    assert link.is_symlink() and os.readlink(link) == target.name
    assert target.read_bytes() == run("read", SAMPLE).stdout
    assert stat.S_IMODE(target.stat().st_mode) == 0o600
    assert sorted(os.listdir(tmp_path)) == ["decisions.jsonl", "latest.jsonl"]


def test_an_output_that_is_an_input_or_the_register_is_a_usage_error(tmp_path):
    data = tmp_path / "in.jsonl"
    data.write_bytes(SAMPLE.read_bytes())
    register = tmp_path / "codes.txt"
    register.write_bytes(REGISTER.read_bytes())
    link = tmp_path / "link.jsonl"
    link.symlink_to(data)
    for args, stdin in [
        (["read", data, "-o", data], None),
        (["read", data, "-o", link], None),
        (["read", data, "--register", register, "-o", register], None),
        (["read", "-o", data], data.read_bytes()),
    ]:
        with open(data, "rb") if stdin else open(os.devnull, "rb") as source:
            done = subprocess.run(
                [*QUAYMARK, *map(str, args)], stdin=source, capture_output=True, timeout=60
            )
        assert done.returncode == 2, (args, done.stderr)
        assert b"would overwrite" in done.stderr
    assert data.read_bytes() == SAMPLE.read_bytes()
    assert register.read_bytes() == REGISTER.read_bytes()


@pytest.mark.skipif(not os.path.exists("/dev/full"), reason="needs /dev/full")
@pytest.mark.parametrize("jobs", ["1", "2"])
def test_a_write_that_fails_is_one_line_and_status_1(jobs):
    with open("/dev/full", "wb") as full:
        done = subprocess.run(
            [*QUAYMARK, "read", str(SAMPLE), "--jobs", jobs], stdout=full, stderr=subprocess.PIPE
        )
    assert (done.returncode, done.stderr) == (
        1,
        b"quaymark: cannot write <stdout>: No space left on device\n",
    )
    done = run("read", SAMPLE, "-o", "/dev/full", "--summary-json", "/dev/full")
    assert done.returncode == 1
    assert done.stderr == b"quaymark: cannot write /dev/full: No space left on device\n"
    for command in (["read", str(SAMPLE)], ["check", "CSQU3054383"], ["describe", "22G1"]):
        # Standard output closed, as `>&-` leaves it.
        done = subprocess.run(
            [*QUAYMARK, *command], stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
            pass_fds=(), close_fds=True, preexec_fn=lambda: os.close(1),
        )  # fmt: skip
        assert done.returncode == 1, command
        assert done.stderr == b"quaymark: cannot write <stdout>: Bad file descriptor\n", command


# --- settings in range ----------------------------------------------------------------------


@pytest.mark.parametrize(
    "option, value, says",
    [
        ("--jobs", "-3", "expected 0 (one per CPU) or a positive number of worker processes"),
        ("--min-support", "9223372036854775808", "--min-support: expected a number of images"),
        ("--min-support", "0", "--min-support: expected a number of images from 1"),
        ("--open-captures", "0", "--open-captures: expected a number of captures from 1"),
        ("--open-captures", "10" * 20, "(40 characters)"),
        ("--images-per-capture", "0", "--images-per-capture"),
        ("--capture-timeout", "nan", "--capture-timeout: expected seconds"),
        ("--capture-timeout", "-1", "--capture-timeout: expected seconds"),
        ("--max-line-bytes", "0", "--max-line-bytes"),
        ("--block-bytes", "1e9", "--block-bytes"),
    ],
)
def test_a_number_out_of_range_is_a_usage_error(option, value, says):
    done = run("read", option, value, stdin=b"")
    assert done.returncode == 2
    assert says in done.stderr.decode()
    no_traceback(done.stderr)


def test_more_jobs_than_cpus_are_clamped_to_them_with_a_note():
    cpus = available_cpus()
    done = run("read", SAMPLE, "--jobs", "9" * 30)
    assert done.returncode == 0 and done.stdout == run("read", SAMPLE).stdout
    assert f"is more than the {cpus} CPUs available; using {cpus}" in done.stderr.decode()


# --- workers ----------------------------------------------------------------------------------


@pytest.mark.skipif(not os.path.isdir("/proc"), reason="finds the workers in /proc")
def test_workers_end_with_a_parent_killed_under_them():
    with subprocess.Popen(
        [*QUAYMARK, "read", "--jobs", "2"],
        stdin=subprocess.PIPE,
        stdout=subprocess.PIPE,
        stderr=subprocess.DEVNULL,
    ) as child:
        assert child.stdin is not None and child.stdout is not None
        child.stdin.write(SAMPLE.read_bytes()[:5000])
        child.stdin.flush()
        deadline = time.monotonic() + 60
        while len(workers := children(child.pid)) < 2:
            assert time.monotonic() < deadline, "the workers did not start"
            time.sleep(0.02)
        child.kill()
        child.wait()
        try:
            # Whoever reads the output sees its end: no worker holds it open.
            ready, _, _ = select.select([child.stdout], [], [], 30)
            assert ready and child.stdout.read() is not None, "a worker holds the output open"
            deadline = time.monotonic() + 30
            while any(_alive(pid) for pid in workers):
                assert time.monotonic() < deadline, "a worker outlived its parent"
                time.sleep(0.05)
        finally:
            for pid in workers:
                if _alive(pid):
                    os.kill(pid, signal.SIGKILL)


def _alive(pid: int) -> bool:
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().rpartition(")")[2].split()[0] != "Z"
    except OSError:
        return False


# --- evidence of any shape --------------------------------------------------------------------


def test_deep_huge_and_long_evidence_reads_the_same_with_any_jobs(tmp_path):
    deep = "[" * 800 + "]" * 800
    huge = "-" + "7" * 5000
    lines = [
        json.dumps(image("1-1-A.jpg", "CSQU3054383")).encode(),
        b'{"file": "1-1-B.jpg", "fields": {"container_no": [%s, ["CSQU3054383", %s]]}}'
        % (deep.encode(), huge.encode()),
        b'{"file": "1-2-A.jpg", "fields": {"container_no": [["CSQU3054383", %s]]}}'
        % huge[1:].encode(),
        b'{"file": "1-3-A.jpg", "fields": {"container_no": [["' + b"A" * 20000 + b'", -0.1]]}}',
        json.dumps(image("1-3-B.jpg", "CSQU3054383")).encode(),
    ]
    path = tmp_path / "in.jsonl"
    path.write_bytes(b"\n".join(lines) + b"\n")
    reference = run("read", path, "--max-line-bytes", "10000", "--skip-bad")
    assert reference.returncode == 0, reference.stderr
    # The long line is bad, where it sits whatever the blocks; the rest is evidence.
    assert reference.stderr.decode().startswith(
        f"{path}:4: line too long: 20063 bytes (the limit is 10000: --max-line-bytes) (skipped)\n"
    )
    got = rows(reference.stdout)
    assert [(r["capture"], r["views"]) for r in got] == [("1-1", 2), ("1-2", 1), ("1-3", 1)]
    for options in (
        ["--jobs", "2"],
        ["--jobs", "2", "--block-bytes", "700"],
        ["--block-bytes", "3000"],
        ["--block-bytes", "64"],
    ):
        done = run("read", path, "--max-line-bytes", "10000", "--skip-bad", *options)
        assert (done.returncode, done.stdout, done.stderr) == (
            0,
            reference.stdout,
            reference.stderr,
        ), options
