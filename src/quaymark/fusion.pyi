"""Multi-view fusion of the readings of one gate capture."""

from quaymark import boxcode as boxcode

def _spec_ok(
    category: str, text: str, registry: boxcode.OwnerCodeRegistry | None = None
) -> bool: ...
def edit_distance(a: str, b: str) -> int: ...
def has_consensus(views: list[list[tuple[str, float]]], max_ratio: float = 0.3) -> bool: ...
def fuse_candidates(
    views: list[list[tuple[str, float]]],
    category: str,
    registry: boxcode.OwnerCodeRegistry | None = None,
    require_consensus: bool = True,
    max_ratio: float = 0.3,
) -> tuple[str, float, bool, str]: ...
def group_key(file_name: str) -> str: ...
