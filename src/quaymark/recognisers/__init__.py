"""Recognisers: cropped field images in, the reader's readings out.

Each recogniser turns one cropped image of a field (a container number or a size-type code, as
a text detector cut it from a camera frame) into that field's readings: the k best
``(text, natural log probability)`` pairs, best first, spelt raw as the engine spells them::

    from quaymark.recognisers import Tesseract, TrOCR

    readings = Tesseract(beams=5).read("crop.png", field="container_no")
    batch = TrOCR(beams=5).read_batch(["a.png", "b.png"], field="container_no")

They need the ``ocr`` extra (``pip install "quaymark[ocr]"``; Tesseract also needs Debian's
tesseract-ocr and tesseract-ocr-eng). This module imports without it: the engines load on first
use, and a missing one raises an ImportError that names the install command. There is no text
detector here: the crops come in already cut.
"""

from __future__ import annotations

from ._common import FIELDS, INSTALL_HINT, Reading
from .tesseract import Tesseract
from .trocr import TrOCR

__all__ = ["FIELDS", "INSTALL_HINT", "Reading", "Tesseract", "TrOCR"]
