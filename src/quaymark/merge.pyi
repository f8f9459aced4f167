from collections.abc import Iterable
from dataclasses import dataclass
from typing import Literal, Protocol, TypeVar

from typing_extensions import TypeAlias

from quaymark import boxcode as boxcode

_How: TypeAlias = Literal["joined", "computed_check_digit", "failed"]

#: A box (x1, y1, x2, y2), read by index: a tuple, a list, a numpy array.
class _Box(Protocol):
    def __getitem__(self, index: int, /) -> float: ...

#: What order_fragment reads of a fragment: its box. Read-only members, so that frozen records,
#: named tuples and plain objects all qualify.
class _Boxed(Protocol):
    @property
    def box(self) -> _Box: ...

#: What pair_fragments reads of a fragment, and merge_owner_serial of its text.
class _Fragment(_Boxed, Protocol):
    @property
    def category(self) -> str: ...
    @property
    def text(self) -> str: ...

#: The caller's own fragment class, which comes back in the pairs.
_FragmentT = TypeVar("_FragmentT", bound=_Fragment)
#: The caller's own class of the owner-code fragment.
_OwnerT = TypeVar("_OwnerT", bound=_Boxed)
#: The caller's own class of the serial fragment.
_SerialT = TypeVar("_SerialT", bound=_Boxed)

@dataclass(frozen=True)
class MergeResult:
    number: str | None
    ok: bool
    how: _How
    owner: str = ""
    serial: str = ""

def merge_owner_serial(owner: str | None, serial: str | None) -> MergeResult: ...

# Pairs are (owner code, serial). The fragments are read once, so an iterator will do.
def pair_fragments(
    fragments: Iterable[_FragmentT],
) -> list[tuple[_FragmentT, _FragmentT]]: ...
def _center(box: _Box) -> tuple[float, float]: ...
def order_fragment(
    owner: _OwnerT, serial: _SerialT
) -> tuple[_OwnerT | _SerialT, _OwnerT | _SerialT]: ...
