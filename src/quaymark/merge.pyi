from dataclasses import dataclass

from quaymark import boxcode as boxcode

@dataclass(frozen=True)
class MergeResult:
    number: str | None
    ok: bool
    how: str
    owner: str = ""
    serial: str = ""

def merge_owner_serial(owner: str, serial: str) -> MergeResult: ...
def pair_fragments(fragments: list) -> list[tuple]: ...
def _center(box) -> tuple[float, float]: ...
def order_fragment(owner, serial) -> tuple: ...
