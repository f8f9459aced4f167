"""``quaymark recognise``: cropped field images in, the reader's JSON Lines out.

::

    quaymark recognise IMAGE... [--field container_no|iso_type] [--engine tesseract|trocr]
                       [--model NAME] [--beams K] [--constrained | --no-constrained]
                       [--batch-size N] [--threads N] [--segmentation auto|line|block]

One line per image, in the order given, in the format ``quaymark read`` takes::

    {"file": "crops/5-300000001-OCR-AH-A01.png",
     "fields": {"container_no": [["CSQU 305438 3", -0.0476], ["CSQU 305438 B", -6.8473]]}}

so that ``quaymark recognise ... | quaymark read`` goes from crops to decisions. ``file`` is the
path as given (the reader groups images into captures by its file name). A file that exists but
is not an image that can be decoded is read as nothing (an empty list), with a warning. The
images per second go to standard error at the end. Exit statuses: 0 done; 1 an image that does
not exist or cannot be opened, a recogniser that cannot start (the ``ocr`` extra or Tesseract's
model missing, a model that cannot be loaded); 2 usage errors.
"""

from __future__ import annotations

import argparse
import json
import os
import sys
import time
from typing import Any

from ._common import FIELDS, open_image

ENGINES = ("tesseract", "trocr")


def _positive(text: str) -> int:
    try:
        value = int(text)
    except ValueError:
        value = 0
    if value < 1:
        raise argparse.ArgumentTypeError(f"not a positive integer: {text!r}")
    return value


def add_parser(subparsers: Any) -> argparse.ArgumentParser:
    """Add the ``recognise`` command to a parser's subcommands."""
    from .trocr import DEFAULT_MODEL

    parser: argparse.ArgumentParser = subparsers.add_parser(
        "recognise",
        help="read cropped field images with a recogniser, one JSON line per image",
        description="Read cropped images of one field (as a text detector cut them from the "
        "camera frames) and write the recogniser's k best readings of each as JSON Lines in "
        "the format 'quaymark read' takes. The images per second go to standard error.",
    )
    parser.add_argument("images", nargs="+", metavar="IMAGE", help="cropped field images")
    parser.add_argument("--field", choices=FIELDS, default="container_no",
                        help="the field the crops show (default container_no)")
    parser.add_argument("--engine", choices=ENGINES, default="tesseract",
                        help="tesseract (Tesseract's LSTM engine) or trocr (a Hugging Face "
                        "vision-encoder-decoder model); default tesseract")
    parser.add_argument("--model", metavar="NAME",
                        help=f"trocr: a model on the Hugging Face hub or a local folder "
                        f"(default {DEFAULT_MODEL})")
    parser.add_argument("--beams", type=_positive, default=5, metavar="K",
                        help="readings per image, the beam's width (default 5)")
    parser.add_argument("--constrained", action=argparse.BooleanOptionalAction, default=None,
                        help="trocr: keep only beams that can still spell a number of the field "
                        "(default: not constrained)")
    parser.add_argument("--batch-size", type=_positive, metavar="N",
                        help="trocr: images per batch (default 10)")
    parser.add_argument("--threads", type=_positive, metavar="N",
                        help="trocr: torch threads (default: the cores, at most 8)")
    parser.add_argument("--segmentation", choices=("auto", "line", "block"),
                        help="tesseract: one line, a block of lines, or by the crop's shape "
                        "(default auto)")
    parser.set_defaults(run=run, parser=parser)
    return parser


def _recogniser(args: argparse.Namespace) -> Any:
    parser: argparse.ArgumentParser = args.parser
    if args.engine == "tesseract":
        for option in ("model", "constrained", "batch_size", "threads"):
            if getattr(args, option) is not None:
                parser.error(f"--{option.replace('_', '-')} is an option of --engine trocr")
        from .tesseract import Tesseract

        return Tesseract(beams=args.beams, segmentation=args.segmentation or "auto")
    if args.segmentation is not None:
        parser.error("--segmentation is an option of --engine tesseract")
    from .trocr import DEFAULT_MODEL, TrOCR

    options: dict[str, Any] = {}
    for option in ("constrained", "batch_size", "threads"):
        if getattr(args, option) is not None:
            options[option] = getattr(args, option)
    return TrOCR(args.model or DEFAULT_MODEL, beams=args.beams, **options)


def _describe(engine: Any) -> str:
    if hasattr(engine, "batch_size"):
        mode = "constrained" if engine.constrained else "unconstrained"
        return (f"trocr {engine.model}, {engine.beams} beams, {mode}, batches of "
                f"{engine.batch_size}, {engine.threads} threads")
    return f"tesseract, {engine.beams} beams"


def _quiet_transformers() -> None:
    """Keep the library's loading bars and reports off standard error (this process is ours)."""
    from ._common import need

    # torch first: transformers imported without it would stay without it in this process.
    need("torch", "the TrOCR recogniser")
    logging = need("transformers", "the TrOCR recogniser").utils.logging
    logging.set_verbosity_error()
    logging.disable_progress_bar()


def _fail(message: str) -> int:
    print(f"quaymark: {message}", file=sys.stderr)
    return 1


def run(args: argparse.Namespace) -> int:
    """Run ``quaymark recognise``; return the exit status."""
    engine = _recogniser(args)
    for path in args.images:
        if not os.path.isfile(path) or not os.access(path, os.R_OK):
            why = "no such file" if not os.path.exists(path) else "cannot be opened"
            return _fail(f"{path}: {why}")
    started = time.perf_counter()
    try:
        if args.engine == "trocr":
            _quiet_transformers()
        engine.load()
    except ImportError as exc:
        return _fail(str(exc))
    except (OSError, ValueError, RuntimeError) as exc:
        what = f"model {engine.model!r}" if hasattr(engine, "model") else "Tesseract"
        return _fail(f"cannot load {what}: {exc}")
    loaded = time.perf_counter() - started
    step = getattr(engine, "batch_size", 1)
    out = sys.stdout
    for at in range(0, len(args.images), step):
        paths = args.images[at : at + step]
        images = [open_image(p) for p in paths]
        for path, image in zip(paths, images):
            if image is None:
                print(f"quaymark recognise: {path}: not an image that can be read; "
                      "read as nothing", file=sys.stderr)
        got = engine.read_batch([im for im in images if im is not None], args.field)
        readings = iter(got)
        for path, image in zip(paths, images):
            beam = next(readings) if image is not None else []
            record = {"file": path, "fields": {args.field: [[t, lp] for t, lp in beam]}}
            out.write(json.dumps(record) + "\n")
        out.flush()
    rate = engine.images_per_second
    print(f"quaymark recognise: {len(args.images)} images, {rate:.2f} images/s "
          f"({_describe(engine)}; started in {loaded:.1f} s)", file=sys.stderr)
    return 0
