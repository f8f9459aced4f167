"""The recognisers on rendered crops whose reading is known, and `quaymark recognise`.

The engines are the optional `ocr` extra: the tests of an engine skip where it is not installed
(Tesseract also needs Debian's eng.traineddata; TrOCR its model from the hub, loaded once)."""

import io
import json
import math
import pathlib
import re
import sys

import pytest

from quaymark import cli
from quaymark.recognisers import INSTALL_HINT, Tesseract, TrOCR
from quaymark.recognisers.grammar import GRAMMARS, START

FONT = "/usr/share/fonts/truetype/dejavu/DejaVuSans-Bold.ttf"


def normalised(text):
    return re.sub(r"[^A-Z0-9]", "", text.upper())


def render(text, size=40):
    """Dark capitals on a light wall, a line per line of text, with a detector's margins."""
    PIL = pytest.importorskip("PIL")
    from PIL import Image, ImageDraw, ImageFont

    if not pathlib.Path(FONT).is_file():
        pytest.skip("fonts-dejavu-core is not installed")
    font = ImageFont.truetype(FONT, size)
    lines = text.split("\n")
    width = max(round(font.getlength(line)) for line in lines) + size
    image = Image.new("L", (width, round(len(lines) * size * 1.3 + size * 0.6)), 225)
    draw = ImageDraw.Draw(image)
    for n, line in enumerate(lines):
        draw.text((size // 2, size * 0.3 + n * size * 1.3), line, font=font, fill=30)
    assert PIL is not None
    return image


# What a crop shows, its field, and the reading it must give (normalised).
CROPS = [
    ("CSQU 305438 3", "container_no", "CSQU3054383"),
    ("MSKU 123456 7", "container_no", "MSKU1234567"),
    ("45G1", "iso_type", "45G1"),
]


def assert_readings(readings, beams):
    """Best first, at most `beams`, each text given once, log probabilities finite and <= 0."""
    assert len(readings) <= beams
    assert len({t for t, _ in readings}) == len(readings)
    for text, lp in readings:
        assert isinstance(text, str) and text and isinstance(lp, float)
        assert math.isfinite(lp) and lp <= 0.0
    assert [lp for _, lp in readings] == sorted((lp for _, lp in readings), reverse=True)


def unreadable(tmp_path):
    """Images that cannot be read: a missing file, a file that is no image, an empty image."""
    from PIL import Image

    (tmp_path / "notes.png").write_text("not an image")
    return [str(tmp_path / "missing.png"), tmp_path / "notes.png", Image.new("L", (0, 0))]


# --- without the engines ---------------------------------------------------------------------


@pytest.mark.parametrize(
    "field, text, whole",
    [
        ("container_no", "CSQU3054383", True),
        ("container_no", "CSQU 305438 3", True),
        ("container_no", " CSQU-305438-3", True),
        ("container_no", "CSQU 305438", None),  # can still become a number
        ("container_no", "CSQ", None),
        ("container_no", "CSQA 305438 3", False),  # category letter
        ("container_no", "CSQU 3O5438 3", False),  # a letter among the digits
        ("container_no", "CSQU  305438 3", False),  # two separators
        ("container_no", "csqu 305438 3", False),
        ("container_no", "CSQU 305438 3 ", False),
        ("container_no", "CSQU3054383 1", False),
        ("iso_type", "45G1", True),
        ("iso_type", "L5R1", True),
        ("iso_type", "45G", None),
        ("iso_type", "4 5G1", False),
        ("iso_type", "45X1", False),  # no such type group
        ("iso_type", "45GX", False),
    ],
)
def test_grammar_keeps_what_can_still_spell_the_field(field, text, whole):
    grammar = GRAMMARS[field]
    state = grammar.feed(START, text)
    if whole is None:
        assert state is not None and not grammar.complete(state)
    else:
        assert grammar.matches(text) is whole
        assert (state is not None) is whole


@pytest.fixture
def hidden(monkeypatch):
    """Hide modules as if not installed. transformers imported meanwhile is forgotten
    afterwards: imported without torch, it would stay without it (torch itself and the
    other extension modules cannot be imported twice, and are kept)."""
    before = set(sys.modules)

    def hide(*names):
        for name in names:
            monkeypatch.setitem(sys.modules, name, None)

    yield hide
    monkeypatch.undo()
    for name in set(sys.modules) - before:
        if name.split(".")[0] == "transformers":
            del sys.modules[name]


@pytest.mark.parametrize(
    "engine, missing",
    [(lambda: Tesseract().read("x.png"), ["tesserocr"]),
     (lambda: TrOCR().read("x.png"), ["torch"]),
     (lambda: TrOCR().read("x.png"), ["transformers"])],
)
def test_a_missing_extra_names_the_install_command(hidden, engine, missing):
    hidden(*missing)
    with pytest.raises(ImportError, match=re.escape(INSTALL_HINT)):
        engine()


def test_the_command_says_what_to_install_when_the_extra_is_missing(hidden, tmp_path, capsys):
    hidden("tesserocr", "torch")
    (tmp_path / "a.png").write_bytes(b"")
    for engine in ("tesseract", "trocr"):
        assert cli.main(["recognise", "--engine", engine, str(tmp_path / "a.png")]) == 1
        err = capsys.readouterr().err
        assert err.startswith("quaymark: ") and INSTALL_HINT in err


@pytest.mark.parametrize(
    "argv, status, message",
    [
        (["recognise", "{missing}"], 1, "quaymark: {missing}: no such file"),
        (["recognise", "--model", "m", "{image}"], 2, "--model is an option of --engine trocr"),
        (["recognise", "--engine", "trocr", "--segmentation", "line", "{image}"], 2,
         "--segmentation is an option of --engine tesseract"),
        (["recognise", "--beams", "0", "{image}"], 2, "not a positive integer"),
        (["recognise", "--field", "owner", "{image}"], 2, "invalid choice"),
        (["recognise"], 2, "IMAGE"),
    ],
)
def test_command_errors(tmp_path, capsys, argv, status, message):
    paths = {"missing": str(tmp_path / "missing.png"), "image": str(tmp_path / "a.png")}
    (tmp_path / "a.png").write_bytes(b"")
    argv = [a.format(**paths) for a in argv]
    if status == 2:
        with pytest.raises(SystemExit) as exc:
            cli.main(argv)
        assert exc.value.code == 2
    else:
        assert cli.main(argv) == status
    assert message.format(**paths) in capsys.readouterr().err


# --- Tesseract -------------------------------------------------------------------------------


@pytest.fixture(scope="module")
def tesseract():
    pytest.importorskip("tesserocr")
    from quaymark.recognisers.tesseract import tessdata_dir

    try:
        tessdata_dir()
    except FileNotFoundError as exc:
        pytest.skip(str(exc))
    with Tesseract(beams=5) as engine:
        yield engine


@pytest.mark.parametrize("text, field, truth", CROPS + [("CSQU\n305438 3", "container_no",
                                                         "CSQU3054383")])
def test_tesseract_reads_rendered_crops(tesseract, text, field, truth):
    readings = tesseract.read(render(text), field)
    assert_readings(readings, 5)
    assert normalised(readings[0][0]) == truth
    # The engine's spelling is kept: spaces between words, a line feed between lines.
    assert readings[0][0] == text


def test_tesseract_batch_is_one_by_one_and_unreadable_images_read_nothing(tesseract, tmp_path):
    images = [render(t) for t, _, _ in CROPS[:2]] + unreadable(tmp_path)
    one_by_one = [tesseract.read(im) for im in images]
    assert tesseract.read_batch(images) == one_by_one
    assert one_by_one[2:] == [[], [], []]
    assert tesseract.images_per_second > 0


# --- TrOCR -----------------------------------------------------------------------------------


@pytest.fixture(scope="module")
def trocr():
    pytest.importorskip("torch")
    pytest.importorskip("transformers")
    # Few threads: the tests share the machine with whatever else runs.
    engine = TrOCR(beams=4, batch_size=2, constrained=False, threads=4)
    try:
        engine.load()
    except OSError as exc:  # the hub cannot be reached
        pytest.skip(f"model {engine.model} cannot be loaded: {exc}")
    return engine


def sibling(engine, **changes):
    """Another adapter on the same loaded model."""
    other = TrOCR(engine.model, **{"beams": engine.beams, "batch_size": engine.batch_size,
                                   "constrained": engine.constrained, **changes})
    other._loaded = engine._loaded
    return other


def test_trocr_reads_rendered_crops_with_and_without_the_grammar(trocr):
    constrained = sibling(trocr, constrained=True)
    for text, field, truth in CROPS:
        image = render(text)
        for engine in (trocr, constrained):
            readings = engine.read(image, field)
            assert_readings(readings, engine.beams)
            assert normalised(readings[0][0]) == truth, (engine.constrained, readings)
        assert all(GRAMMARS[field].matches(t) for t, _ in constrained.read(image, field))


def test_trocr_score_is_the_sum_of_token_log_probabilities(trocr):
    """The first reading's score is the model's own probability of its tokens, end included,
    as a forward pass with those tokens gives it: not the beam's length-normalised score."""
    torch, _, model, processor, tokenizer = trocr._loaded
    image = render("CSQU 305438 3")
    text, lp = trocr.read(image)[0]
    pixels = processor(images=[image.convert("RGB")], return_tensors="pt").pixel_values
    with torch.inference_mode():
        out = model.generate(pixels, num_beams=trocr.beams, length_penalty=0.0,
                             max_new_tokens=24, use_cache=True)
        tokens = out[0].tolist()
        assert tokenizer.decode(tokens, skip_special_tokens=True).strip() == text
        logits = model(pixel_values=pixels, decoder_input_ids=out[:, :-1]).logits
    logprobs = torch.log_softmax(logits[0], dim=-1)
    total = sum(logprobs[i, t].item() for i, t in enumerate(tokens[1:]))
    assert lp == pytest.approx(total, abs=2e-4)
    assert lp < total / (len(tokens) - 1) - 1e-3 or total > -1e-3


def test_trocr_batch_is_one_by_one_and_unreadable_images_read_nothing(trocr, tmp_path):
    images = [render("CSQU 305438 3")] + unreadable(tmp_path) + [render("TGHU 987654 0")]
    batch = trocr.read_batch(images)  # one batch of the two readable images
    one_by_one = [trocr.read(im) for im in images]
    assert batch[1:4] == [[], [], []] and batch[0] and batch[4]
    for got, want in zip(batch, one_by_one):
        assert [t for t, _ in got] == [t for t, _ in want]
        assert [lp for _, lp in got] == pytest.approx([lp for _, lp in want], abs=1e-3)
    assert trocr.images_per_second > 0


def test_trocr_shared_cross_attention_reads_as_the_stock_search(trocr):
    image = render("MSKU 123456 7")
    stock = sibling(trocr, share_cross_attention=False)
    assert trocr.read(image) == stock.read(image)


# --- the command -----------------------------------------------------------------------------


def test_recognise_writes_the_readers_input(tesseract, tmp_path, capsys):
    """One line per image in the order given, `file` as given, the field's readings as
    [text, log probability] pairs; and `quaymark read` takes it as it is."""
    names = []
    for n, (text, field, _) in enumerate(CROPS[:2]):
        name = str(tmp_path / f"5-30000001-OCR-{'AS' if n else 'AH'}-A01.png")
        render(text).save(name)
        names.append(name)
    (tmp_path / "bad.png").write_text("no image")
    names.append(str(tmp_path / "bad.png"))
    assert cli.main(["recognise", "--beams", "3", *names]) == 0
    out, err = capsys.readouterr()
    lines = [json.loads(line) for line in out.splitlines()]
    assert [rec["file"] for rec in lines] == names
    for rec in lines:
        assert set(rec) == {"file", "fields"} and set(rec["fields"]) == {"container_no"}
        beam = rec["fields"]["container_no"]
        assert all(isinstance(p, list) and len(p) == 2 for p in beam)
        assert_readings([tuple(p) for p in beam], 3)
    assert normalised(lines[0]["fields"]["container_no"][0][0]) == "CSQU3054383"
    assert lines[2]["fields"]["container_no"] == []
    assert "bad.png: not an image" in err and "images/s" in err

    (tmp_path / "readings.jsonl").write_text(out)
    assert cli.main(["read", str(tmp_path / "readings.jsonl"),
                     "-o", str(tmp_path / "decisions.jsonl")]) == 0
    decisions = (tmp_path / "decisions.jsonl").read_text().splitlines()
    assert len(decisions) == 2  # the two crops of one capture, and the bad image's own


def test_recognise_reports_a_model_that_cannot_be_loaded(tmp_path, capsys):
    pytest.importorskip("torch")
    pytest.importorskip("transformers")
    render("CSQU 305438 3").save(tmp_path / "a.png")
    folder = str(tmp_path / "no-model")
    assert cli.main(["recognise", "--engine", "trocr", "--model", folder,
                     str(tmp_path / "a.png")]) == 1
    assert capsys.readouterr().err.startswith(f"quaymark: cannot load model {folder!r}: ")
