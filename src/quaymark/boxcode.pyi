"""ISO 6346 container-code rules."""

import re
from _typeshed import FileDescriptorOrPath
from collections.abc import Iterable, Mapping
from dataclasses import dataclass

from typing_extensions import Self

__all__ = [
    "CONFUSION_PAIRS",
    "RE_CONTAINER_NO",
    "RE_OWNER_CODE",
    "RE_SERIAL",
    "ContainerNumber",
    "compute_check_digit",
    "is_valid",
    "is_valid_owner_code",
    "is_valid_size_type",
    "normalize",
    "parse",
    "repair",
]

def _build_letter_values() -> dict[str, int]: ...

#: The value of each letter in the check-digit sum: A=10 upward, skipping multiples of 11.
LETTER_VALUE: dict[str, int]
#: A container number in normal form: owner letters, category U, J or Z, serial, check digit.
RE_CONTAINER_NO: re.Pattern[str]
#: An owner code: three letters and the category identifier U, J or Z.
RE_OWNER_CODE: re.Pattern[str]
#: A serial of six digits, or seven with the check digit.
RE_SERIAL: re.Pattern[str]
#: The recogniser's digit/letter confusions that repair swaps, each character to its partner.
CONFUSION_PAIRS: dict[str, str]

def compute_check_digit(code10: str) -> int: ...
def normalize(code: str | None) -> str: ...
def is_valid(code: str | None) -> bool: ...
@dataclass(frozen=True)
class ContainerNumber:
    owner_code: str
    category: str
    serial: str
    check_digit: int
    @property
    def code(self) -> str: ...

def parse(code: str | None) -> ContainerNumber | None: ...

# Any mapping will do: the repair only asks whether a character is a key, and for its partner.
def repair(
    code: str | None, max_substitutions: int = 2, confusion: Mapping[str, str] | None = None
) -> tuple[str | None, int]: ...

#: The size-type code's first character: the length it stands for.
LENGTH_CODES: dict[str, str]
#: The second character: the height (letters mark over-width containers).
HEIGHT_CODES: dict[str, str]
#: The third character, the type group: its listed subtype digits and its description.
TYPE_CODES: dict[str, tuple[set[str], str]]

def is_valid_size_type(code: str | None, strict: bool = False) -> bool: ...
def describe_size_type(code: str | None) -> str | None: ...
def is_valid_owner_code(code: str | None, registry: OwnerCodeRegistry | None = None) -> bool: ...

class OwnerCodeRegistry:
    codes: set[str]
    def __init__(self, codes: Iterable[str | None]) -> None: ...
    # The file is opened as open() opens it: a path as str, bytes or os.PathLike, or a file
    # descriptor. A subclass's from_file builds that subclass.
    @classmethod
    def from_file(cls, path: FileDescriptorOrPath) -> Self: ...
    def __len__(self) -> int: ...
    def __contains__(self, code: str | None) -> bool: ...
    def is_registered(self, code: str | None) -> bool: ...
    def prefixes_allowing(self, position: int, prefix: str | None) -> set[str]: ...
