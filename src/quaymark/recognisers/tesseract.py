"""Tesseract's LSTM engine through tesserocr: per-character alternatives into k-best readings."""

from __future__ import annotations

import math
import os
import time
from collections.abc import Iterable
from pathlib import Path
from typing import Any, Literal

from ._common import ImageLike, Reading, Throughput, as_list, check_field, need, open_image

#: Where Debian's tesseract-ocr-eng puts its model, newest first.
TESSDATA_DIRS = ("/usr/share/tesseract-ocr/5/tessdata", "/usr/share/tesseract-ocr/4.00/tessdata")

#: An alternative the engine gave 0 % still costs only so much.
P_FLOOR = 1e-3

#: The width to height ratio from which "auto" reads a number's crop as one line.
WIDE = 3.3

Segmentation = Literal["auto", "line", "block"]
_PSM = {"line": "SINGLE_LINE", "block": "SINGLE_BLOCK"}


def tessdata_dir() -> Path:
    """The folder of eng.traineddata: $TESSDATA_PREFIX when set, else Debian's."""
    prefix = os.environ.get("TESSDATA_PREFIX")
    for d in ([prefix] if prefix else []) + list(TESSDATA_DIRS):
        if (Path(d) / "eng.traineddata").is_file():
            return Path(d)
    raise FileNotFoundError(
        "eng.traineddata not found in "
        + ", ".join(([prefix] if prefix else []) + list(TESSDATA_DIRS))
        + ": install tesseract-ocr-eng (apt-get) or set TESSDATA_PREFIX"
    )


def k_best(positions: list[list[tuple[str, float]]], k: int) -> list[Reading]:
    """The k likeliest texts through the per-position alternatives (log probabilities).

    A beam of width k over the positions; a text reached twice keeps its better score.
    """
    beam: list[tuple[float, str]] = [(0.0, "")]
    for alternatives in positions:
        grown = [(lp + alp, text + ch) for lp, text in beam for ch, alp in alternatives]
        grown.sort(key=lambda c: -c[0])  # stable: ties keep the engine's order
        beam = grown[:k]
    best: dict[str, float] = {}
    for lp, text in beam:
        if text and text not in best:
            best[text] = lp
    return [(text, round(min(lp, 0.0), 4) + 0.0) for text, lp in best.items()]


class Tesseract:
    """Tesseract's LSTM engine (OEM 1) reading one cropped field per image.

    Each symbol's alternatives come from the engine's choice iterator (``lstm_choice_mode=2``;
    the engine's own choice added when the iterator lacks it), their confidences (0-100) divided
    by 100 and floored at ``P_FLOOR``; a text's log probability is the sum of their logs, and
    word and line breaks enter the texts as the fixed characters " " and "\\n" they are. The
    k best texts come from a beam of width ``beams`` over the symbols.

    ``segmentation`` is how the engine cuts the crop: "line" (one line of text), "block" (a
    uniform block: a number on two lines, or painted down a post one character a row) or
    "auto": "line" for a size-type code and for a number's crop at least 3.3 times as wide as
    it is high (a number on one line with its margins is wider than that, one on two lines or
    down a post narrower), else "block". ``read`` takes it per call too. The crop is read as given, without a
    character whitelist: binarising it, scaling it to a cap height of about 40 pixels and
    turning light paint on a dark wall into dark on light are the caller's front end, and
    help the engine a good deal.

    One engine per adapter, started on the first read; an adapter is not for several threads
    at once (give each thread or process its own).
    """

    def __init__(
        self,
        beams: int = 5,
        *,
        segmentation: Segmentation = "auto",
        tessdata: str | os.PathLike[str] | None = None,
        lang: str = "eng",
    ) -> None:
        if not isinstance(beams, int) or beams < 1:
            raise ValueError(f"beams must be a positive integer, not {beams!r}")
        if segmentation not in ("auto", "line", "block"):
            raise ValueError(f"segmentation must be auto, line or block, not {segmentation!r}")
        self.beams = beams
        self.segmentation: Segmentation = segmentation
        self.tessdata = tessdata
        self.lang = lang
        self.throughput = Throughput()
        self._api: Any = None
        self._tesserocr: Any = None

    @property
    def images_per_second(self) -> float:
        """Images read per second of reading, over this adapter's life."""
        return self.throughput.images_per_second

    def _engine(self) -> Any:
        if self._api is None:
            tesserocr = need("tesserocr", "the Tesseract recogniser")
            path = str(self.tessdata) if self.tessdata is not None else str(tessdata_dir())
            api = tesserocr.PyTessBaseAPI(path=path, lang=self.lang, oem=tesserocr.OEM.LSTM_ONLY)
            # Per-character alternatives with their probabilities.
            api.SetVariable("lstm_choice_mode", "2")
            self._tesserocr, self._api = tesserocr, api
        return self._api

    def load(self) -> None:
        """Start the engine now rather than on the first read."""
        self._engine()

    def close(self) -> None:
        """Free the engine; the next read starts a new one."""
        if self._api is not None:
            self._api.End()
            self._api = None

    def __enter__(self) -> Tesseract:
        return self

    def __exit__(self, *exc: object) -> None:
        self.close()

    def read(
        self, image: ImageLike, field: str = "container_no", *,
        segmentation: Segmentation | None = None,
    ) -> list[Reading]:
        """The k best readings of one crop, best first; [] when nothing can be read."""
        check_field(field)
        api = self._engine()
        started = time.perf_counter()
        try:
            return self._read(api, image, field, segmentation or self.segmentation)
        finally:
            self.throughput.add(1, started)

    def read_batch(
        self, images: Iterable[ImageLike], field: str = "container_no", *,
        segmentation: Segmentation | None = None,
    ) -> list[list[Reading]]:
        """``read`` of each image, in order (the engine reads one image at a time)."""
        check_field(field)
        items = as_list(images)
        api = self._engine()
        started = time.perf_counter()
        try:
            return [self._read(api, im, field, segmentation or self.segmentation) for im in items]
        finally:
            self.throughput.add(len(items), started)

    def _read(self, api: Any, image: ImageLike, field: str, segmentation: str) -> list[Reading]:
        pil = open_image(image)
        if pil is None:
            return []
        if pil.mode not in ("1", "L", "RGB", "RGBA"):
            pil = pil.convert("RGB")
        if segmentation == "auto":
            wide = pil.width >= WIDE * pil.height
            segmentation = "line" if field == "iso_type" or wide else "block"
        tesserocr = self._tesserocr
        try:
            api.SetPageSegMode(getattr(tesserocr.PSM, _PSM[segmentation]))
            api.SetImage(pil)
            api.Recognize()
        except RuntimeError:  # the engine gave up on the image
            return []
        return k_best(self._positions(api), self.beams)

    def _positions(self, api: Any) -> list[list[tuple[str, float]]]:
        """Per symbol, its alternatives (the engine's choice first); a word or line break as a
        position of its own with one certain alternative."""
        ril = self._tesserocr.RIL
        it = api.GetIterator()
        positions: list[list[tuple[str, float]]] = []
        level = ril.SYMBOL
        if it is None or it.Empty(level):
            return positions
        while True:
            symbol = it.GetUTF8Text(level)
            if symbol:
                if positions and it.IsAtBeginningOf(ril.WORD):
                    sep = "\n" if it.IsAtBeginningOf(ril.TEXTLINE) else " "
                    positions.append([(sep, 0.0)])
                conf: dict[str, float] = {}
                choices = it.GetChoiceIterator()
                if choices is not None:
                    for choice in choices:
                        text = choice.GetUTF8Text()
                        if text:
                            conf[text] = max(conf.get(text, 0.0), choice.Confidence())
                if symbol not in conf:
                    conf[symbol] = it.Confidence(level)
                alternatives = [
                    (t, math.log(max(P_FLOOR, min(1.0, c / 100.0)))) for t, c in conf.items()
                ]
                alternatives.sort(key=lambda a: (a[0] != symbol, -a[1]))
                positions.append(alternatives)
            if not it.Next(level):
                break
        return positions
