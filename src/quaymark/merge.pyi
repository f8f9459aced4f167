from collections.abc import Iterable
from dataclasses import dataclass
from typing import Literal, Protocol, TypeVar

from typing_extensions import TypeAlias

from quaymark import boxcode as boxcode

_How: TypeAlias = Literal["joined", "computed_check_digit", "failed"]

# A box (x1, y1, x2, y2) is read by index: a tuple, a list, a numpy array.
class _Box(Protocol):
    def __getitem__(self, index: int, /) -> float: ...

# What merge reads of a fragment. Read-only members, so that frozen records, named tuples and
# plain objects all qualify; the functions hand back the caller's own objects.
class _Boxed(Protocol):
    @property
    def box(self) -> _Box: ...

class _Fragment(_Boxed, Protocol):
    @property
    def category(self) -> str: ...
    @property
    def text(self) -> str: ...

_F = TypeVar("_F", bound=_Fragment)
_B1 = TypeVar("_B1", bound=_Boxed)
_B2 = TypeVar("_B2", bound=_Boxed)

@dataclass(frozen=True)
class MergeResult:
    number: str | None
    ok: bool
    how: _How
    owner: str = ""
    serial: str = ""

def merge_owner_serial(owner: str | None, serial: str | None) -> MergeResult: ...

# Pairs are (owner code, serial). The fragments are read once, so an iterator will do.
def pair_fragments(fragments: Iterable[_F]) -> list[tuple[_F, _F]]: ...
def _center(box: _Box) -> tuple[float, float]: ...
def order_fragment(owner: _B1, serial: _B2) -> tuple[_B1 | _B2, _B1 | _B2]: ...
