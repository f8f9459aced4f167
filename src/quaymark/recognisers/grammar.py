"""The shapes a field's reading can take, as a prefix automaton over characters.

Constrained decoding keeps only the continuations from which the text can still become such a
shape. A container number is three owner letters, the category letter U, J or Z, six serial
digits and the check digit, with the separators a painted number shows (a space or a hyphen,
one at a time, between its characters); a size-type code is its four characters: a length code,
a height code, a type group and a subtype digit, the codes those of ``boxcode``. One leading
space is let through, as word-piece vocabularies begin a word with one.
"""

from __future__ import annotations

import string
from typing import Optional

from quaymark import boxcode

#: A state: (characters of the shape read so far, whether the last character was a separator).
State = tuple[int, bool]
START: State = (0, False)


class Grammar:
    """Characters per position of the shape, and the separators allowed inside it."""

    def __init__(self, slots: tuple[frozenset[str], ...], separators: frozenset[str]) -> None:
        self.slots = slots
        self.separators = separators
        self.alphabet = frozenset().union(*slots, separators, " ")

    @property
    def states(self) -> int:
        """How many states ``index`` numbers."""
        return 2 * (len(self.slots) + 1)

    @staticmethod
    def index(state: State) -> int:
        return 2 * state[0] + state[1]

    def step(self, state: State, ch: str) -> Optional[State]:
        """The state after one more character, or None when no shape goes on so."""
        p, after_sep = state
        if p < len(self.slots) and ch in self.slots[p]:
            return (p + 1, False)
        if after_sep:
            return None
        if 0 < p < len(self.slots) and ch in self.separators:
            return (p, True)
        if p == 0 and ch == " ":
            return (0, True)
        return None

    def feed(self, state: Optional[State], text: str) -> Optional[State]:
        for ch in text:
            if state is None:
                break
            state = self.step(state, ch)
        return state

    def complete(self, state: Optional[State]) -> bool:
        """Whether the text read so far is a whole shape (so that it may end here)."""
        return state is not None and state[0] == len(self.slots) and not state[1]

    def matches(self, text: str) -> bool:
        return self.complete(self.feed(START, text))


_LETTERS = frozenset(string.ascii_uppercase)
_DIGITS = frozenset(string.digits)

GRAMMARS = {
    "container_no": Grammar(
        (_LETTERS,) * 3 + (frozenset("UJZ"),) + (_DIGITS,) * 7, frozenset(" -")
    ),
    "iso_type": Grammar(
        (
            frozenset(boxcode.LENGTH_CODES),
            frozenset(boxcode.HEIGHT_CODES),
            frozenset(boxcode.TYPE_CODES),
            _DIGITS,
        ),
        frozenset(),
    ),
}
