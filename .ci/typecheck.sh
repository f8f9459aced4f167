#!/usr/bin/env bash
# Type checks: the hand-written stubs against the installed modules (stubtest), and the examples
# under mypy --strict, in a fresh CPython 3.10 venv with the package installed from this tree.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
work="$root/.ci/work"
mkdir -p "$work"
export PIP_DISABLE_PIP_VERSION_CHECK=1 PIP_NO_INPUT=1
mypy_version=2.5.0

python310=${PYTHON310:-}
if [ -z "$python310" ]; then
  pyenv_bin=$(command -v pyenv || true)
  [ -n "$pyenv_bin" ] || pyenv_bin="${PYENV_ROOT:-$HOME/.pyenv}/bin/pyenv"
  # The newest installed 3.10.
  version=$("$pyenv_bin" versions --bare | grep -E '^3\.10\.[0-9]+$' | sort -V | tail -n 1)
  python310="$("$pyenv_bin" prefix "$version")/bin/python"
fi

venv="$work/typecheck3.10"
rm -rf "$venv"
"$python310" -m venv "$venv"
# pillow for the types of the generator of the Tesseract sample (tesserocr has none that mypy reads).
"$venv/bin/python" -m pip install -q . "mypy==$mypy_version" "pillow==12.3.0"

# Run from outside the tree so that nothing but the installed package is found.
cd "$work"
status=0
echo "=== stubtest quaymark.boxcode quaymark.fusion quaymark.merge quaymark.gate ==="
"$venv/bin/python" -m mypy.stubtest quaymark.boxcode quaymark.fusion quaymark.merge quaymark.gate || status=1
echo "=== mypy --strict examples ==="
"$venv/bin/python" -m mypy --strict --no-incremental --cache-dir=/dev/null \
  "$root/examples/gate_pipeline.py" "$root/examples/make_sample.py" \
  "$root/examples/make_ocr_sample.py" || status=1
if [ "$status" = 0 ]; then
  echo "type checks passed"
fi
exit "$status"
