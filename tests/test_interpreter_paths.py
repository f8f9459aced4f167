"""The general paths that the interpreter itself performs: what they raise is what the same
Python code raises, and the helpers they run cannot be turned against the module."""

import pytest

import quaymark.boxcode as boxcode
import quaymark.fusion as fusion


def python_unpack(value):
    a, b = value
    return a, b


def raised(f, *args):
    with pytest.raises(Exception) as info:
        f(*args)
    return type(info.value), str(info.value)


@pytest.mark.parametrize(
    "pair",
    [
        lambda: iter(["a", -1.0, 0.0]),  # too many, from an iterator
        lambda: iter(["a"]),  # too few
        lambda: ["a", -1.0, 0.0],  # an exact list of the wrong length
        lambda: ("a",),
        lambda: 5,  # not iterable
        lambda: None,
    ],
    ids=["iterator-long", "iterator-short", "list", "tuple", "int", "none"],
)
def test_a_candidate_that_does_not_unpack_raises_as_python_does(pair):
    # A single view's first candidate is unpacked as it comes.
    expected = raised(python_unpack, pair())
    got = raised(fusion.fuse_candidates, [[pair()]], "container_no")
    assert got == expected


def test_candidates_that_are_other_pairs_unpack_as_python_does():
    class Pair(tuple):
        pass

    class Swapped(tuple):  # iterates otherwise than its items: unpacking follows __iter__
        def __iter__(self):
            return reversed(tuple(tuple.__iter__(self)))

    for pair in [Pair(("CSQU3054383", -0.1)), iter(["CSQU3054383", -0.1]),
                 Swapped((-0.1, "CSQU3054383"))]:
        assert fusion.fuse_candidates([[pair]], "container_no")[0] == "CSQU3054383"


def test_the_steps_of_from_file_refuse_what_they_are_not_made_for(monkeypatch):
    # An error inside from_file's `with` block shows its frame, and with it the two steps.
    def failing_open(*args, **kwargs):
        raise OSError("no file")

    monkeypatch.setattr(boxcode, "open", failing_open, raising=False)
    with pytest.raises(OSError) as info:
        boxcode.OwnerCodeRegistry.from_file("none.txt")
    monkeypatch.undo()
    frames, tb = [], info.value.__traceback__
    while tb is not None:
        frames.append(tb.tb_frame.f_locals)
        tb = tb.tb_next
    start, read = next((f["start"], f["read"]) for f in frames if "read" in f)
    for call in [lambda: start(), lambda: read(), lambda: read(iter(["MSCU"]), set()),
                 lambda: read(iter(["MSCU"]), frozenset()), lambda: read(iter(["MSCU"]), {})]:
        with pytest.raises(TypeError):
            call()
    kept = start(boxcode.OwnerCodeRegistry, iter([]))  # not a file: the lines are kept
    assert read(iter(["mscu # a comment\n", "\n"]), kept) is None and kept == ["mscu"]
