"""Grammar-constrained beam search: a logits processor over the tokenizer's vocabulary."""

from __future__ import annotations

import re
from typing import Any, Optional

from .grammar import GRAMMARS, START, State


class GrammarLogitsProcessor:
    """Forbids every token that would take a beam's text out of the field's grammar, and the end
    of the text before the grammar is complete.

    Each token's text is decoded once; a token whose characters are not all in the grammar's
    alphabet is never allowed, and for the others a mask per grammar state is built once, so a
    step costs one decode of each beam's state and one masked fill.
    """

    def __init__(self, field: str, tokenizer: Any, torch: Any) -> None:
        self.torch = torch
        self.grammar = grammar = GRAMMARS[field]
        self.eos = tokenizer.eos_token_id
        special = set(tokenizer.all_special_ids)
        size = len(tokenizer)
        self.texts: list[str] = [""] * size
        usable = re.compile("[" + re.escape("".join(sorted(grammar.alphabet))) + "]+")
        self.candidates: list[int] = []
        for i in range(size):
            if i in special:
                continue
            text = tokenizer.convert_tokens_to_string([tokenizer.convert_ids_to_tokens(i)])
            self.texts[i] = text
            if usable.fullmatch(text):
                self.candidates.append(i)
        self.masks: dict[tuple[int, int], Any] = {}  # (state index, vocabulary size) -> mask

    def _state(self, ids: list[int]) -> Optional[State]:
        state: Optional[State] = START
        for i in ids:
            if i < len(self.texts):
                state = self.grammar.feed(state, self.texts[i])
        return state

    def _mask(self, state: Optional[State], vocab: int) -> Any:
        key = (-1 if state is None else self.grammar.index(state), vocab)
        mask = self.masks.get(key)
        if mask is None:
            allowed = [i for i in self.candidates
                       if i < vocab and self.grammar.feed(state, self.texts[i]) is not None]
            if self.grammar.complete(state) or state is None:
                allowed.append(self.eos)
            mask = self.torch.ones(vocab, dtype=self.torch.bool)
            mask[allowed] = False
            self.masks[key] = mask
        return mask

    def __call__(self, input_ids: Any, scores: Any) -> Any:
        vocab = scores.shape[-1]
        rows = [self._mask(self._state(ids), vocab) for ids in input_ids.tolist()]
        return scores.masked_fill(self.torch.stack(rows), float("-inf"))
