# shellcheck shell=bash
# Sourced by the benchmark scripts: the programs they run, built from this
# tree in a build directory of the benchmark's own, or the kestrim named by
# BENCH_KESTRIM; then copied into $home, so that a rebuild while the
# benchmark runs cannot change them. Nothing here needs a test build (or
# GoogleTest): right after a release install, the benchmark can run.
# shellcheck disable=SC2154

# Where to build: BENCH_BUILD, or build-bench in this tree, beside the
# presets' own build directories, so that each tree has its own.
bench_build=${BENCH_BUILD:-$PWD/build-bench}

# Runs a build step, its output kept in $bench_build/build.log and shown only
# when it fails.
build_step() {  # COMMAND...
  if ! "$@" >>"$bench_build/build.log" 2>&1; then
    tail -n 30 "$bench_build/build.log" >&2
    echo "bench: building failed: $*" >&2
    return 1
  fi
}

# Compiles one single-file helper unless it is newer than its source.
build_helper() {  # NAME SOURCE [FLAGS...]
  local name=$1 source=$2
  shift 2
  [[ $bench_build/$name -nt $source ]] && return 0
  build_step "${CXX:-c++}" -std=c++17 -O2 -o "$bench_build/$name" "$source" "$@"
}

# Puts kestrim, refuse_calls, make_tree, peak_rss and spin into $home, and
# slowfs too when asked and libfuse3's headers are here; says where kestrim
# came from.
bench_programs() {  # [slowfs]
  mkdir -p "$bench_build"
  : >"$bench_build/build.log"
  if [[ -n ${BENCH_KESTRIM:-} ]]; then
    [[ -x $BENCH_KESTRIM ]] ||
      { echo "bench: BENCH_KESTRIM=$BENCH_KESTRIM is no program" >&2; return 1; }
    cp "$BENCH_KESTRIM" "$home/kestrim"
    echo "bench: kestrim is $BENCH_KESTRIM (BENCH_KESTRIM)" >&2
  else
    command -v cmake >/dev/null ||
      { echo "bench: building kestrim needs cmake (apt-get install cmake);" \
          "or set BENCH_KESTRIM=/path/to/kestrim" >&2; return 1; }
    echo "bench: building kestrim from $PWD with the release preset in" \
      "$bench_build (BENCH_KESTRIM=/path/to/kestrim to time another)" >&2
    build_step cmake --preset release -B "$bench_build" || return 1
    build_step cmake --build "$bench_build" --target kestrim \
      -j "$(nproc)" || return 1
    cp "$bench_build/kestrim" "$home/kestrim"
  fi
  build_helper make_tree bench/make_tree.cc -pthread || return 1
  build_helper refuse_calls tests/refuse_calls.cc || return 1
  build_helper peak_rss bench/peak_rss.cc || return 1
  build_helper spin bench/spin.cc || return 1
  cp "$bench_build/make_tree" "$bench_build/refuse_calls" \
    "$bench_build/peak_rss" "$bench_build/spin" "$home/"
  rm -f "$home/slowfs"
  if [[ ${1:-} == slowfs ]]; then
    local fuse
    if fuse=$(pkg-config --cflags --libs fuse3 2>/dev/null); then
      # shellcheck disable=SC2086
      build_helper slowfs bench/slowfs.cc $fuse || return 1
      cp "$bench_build/slowfs" "$home/"
    fi
  fi
}

# Makes a scratch folder in /tmp named after `name` for a script that
# serves a tmpfs through a FUSE mount, and takes both down, and the folder
# away, however the script ends: sets home, source and mount_point.
bench_scratch() {
  home=$(mktemp -d "/tmp/kestrim-$1-XXXXXX")
  source=$home/source
  mount_point=$home/mount
  trap 'umount "$mount_point" 2>/dev/null || true
        umount "$source" 2>/dev/null || true
        rm -rf "$home"' EXIT
  mkdir -p "$source" "$mount_point"
  mount -t tmpfs kestrim-bench "$source"
}
