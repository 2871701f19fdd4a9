#!/usr/bin/env bash
# Builds and installs a clean copy of the source tree the way a user would:
# a plain configure, build and install with g++ and with clang++, and the
# release preset; then checks what each installed and that nothing was built
# that was not asked for.
set -euo pipefail
source_dir=$(cd "$1" && pwd)
scratch=$(mktemp -d /tmp/kestrim-plain-build-XXXXXX)
trap 'rm -rf "$scratch"' EXIT
fail() { echo "FAIL: $*"; exit 1; }
export CMAKE_BUILD_PARALLEL_LEVEL=2

# A copy without any build directory or repository in it, as a fresh
# checkout or an unpacked release is.
mkdir "$scratch/src"
tar -C "$source_dir" --anchored --exclude='./build*' --exclude=./.git -cf - . |
  tar -C "$scratch/src" -xf -
cd "$scratch/src"

run() {  # LOG COMMAND...: appends COMMAND's output to LOG; shows it on failure
  local log=$1
  shift
  "$@" >>"$log" 2>&1 || { cat "$log"; fail "$* failed"; }
}

check_build() {  # LOG BUILD_DIR PREFIX ZSH_DIR
  local log=$1 build=$2 prefix=$3 zsh_dir=$4
  # Warnings are not errors here, so they must be looked for: a user's
  # compiler settings (Release) are not the ones CI builds with.
  ! grep -i 'warning' "$log" || fail "the build in $build warns"
  local version
  version=$("$prefix/bin/kestrim" --version) ||
    fail "$prefix/bin/kestrim --version exited with $?"
  [[ $version == 'kestrim '[0-9]* ]] ||
    fail "$prefix/bin/kestrim --version printed: $version"
  local file
  for file in share/man/man1/kestrim.1.gz \
      share/bash-completion/completions/kestrim "$zsh_dir/_kestrim" \
      share/doc/kestrim/copyright share/doc/kestrim/changelog.gz; do
    [[ -f $prefix/$file ]] || fail "$build did not install $file"
  done
  # Nothing at run time beyond the C library.
  local needed
  needed=$(readelf -d "$prefix/bin/kestrim" |
    sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p' | paste -sd' ')
  [[ $needed == libc.so.6 ]] || fail "$prefix/bin/kestrim needs $needed"
  # The extras the ci preset asks for are not in a build that did not.
  for file in kestrim_asan gcc tests/fuzz; do
    [[ ! -e $build/$file ]] || fail "$build holds $file, never asked for"
  done
}

for cxx in g++ clang++; do
  build=$scratch/$cxx
  log=$scratch/$cxx.log
  run "$log" cmake -S . -B "$build" -G "Unix Makefiles" \
    -DCMAKE_BUILD_TYPE=Release -DCMAKE_CXX_COMPILER="$cxx"
  # GoogleTest is installed here, so the tests come with a plain build.
  # They are only looked for: the ci preset builds and runs them with both
  # compilers already, and building them twice more took a minute of CI.
  targets=$(cmake --build "$build" --target help)
  [[ $targets == *kestrim_unit_tests* && $targets == *kestrim_e2e_tests* ]] ||
    fail "a plain build with GoogleTest installed has no tests in $build"
  run "$log" cmake --build "$build" --target kestrim manpage changelog
  run "$log" cmake --install "$build" --prefix "$build/prefix"
  check_build "$log" "$build" "$build/prefix" share/zsh/vendor-completions
  echo "$cxx: a plain build and its install work, its tests are there"
done

log=$scratch/release.log
run "$log" cmake --workflow --preset release
run "$log" cmake --install build-release --prefix "$scratch/release"
check_build "$log" build-release "$scratch/release" share/zsh/vendor-completions
for file in kestrim_unit_tests kestrim_e2e_tests make_tree; do
  [[ ! -e build-release/$file ]] || fail "the release preset built $file"
done
echo "release preset: the program alone, installed"
