"""Fuzz target for quaymark.merge.

    python fuzz/fuzz_merge.py [libFuzzer options] [corpus directories]

The first byte picks the operation. merge_owner_serial takes the first two fields; the
geometry operations read fragments from the fields, one per field as "category,x1,y1,x2,y2"
("o" and "s" standing for the two categories, coordinates read as integers where they can be,
else as floats, else kept as text). Checks: nothing crashes; the answer is the plain
rendering's (the very fragment objects, in the same pairs and order); a merge result with ok
true holds a number that is_valid accepts.
"""

import fuzzing
from fuzzing import check_same, field, run, split

import quaymark.boxcode as boxcode
import quaymark.merge as ours

theirs = fuzzing.pure_python.merge
CATEGORY = {"o": "owner_code", "s": "serial"}


class Fragment:
    def __init__(self, category, box):
        self.category = category
        self.text = ""
        self.box = box

    def __repr__(self):
        return f"Fragment({self.category!r}, {self.box!r})"


def coordinate(token):
    for kind in (int, float):
        try:
            return kind(token)
        except ValueError:
            pass
    return token


def fragment(text):
    category, *box = text.split(",")
    return Fragment(CATEGORY.get(category, category), tuple(map(coordinate, box)))


def same_objects(what, ours_result, theirs_result):
    """The geometry operations hand back the caller's own fragments: compare identities."""
    def ids(outcome):
        if outcome[0] != "ok":
            return outcome[0], type(outcome[1])
        value = outcome[1]
        if isinstance(value, list):
            return "ok", type(value), [tuple(map(id, pair)) for pair in value]
        return "ok", type(value), tuple(map(id, value))

    assert ids(ours_result) == ids(theirs_result), (what, ours_result, theirs_result)


def test_one_input(data):
    options, fields = split(data)
    op = options % 4
    if op == 0:
        owner, serial = fields[0], field(fields, 1)
        result = run(ours.merge_owner_serial, owner, serial)
        check_same(f"merge_owner_serial({owner!r}, {serial!r})", result,
                   run(theirs.merge_owner_serial, owner, serial))
        if result[0] == "ok" and result[1].ok:
            assert boxcode.is_valid(result[1].number), result
        return
    fragments = [fragment(text) for text in fields]
    if op == 1:
        box = fragments[0].box
        check_same(f"_center({box!r})", run(ours._center, box), run(theirs._center, box))
    elif op == 2:
        pair = fragments[0], (fragments + fragments)[1]
        same_objects(f"order_fragment{pair!r}", run(ours.order_fragment, *pair),
                     run(theirs.order_fragment, *pair))
    else:
        same_objects(f"pair_fragments({fragments!r})", run(ours.pair_fragments, fragments),
                     run(theirs.pair_fragments, fragments))


if __name__ == "__main__":
    fuzzing.main(test_one_input)
