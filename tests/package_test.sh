#!/usr/bin/env bash
# Installs the program as a user would, through `cmake --install` and through
# the .deb unpacked into a scratch root, and runs what was installed.
set -euo pipefail
build=$(cd "$1" && pwd)
scratch=$(mktemp -d /tmp/kestrim-package-XXXXXX)
trap 'rm -rf "$scratch"' EXIT
fail() { echo "FAIL: $*"; exit 1; }

check_installed() {  # PREFIX
  local bin=$1/bin/kestrim page=$1/share/man/man1/kestrim.1.gz
  local bash_completion=$1/share/bash-completion/completions/kestrim
  local zsh_completion=$1/share/zsh/vendor-completions/_kestrim
  [[ -x $bin ]] || fail "no $bin"
  [[ -f $page ]] || fail "no $page"
  [[ -f $zsh_completion ]] || fail "no $zsh_completion"
  [[ $(bash --norc -c 'source "$1" && complete -p kestrim' _ \
        "$bash_completion") == 'complete -F _kestrim kestrim' ]] ||
    fail "$bash_completion does not complete kestrim"
  # Captured first, then matched: under pipefail, a pipe into a quiet grep
  # fails whenever grep has its match before the producer is done writing.
  local rendered warnings
  warnings=$(man -l "$page" 2>&1 >/dev/null)
  [[ -z $warnings ]] || fail "man -l warns on $page: $warnings"
  rendered=$(man -l "$page" 2>/dev/null)
  [[ $rendered == *'kestrim - empty a directory tree'* ]] ||
    fail "man -l does not render $page"
  mkdir -p "$scratch/t/sub" && touch "$scratch/t/sub/f"
  local out status=0
  out=$("$bin" "$scratch/t" /Y /DelRoot) || status=$?
  [[ $status == 0 ]] || fail "$bin exited with $status"
  [[ $out == "$scratch/t/sub"$'\n\t'f ]] || fail "$bin printed: $out"
  [[ ! -e $scratch/t ]] || fail "$bin left $scratch/t"
  local syntax help version
  status=0
  syntax=$("$bin" '/?') || status=$?
  [[ $status == 2 ]] || fail "$bin /? exited with $status"
  help=$("$bin" --help) || fail "$bin --help exited with $?"
  [[ $help == "$syntax"$'\n\nSee the manual page for more: man kestrim' ]] ||
    fail "$bin --help printed: $help"
  version=$("$bin" --version) || fail "$bin --version exited with $?"
  [[ $version == "kestrim $release" ]] ||
    fail "$bin --version printed '$version'; the manual page says $release"
}

page=$(dirname "$0")/../man/kestrim.1
lint=$(groff -ww -z -man "$page" 2>&1)
[[ -z $lint ]] || fail "groff -ww warns on $page: $lint"
# The version the manual page's header names; the program and the package
# must say the same, so that a new version cannot leave one of them behind.
release=$(sed -n 's/^\.TH .*"Kestrim \([^"]*\)".*/\1/p' "$page")
[[ -n $release ]] || fail "no version in the header of $page"

cmake --install "$build" --prefix "$scratch/prefix" >/dev/null
check_installed "$scratch/prefix"
echo "cmake --install: the program, its manual page and completions work"

(cd "$scratch" && cpack -G DEB --config "$build/CPackConfig.cmake" >/dev/null)
deb=$(ls "$scratch"/kestrim_*.deb)
contents=$(dpkg-deb -c "$deb")
grep -q '\./usr/bin/kestrim$' <<<"$contents" || fail "no usr/bin/kestrim in $deb"
grep -q '\./usr/share/man/man1/kestrim.1.gz$' <<<"$contents" ||
  fail "no man page in $deb"
[[ $(dpkg-deb -f "$deb" Version) == "$release" ]] ||
  fail "$deb is version $(dpkg-deb -f "$deb" Version), not $release"
description=$(dpkg-deb -f "$deb" Description)
[[ $description == *'empty a directory tree'* ]] ||
  fail "no description in $deb"
dpkg -x "$deb" "$scratch/root"
check_installed "$scratch/root/usr"
# lintian reads the changelog's format but not which version it names.
entry=$(zcat "$scratch/root/usr/share/doc/kestrim/changelog.gz" | head -n 1)
[[ $entry == "kestrim ($release) "* ]] ||
  fail "the changelog's latest entry is not $release: $entry"
echo "$(basename "$deb"): unpacked into a scratch root, its kestrim works"

# Debian's own check of the package: any error or warning fails. None stays
# today; one that had to would be passed to --suppress-tags here, with why.
command -v lintian >/dev/null || fail "lintian is not installed"
# Its notice that it runs as root goes to standard error, kept apart.
findings=$(lintian --fail-on error,warning "$deb" 2>"$scratch/lintian.err") ||
  fail "lintian on $(basename "$deb"): $findings $(cat "$scratch/lintian.err")"
echo "lintian: no error or warning on $(basename "$deb")"
