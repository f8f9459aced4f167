"""Which images make a capture: the open captures of a stream and the ways each one ends."""

from __future__ import annotations

from collections.abc import Iterable
from dataclasses import dataclass, field
from typing import Generic, TypeVar

from .parsing import END, IMAGE_END

P = TypeVar("P")

# How many ended capture keys are kept to tell a split capture: a key that comes back after its
# capture ended. The most recent ones only, so that an endless stream runs in constant memory
# (some 100 bytes a key); a key that comes back later than this many captures is a new capture.
SPLIT_KEYS = 100_000


@dataclass(slots=True)
class Capture(Generic[P]):
    """An open capture: its key, what stands for its images, and when its last one came."""

    key: str | None
    items: list[P] = field(default_factory=list[P])
    last_seen: float = 0.0
    split: bool = False
    # For the caller: the index of its first item where that is all its own.
    first: int = -1


class Grouper(Generic[P]):
    """The captures of a stream, as its lines come.

    A capture ends when an end line names it, when it holds ``images_per_capture`` images, when
    more than ``open_captures`` are open (the one opened first ends), when no image of it came
    for ``timeout`` seconds (``expire``), or when the input ends (``finish``). An image without
    a key is a capture alone, which ends the capture opened first when every lane is taken.
    Every method returns the captures it ended, in the order they
    ended.
    """

    def __init__(
        self,
        open_captures: int,
        images_per_capture: int | None,
        split_keys: int = SPLIT_KEYS,
    ) -> None:
        self.open_captures = open_captures
        self.images_per_capture = images_per_capture
        self.split_keys = split_keys
        self.open: dict[str, Capture[P]] = {}
        # Keys of ended captures, the oldest first: a dict as an ordered set.
        self.ended: dict[str, None] = {}
        self.split = 0

    def add(self, key: str | None, kind: int, item: P, now: float, first: int = -1) -> list[Capture[P]]:
        done: list[Capture[P]] = []
        if key is None:
            # A capture alone, which takes a lane while it is read: with every lane taken, the
            # capture opened first ends before it.
            if self.open and len(self.open) >= self.open_captures:
                done.append(self._end(next(iter(self.open))))
            done.append(Capture(key, [item], now, False, first))
            return done
        capture = self.open.get(key)
        if capture is None:
            if kind == END:
                return done  # the end of a capture that is not open: nothing to end
            split = key in self.ended
            if split:
                self.split += 1
            capture = self.open[key] = Capture(key, [], now, split, first)
            if len(self.open) > self.open_captures:
                done.append(self._end(next(iter(self.open))))
        if kind != END:
            capture.items.append(item)
            capture.last_seen = now
        if (
            kind >= END
            or self.images_per_capture is not None
            and len(capture.items) >= self.images_per_capture
        ):
            done.append(self._end(key))
        return done

    def _end(self, key: str) -> Capture[P]:
        capture = self.open.pop(key)
        if self.split_keys:
            ended = self.ended
            if key in ended:
                del ended[key]
            elif len(ended) >= self.split_keys:
                del ended[next(iter(ended))]
            ended[key] = None
        return capture

    def expire(self, now: float, timeout: float) -> list[Capture[P]]:
        """The captures that no image has reached for ``timeout`` seconds by ``now``."""
        late = [key for key, c in self.open.items() if now - c.last_seen >= timeout]
        return [self._end(key) for key in late]

    def deadline(self, timeout: float) -> float | None:
        """When the next capture times out, if one is open."""
        if not self.open:
            return None
        return min(c.last_seen for c in self.open.values()) + timeout

    def finish(self) -> list[Capture[P]]:
        return [self._end(key) for key in list(self.open)]

    def __iter__(self) -> Iterable[Capture[P]]:
        return iter(self.open.values())

    def mark(self) -> None:
        """Forget the first items of the open captures: what follows starts afresh."""
        for capture in self.open.values():
            capture.first = -1


assert IMAGE_END > END  # add() tests kind >= END for both
