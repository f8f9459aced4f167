"""Fuzz target for quaymark.boxcode.

    python fuzz/fuzz_boxcode.py [libFuzzer options] [corpus directories]

Each input calls one operation (first byte modulo 9) on text fields split at NUL, and checks
that nothing crashes, that the answer is the plain rendering's (the same error kind where it
raises, and the same message for the check digit's own errors), and the invariants: a valid
ASCII text parses into a record whose code is its normalised form; repair gives a valid number
with 0 to max_substitutions substitutions, or None with -1 or -2.
"""

import os
import tempfile

import fuzzing
from fuzzing import check_same, field, run, split

import quaymark.boxcode as ours

theirs = fuzzing.pure_python.boxcode
FILE = os.path.join(tempfile.mkdtemp(prefix="fuzz-boxcode-"), "owners.txt")


def both(name, *args, messages=False):
    mine = run(getattr(ours, name), *args)
    check_same(f"{name}{args!r}", mine, run(getattr(theirs, name), *args), messages)
    return mine


def registry(fields):
    return ours.OwnerCodeRegistry(fields), theirs.OwnerCodeRegistry(fields)


def test_one_input(data):
    options, fields = split(data)
    op, flags = options % 9, options // 9
    text = fields[0]
    if op == 0:
        both("normalize", text)
    elif op == 1:
        valid = both("is_valid", text)
        record = both("parse", text)
        if valid == ("ok", True) and text.isascii():
            assert record[1].code == ours.normalize(text), (text, record)
            assert str(record[1]) == record[1].code
        elif valid[0] == "ok":
            assert record == ("ok", None) or not text.isascii(), (text, record)
    elif op == 2:
        both("compute_check_digit", text, messages=True)
    elif op == 3:
        limit = flags % 5 - 1  # -1 to 3
        confusion = None
        if len(fields) > 1:
            pairs = fields[1]
            confusion = {pairs[i]: pairs[i + 1 : i + 2] for i in range(0, len(pairs), 2)}
        result = both("repair", text, limit, confusion)
        if result[0] == "ok":
            number, count = result[1]
            if number is None:
                assert count in (-1, -2), result
            else:
                assert ours.is_valid(number) and 0 <= count <= max(limit, 0), result
    elif op == 4:
        both("is_valid_size_type", text, bool(flags & 1))
        both("describe_size_type", text)
    elif op == 5:
        mine, plain = registry(fields[1:])
        check_same("is_valid_owner_code", run(ours.is_valid_owner_code, text, mine),
                   run(theirs.is_valid_owner_code, text, plain))
    elif op == 6:
        made = run(ours.OwnerCodeRegistry, fields), run(theirs.OwnerCodeRegistry, fields)
        check_same(f"OwnerCodeRegistry({fields!r})", *made)
        if made[0][0] == "ok":
            mine, plain = made[0][1], made[1][1]
            assert len(mine) == len(plain.codes)
            for code in fields:
                check_same("is_registered", run(mine.is_registered, code),
                           run(plain.is_registered, code))
                check_same("in", run(mine.__contains__, code), run(plain.__contains__, code))
    elif op == 7:
        mine, plain = registry(fields[1:])
        position = flags % 6 - 1  # -1 to 4
        check_same(f"prefixes_allowing({position}, {text!r})",
                   run(mine.prefixes_allowing, position, text),
                   run(plain.prefixes_allowing, position, text))
    else:
        with open(FILE, "wb") as f:
            f.write(data[1:])
        check_same(f"from_file({data[1:]!r})", run(ours.OwnerCodeRegistry.from_file, FILE),
                   run(theirs.OwnerCodeRegistry.from_file, FILE))


if __name__ == "__main__":
    fuzzing.main(test_one_input)
