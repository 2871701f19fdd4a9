#!/usr/bin/env bash
# Installs the program as a user would: through `cmake --install`, through the
# .deb unpacked into a scratch root, and through the .deb installed for real
# with apt (then removed again); runs what each installed, checks the package
# with lintian, the installed binary with hardening-check, and that zsh finds
# the completion the package installed.
# Usage: package_test.sh BUILD_DIR [CONFIG [HARDENING]]; CONFIG is the build
# type, HARDENING the KESTRIM_HARDENING setting (ON or OFF).
# Exits 77 (skipped) when it cannot install for real: not root and no sudo
# without a password, or a kestrim package installed already, which it
# would replace and then remove.
set -euo pipefail
build=$(cd "$1" && pwd)
config=${2:-}
hardening=${3:-ON}
scratch=$(mktemp -d /tmp/kestrim-package-XXXXXX)
as_root=()
installed_here=0
remove_package() {
  "${as_root[@]}" env DEBIAN_FRONTEND=noninteractive apt-get purge -y \
    -o DPkg::Lock::Timeout=600 kestrim >>"$scratch/apt.log" 2>&1
}
cleanup() {
  if ((installed_here)); then
    remove_package || { echo "could not remove the kestrim package:"; cat "$scratch/apt.log"; }
  fi
  rm -rf "$scratch"
}
trap cleanup EXIT
fail() { echo "FAIL: $*"; exit 1; }

check_installed() {  # PREFIX ZSH_DIR: ZSH_DIR is where the zsh completion is
  local bin=$1/bin/kestrim page=$1/share/man/man1/kestrim.1.gz
  local bash_completion=$1/share/bash-completion/completions/kestrim
  local zsh_completion=$1/$2/_kestrim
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

# zsh searches share/zsh/site-functions under /usr/local only; anywhere else
# the completion goes where Debian's zsh searches under /usr.
cmake --install "$build" --prefix "$scratch/prefix" >/dev/null
check_installed "$scratch/prefix" share/zsh/vendor-completions
DESTDIR=$scratch/local cmake --install "$build" --prefix /usr/local >/dev/null
check_installed "$scratch/local/usr/local" share/zsh/site-functions
[[ ! -e $scratch/local/usr/local/share/zsh/vendor-completions ]] ||
  fail "an install under /usr/local made share/zsh/vendor-completions"
echo "cmake --install: the program, its manual page and completions work"

# Under the umask of a user with a group of their own, which would leave
# directories group-writable: the package's modes must not depend on it.
(umask 002 && cd "$scratch" &&
  cpack -G DEB --config "$build/CPackConfig.cmake" >/dev/null)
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
check_installed "$scratch/root/usr" share/zsh/vendor-completions
# lintian reads the changelog's format but not which version it names.
entry=$(zcat "$scratch/root/usr/share/doc/kestrim/changelog.gz" | head -n 1)
[[ $entry == "kestrim ($release) "* ]] ||
  fail "the changelog's latest entry is not $release: $entry"
echo "$(basename "$deb"): unpacked into a scratch root, its kestrim works"

# Fortification needs an optimised build; a Debug build, or one without the
# hardening flags, is not the package Debian would build.
case $config in
  Release | RelWithDebInfo | MinSizeRel) fortified=$hardening ;;
  *) fortified=OFF ;;
esac

# Debian's own check of the package. Built as Debian builds, it must find
# nothing at all, not even at the pedantic and informational levels; a tag
# that has to stay is overridden inside the package, with its reason.
# Otherwise the hardening tags are expected, and any error or warning fails.
command -v lintian >/dev/null || fail "lintian is not installed"
if [[ $fortified == ON ]]; then
  levels=(-I --pedantic --fail-on error,warning,info,pedantic)
else
  levels=(--fail-on error,warning)
fi
# Its notice that it runs as root goes to standard error, kept apart.
findings=$(lintian "${levels[@]}" "$deb" 2>"$scratch/lintian.err") ||
  fail "lintian on $(basename "$deb"): $findings $(cat "$scratch/lintian.err")"
[[ $fortified != ON || -z $findings ]] ||
  fail "lintian -I --pedantic on $(basename "$deb"): $findings"
echo "lintian ${levels[*]}: passed on $(basename "$deb")"

# Installed for real, the way the README says: apt, then removed. One test
# at a time on the machine: the builds of one CI run may hold two.
skip() { echo "SKIP: $*"; exit 77; }
if ((EUID != 0)); then
  sudo -n true 2>/dev/null ||
    skip "not root and no sudo without a password: the .deb was not installed"
  as_root=(sudo -n)
fi
lock=${TMPDIR:-/tmp}/kestrim-package-test.lock
: >>"$lock" 2>/dev/null || true
exec {lock_fd}<"$lock"
flock -w 1200 "$lock_fd" || fail "another package test held $lock for 20 minutes"
status=$(dpkg-query -W -f='${Status}' kestrim 2>/dev/null || true)
[[ $status != *'ok installed'* ]] ||
  skip "a kestrim package is installed already; this test would replace" \
    "and then remove it (apt remove kestrim, to let it run)"
installed_here=1
"${as_root[@]}" env DEBIAN_FRONTEND=noninteractive apt-get install -y \
  -o DPkg::Lock::Timeout=600 "$deb" >"$scratch/apt.log" 2>&1 ||
  { cat "$scratch/apt.log"; fail "apt-get install $deb failed"; }
[[ $(dpkg-query -W -f='${Version}' kestrim) == "$release" ]] ||
  fail "apt did not install kestrim $release"
check_installed /usr share/zsh/vendor-completions

# A real zsh with its own settings only (-f) finds the completion through
# compinit and loads it from where the package put it. A copy installed by
# hand under /usr/local would come first in zsh's path, so that part of the
# path is left out.
zsh_found=$(zsh -fc 'fpath=(${fpath:#/usr/local/*})
  autoload -U compinit; compinit -D
  print -r -- "${_comps[kestrim]-none}"
  autoload +X _kestrim && zmodload zsh/parameter &&
    print -r -- "$functions_source[_kestrim]"' 2>&1) ||
  fail "zsh's compinit failed: $zsh_found"
[[ $zsh_found == $'_kestrim\n/usr/share/zsh/vendor-completions/_kestrim' ]] ||
  fail "zsh did not load the completion from the package: $zsh_found"
echo "installed with apt: kestrim runs, and zsh's compinit finds _kestrim"

if [[ $hardening == ON ]]; then
  # Debian's liburing.a is built without the control-flow markers, and a
  # linked program carries them only when every object it is made of does;
  # so hardening-check's control-flow line cannot pass, and instead each of
  # the program's own objects is checked to carry them.
  command -v hardening-check >/dev/null ||
    fail "hardening-check is not installed (it comes with devscripts)"
  checks=(--nocfprotection)
  [[ $fortified == ON ]] || checks+=(--nofortify)
  report=$(hardening-check "${checks[@]}" /usr/bin/kestrim) ||
    fail "hardening-check: $report"
  echo "$report"
  if [[ $(uname -m) == x86_64 ]]; then
    objects=$(find "$build/CMakeFiles/kestrim.dir" \
      "$build/CMakeFiles/kestrim_core.dir" -name '*.o')
    [[ -n $objects ]] || fail "no object files of kestrim in $build"
    for object in $objects; do
      notes=$(readelf -n "$object")
      [[ $notes == *'x86 feature: IBT, SHSTK'* ]] ||
        fail "$object was built without -fcf-protection"
    done
    echo "each of kestrim's own objects is marked for IBT and SHSTK"
  fi
else
  echo "KESTRIM_HARDENING is off: hardening-check not run"
fi

remove_package || { cat "$scratch/apt.log"; fail "apt-get purge kestrim failed"; }
installed_here=0
for file in /usr/bin/kestrim /usr/share/zsh/vendor-completions/_kestrim; do
  [[ ! -e $file ]] || fail "removing the package left $file"
done
echo "removed with apt: nothing of it is left"
