"""Fuzz target for quaymark.fusion.

    python fuzz/fuzz_fusion.py [libFuzzer options] [corpus directories]

The first field holds the views: "|" between views, ";" between candidates, "," between a
candidate's text and its log probability ("~" for a view that is None, a log probability
written as "i7" for an integer, anything unreadable as a number kept as text); the third field
is max_ratio (0.3 when it is no number). The first byte's bits pick the operation (0-1), the
category (2-5), a registry (6) and require_consensus false (7). Checks:
nothing crashes; the answer is the plain rendering's; fuse_candidates returns one of the five
modes, with a confidence from 0.0 to 1.0 whenever every log probability is finite and at
most 0.
"""

import math

import fuzzing
from fuzzing import MODES, check_same, field, run, split

import quaymark.boxcode as boxcode
import quaymark.fusion as ours

theirs = fuzzing.pure_python.fusion
CATEGORIES = ("container_no", "iso_type", "owner_code", "serial", "plate", "")
REGISTRIES = (
    None,
    (boxcode.OwnerCodeRegistry(["CSQU", "GLD", "UAC"]),
     fuzzing.pure_python.boxcode.OwnerCodeRegistry(["CSQU", "GLD", "UAC"])),
)


def number(token):
    if token.startswith("i"):
        try:
            return int(token[1:])
        except ValueError:
            return token
    try:
        return float(token)
    except ValueError:
        return token


def views_of(text):
    views = []
    for view in text.split("|"):
        if view == "~":
            views.append(None)
            continue
        candidates = []
        for candidate in view.split(";") if view else []:
            parts = candidate.split(",")
            candidates.append(tuple(parts[:1] + [number(p) for p in parts[1:]]))
        views.append(candidates)
    return views


def plain_lps(views):
    """Whether every log probability is a finite float or int at most 0."""
    for view in views:
        for candidate in view or ():
            if len(candidate) != 2:
                return False
            lp = candidate[1]
            if not isinstance(lp, (int, float)) or not math.isfinite(lp) or lp > 0:
                return False
    return True


def test_one_input(data):
    options, fields = split(data)
    op = options & 3
    category = CATEGORIES[(options >> 2 & 15) % len(CATEGORIES)]
    mine_registry, plain_registry = REGISTRIES[options >> 6 & 1] or (None, None)
    views = views_of(fields[0])
    ratio = number(field(fields, 2))
    if not isinstance(ratio, float):
        ratio = 0.3
    if op == 0:
        consensus = not options & 0x80
        args = (category, None, consensus, ratio)
        result = run(ours.fuse_candidates, views, category, mine_registry, consensus, ratio)
        check_same(f"fuse_candidates{(views,) + args!r}", result,
                   run(theirs.fuse_candidates, views, category, plain_registry, consensus,
                       ratio))
        if result[0] == "ok":
            text, confidence, spec_ok, mode = result[1]
            assert mode in MODES, result
            if plain_lps(views):
                assert 0.0 <= confidence <= 1.0, result
    elif op == 1:
        check_same(f"has_consensus({views!r}, {ratio})", run(ours.has_consensus, views, ratio),
                   run(theirs.has_consensus, views, ratio))
    elif op == 2:
        a, b = fields[0], field(fields, 1)
        distance = run(ours.edit_distance, a, b)
        check_same(f"edit_distance({a!r}, {b!r})", distance, run(theirs.edit_distance, a, b))
        check_same("group_key", run(ours.group_key, a), run(theirs.group_key, a))
    else:
        text = field(fields, 1)
        check_same(f"_spec_ok({category!r}, {text!r})",
                   run(ours._spec_ok, category, text, mine_registry),
                   run(theirs._spec_ok, category, text, plain_registry))


if __name__ == "__main__":
    fuzzing.main(test_one_input)
