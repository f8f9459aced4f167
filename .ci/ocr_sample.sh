#!/usr/bin/env bash
# The Tesseract sample's generator on a fresh machine: install what it needs from Debian and PyPI,
# regenerate a few captures into .ci/work/ and check that every line has the format of
# examples/data/captures.jsonl. The committed sample is not rewritten.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
work="$root/.ci/work"
mkdir -p "$work"
export PIP_DISABLE_PIP_VERSION_CHECK=1 PIP_NO_INPUT=1
captures=${OCR_SAMPLE_CAPTURES:-6}
# The versions the committed sample was made with; tesserocr's wheel carries its own Tesseract.
tesserocr_version=2.13.0
pillow_version=12.3.0

if command -v apt-get >/dev/null && [ "$(id -u)" = 0 ]; then
  apt-get update -qq
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends \
    tesseract-ocr tesseract-ocr-eng fonts-dejavu-core fonts-liberation2 fonts-freefont-ttf >/dev/null
fi

pyenv_bin=$(command -v pyenv || true)
[ -n "$pyenv_bin" ] || pyenv_bin="${PYENV_ROOT:-$HOME/.pyenv}/bin/pyenv"
version=$("$pyenv_bin" versions --bare | grep -E '^3\.10\.[0-9]+$' | sort -V | tail -n 1)
venv="$work/ocr3.10"
rm -rf "$venv"
"$("$pyenv_bin" prefix "$version")/bin/python" -m venv "$venv"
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

out="$work/ocr_sample"
rm -rf "$out"
"$venv/bin/python" examples/make_ocr_sample.py --captures "$captures" --jobs 2 --out "$out"

"$venv/bin/python" - "$out/ocr_captures.jsonl" "$captures" <<'EOF'
import json, math, re, string, sys

path, captures = sys.argv[1], int(sys.argv[2])
values, v = {}, 10
for letter in string.ascii_uppercase:
    v += v % 11 == 0
    values[letter], v = v, v + 1


def valid(number):
    if not re.fullmatch(r"[A-Z]{3}[UJZ][0-9]{7}", number):
        return False
    total = sum((values[c] if c.isalpha() else int(c)) << i for i, c in enumerate(number[:10]))
    return total % 11 % 10 == int(number[10])


def fail(n, why):
    sys.exit(f"{path}:{n}: {why}")


lines = open(path, encoding="utf-8").read().splitlines()
if len(lines) != 5 * captures:
    sys.exit(f"{path}: {len(lines)} lines, expected {5 * captures}")
cameras = {}
for n, line in enumerate(lines, 1):
    rec = json.loads(line)
    if not isinstance(rec, dict) or set(rec) != {"file", "truth", "fields", "fragments"}:
        fail(n, "not an object with file, truth, fields and fragments")
    m = re.fullmatch(r"([0-9]-[0-9]+)-OCR-(AH|AS|LB|LF|RF)-A01\.jpg", rec["file"])
    if not m:
        fail(n, f"file name {rec['file']!r}")
    cameras.setdefault(m.group(1), set()).add(m.group(2))
    truth = rec["truth"]
    if set(truth) != {"container_no", "iso_type"} or not valid(truth["container_no"]):
        fail(n, f"truth {truth!r}")
    if set(rec["fields"]) != {"container_no", "iso_type"}:
        fail(n, "fields are not container_no and iso_type")
    for field, beam in rec["fields"].items():
        if not isinstance(beam, list) or len(beam) > 5:
            fail(n, f"{field}: not a list of at most 5 candidates")
        for pair in beam:
            ok = (isinstance(pair, list) and len(pair) == 2 and isinstance(pair[0], str)
                  and pair[0] and isinstance(pair[1], float) and math.isfinite(pair[1])
                  and pair[1] <= 0)
            if not ok:
                fail(n, f"{field}: candidate {pair!r}")
        lps = [lp for _, lp in beam]
        if lps != sorted(lps, reverse=True):
            fail(n, f"{field}: not best first")
    for frag in rec["fragments"]:
        box = frag.get("box")
        ok = (set(frag) == {"category", "text", "box"}
              and frag["category"] in ("owner_code", "serial") and isinstance(frag["text"], str)
              and isinstance(box, list) and len(box) == 4
              and all(isinstance(v, int) for v in box) and box[0] < box[2] and box[1] < box[3])
        if not ok:
            fail(n, f"fragment {frag!r}")
if len(cameras) != captures or any(len(c) != 5 for c in cameras.values()):
    sys.exit(f"{path}: not five cameras in each of {captures} captures")
print(f"{path}: {captures} captures, {len(lines)} images in the expected format")
EOF
