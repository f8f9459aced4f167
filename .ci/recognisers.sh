#!/usr/bin/env bash
# The recognisers on a fresh machine: Tesseract from Debian, TrOCR's model downloaded from the
# Hugging Face hub through its client into an empty cache, as a user's machine gets it. Installs
# ".[test,ocr]" into a CPython 3.11 venv (the interpreter with a CPU torch 2.13.0 here), runs
# tests/test_recognisers.py with nothing skipped, and reads two rendered crops with each engine
# through `quaymark recognise`, checking the lines it writes.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
work="$root/.ci/work"
mkdir -p "$work"
export PIP_DISABLE_PIP_VERSION_CHECK=1 PIP_NO_INPUT=1

if command -v apt-get >/dev/null && [ "$(id -u)" = 0 ]; then
  apt-get update -qq
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends \
    tesseract-ocr tesseract-ocr-eng fonts-dejavu-core >/dev/null
fi

. .ci/interpreters.sh
venv="$work/recognisers3.11"
rm -rf "$venv"
"$(interpreter 3.11)" -m venv "$venv"
# The ocr extra pins torch==2.13.0: never let pip pick a torch of its own.
"$venv/bin/python" -m pip install -q ".[test,ocr]"

# An empty hub cache: the model comes down by name as on a user's machine. The HF_HUB_* settings
# of the environment reach every step below (nothing here clears the environment).
export HF_HOME="$work/hf-home"
rm -rf "$HF_HOME"

log="$work/recognisers-tests.log"
(cd "$work" && "$venv/bin/python" -m pytest -q -rs -p no:cacheprovider "$root/tests/test_recognisers.py") \
  | tee "$log"
if grep -q SKIPPED "$log"; then
  echo "recognisers: tests were skipped on a machine with the ocr extra" >&2
  exit 1
fi

crops="$work/recognise-crops"
rm -rf "$crops"
mkdir -p "$crops"
"$venv/bin/python" - "$crops" <<'PY'
import sys
from PIL import Image, ImageDraw, ImageFont

font = ImageFont.truetype("/usr/share/fonts/truetype/dejavu/DejaVuSans-Bold.ttf", 40)
for camera, text in (("AH", "CSQU 305438 3"), ("AS", "CSQU 305438 3")):
    image = Image.new("L", (round(font.getlength(text)) + 40, 76), 220)
    ImageDraw.Draw(image).text((20, 12), text, font=font, fill=35)
    image.save(f"{sys.argv[1]}/5-30000001-OCR-{camera}-A01.png")
PY

for engine in tesseract trocr; do
  out="$work/recognise-$engine.jsonl"
  "$venv/bin/quaymark" recognise --engine "$engine" --beams 3 "$crops"/*.png >"$out"
  "$venv/bin/python" - "$out" <<'PY'
import json, math, re, sys

path = sys.argv[1]
lines = open(path, encoding="utf-8").read().splitlines()
assert len(lines) == 2, f"{path}: {len(lines)} lines, expected 2"
for n, line in enumerate(lines, 1):
    rec = json.loads(line)
    assert set(rec) == {"file", "fields"} and set(rec["fields"]) == {"container_no"}, (n, rec)
    beam = rec["fields"]["container_no"]
    assert 1 <= len(beam) <= 3, (n, beam)
    for text, lp in beam:
        assert isinstance(text, str) and text and isinstance(lp, float), (n, beam)
        assert math.isfinite(lp) and lp <= 0, (n, beam)
    assert [lp for _, lp in beam] == sorted((lp for _, lp in beam), reverse=True), (n, beam)
    assert re.sub(r"[^A-Z0-9]", "", beam[0][0].upper()) == "CSQU3054383", (n, beam)
print(f"{path}: 2 crops read in the reader's input format")
PY
  "$venv/bin/quaymark" read "$out" >/dev/null
done
