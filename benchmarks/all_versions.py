#!/usr/bin/env python3
"""The benchmark table on every supported interpreter, one after the other.

    python benchmarks/all_versions.py                 # full tables on CPython 3.10 to 3.13
    python benchmarks/all_versions.py --quick -k edit # any option of run.py is passed on
    python benchmarks/all_versions.py --python /usr/bin/python3.12 --python ...

Each interpreter gets a virtual environment of its own (under --work, .ci/work/bench by
default) with this checkout installed with its `bench` extra, made afresh on every run so that
the tables are of the code as it stands; then benchmarks/run.py runs in it. Interpreters are
found with pyenv (the newest 3.10.x, 3.11.x, 3.12.x and 3.13.x it holds) unless given.
"""

from __future__ import annotations

import argparse
import os
import shutil
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
VERSIONS = ("3.10", "3.11", "3.12", "3.13")


def pyenv_interpreters() -> list[str]:
    pyenv = shutil.which("pyenv") or os.path.expanduser("~/.pyenv/bin/pyenv")
    installed = subprocess.run([pyenv, "versions", "--bare"], capture_output=True, text=True,
                               check=True).stdout.split()
    found = []
    for minor in VERSIONS:
        patches = [v for v in installed if v.startswith(minor + ".") and v.count(".") == 2
                   and v.split(".")[2].isdigit()]
        if not patches:
            print(f"no CPython {minor} in pyenv; left out", file=sys.stderr)
            continue
        newest = max(patches, key=lambda v: int(v.split(".")[2]))
        prefix = subprocess.run([pyenv, "prefix", newest], capture_output=True, text=True,
                                check=True).stdout.strip()
        found.append(os.path.join(prefix, "bin", "python"))
    return found


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--python", action="append", help="an interpreter (repeatable)")
    parser.add_argument("--work", default=os.path.join(ROOT, ".ci", "work", "bench"))
    opts, rest = parser.parse_known_args()
    status = 0
    for python in opts.python or pyenv_interpreters():
        version = subprocess.run([python, "-c", "import sys; print('%d.%d' % sys.version_info[:2])"],
                                 capture_output=True, text=True, check=True).stdout.strip()
        venv = os.path.join(opts.work, "venv" + version)
        shutil.rmtree(venv, ignore_errors=True)
        subprocess.run([python, "-m", "venv", venv], check=True)
        bin_python = os.path.join(venv, "bin", "python")
        subprocess.run([bin_python, "-m", "pip", "install", "-q", ROOT + "[bench]"], check=True)
        print(f"\n=== CPython {version} ===", flush=True)
        # From the work folder, so that the installed package is what runs.
        done = subprocess.run([bin_python, os.path.join(HERE, "run.py"), *rest], cwd=opts.work)
        status = status or done.returncode
    return status


if __name__ == "__main__":
    sys.exit(main())
