#!/usr/bin/env bash
# The real-recogniser samples' generator on a fresh machine, with each recogniser: install what it
# needs from Debian and PyPI, regenerate a tiny sample (two captures) into .ci/work/ and check that
# every line has the format of examples/data/captures.jsonl. Tesseract reads on CPython 3.10, with
# the committed sample's versions; TrOCR on 3.11 (the only interpreter with a CPU torch here), its
# model downloaded by name through the hub client as a user's machine would (the HF_HUB_* variables
# of the environment reach it unchanged). The committed samples are not rewritten.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
work="$root/.ci/work"
mkdir -p "$work"
export PIP_DISABLE_PIP_VERSION_CHECK=1 PIP_NO_INPUT=1
captures=${OCR_SAMPLE_CAPTURES:-2}
# The versions the committed sample was made with; tesserocr's wheel carries its own Tesseract.
tesserocr_version=2.13.0
pillow_version=12.3.0

if command -v apt-get >/dev/null && [ "$(id -u)" = 0 ]; then
  apt-get update -qq
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends \
    tesseract-ocr tesseract-ocr-eng fonts-dejavu-core fonts-liberation2 fonts-freefont-ttf >/dev/null
fi

. .ci/interpreters.sh
venv="$work/ocr3.10"
rm -rf "$venv"
"$(interpreter 3.10)" -m venv "$venv"
if ! "$venv/bin/python" -m pip install -q --only-binary=:all: \
    "tesserocr==$tesserocr_version" "pillow==$pillow_version"; then
  # No wheel for this platform: build tesserocr against Debian's Tesseract instead. It reads
  # the same way, though not byte for byte like the committed sample.
  echo "no tesserocr wheel here: building it against Debian's libtesseract"
  if command -v apt-get >/dev/null && [ "$(id -u)" = 0 ]; then
    DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends \
      libtesseract-dev libleptonica-dev pkg-config g++ >/dev/null
  fi
  "$venv/bin/python" -m pip install -q --no-binary tesserocr \
    "tesserocr==$tesserocr_version" "pillow==$pillow_version"
fi

"$venv/bin/python" -m pip install -q .

check() {  # check PYTHON FILE: the format of every line of a generated sample
  "$1" .ci/ocr_sample_check.py "$2" "$captures"
}

out="$work/ocr_sample"
rm -rf "$out"
"$venv/bin/python" examples/make_ocr_sample.py --captures "$captures" --jobs 2 --out "$out"
check "$venv/bin/python" "$out/ocr_captures.jsonl"
# A bench regime writes each line's camera and the richer truth (two 20-foot boxes here).
"$venv/bin/python" examples/make_ocr_sample.py --regime twin20 --captures "$captures" --jobs 2 \
  --output "$out/twin20-tesseract.jsonl"
check "$venv/bin/python" "$out/twin20-tesseract.jsonl"

# TrOCR: the venv that .ci/recognisers.sh made (CPython 3.11 with ".[test,ocr]", whose pins take
# the CPU build of torch), made here the same way when this script runs alone.
venv="$work/recognisers3.11"
if ! "$venv/bin/python" -c "import quaymark.recognisers, torch, transformers" 2>/dev/null; then
  rm -rf "$venv"
  "$(interpreter 3.11)" -m venv "$venv"
  "$venv/bin/python" -m pip install -q ".[test,ocr]"
fi
"$venv/bin/python" examples/make_ocr_sample.py --recogniser trocr --regime mixed \
  --captures "$captures" --jobs 1 --threads 4 --output "$out/mixed-trocr.jsonl"
check "$venv/bin/python" "$out/mixed-trocr.jsonl"
