#!/usr/bin/env bash
# The benchmark in quick mode on CPython 3.10 and 3.13, with its peers, only so that it keeps
# working (the tables are printed, not judged).
set -euo pipefail
cd "$(dirname "$0")/.."
export PIP_DISABLE_PIP_VERSION_CHECK=1 PIP_NO_INPUT=1
. .ci/interpreters.sh
args=()
for minor in 3.10 3.13; do
  args+=(--python "$(interpreter "$minor")")
done
python3 benchmarks/all_versions.py "${args[@]}" --quick 2>&1 | \
  { grep -v 'is ignored: it is neither a file nor' || true; }
test "${PIPESTATUS[0]}" = 0
# The reader's accuracy on the bundled samples and over the bench's committed cells (regimes x
# recognisers x development and fresh seeds, with and without the register), with its plot, in
# the venv the benchmark just made (it has the bench extra).
venv_python=.ci/work/bench/venv3.13/bin/python
"$venv_python" benchmarks/accuracy.py
"$venv_python" benchmarks/accuracy.py --matrix --plot .ci/work/bench/accuracy-matrix.png
