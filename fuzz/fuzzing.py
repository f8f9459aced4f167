"""What the three fuzz targets share: the inputs' text form, the plain rendering as oracle, and
the comparison of outcomes.

An input is bytes. Its first byte picks the operation and its options; the rest is text
(UTF-8, any invalid byte standing for a lone surrogate, so every input is some text) whose
fields are split at NUL characters. Seeds are therefore readable files: fuzz/corpus/<target>/.
"""

from __future__ import annotations

import dataclasses
import math
import os
import sys

import atheris

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, os.pardir, "benchmarks"))

# The plain rendering follows the rules step by step in Python: instrumenting it gives the
# fuzzer coverage of the rules themselves, beside the native coverage of the modules.
with atheris.instrument_imports(include=["pure_python"]):
    import pure_python  # noqa: E402

MODES = ("empty", "single_view", "no_consensus", "candidate_sum", "positional_vote")


def split(data: bytes):
    """(options byte, text fields) of an input."""
    if not data:
        return 0, [""]
    return data[0], data[1:].decode("utf-8", "surrogateescape").split("\0")


def field(fields, i, default=""):
    return fields[i] if i < len(fields) else default


def run(fn, *args):
    try:
        return ("ok", fn(*args))
    except (RecursionError, MemoryError):
        raise
    except Exception as e:  # noqa: BLE001 - the error is the outcome being compared
        return ("raised", e)


def same_value(a, b):
    if isinstance(a, float) and isinstance(b, float):
        return (math.isnan(a) and math.isnan(b)) or (a == b and math.copysign(1, a) == math.copysign(1, b))
    if isinstance(a, (tuple, list)) and isinstance(b, (tuple, list)):
        return type(a) is type(b) and len(a) == len(b) and all(map(same_value, a, b))
    if dataclasses.is_dataclass(a) and dataclasses.is_dataclass(b):
        return type(a).__name__ == type(b).__name__ and same_value(
            tuple(getattr(a, f.name) for f in dataclasses.fields(a)),
            tuple(getattr(b, f.name) for f in dataclasses.fields(b)),
        )
    if hasattr(a, "codes") and hasattr(b, "codes"):
        return a.codes == b.codes
    return type(a) is type(b) and a == b


def check_same(what, ours, theirs, messages=False):
    """Ours must give what the plain rendering gives: the same value, or an error of the same
    kind (and text, where the text is part of the behaviour)."""
    if ours[0] != theirs[0]:
        raise AssertionError(f"{what}: ours {ours!r}, plain rendering {theirs!r}")
    if ours[0] == "ok":
        if not same_value(ours[1], theirs[1]):
            raise AssertionError(f"{what}: ours {ours[1]!r}, plain rendering {theirs[1]!r}")
    elif type(ours[1]) is not type(theirs[1]) or (messages and str(ours[1]) != str(theirs[1])):
        raise AssertionError(f"{what}: ours raised {ours[1]!r}, plain rendering {theirs[1]!r}")


def main(test_one_input):
    atheris.Setup(sys.argv, test_one_input)
    atheris.Fuzz()
