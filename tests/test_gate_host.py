"""The capture reader as the host sees it: its stream behaves as a generator does, what it looks up
in the other modules is looked up afresh after any number of calls, and cycles through a stream
are collected."""

import gc

import pytest

from quaymark import boxcode, gate

TRUTH = "CSQU3054383"


def image(number=TRUTH, iso=(), file=None):
    return {"file": file, "fields": {"container_no": [[number, -0.1]],
                                     "iso_type": [[code, -0.1] for code in iso]}}


def warm(images):
    for _ in range(1000):
        gate.read_capture(images)
    return gate.read_capture(images)


def test_the_stream_is_its_own_iterator_and_ends_for_good():
    stream = gate.read_captures([image(file="1-1-OCR-AH.jpg"), image(file="1-2-OCR-AH.jpg")])
    assert iter(stream) is stream
    assert [key for key, _ in stream] == ["1-1", "1-2"]
    with pytest.raises(StopIteration):
        next(stream)

    def failing():
        yield image(file="1-1-OCR-AH.jpg")
        yield image(file="1-2-OCR-AH.jpg")
        raise LookupError("the source broke")

    stream = gate.read_captures(failing())
    assert next(stream)[0] == "1-1"
    with pytest.raises(LookupError):
        next(stream)
    # A generator that raised is finished; the capture it held is not handed out.
    with pytest.raises(StopIteration):
        next(stream)


def test_a_stream_asked_for_more_while_it_runs_refuses():
    class Image(dict):
        def get(self, key, default=None):
            if key == "fields":
                return next(stream)
            return dict.get(self, key, default)

    stream = gate.read_captures([image(), Image(image())])
    assert next(stream)[1].reason == "only_one_view"
    with pytest.raises(ValueError, match="already executing"):
        next(stream)


def test_a_cycle_through_a_stream_is_collected():
    collected = []

    class Source:
        def __init__(self):
            self.stream = None

        def __iter__(self):
            return iter([image(), image()])

        def __del__(self):
            collected.append(True)

    source = Source()
    source.stream = gate.read_captures(source)
    del source
    gc.collect()
    assert collected == [True]


def test_replaced_members_are_seen_by_the_next_call_after_many(monkeypatch):
    images = [image(iso=("45G1",)), image(iso=("45G1",))]
    assert warm(images).reason == "agreed"
    monkeypatch.setattr(boxcode, "is_valid", lambda code: False)
    assert gate.read_capture(images).reason == "no_valid_number"
    monkeypatch.undo()
    assert gate.read_capture(images).reason == "agreed"

    assert warm(images).iso_type_accepted
    monkeypatch.setattr(boxcode, "is_valid_size_type", lambda code, strict=False: False)
    assert not gate.read_capture(images).iso_type_accepted
    monkeypatch.undo()
    assert gate.read_capture(images).iso_type_description == boxcode.describe_size_type("45G1")

    monkeypatch.setattr(gate, "boxcode", None)
    with pytest.raises(AttributeError):
        gate.read_capture(images)


def test_a_table_of_codes_changed_in_place_is_read_as_it_now_stands(monkeypatch):
    # Neither X is a length or height code: two characters that fit no place.
    images = [image(iso=("XXG1",))]
    assert warm(images).evidence[0].iso_type is None
    monkeypatch.setitem(boxcode.LENGTH_CODES, "X", "a length of its own")
    assert gate.read_capture(images).evidence[0].iso_type == "XXG1"
    monkeypatch.undo()
    assert gate.read_capture(images).evidence[0].iso_type is None
