"""A Hugging Face vision-encoder-decoder recogniser (TrOCR by default) through transformers on CPU
torch: beam search, each reading's log probability the sum of its tokens' log probabilities."""

from __future__ import annotations

import os
import time
from collections.abc import Iterable
from typing import Any

from ._common import ImageLike, Reading, Throughput, as_list, check_field, need, open_image

DEFAULT_MODEL = "microsoft/trocr-base-printed"

#: Tokens generated at most per reading: a number with its spaces takes about 8, so these leave
#: room for a view that reads other text, without letting it run on.
MAX_NEW_TOKENS = {"container_no": 24, "iso_type": 10}


def default_threads() -> int:
    """Torch threads: beam search on this model stops gaining at about 8 cores."""
    try:
        cores = len(os.sched_getaffinity(0))
    except (AttributeError, OSError):
        cores = os.cpu_count() or 1
    return max(1, min(8, cores))


class TrOCR:
    """A vision-encoder-decoder model reading one cropped field per image.

    ``model`` is a model name on the Hugging Face hub, downloaded on first use through the hub
    cache, or a local folder holding one. Beam search of width ``beams`` returns up to ``beams``
    readings per image: their texts as the tokenizer decodes them (special tokens dropped, outer
    spaces stripped; a text that two token sequences spell is given once, with the better
    score), their log probabilities the sums of the generated tokens' natural log probabilities,
    end token included, under the model's whole vocabulary (never the beam's length-normalised
    score), rounded to 4 decimals. Beams are ranked by that sum too (no length penalty).

    ``constrained`` keeps in the beam only the continuations that can still spell a shape of
    the field (``grammar.GRAMMARS``): owner letters, the category letter, digits and separators
    for a container number; the four characters of a size-type code. The scores stay the
    model's own, not renormalised over what the grammar allows, so a view that shows no number
    still scores low (its forced number-shaped readings score around -40). Read crop by crop it
    looks better: on 280 degraded crops of known numbers and codes it put the truth first in 96
    of 200 numbers (86 unconstrained) and among the readings in 110 (97), and first in 76 of 80
    size-type codes (71), at the same speed. But the capture reader decides worse on it: views
    that show no readable number read as number shapes, some of them valid numbers, which the
    reader must then weigh as rivals. On the bench's first ten captures of each TrOCR cell the
    reader was right less often in every cell with constrained readings and, without a
    register, accepted wrong numbers where it accepted none with unconstrained ones; so it is
    off by default.

    A reading is at most ``MAX_NEW_TOKENS[field]`` tokens long; one cut there has no end token.

    Images are read in batches of ``batch_size`` on ``threads`` torch threads (torch's setting is
    process-wide; it is set when the model loads). ``share_cross_attention`` leaves the beams'
    cross-attention cache in place as the search reorders beams (the same readings, several times
    faster; False runs the library's stock search). An adapter is not for several threads at
    once.
    """

    def __init__(
        self,
        model: str | os.PathLike[str] = DEFAULT_MODEL,
        beams: int = 5,
        *,
        constrained: bool = False,
        batch_size: int = 10,
        threads: int | None = None,
        share_cross_attention: bool = True,
    ) -> None:
        for name, value in (("beams", beams), ("batch_size", batch_size)):
            if not isinstance(value, int) or value < 1:
                raise ValueError(f"{name} must be a positive integer, not {value!r}")
        if threads is not None and (not isinstance(threads, int) or threads < 1):
            raise ValueError(f"threads must be a positive integer or None, not {threads!r}")
        self.model = os.fspath(model)
        self.beams = beams
        self.constrained = bool(constrained)
        self.batch_size = batch_size
        self.threads = threads if threads is not None else default_threads()
        self.share_cross_attention = share_cross_attention
        self.throughput = Throughput()
        self._loaded: Any = None
        self._constraints: dict[str, Any] = {}

    @property
    def images_per_second(self) -> float:
        """Images read per second of reading (model loading not counted), over this adapter's
        life."""
        return self.throughput.images_per_second

    def load(self) -> None:
        """Load the model now rather than on the first read."""
        if self._loaded is not None:
            return
        torch = need("torch", "the TrOCR recogniser")
        transformers = need("transformers", "the TrOCR recogniser")
        torch.set_num_threads(self.threads)
        model = transformers.VisionEncoderDecoderModel.from_pretrained(self.model)
        model.eval()
        images = transformers.AutoImageProcessor.from_pretrained(self.model)
        tokenizer = transformers.AutoTokenizer.from_pretrained(self.model)
        self._loaded = (torch, transformers, model, images, tokenizer)

    def read(self, image: ImageLike, field: str = "container_no") -> list[Reading]:
        """The k best readings of one crop, best first; [] when the image cannot be read."""
        return self.read_batch([image], field)[0]

    def read_batch(
        self, images: Iterable[ImageLike], field: str = "container_no"
    ) -> list[list[Reading]]:
        """``read`` of each image, in order, the readable ones in batches of ``batch_size``."""
        check_field(field)
        items = as_list(images)
        self.load()
        started = time.perf_counter()
        out: list[list[Reading]] = [[] for _ in items]
        opened = [(i, open_image(im)) for i, im in enumerate(items)]
        readable = [(i, im) for i, im in opened if im is not None]
        for at in range(0, len(readable), self.batch_size):
            chunk = readable[at : at + self.batch_size]
            for (i, _), got in zip(chunk, self._generate([im for _, im in chunk], field)):
                out[i] = got
        self.throughput.add(len(items), started)
        return out

    def _generate(self, images: list[Any], field: str) -> list[list[Reading]]:
        torch, transformers, model, processor, tokenizer = self._loaded
        pixels = processor(images=[im.convert("RGB") for im in images], return_tensors="pt")
        k = self.beams
        extra: dict[str, Any] = {}
        if self.constrained:
            extra["logits_processor"] = transformers.LogitsProcessorList(
                [self._constraint(field)]
            )
        if self.share_cross_attention:
            extra["cache"] = _shared_cross_cache(transformers, model)
        with torch.inference_mode():
            out = model.generate(
                pixels.pixel_values,
                num_beams=k,
                num_return_sequences=k,
                length_penalty=0.0,
                max_new_tokens=MAX_NEW_TOKENS[field],
                use_cache=True,
                output_scores=True,
                return_dict_in_generate=True,
                **extra,
            )
            per_token = model.compute_transition_scores(
                out.sequences, out.scores, out.beam_indices, normalize_logits=False
            )
        # Steps after a sequence ended score 0; a step the grammar forbade cannot be chosen.
        sums = per_token.sum(dim=-1).tolist()
        texts = tokenizer.batch_decode(out.sequences, skip_special_tokens=True)
        result: list[list[Reading]] = []
        for n in range(len(images)):
            best: dict[str, float] = {}
            for text, lp in zip(texts[n * k : (n + 1) * k], sums[n * k : (n + 1) * k]):
                text = text.strip()
                if text and lp > float("-inf") and (text not in best or lp > best[text]):
                    best[text] = lp
            ranked = sorted(best.items(), key=lambda c: -c[1])
            result.append([(t, round(min(lp, 0.0), 4) + 0.0) for t, lp in ranked])
        return result

    def _constraint(self, field: str) -> Any:
        if field not in self._constraints:
            from .constrained import GrammarLogitsProcessor

            tokenizer = self._loaded[4]
            self._constraints[field] = GrammarLogitsProcessor(field, tokenizer, self._loaded[0])
        return self._constraints[field]


def _shared_cross_cache(transformers: Any, model: Any) -> Any:
    """A decoder cache whose beam reordering leaves the cross-attention part alone.

    Beam search reorders the whole cache after every step, but one image's beams attend to the
    same encoder output: their cross-attention keys and values are equal copies, and a beam is
    only ever replaced by a beam of the same image, so moving those copies changes nothing and
    costs most of the search's time.
    """

    class SharedCrossCache(transformers.EncoderDecoderCache):  # type: ignore[misc]
        def reorder_cache(self, beam_idx: Any) -> None:
            self.self_attention_cache.reorder_cache(beam_idx)

    config = model.config.get_text_config(decoder=True)
    return SharedCrossCache(
        transformers.DynamicCache(config=config), transformers.DynamicCache(config=config)
    )
