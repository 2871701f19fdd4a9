#!/usr/bin/env bash
# Times kestrim against its peers on generated and real trees, on one or
# more file systems, and prints a Markdown table: for each file system, tree
# and tool the median of alternating runs, their range, and the ratio of the
# median to rm -rf's. The same rows are appended to a tab-separated file
# that bench/chart.sh draws, so that runs made apart (one file system at a
# time, say) end up in one table and one chart.
#
#   [BENCH_FS="FS..."] bench/run.sh [RUNS] [TREE...]
#
# RUNS rounds (7 by default); in each, every tool deletes a freshly made
# tree, in an order rotated from round to round so that no tool always runs
# first or last. Making a tree is not timed. Each run starts after sync,
# once the disk has gone idle (nothing in /proc/diskstats moves for a
# second), so that discards left over from the previous run do not land in
# the next.
#
# TREE is one of
#   wide        100,000 empty files in one directory
#   balanced    10 x 10 directories of 1,000 empty files
#   balanced4k  the same, 4 KiB each
#   small       10,000 directories (100 x 100) of 10 empty files
#   deep        1,000 nested directories of 10 empty files
#   npm         a node_modules installed from bench/npm/package-lock.json
#   usrshare    a copy of /usr/share
#   grid        30 x 10 directories of 10 empty files (3,330 entries)
#   flat        1,000 empty files in one directory
# Given trees are run on every file system. Without any: the first seven
# (wide to usrshare), but on slowfs, where every call waits and rm -rf
# takes some 4 ms an entry at 1 ms a call, only grid and flat.
#
# BENCH_FS is a list of (all needing root but disk):
#   disk        $BENCH_DIR itself, on the disk you care about (the default)
#   ext4, xfs, btrfs
#               a fresh file system on a loop device over a sparse image
#               in $BENCH_DIR (losetup --direct-io=on), made and mounted
#               without discard (mkfs.xfs: xfsprogs, mkfs.btrfs: btrfs-progs;
#               loop, as earlier versions called it, is ext4)
#   tmpfs
#   fuse        bindfs over a tmpfs: a FUSE file system that passes
#               everything through (one thread, as bindfs comes;
#               BENCH_BINDFS_OPTS=--multithreaded for more)
#   slowfs-MS   build/slowfs over a tmpfs, MS milliseconds a call
#               (slowfs-0.2, slowfs-1, slowfs-5): a file server across a
#               network. Built by CMake where libfuse3-dev is installed.
# A file system that cannot be made here (no root, no tools, no loop
# device, no kernel support) is skipped, saying why; the others go on, and
# the script exits with 1 at the end, as it does when a tool fails.
# FUSE file systems are mounted afresh for each run over a tree made in the
# tmpfs below them. Loop images and mounts are taken down on exit, however
# the script ends.
#
# Tools (BENCH_TOOLS to choose, in this order by default):
#   kestrim       kestrim DIR /Y /Silent /DelRoot
#   kestrim-old   the same with BENCH_OLD=/path/to/an/older/kestrim
#                 (only when BENCH_OLD is given)
#   kestrim-sync  kestrim with io_uring refused (build/no_io_uring), so
#                 that it deletes everything on the spot
#   rm            rm -rf DIR
#   find          find DIR -delete
#   rsync         rsync -a --delete EMPTY/ DIR/, then rmdir DIR
#   rimraf        npm's rimraf, installed into $BENCH_DIR on first use;
#                 left out if npm cannot fetch it
#   kestrim-v     kestrim DIR /Y /DelRoot, its listing written to a file
#                 (not by default; compare it with kestrim's row)
# Every ratio is to rm -rf's median in the same run of the script; without
# rm among the tools there is none.
#
# $BENCH_RESULTS gets a header line when new, then a row per file system,
# tree and tool: date, fs, cpus (all, or BENCH_CPUS), tree, entries, tool,
# runs (those that counted), median_s, min_s, max_s, ratio.
#
# Other settings:
#   BENCH_DIR        work directory (/var/tmp/kestrim-bench)
#   BENCH_RESULTS    the file rows are appended to ($BENCH_DIR/results.tsv)
#   BENCH_RUNS_SLOW  rounds on slowfs (RUNS); npm on slowfs-1 takes minutes
#                    a round
#   BENCH_CPUS       run every tool under taskset -c BENCH_CPUS (0: one CPU)
#   BENCH_DETAILS=1  also system calls per entry (strace -c -f) and peak
#                    memory (GNU time), from one more run of each tool
#   BENCH_TMPFS_SIZE, BENCH_IMAGE_SIZE   8G and 16G
#   BENCH_IDLE_MAX   seconds to wait at most for the disk to go idle (60)
#
# For example, the local file systems, then the network stand-in, then npm
# over a 1 ms network in 3 rounds, then the chart of all three:
#   BENCH_FS="disk ext4 xfs btrfs tmpfs fuse" bench/run.sh 7
#   BENCH_FS="slowfs-0.2 slowfs-1 slowfs-5" bench/run.sh 7
#   BENCH_FS=slowfs-1 BENCH_RUNS_SLOW=3 bench/run.sh 7 npm
#   bench/chart.sh
set -euo pipefail
cd "$(dirname "$0")/.."
runs=${1:-7}
shift || true
given_trees=("$@")
home=${BENCH_DIR:-/var/tmp/kestrim-bench}
results=${BENCH_RESULTS:-$home/results.tsv}
read -ra filesystems <<<"${BENCH_FS:-disk}"
slow_runs=${BENCH_RUNS_SLOW:-$runs}
cpus=${BENCH_CPUS:-}
details=${BENCH_DETAILS:-0}

mkdir -p "$home" "$home/empty"
mounted=$(findmnt -rn -o TARGET)
if [[ $'\n'$mounted == *$'\n'"$home/"* ]]; then
  echo "run.sh: something is still mounted below $home; unmount it first" >&2
  exit 2
fi
# Copies, so that a rebuild while the benchmark runs cannot change them.
cp build/kestrim build/no_io_uring build/make_tree "$home/"
if [[ -x build/slowfs ]]; then cp build/slowfs "$home/"; fi

if [[ -n ${BENCH_TOOLS:-} ]]; then
  read -ra tools <<<"$BENCH_TOOLS"
else
  tools=(kestrim kestrim-sync rm find rsync rimraf)
  [[ -z ${BENCH_OLD:-} ]] || tools=(kestrim kestrim-old "${tools[@]:1}")
fi
if [[ " ${tools[*]} " == *" kestrim-old "* ]]; then
  cp "${BENCH_OLD:?kestrim-old needs BENCH_OLD}" "$home/kestrim-old"
fi
if [[ " ${tools[*]} " == *" rimraf "* && ! -x $home/node_modules/.bin/rimraf ]] &&
  ! npm install --silent --prefix "$home" rimraf >/dev/null 2>&1; then
  echo "run.sh: npm could not install rimraf; going on without it" >&2
  kept=()
  for tool in "${tools[@]}"; do [[ $tool == rimraf ]] || kept+=("$tool"); done
  tools=("${kept[@]}")
fi
wrapper=()
if [[ -n $cpus ]]; then
  wrapper=(taskset -c "$cpus")
  "${wrapper[@]}" true
fi

# shellcheck source=bench/trees.sh
source bench/trees.sh
# shellcheck source=bench/filesystems.sh
source bench/filesystems.sh
out=$home/out.txt
trap 'fs_down; rm -f "$out"' EXIT
trap 'exit 130' INT TERM
failed=0
elapsed=0
measured=

command_of() {  # TOOL DIR: sets `command`
  local k=$home/kestrim
  case $1 in
    kestrim) command=("$k" "$2" /Y /Silent /DelRoot) ;;
    kestrim-old) command=("$home/kestrim-old" "$2" /Y /Silent /DelRoot) ;;
    kestrim-sync) command=("$home/no_io_uring" "$k" "$2" /Y /Silent /DelRoot) ;;
    kestrim-v) command=("$k" "$2" /Y /DelRoot) ;;
    rm) command=(rm -rf "$2") ;;
    find) command=(find "$2" -delete) ;;
    rsync)
      # shellcheck disable=SC2016
      command=(sh -c 'rsync -a --delete "$1/" "$2/" && rmdir "$2"' rsync
        "$home/empty" "$2")
      ;;
    rimraf) command=("$home/node_modules/.bin/rimraf" "$2") ;;
    *) echo "run.sh: no tool $1" >&2; exit 2 ;;
  esac
}

prepare() {  # TREE: a fresh tree, mounted where the tools delete it
  make_tree_at "$1" "$source/t"
  fuse_mount
  wait_idle
}

# Runs TOOL on the tree under WRAPPER... and sets `elapsed` to the
# microseconds it took; fails, saying so, unless it succeeded and left
# nothing behind.
run_tool() {  # TOOL [WRAPPER...]
  local tool=$1 status=0 command start left=nothing
  shift
  command_of "$tool" "$work/t"
  start=$(microseconds)
  "$@" "${wrapper[@]}" "${command[@]}" >"$out" || status=$?
  elapsed=$(($(microseconds) - start))
  fuse_unmount
  [[ ! -e $source/t ]] || left=$source/t
  if ((status)) || [[ $left != nothing ]]; then
    echo "run.sh: $tool exited with $status and left $left behind;" \
      "the run does not count" >&2
    rm -rf "$source/t"
    return 1
  fi
}

microseconds() {
  echo "${EPOCHREALTIME//[!0-9]/}"
}

# Prints: median min max, in seconds, of the microseconds on stdin.
summarise() {
  sort -n | awk '{ v[NR] = $1 / 1e6 }
    END {
      m = (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2
      printf "%.3f %.3f %.3f\n", m, v[1], v[NR] }'
}

# Sets `measured` to two columns: system calls per entry, peak KiB.
measure_details() {  # TOOL TREE ENTRIES
  local calls
  measured="failed | failed"
  prepare "$2"
  run_tool "$1" strace -c -f -o "$home/strace.txt" || return 0
  calls=$(awk '$NF == "total" {print $4}' "$home/strace.txt")
  prepare "$2"
  run_tool "$1" /usr/bin/time -o "$home/time.txt" -f %M || return 0
  measured=$(awk -v c="$calls" -v e="$3" -v m="$(tail -n 1 "$home/time.txt")" \
    'BEGIN {printf "%.2f | %s", c / e, m}')
}

print_header() {
  local columns="| fs | tree | entries | tool | rounds | median s | min–max s | ratio |"
  local rule="|---|---|---|---|---|---|---|---|"
  if ((details)); then
    columns+=" syscalls/entry | peak KiB |"
    rule+="---|---|"
  fi
  echo "$columns"
  echo "$rule"
  [[ -s $results ]] || printf '%s\t' date fs cpus tree entries tool runs \
    median_s min_s max_s ratio | sed 's/\t$/\n/' >"$results"
}

# Prints the rows of one file system and tree and appends them to $results.
report() {  # FS TREE ENTRIES; reads `times`
  local fs=$1 tree=$2 entries=$3 tool base median min max ratio row n label
  label=$fs
  [[ -z $cpus ]] || label="$fs (cpu $cpus)"
  base=$(tr ' ' '\n' <<<"${times[rm]:-}" | sed '/^$/d' | summarise)
  for tool in "${tools[@]}"; do
    n=$(wc -w <<<"${times[$tool]:-}")
    if ((n == 0)); then
      echo "| $label | $tree | $entries | $tool | 0 | failed | | |"
      continue
    fi
    read -r median min max < <(tr ' ' '\n' <<<"${times[$tool]}" |
      sed '/^$/d' | summarise)
    ratio=$(awk -v a="$median" -v b="${base%% *}" \
      'BEGIN {if (b > 0) printf "%.2f", a / b; else printf "-"}')
    row="| $label | $tree | $entries | $tool | $n | $median | $min–$max | $ratio |"
    if ((details)); then
      measure_details "$tool" "$tree" "$entries"
      row+=" $measured |"
    fi
    echo "$row"
    printf '%s\t' "$(date +%F)" "$fs" "${cpus:-all}" "$tree" "$entries" \
      "$tool" "$n" "$median" "$min" "$max" "$ratio" |
      sed 's/\t$/\n/' >>"$results"
  done
}

bench_tree() {  # FS TREE ROUNDS
  local fs=$1 tree=$2 rounds=$3 round i tool entries
  declare -A times=()
  make_tree_at "$tree" "$source/t"
  entries=$(find "$source/t" -mindepth 1 | wc -l)
  for ((round = 0; round < rounds; round++)); do
    for ((i = 0; i < ${#tools[@]}; i++)); do
      tool=${tools[$(((i + round) % ${#tools[@]}))]}
      prepare "$tree"
      if run_tool "$tool"; then
        times[$tool]+="$elapsed "
      else
        failed=1
      fi
    done
  done
  report "$fs" "$tree" "$entries"
}

print_header
for fs in "${filesystems[@]}"; do
  [[ $fs != loop ]] || fs=ext4  # its name in earlier versions
  fs_up "$fs" || { failed=1; continue; }
  rounds=$runs
  trees=("${given_trees[@]}")
  if [[ $fs == slowfs-* ]]; then
    rounds=$slow_runs
    ((${#trees[@]})) || trees=(grid flat)
  fi
  ((${#trees[@]})) || trees=(wide balanced balanced4k small deep npm usrshare)
  for tree in "${trees[@]}"; do
    bench_tree "$fs" "$tree" "$rounds"
  done
  rm -rf "$source/t"
  fs_down
done
rm -rf "$home/t" "$out" "$home/strace.txt" "$home/time.txt"
exit "$failed"
