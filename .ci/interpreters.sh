# Sourced by the CI scripts: `interpreter 3.11` prints the path of the newest installed CPython
# of that minor version, as pyenv holds them.
pyenv_bin=$(command -v pyenv || true)
[ -n "$pyenv_bin" ] || pyenv_bin="${PYENV_ROOT:-$HOME/.pyenv}/bin/pyenv"
interpreter() {
  local version
  version=$("$pyenv_bin" versions --bare | grep -E "^${1//./\\.}\.[0-9]+$" | sort -V | tail -n 1)
  [ -n "$version" ] || { echo "no CPython $1 installed under pyenv" >&2; return 1; }
  echo "$("$pyenv_bin" prefix "$version")/bin/python"
}
