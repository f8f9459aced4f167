"""What the recognisers share: fields, images in, readings out, the missing-extra message."""

from __future__ import annotations

import importlib
import os
import time
from collections.abc import Iterable
from types import ModuleType
from typing import Any, Union

#: The fields a recogniser reads; the reader's own ``gate.FIELDS``, kept here so that the
#: adapters import without the native modules.
FIELDS = ("container_no", "iso_type")

INSTALL_HINT = 'pip install "quaymark[ocr]"'

#: One reading: a text as the engine spelt it and its natural log probability (<= 0).
Reading = tuple[str, float]

#: What ``read`` takes: a pillow image, or the path of an image file.
ImageLike = Union[str, "os.PathLike[str]", Any]


def need(module: str, what: str) -> ModuleType:
    """Import an optional dependency, or raise an ImportError that says how to get it."""
    try:
        return importlib.import_module(module)
    except ImportError as exc:
        raise ImportError(
            f"{what} needs the Python package {module.split('.')[0]!r}, which is not "
            f"installed: {INSTALL_HINT}"
        ) from exc


def check_field(field: str) -> str:
    if field not in FIELDS:
        raise ValueError(f"field must be one of {', '.join(FIELDS)}, not {field!r}")
    return field


def open_image(image: ImageLike) -> Any | None:
    """The image as a loaded pillow image, or None when it cannot be read as one.

    Paths are opened and decoded here, so that a missing, truncated or foreign file is an
    unreadable image (no readings), never an exception in the middle of a batch.
    """
    pil = need("PIL.Image", "reading images")
    try:
        if isinstance(image, (str, bytes, os.PathLike)):
            with pil.open(image) as opened:
                opened.load()
                image = opened.copy()
        elif not isinstance(image, pil.Image):
            return None
        else:
            image.load()
        if image.width < 1 or image.height < 1:
            return None
        return image
    except Exception:  # noqa: BLE001 - any failure to decode is an unreadable image
        return None


class Throughput:
    """Images read and the seconds spent reading them, over an adapter's life."""

    def __init__(self) -> None:
        self.images = 0
        self.seconds = 0.0

    def add(self, images: int, started: float) -> None:
        self.images += images
        self.seconds += time.perf_counter() - started

    @property
    def images_per_second(self) -> float:
        return self.images / self.seconds if self.seconds > 0 else 0.0


def as_list(images: Iterable[ImageLike]) -> list[ImageLike]:
    if isinstance(images, (str, bytes, os.PathLike)):
        raise TypeError("read_batch takes a sequence of images; use read for one")
    return list(images)
