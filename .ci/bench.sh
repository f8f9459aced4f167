#!/usr/bin/env bash
# The benchmark once in quick mode on CPython 3.10, with its peers, only so that it keeps working.
set -euo pipefail
cd "$(dirname "$0")/.."
work="$(pwd)/.ci/work"
mkdir -p "$work"
export PIP_DISABLE_PIP_VERSION_CHECK=1 PIP_NO_INPUT=1
pyenv_bin=$(command -v pyenv || true)
[ -n "$pyenv_bin" ] || pyenv_bin="${PYENV_ROOT:-$HOME/.pyenv}/bin/pyenv"
version=$("$pyenv_bin" versions --bare | grep -E '^3\.10\.[0-9]+$' | sort -V | tail -n 1)
venv="$work/bench3.10"
rm -rf "$venv"
"$("$pyenv_bin" prefix "$version")/bin/python" -m venv "$venv"
"$venv/bin/python" -m pip install -q ".[bench]" 2>&1 | { grep -v 'is ignored: it is neither a file nor' || true; }
cd "$work"
"$venv/bin/python" ../../benchmarks/run.py --quick
