"""The format of a sample that examples/make_ocr_sample.py wrote: ocr_sample_check.py FILE CAPTURES.

Every line an image in the format of examples/data/captures.jsonl; a bench regime's lines also
name their camera (as the file name does) and may carry, in the truth, the two boxes of a chassis
with two 20-foot containers ("containers") and another lane's box in view ("neighbour")."""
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
    if not isinstance(rec, dict) or set(rec) - {"camera"} != {"file", "truth", "fields", "fragments"}:
        fail(n, "not an object with file, truth, fields and fragments (and perhaps camera)")
    m = re.fullmatch(r"([0-9]-[0-9]+)-OCR-(AH|AS|LB|LF|RF)-A01\.jpg", rec["file"])
    if not m:
        fail(n, f"file name {rec['file']!r}")
    cameras.setdefault(m.group(1), set()).add(m.group(2))
    if "camera" in rec and rec["camera"] != m.group(2):
        fail(n, f"camera {rec['camera']!r} is not the file name's")
    truth = rec["truth"]
    if set(truth) - {"containers", "neighbour"} != {"container_no", "iso_type"} or not valid(
            truth["container_no"]):
        fail(n, f"truth {truth!r}")
    boxes = truth.get("containers", [truth])
    others = [truth["neighbour"]] if "neighbour" in truth else []
    if boxes[0]["container_no"] != truth["container_no"] or len(boxes) > 2 or not all(
            valid(b["container_no"]) and isinstance(b.get("cameras", []), list)
            for b in boxes + others):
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
