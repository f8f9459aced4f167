#!/usr/bin/env bash
# Packaging: build the sdist, build a wheel from that sdist with each of CPython 3.10 to 3.13,
# install each wheel into a fresh venv of its interpreter and run the tests there against it.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
work="$root/.ci/work/wheels"
rm -rf "$work"
mkdir -p "$work/dist"
export PIP_DISABLE_PIP_VERSION_CHECK=1 PIP_NO_INPUT=1

pyenv_bin=$(command -v pyenv || true)
[ -n "$pyenv_bin" ] || pyenv_bin="${PYENV_ROOT:-$HOME/.pyenv}/bin/pyenv"
interpreter() {  # the newest installed CPython of a minor version
  local version
  version=$("$pyenv_bin" versions --bare | grep -E "^${1//./\\.}\.[0-9]+$" | sort -V | tail -n 1)
  echo "$("$pyenv_bin" prefix "$version")/bin/python"
}

echo "=== sdist ==="
"$(interpreter 3.10)" -m venv "$work/build3.10"
"$work/build3.10/bin/python" -m pip install -q build
"$work/build3.10/bin/python" -m build --sdist --outdir "$work/dist" . >"$work/sdist.log" 2>&1 \
  || { cat "$work/sdist.log"; exit 1; }
sdist=$(echo "$work"/dist/quaymark-*.tar.gz)
echo "$(basename "$sdist")"
# The sdist carries what a build needs, and nothing of a local build tree.
tar -tzf "$sdist" | sed 's|^[^/]*/||' | sort >"$work/sdist.files"
for need in pyproject.toml CMakeLists.txt README.md src/quaymark/__init__.py src/quaymark/py.typed \
  src/quaymark/boxcode.pyi src/quaymark/fusion.pyi src/quaymark/merge.pyi \
  src/quaymark/boxcode/module.cpp src/quaymark/fusion/module.cpp src/quaymark/merge/module.cpp; do
  grep -qxF "$need" "$work/sdist.files" || { echo "sdist lacks $need"; exit 1; }
done
if grep -E '^(build|\.ci/work)/|\.so$' "$work/sdist.files"; then
  echo "sdist holds build output"; exit 1
fi
mkdir -p "$work/src"
tar -xzf "$sdist" -C "$work/src"
src=$(echo "$work"/src/quaymark-*)

failed=""
for minor in 3.10 3.11 3.12 3.13; do
  echo "=== wheel, CPython $minor ==="
  python=$(interpreter "$minor")
  if [ ! -x "$work/build$minor/bin/python" ]; then
    "$python" -m venv "$work/build$minor"
    "$work/build$minor/bin/python" -m pip install -q build
  fi
  # From the unpacked sdist: a wheel that builds from it proves the sdist complete.
  "$work/build$minor/bin/python" -m build --wheel --outdir "$work/dist" "$src" \
    >"$work/wheel$minor.log" 2>&1 || { cat "$work/wheel$minor.log"; exit 1; }
  tag="cp${minor/./}"
  wheel=$(echo "$work"/dist/quaymark-*-"$tag"-"$tag"-*.whl)
  echo "$(basename "$wheel")"

  # Contents: the three modules, the stubs and the marker; each module needs only the C runtime.
  "$python" -c 'import sys, zipfile; print("\n".join(zipfile.ZipFile(sys.argv[1]).namelist()))' \
    "$wheel" >"$work/wheel$minor.files"
  for need in quaymark/__init__.py quaymark/py.typed quaymark/boxcode.pyi quaymark/fusion.pyi \
    quaymark/merge.pyi; do
    grep -qxF "$need" "$work/wheel$minor.files" || { echo "wheel lacks $need"; exit 1; }
  done
  for module in boxcode fusion merge; do
    grep -qE "^quaymark/$module\.cpython-${minor/./}[^/]*\.so$" "$work/wheel$minor.files" \
      || { echo "wheel lacks the $module module"; exit 1; }
  done
  "$python" -m zipfile -e "$wheel" "$work/unpacked$minor"
  for so in "$work/unpacked$minor"/quaymark/*.so; do
    needed=$(readelf -d "$so" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p' | sort | tr '\n' ' ')
    for lib in $needed; do
      case "$lib" in
        libc.so.* | libm.so.* | libpthread.so.* | libdl.so.* | ld-linux*) ;;
        *) echo "$(basename "$so") needs $lib"; exit 1 ;;
      esac
    done
  done

  # A fresh venv with nothing but the wheel and its test extra; the tests run from this tree.
  venv="$work/test$minor"
  "$python" -m venv "$venv"
  "$venv/bin/python" -m pip install -q "$wheel[test]"
  location=$(cd "$work" && "$venv/bin/python" -c "import quaymark, os; print(os.path.dirname(quaymark.__file__))")
  case "$location" in
    "$venv"/*) ;;
    *) echo "quaymark imported from $location, not from the wheel"; exit 1 ;;
  esac
  "$venv/bin/python" -m pytest -q -p no:cacheprovider || failed="$failed $minor"
done
if [ -n "$failed" ]; then
  echo "the tests failed against the wheel of:$failed"
  exit 1
fi
echo "sdist and four wheels built, installed and tested"
