"""Which images make a capture: the open captures of a stream and the ways each one ends."""

from __future__ import annotations

from collections.abc import Iterator
from dataclasses import dataclass, field
from typing import Any, Union

from .parsing import END, IMAGE_END

# How many ended capture keys are kept to tell a split capture: a key that comes back after its
# capture ended. The most recent ones only, so that an endless stream runs in constant memory
# (some 100 bytes a key); a key that comes back later than this many captures is a new capture.
SPLIT_KEYS = 100_000

# What stands for a capture's images: runs of images that follow each other in one block,
# (start, count) in the block's list of images; or, for images of earlier blocks, their lines
# (where another process read them) or the images themselves with their truths (where this one
# did).
Piece = Union[tuple[int, int], list[bytes], list[tuple[dict[str, Any], "dict[str, Any] | None"]]]


@dataclass(slots=True)
class Capture:
    """An open capture: its key, the pieces of its images, and when its last one came."""

    key: str | None
    pieces: list[Piece] = field(default_factory=list[Piece])
    count: int = 0  # its images
    last_seen: float = 0.0
    split: bool = False
    # The position of its first image in the block where it began, while all its images are
    # of that block; else -1.
    first: int = -1
    kept: int = 0  # the images in its pieces: all of them, or the first ``hold``


class Grouper:
    """The captures of a stream, as its runs of images come.

    A run is images of one key that follow each other. A capture ends when an end line names
    it, when it holds ``images_per_capture`` images (the rest of a longer run opens a capture
    again, a split one), when more than ``open_captures`` are open (the one opened first ends),
    when no image of it came for ``timeout`` seconds (``expire``), or when the input ends
    (``finish``). An image without a key is a capture alone, which ends the capture opened first
    when every lane is taken. Every method returns the captures it ended, in the order they
    ended. A capture keeps its first ``hold`` images only, when that is given: what the reader
    needs to refuse a capture larger than it takes, so that a key repeated without end costs no
    more memory than that.
    """

    def __init__(
        self,
        open_captures: int,
        images_per_capture: int | None,
        split_keys: int = SPLIT_KEYS,
        hold: int | None = None,
    ) -> None:
        self.open_captures = open_captures
        self.images_per_capture = images_per_capture
        self.hold = hold
        self.split_keys = split_keys
        self.open: dict[str, Capture] = {}
        # Keys of ended captures, the oldest first: a dict as an ordered set.
        self.ended: dict[str, None] = {}
        self.split = 0

    def add(self, key: str | None, kind: int, start: int, n: int, now: float) -> list[Capture]:
        """A run of ``n`` images (from ``start``) of the capture ``key``; ``kind`` END or
        IMAGE_END: the capture ends after it."""
        done: list[Capture] = []
        if key is None:
            # Captures alone, each of which takes a lane while it is read: with every lane
            # taken, the capture opened first ends before it.
            for i in range(start, start + n):
                if self.open and len(self.open) >= self.open_captures:
                    done.append(self._end(next(iter(self.open))))
                done.append(Capture(None, [(i, 1)], 1, now, False, i, 1))
            return done
        per = self.images_per_capture
        hold = self.hold
        opened = self.open
        while True:
            capture = opened.get(key)
            if capture is None:
                if n == 0:
                    return done  # the end of a capture that is not open: nothing to end
                split = key in self.ended
                if split:
                    self.split += 1
                capture = opened[key] = Capture(key, [], 0, now, split, start)
                if len(opened) > self.open_captures:
                    done.append(self._end(next(iter(opened))))
            take = n if per is None else min(n, per - capture.count)
            if take:
                keep = take if hold is None else min(take, hold - capture.kept)
                if keep > 0:
                    capture.pieces.append((start, keep))
                    capture.kept += keep
                capture.count += take
                capture.last_seen = now
                start += take
                n -= take
            if per is not None and capture.count >= per:
                done.append(self._end(key))
                if n:
                    continue
            elif kind >= END:
                done.append(self._end(key))
            return done

    def _end(self, key: str) -> Capture:
        capture = self.open.pop(key)
        if self.split_keys:
            ended = self.ended
            if key in ended:
                del ended[key]
            elif len(ended) >= self.split_keys:
                del ended[next(iter(ended))]
            ended[key] = None
        return capture

    def expire(self, now: float, timeout: float) -> list[Capture]:
        """The captures that no image has reached for ``timeout`` seconds by ``now``."""
        late = [key for key, c in self.open.items() if now - c.last_seen >= timeout]
        return [self._end(key) for key in late]

    def deadline(self, timeout: float) -> float | None:
        """When the next capture times out, if one is open."""
        if not self.open:
            return None
        return min(c.last_seen for c in self.open.values()) + timeout

    def finish(self) -> list[Capture]:
        return [self._end(key) for key in list(self.open)]

    def __iter__(self) -> Iterator[Capture]:
        return iter(self.open.values())


assert IMAGE_END > END  # add() tests kind >= END for both
