#!/usr/bin/env bash
# How often a user on a file server's side steers a deletion outside the
# tree by swapping a directory for a link while the deletion is inside its
# sibling: bindfs, which finds every entry by its path on the server, over a
# tmpfs, holds T with a subdirectory of 3,000 files listed first and one of
# 200 after it; a directory outside the mount holds files with the second's
# names. Kestrim (T /Y, deleting as users run it) empties T through the
# mount; once the file the first subdirectory lists 100th is gone, the
# swapper renames the second away on the server and puts a link to the
# outside directory in its place. rm -rf then runs each trial the same way,
# for comparison. Counted: the trials in which any file outside is gone, of
# those in which the swap came in time for both.
#   bench/server_swap.sh [TRIALS]     (20 trials by default)
# Needs root, /dev/fuse and bindfs. Builds what it needs as bench/run.sh
# does (see bench/programs.sh), or runs BENCH_KESTRIM.
set -euo pipefail
cd "$(dirname "$0")/.."
trials=${1:-20}
command -v bindfs >/dev/null ||
  { echo "bench: server_swap.sh needs bindfs (apt-get install bindfs)" >&2; exit 2; }
# shellcheck source=bench/programs.sh
. bench/programs.sh
bench_scratch server-swap
outside=$home/outside
# shellcheck disable=SC2119  # no slowfs here
bench_programs || exit 2
mkdir -p "$outside"

# Makes the tree and the outside directory afresh and mounts bindfs over the
# tree's tmpfs, so that no trial meets what the client cached in the last;
# sets `first` and `second` to the subdirectories in the order T lists them,
# and `mark` to the file listed 100th in the first.
prepare() {
  umount "$mount_point" 2>/dev/null || true
  rm -rf "${source:?}"/* "${outside:?}"/*
  mkdir -p "$source/T/A" "$source/T/B"
  # Which is listed first depends on the file system.
  local listed
  listed=$(ls -U -A "$source/T")
  first=$(head -n 1 <<<"$listed")
  second=$(tail -n 1 <<<"$listed")
  (cd "$source/T/$first" && touch $(seq -f a%g 3000))
  (cd "$source/T/$second" && touch $(seq -f f%g 200))
  (cd "$outside" && touch $(seq -f f%g 200))
  mark=$(find "$source/T/$first" -mindepth 1 -printf '%f\n' | sed -n 100p)
  bindfs "$source" "$mount_point"
}

# Runs COMMAND in the background and makes the swap on the server once the
# mark is gone, some 100 files in, as both tools delete in the order the
# directory lists; the wait runs no other program, so that it sees the mark
# go within microseconds. Gives up after 10 s or once COMMAND has ended.
# Prints COMMAND's status, how many files outside are gone, and whether the
# swap came in time: the mark went, and the swap could be made.
trial() {  # COMMAND...
  prepare
  "$@" >"$home/out" 2>&1 &
  local pid=$! started=$SECONDS
  while [[ -e $source/T/$first/$mark ]] && kill -0 "$pid" 2>/dev/null &&
    ((SECONDS - started < 10)); do
    :
  done
  local in_time=no
  if [[ ! -e $source/T/$first/$mark ]] &&
    mv "$source/T/$second" "$source/$second.moved" 2>/dev/null &&
    ln -s "$outside" "$source/T/$second" 2>/dev/null; then
    in_time=yes
  fi
  local status=0
  wait "$pid" || status=$?
  local left
  left=$(find "$outside" -mindepth 1 | wc -l)
  echo "$status $((200 - left)) $in_time"
}

steered_kestrim=0
steered_rm=0
made=0
for ((t = 1; t <= trials; t++)); do
  read -r k_status k_gone k_in_time < <(trial "$home/kestrim" "$mount_point/T" /Y)
  read -r r_status r_gone r_in_time < <(trial rm -rf "$mount_point/T")
  echo "trial $t: kestrim status $k_status, $k_gone files outside gone" \
    "(swap in time: $k_in_time); rm -rf status $r_status, $r_gone gone" \
    "(swap in time: $r_in_time)"
  [[ $k_in_time == yes && $r_in_time == yes ]] || continue
  made=$((made + 1))
  ((k_gone == 0)) || steered_kestrim=$((steered_kestrim + 1))
  ((r_gone == 0)) || steered_rm=$((steered_rm + 1))
done
echo "files outside deleted in: kestrim $steered_kestrim of $made trials," \
  "rm -rf $steered_rm of $made; $((trials - made)) of $trials left out," \
  "the swap not in time for one of them"
