"""Multi-view fusion of the readings of one gate capture."""

import os
from collections.abc import Iterable, Sequence
from typing import Literal

from typing_extensions import TypeAlias

from quaymark import boxcode as boxcode

# One view: the recogniser's candidates for one field of one image, (text, log probability)
# best first; None or an empty list for a view that read nothing.
_View: TypeAlias = list[tuple[str, float]] | None
_Mode: TypeAlias = Literal[
    "empty", "single_view", "no_consensus", "candidate_sum", "positional_vote"
]

def _spec_ok(
    category: str, text: str, registry: boxcode.OwnerCodeRegistry | None = None
) -> bool: ...
def edit_distance(a: str, b: str) -> int: ...

# The views are read once here, but more than once by fuse_candidates: a sequence there.
def has_consensus(views: Iterable[_View], max_ratio: float = 0.3) -> bool: ...
def fuse_candidates(
    views: Sequence[_View],
    category: str,
    registry: boxcode.OwnerCodeRegistry | None = None,
    require_consensus: bool = True,
    max_ratio: float = 0.3,
) -> tuple[str, float, bool, _Mode]: ...

# A path as os.path takes it, of text: the key is matched by a text pattern, so bytes (and
# paths of bytes) are refused with TypeError.
def group_key(file_name: str | os.PathLike[str]) -> str: ...
