#!/usr/bin/env bash
# Reliability: the whole test suite under AddressSanitizer and UBSan on CPython 3.10, the
# whole suite (refleak hunt included) on Debian's debug interpreter, the whole suite in the
# interpreter's development mode with its debug allocator on 3.12 and 3.13 and the
# subinterpreter and interrupt tests so on every version, and a time-boxed coverage-guided
# fuzzing run of each module. Installs what it needs (Debian packages with
# apt-get, PyPI packages into its own venvs under .ci/work/reliability) and fails on any
# sanitizer report, failing test, leak or fuzzer finding.
#
#   bash .ci/reliability.sh               # everything, 60 s per fuzz target
#   FUZZ_SECONDS=600 bash .ci/reliability.sh fuzz    # only the fuzzing, for longer
#   bash .ci/reliability.sh asan debug    # only those steps (asan debug versions fuzz)
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
work="$root/.ci/work/reliability"
mkdir -p "$work"
export PIP_DISABLE_PIP_VERSION_CHECK=1 PIP_NO_INPUT=1
fuzz_seconds=${FUZZ_SECONDS:-60}
steps=${*:-asan debug versions fuzz}
clang_version=14

step() { printf '\n=== reliability: %s ===\n' "$*"; }
wants() { [[ " $steps " == *" $1 "* ]]; }

# ---- what the steps need ----

if command -v apt-get >/dev/null && [ "$(id -u)" = 0 ]; then
  packages=(g++ binutils python3.11-dbg libpython3.11-dbg python3.11-dev python3.11-venv
            "clang-$clang_version" "libclang-rt-$clang_version-dev")
  missing=()
  for p in "${packages[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
  done
  if [ ${#missing[@]} -gt 0 ]; then
    apt-get update -qq
    DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends \
      "${missing[@]}" >/dev/null
  fi
fi

. .ci/interpreters.sh
py310=$(interpreter 3.10)
debug_python=/usr/bin/python3.11d

if ! command -v cmake >/dev/null || ! command -v ninja >/dev/null; then
  "$py310" -m venv "$work/tools"
  "$work/tools/bin/python" -m pip install -q cmake ninja
  export PATH="$work/tools/bin:$PATH"
fi

test_requirements() {  # the `test` extra of pyproject.toml, one a line
  /usr/bin/python3.11 -c 'import tomllib, sys
print("\n".join(tomllib.load(open("pyproject.toml", "rb"))["project"]["optional-dependencies"]["test"]))'
}

venv() {  # venv DIR PYTHON PACKAGES...: a fresh venv with those packages
  local dir=$1 python=$2
  shift 2
  rm -rf "$dir"
  "$python" -m venv "$dir"
  # (pip's complaints about index locations this machine does not have are left out)
  "$dir/bin/python" -m pip install -q "$@" 2>&1 | { grep -v 'is ignored: it is neither a file nor' || true; }
  test "${PIPESTATUS[0]}" = 0
}

# ---- the test suite under AddressSanitizer and UBSan (gcc) ----

sanitizer_env=(
  "LD_PRELOAD=$(g++ -print-file-name=libasan.so)"
  PYTHONMALLOC=malloc
  ASAN_OPTIONS=detect_leaks=0
  UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1
)

if wants asan; then
  step "sanitizers report what they should (canary)"
  canary="$work/canary"
  mkdir -p "$canary"
  cat >"$canary/canary.cpp" <<'CPP'
#include <climits>
#include <cstdlib>
extern "C" int overflow_heap(int i) { int* p = static_cast<int*>(std::malloc(4 * sizeof(int))); int v = p[i]; std::free(p); return v; }
extern "C" int overflow_int(int i) { return i + INT_MAX; }
CPP
  g++ -shared -fPIC -O1 -fsanitize=address "$canary/canary.cpp" -o "$canary/libasan-canary.so"
  g++ -shared -fPIC -O1 -fsanitize=undefined -fno-sanitize-recover=undefined \
    "$canary/canary.cpp" -o "$canary/libubsan-canary.so"
  for probe in "asan:overflow_heap(4):heap-buffer-overflow" \
               "ubsan:overflow_int(1):signed integer overflow"; do
    IFS=: read -r lib call expected <<<"$probe"
    if env "${sanitizer_env[@]}" "$py310" -c \
        "import ctypes; ctypes.CDLL('$canary/lib$lib-canary.so').$call" >"$canary/out" 2>&1; then
      echo "the sanitizers let $call pass" >&2
      exit 1
    fi
    grep -q "$expected" "$canary/out" || { cat "$canary/out" >&2; exit 1; }
    echo "$lib: $call reported ($expected)"
  done

  step "build with -fsanitize=address,undefined, CPython 3.10"
  cmake -S . -B "$work/asan" -G Ninja -DPython_EXECUTABLE="$py310" \
    -DQUAYMARK_SANITIZE=ON -DQUAYMARK_WERROR=ON >/dev/null
  ninja -C "$work/asan" | { grep -v '^\[' || true; }
  for module in "$work"/asan/quaymark/*.so; do  # gcc links both runtimes into each module
    deps=$(ldd "$module")
    [[ $deps == *libasan* && $deps == *libubsan* ]] ||
      { echo "$module lacks a sanitizer runtime: $deps" >&2; exit 1; }
  done
  mapfile -t requirements < <(test_requirements)
  venv "$work/venv-asan" "$py310" "${requirements[@]}"

  step "test suite under ASan+UBSan"
  env "${sanitizer_env[@]}" PYTHONPATH="$work/asan" "$work/venv-asan/bin/python" -c "
import quaymark.boxcode, quaymark.fusion, quaymark.merge, sys
for m in (quaymark.boxcode, quaymark.fusion, quaymark.merge):
    assert m.__file__.startswith('$work/asan/'), m.__file__
"
  env "${sanitizer_env[@]}" PYTHONPATH="$work/asan" \
    "$work/venv-asan/bin/python" -m pytest -q -p no:cacheprovider
fi

# ---- the test suite on the debug interpreter (total refcount in the refleak hunt) ----

if wants debug; then
  step "build against Debian's debug interpreter ($debug_python)"
  # Debian's debug headers are symlinks to the release ones, and through the -isystem of the
  # imported target the compiler finds the release pyconfig.h beside their targets; it differs
  # from the debug one only in Py_DEBUG (which brings Py_REF_DEBUG), so that is defined here.
  cmake -S . -B "$work/debug" -G Ninja -DPython_EXECUTABLE="$debug_python" \
    -DCMAKE_CXX_FLAGS=-DPy_DEBUG -DQUAYMARK_WERROR=ON >/dev/null
  ninja -C "$work/debug" | { grep -v '^\[' || true; }
  # numpy has no wheel for the debug ABI; the tests that use it skip.
  mapfile -t requirements < <(test_requirements | grep -v -i '^numpy')
  venv "$work/venv-debug" "$debug_python" "${requirements[@]}"

  step "test suite on the debug interpreter"
  # A module built without Py_REF_DEBUG would show as one reference lost per returned object.
  PYTHONPATH="$work/debug" "$work/venv-debug/bin/python" -c "
import sys, quaymark.boxcode as b
before = sys.gettotalrefcount()
for _ in range(1000):
    b.normalize(None)
assert abs(sys.gettotalrefcount() - before) < 100, sys.gettotalrefcount() - before
"
  PYTHONPATH="$work/debug" "$work/venv-debug/bin/python" -X dev -m pytest -q -p no:cacheprovider
fi

# ---- every supported interpreter in development mode, with the debug allocator ----

if wants versions; then
  mapfile -t requirements < <(test_requirements)
  for minor in 3.10 3.11 3.12 3.13; do
    python=$(interpreter "$minor")
    step "build and tests with -X dev and PYTHONMALLOC=debug, CPython $minor"
    cmake -S . -B "$work/release$minor" -G Ninja -DPython_EXECUTABLE="$python" \
      -DQUAYMARK_WERROR=ON >/dev/null
    ninja -C "$work/release$minor" | { grep -v '^\[' || true; }
    venv "$work/venv$minor" "$python" "${requirements[@]}"
    # The whole suite where the interpreter changed most since 3.10; elsewhere the tests of
    # other interpreters and of signals, which the ordinary runs cannot watch as closely.
    tests=()
    case $minor in
      3.10 | 3.11) tests=(tests/test_interpreters.py tests/test_interrupts.py) ;;
    esac
    PYTHONMALLOC=debug PYTHONPATH="$work/release$minor" \
      "$work/venv$minor/bin/python" -X dev -m pytest -q -p no:cacheprovider "${tests[@]}"
  done
fi

# ---- coverage-guided fuzzing (clang, libFuzzer through atheris) ----

if wants fuzz; then
  step "build for fuzzing: clang, ASan+UBSan, libFuzzer coverage, CPython 3.10"
  # atheris has CPython 3.10 wheels up to 2.3.0; never build it from source.
  venv "$work/venv-fuzz" "$py310" --only-binary=atheris atheris
  atheris_dir=$("$work/venv-fuzz/bin/python" -c "import atheris; print(atheris.path())")
  # The flags are given whole here rather than through QUAYMARK_SANITIZE: the sanitizer
  # runtime that atheris ships has no handler for -fsanitize=function, which that switch would
  # turn back on after these flags.
  CXX="clang++-$clang_version" cmake -S . -B "$work/fuzz" -G Ninja -DPython_EXECUTABLE="$py310" \
    -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCMAKE_CXX_FLAGS="-fsanitize=address,undefined,fuzzer-no-link -fno-sanitize=function -fno-sanitize-recover=undefined -fno-omit-frame-pointer" \
    -DCMAKE_MODULE_LINKER_FLAGS="-fsanitize=address,undefined" >/dev/null
  ninja -C "$work/fuzz" | { grep -v '^\[' || true; }

  for target in boxcode fusion merge; do
    step "fuzz $target for ${fuzz_seconds} s"
    corpus="$work/corpus/$target"
    mkdir -p "$corpus" "$work/artifacts"
    # New inputs go to the first directory; the committed seeds stay as they are.
    env "LD_PRELOAD=$atheris_dir/asan_with_fuzzer.so" PYTHONMALLOC=malloc \
      ASAN_OPTIONS=detect_leaks=0 UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
      PYTHONPATH="$work/fuzz" \
      "$work/venv-fuzz/bin/python" "fuzz/fuzz_$target.py" \
      -max_total_time="$fuzz_seconds" -rss_limit_mb=4096 -print_final_stats=1 \
      -artifact_prefix="$work/artifacts/$target-" "$corpus" "fuzz/corpus/$target" \
      >"$work/fuzz-$target.log" 2>&1 || { tail -n 60 "$work/fuzz-$target.log" >&2; exit 1; }
    grep -E '^(Done|stat::number_of_executed_units|stat::new_units_added)' "$work/fuzz-$target.log"
  done
fi

step "done: $steps"
