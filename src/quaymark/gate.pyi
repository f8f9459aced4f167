"""One decision per gate capture: a container number to use, or a refusal that says why."""

from collections.abc import Iterable, Iterator
from dataclasses import dataclass
from typing import Final, Literal

from quaymark import boxcode as boxcode
from quaymark import fusion as fusion
from quaymark import merge as merge

_Field = Literal["container_no", "iso_type"]
_Category = Literal["owner_code", "serial"]
_Reason = Literal[
    "agreed",
    "repaired",
    "merged",
    "single_view",
    "computed_check_digit",
    "no_reading",
    "no_valid_number",
    "unregistered",
    "disagreement",
    "unverified_check_digit",
    "only_one_view",
    "insufficient_support",
    "too_large",
]
_AcceptedReason = Literal["agreed", "repaired", "merged", "single_view", "computed_check_digit"]

FIELD_CONTAINER_NO: Final = "container_no"
FIELD_ISO_TYPE: Final = "iso_type"
FIELDS: Final[tuple[Literal["container_no"], Literal["iso_type"]]]
CATEGORY_OWNER_CODE: Final = "owner_code"
CATEGORY_SERIAL: Final = "serial"
CATEGORIES: Final[tuple[Literal["owner_code"], Literal["serial"]]]

REASON_AGREED: Final = "agreed"
REASON_REPAIRED: Final = "repaired"
REASON_MERGED: Final = "merged"
REASON_SINGLE_VIEW: Final = "single_view"
REASON_COMPUTED_CHECK_DIGIT: Final = "computed_check_digit"
REASON_NO_READING: Final = "no_reading"
REASON_NO_VALID_NUMBER: Final = "no_valid_number"
REASON_UNREGISTERED: Final = "unregistered"
REASON_DISAGREEMENT: Final = "disagreement"
REASON_UNVERIFIED_CHECK_DIGIT: Final = "unverified_check_digit"
REASON_ONLY_ONE_VIEW: Final = "only_one_view"
REASON_INSUFFICIENT_SUPPORT: Final = "insufficient_support"
REASON_TOO_LARGE: Final = "too_large"
REASONS: Final[tuple[_Reason, ...]]
ACCEPTED_REASONS: Final[frozenset[_AcceptedReason]]

LP_FLOOR: Final[float]
LP_NAN: Final[float]

@dataclass(frozen=True)
class Policy:
    min_support: int = 2
    accept_single_view: bool = False
    accept_computed_check_digit: bool = False
    require_registered: bool = True
    max_images: int = 100
    max_candidates: int = 100
    max_fragments: int = 100
    def __post_init__(self) -> None: ...

@dataclass(frozen=True)
class ImageEvidence:
    file: str | None
    container_no: str | None
    iso_type: str | None

@dataclass(frozen=True)
class CaptureReading:
    container_no: str | None
    accepted: bool
    reason: _Reason
    confidence: float
    support: int
    views: int
    iso_type: str | None
    iso_type_accepted: bool
    iso_type_description: str | None
    evidence: tuple[ImageEvidence, ...]

def normalize_reading(text: object, field: _Field) -> str | None: ...
def read_capture(
    images: Iterable[object],
    registry: boxcode.OwnerCodeRegistry | None = None,
    policy: Policy | None = None,
) -> CaptureReading: ...
def read_captures(
    images: Iterable[object],
    registry: boxcode.OwnerCodeRegistry | None = None,
    policy: Policy | None = None,
    *,
    images_per_capture: int | None = None,
    open_captures: int = 1,
) -> Iterator[tuple[str, CaptureReading]]: ...
