#!/usr/bin/env bash
# The API reference: a fresh CPython 3.10 venv with the package installed from this tree and
# the docs extra (pinned Sphinx and theme), then sphinx-build with warnings as errors. The
# modules are extension modules, so the pages are made from the installed package.
#
#   bash .ci/docs.sh            # HTML into .ci/work/docs/html
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
work="$root/.ci/work"
mkdir -p "$work"
export PIP_DISABLE_PIP_VERSION_CHECK=1 PIP_NO_INPUT=1

python310=${PYTHON310:-}
if [ -z "$python310" ]; then
  . .ci/interpreters.sh
  python310=$(interpreter 3.10)
fi

venv="$work/docs3.10"
rm -rf "$venv" "$work/docs"
"$python310" -m venv "$venv"
"$venv/bin/python" -m pip install -q ".[docs]"

# From outside the tree, so that autodoc imports the installed package and not src/.
cd "$work"
"$venv/bin/python" -m sphinx -q -W --keep-going -n -b html -d "$work/docs/doctrees" \
  "$root/docs" "$work/docs/html"
echo "docs built: $work/docs/html/index.html"
