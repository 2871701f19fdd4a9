#!/usr/bin/env bash
# Times kestrim against its peers on generated and real trees, on one or
# more file systems, and prints a Markdown table: for each file system, tree
# and tool the median of alternating runs, their range, the ratio of the
# median to rm -rf's, and the worst ratio to rm -rf's time in one round;
# then, from the same run, one row per file system and tree with every
# tool's ratio. The rows are also appended to a
# tab-separated file that bench/chart.sh draws, so that runs made apart
# (one file system at a time, say) end up in one table and one chart.
#
#   bench/run.sh --quick
#   [BENCH_FS="FS..."] bench/run.sh [RUNS] [TREE...]
#
# --quick checks the figures in half a minute (29 s on the development
# machine, the build and rimraf's install included): the grid, flat and
# deep trees of empty files and grid4k, whose files hold data, 3 rounds
# each, on the disk below $BENCH_DIR (or what BENCH_FS names).
#
# Everything the script writes goes below $BENCH_DIR, bench/work in this
# tree unless set (git ignores it), and below the build directory (see
# below): trees, loop images, mount points, results, the tools it installs
# and npm's cache (npm_config_cache, unless set) and temporary files
# (TMPDIR). The one exception is sshd's /run/sshd, for sshfs. Before it
# installs anything from a registry, it says what, from where and to where.
#
# The script needs no build of the tests: it builds kestrim from this tree
# with the release preset in a directory of its own (build-bench in this
# tree, or BENCH_BUILD), and the small helpers beside it (make_tree,
# refuse_calls, peak_rss, spin, and slowfs where libfuse3's headers are),
# saying so; or it times the kestrim that BENCH_KESTRIM names.
#
# RUNS rounds (7 by default); in each, every tool deletes a freshly made
# tree, in an order rotated from round to round so that no tool always runs
# first or last. Making a tree is not timed. Before each run the tree's file
# system is written out (sync -f); where it discards the blocks deletions
# free (mounted with discard), the script also waits until the disk has no
# request in flight, so that one run's discards do not land in the next,
# but at most BENCH_IDLE_MAX seconds (5) a run, and says how long it waited.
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
#   grid4k      the same, 4 KiB each
#   flat        1,000 empty files in one directory
#   million     10 directories of 100,000 empty files: how a tool's memory
#               grows with the tree (its peak is recorded; see BENCH_RSS)
# Given trees are run on every file system. Without any: the first seven
# (wide to usrshare), but across a network (slowfs, sshfs), where every call
# is a round trip and rm -rf takes some 4 ms an entry at 1 ms a call, only
# grid and flat.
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
#   sshfs       a real network file system: a tmpfs served over sftp by an
#               sshd of the script's own (root, a spare port of 127.0.0.1
#               only, keys made for the run) and mounted through sshfs with
#               its default options (openssh-server, openssh-client, sshfs)
#   slowfs-MS   bench/slowfs over a tmpfs, MS milliseconds a call
#               (slowfs-0.2, slowfs-1, slowfs-5): a file server across a
#               network, standing in for one. Needs libfuse3-dev.
#   slowfs-notypes-MS  the same, its listings giving no entry types, so
#               that every entry must be looked at to learn what it is
# All of them come out in one table, in the order given. A file system that
# cannot be made here (no root, no tools, no loop device, no kernel support)
# is skipped, saying why; the others go on, and the script exits with 1 at
# the end, as it does when a tool fails. FUSE file systems are mounted
# afresh for each run over a tree made in the tmpfs below them. Loop images,
# mounts and sshd are taken down on exit, however the script ends.
#
# Tools (BENCH_TOOLS to choose, in this order by default):
#   kestrim       kestrim DIR /Y /Silent /DelRoot
#   kestrim-old   the same with BENCH_OLD=/path/to/an/older/kestrim
#                 (only when BENCH_OLD is given)
#   kestrim-sync  kestrim with io_uring refused (refuse_calls), so that it
#                 deletes everything on the spot
#   rm            rm -rf DIR
#   find          find DIR -delete
#   rsync         rsync -a --delete EMPTY/ DIR/, then rmdir DIR
#   rimraf        npm's rimraf, installed into $BENCH_DIR by npm on first
#                 use, from npm's registry (registry.npmjs.org unless
#                 configured otherwise), saying so first
#   kestrim-v     kestrim DIR /Y /DelRoot, its listing written to a file
#                 (not by default; compare it with kestrim's row)
# A peer that is not installed is left out, saying which and how to
# install it. Every ratio is to rm -rf's median in the same run of the
# script; without rm among the tools there is none.
#
# $BENCH_RESULTS gets a header line when new, then a row per file system,
# tree and tool: date, fs, cpus (all, or BENCH_CPUS; then +loadN under
# BENCH_LOAD=N: all+load2, 0+load2), tree, entries, tool, runs (those that
# counted), median_s, min_s, max_s, ratio, peak_kib (the highest peak of
# its runs, "-" unless measured). A file begun before peak_kib existed gets
# it added to its header; its older rows lack it, which reads as "-".
#
# Other settings:
#   BENCH_DIR        work directory (bench/work in this tree); the disk
#                    it is on is the one `disk` measures
#   BENCH_RESULTS    the file rows are appended to ($BENCH_DIR/results.tsv)
#   BENCH_RUNS_SLOW  rounds on slowfs (RUNS); npm on slowfs-1 takes minutes
#                    a round
#   BENCH_CPUS       run every tool under taskset -c BENCH_CPUS (0: one CPU)
#   BENCH_LOAD=N     keep N processors busy with other work while a file
#                    system is benchmarked: N spinners (bench/spin, a busy
#                    loop each, on any processor) start once it is up and
#                    stop when it is taken down, however the script ends;
#                    making the trees is slower then too, but not timed
#   BENCH_RSS=1      also each tool's peak memory (KiB of resident set,
#                    the highest of its runs): every timed run goes through
#                    bench/peak_rss, which adds about a millisecond (its own
#                    start) to every tool's time alike, and so is for trees
#                    that take far longer. On whenever million is among the
#                    trees.
#   BENCH_DETAILS=1  also system calls per entry (strace -c -f), from one
#                    more run of each tool, and peak memory as BENCH_RSS=1
#   BENCH_TMPFS_SIZE, BENCH_IMAGE_SIZE   8G and 16G
#   BENCH_IDLE_MAX   seconds to wait at most, before a run, for a disk that
#                    discards to finish (5)
#
# For example, a real network file system, the stand-in for one, FUSE, the
# disk and tmpfs, in one table; then the local file systems; then npm over a
# 1 ms network in 3 rounds; then the chart of them all:
#   BENCH_FS="sshfs slowfs-1 fuse disk tmpfs" bench/run.sh 7 grid flat
#   BENCH_FS="disk ext4 xfs btrfs tmpfs fuse" bench/run.sh 7
#   BENCH_FS=slowfs-1 BENCH_RUNS_SLOW=3 bench/run.sh 7 npm
#   bench/chart.sh
set -euo pipefail
cd "$(dirname "$0")/.."
if [[ ${1:-} == --quick ]]; then
  (($# == 1)) || { echo "run.sh: --quick takes nothing more" >&2; exit 2; }
  set -- 3 grid flat deep grid4k
fi
runs=${1:-7}
[[ $runs =~ ^[1-9][0-9]*$ ]] ||
  { echo "run.sh: RUNS is a number of rounds, not $runs" >&2; exit 2; }
shift || true
given_trees=("$@")
home=${BENCH_DIR:-$PWD/bench/work}
results=${BENCH_RESULTS:-$home/results.tsv}
read -ra filesystems <<<"${BENCH_FS:-disk}"
slow_runs=${BENCH_RUNS_SLOW:-$runs}
cpus=${BENCH_CPUS:-}
load=${BENCH_LOAD:-0}
[[ $load =~ ^[0-9]+$ ]] ||
  { echo "run.sh: BENCH_LOAD is a number of busy processors, not $load" >&2
    exit 2; }
details=${BENCH_DETAILS:-0}
rss=${BENCH_RSS:-0}
((!details)) || rss=1
[[ " ${given_trees[*]} " != *" million "* ]] || rss=1
# What the cpus column says: the processors the tools ran on, and the load.
cpus_column=${cpus:-all}
((!load)) || cpus_column+="+load$load"

mkdir -p "$home" "$home/empty" "$home/tmp"
# Compilers and npm put their temporary files here, not in /tmp.
export TMPDIR=$home/tmp
mounted=$(findmnt -rn -o TARGET)
if [[ $'\n'$mounted == *$'\n'"$home/"* ]]; then
  echo "run.sh: something is still mounted below $home; unmount it first" >&2
  exit 2
fi
# shellcheck source=bench/programs.sh
source bench/programs.sh
# shellcheck source=bench/trees.sh
source bench/trees.sh
need_slowfs=
[[ " ${filesystems[*]} " != *" slowfs-"* ]] || need_slowfs=slowfs
bench_programs $need_slowfs || exit 2

if [[ -n ${BENCH_TOOLS:-} ]]; then
  read -ra tools <<<"$BENCH_TOOLS"
else
  tools=(kestrim kestrim-sync rm find rsync rimraf)
  [[ -z ${BENCH_OLD:-} ]] || tools=(kestrim kestrim-old "${tools[@]:1}")
fi
if [[ " ${tools[*]} " == *" kestrim-old "* ]]; then
  cp "${BENCH_OLD:?kestrim-old needs BENCH_OLD}" "$home/kestrim-old"
fi

# Says why TOOL cannot run here and how to install what it needs; nothing
# when it can. rimraf is installed into $home by npm on first use, saying
# so on standard error first.
missing() {  # TOOL
  local program package
  case $1 in
    rm) program=rm package=coreutils ;;
    find) program=find package=findutils ;;
    rsync) program=rsync package=rsync ;;
    rimraf) program=npm package=npm ;;
    *) return 0 ;;
  esac
  if ! command -v "$program" >/dev/null; then
    echo "$program not installed: apt-get install $package"
  elif [[ $1 == rimraf && ! -x $home/node_modules/.bin/rimraf ]]; then
    echo "run.sh: installing rimraf, to time it, with npm from" \
      "$(npm_registry) into $home/node_modules" \
      "(BENCH_TOOLS without rimraf leaves it out)" >&2
    bench_npm install --silent --prefix "$home" rimraf >/dev/null 2>&1 ||
      echo "not installed, and npm could not install it: npm install" \
        "--prefix $home rimraf"
  fi
}
kept=()
for tool in "${tools[@]}"; do
  why=$(missing "$tool")
  if [[ -n $why ]]; then
    echo "run.sh: leaving out $tool: $why" >&2
  else
    kept+=("$tool")
  fi
done
((${#kept[@]})) || { echo "run.sh: no tool to run" >&2; exit 2; }
tools=("${kept[@]}")
wrapper=()
if [[ -n $cpus ]]; then
  wrapper=(taskset -c "$cpus")
  "${wrapper[@]}" true
fi

# shellcheck source=bench/filesystems.sh
source bench/filesystems.sh
out=$home/out.txt
# This run's rows alone, for the closing table.
this_run=$home/this-run.tsv
rm -f "$this_run"
trap 'fs_down; rm -f "$out" "$this_run"' EXIT
trap 'exit 130' INT TERM
failed=0
elapsed=0
measured=

command_of() {  # TOOL DIR: sets `command`
  local k=$home/kestrim
  case $1 in
    kestrim) command=("$k" "$2" /Y /Silent /DelRoot) ;;
    kestrim-old) command=("$home/kestrim-old" "$2" /Y /Silent /DelRoot) ;;
    kestrim-sync) command=("$home/refuse_calls" io_uring_setup=ENOSYS -- "$k"
                           "$2" /Y /Silent /DelRoot) ;;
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
  settle "$source"
  fuse_mount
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

# Prints: median min max, in seconds, of the microseconds on stdin; to a
# tenth of a millisecond, as a run on a tmpfs takes a few milliseconds and
# its ratio would otherwise move in steps of a fifth.
summarise() {
  sort -n | awk '{ v[NR] = $1 / 1e6 }
    END {
      m = (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2
      printf "%.4f %.4f %.4f\n", m, v[1], v[NR] }'
}

# Sets `measured` to system calls per entry.
measure_details() {  # TOOL TREE ENTRIES
  local calls
  measured=failed
  prepare "$2"
  run_tool "$1" strace -c -f -o "$home/strace.txt" || return 0
  calls=$(awk '$NF == "total" {print $4}' "$home/strace.txt")
  measured=$(awk -v c="$calls" -v e="$3" 'BEGIN {printf "%.2f", c / e}')
}

# Starts $load spinners, each stopped with the file system (fs_down) or on
# exit. They are started from this shell, their parent, so that the kernel
# kills them should it die unawares.
start_load() {
  local i
  for ((i = 0; i < load; i++)); do
    "$home/spin" "$$" &
    push_undo stop_spinner "$!"
  done
}

# shellcheck disable=SC2317  # run by fs_down, through push_undo
stop_spinner() {  # PID
  kill "$1" 2>/dev/null || true
  wait "$1" 2>/dev/null || true
}

print_header() {
  local columns="| fs | tree | entries | tool | rounds | median s | min–max s | ratio | worst round |"
  local rule="|---|---|---|---|---|---|---|---|---|"
  if ((details)); then
    columns+=" syscalls/entry |"
    rule+="---|"
  fi
  if ((rss)); then
    columns+=" peak KiB |"
    rule+="---|"
  fi
  echo "$columns"
  echo "$rule"
  local file first
  for file in "$results" "$this_run"; do
    if [[ ! -s $file ]]; then
      printf '%s\t' date fs cpus tree entries tool runs median_s min_s max_s \
        ratio peak_kib | sed 's/\t$/\n/' >"$file"
      continue
    fi
    # A file begun before rows had peak_kib: its header gets it.
    read -r first <"$file"
    [[ $'\t'$first$'\t' == *$'\tpeak_kib\t'* ]] ||
      sed -i '1s/$/\tpeak_kib/' "$file"
  done
}

# The highest ratio of TOOL's time to rm -rf's within one round, over the
# ROUNDS in which both counted; "-" when there are none.
worst_round() {  # TOOL ROUNDS; reads `by_round`
  local round pairs=
  for ((round = 0; round < $2; round++)); do
    [[ -n ${by_round[$1,$round]:-} && -n ${by_round[rm,$round]:-} ]] || continue
    pairs+="${by_round[$1,$round]} ${by_round[rm,$round]}"$'\n'
  done
  awk 'NF == 2 && $2 > 0 { r = $1 / $2; if (!seen || r > worst) worst = r
                           seen = 1 }
    END { if (seen) printf "%.2f", worst; else printf "-" }' <<<"$pairs"
}

# Prints the rows of one file system and tree and appends them to $results.
report() {  # FS TREE ENTRIES ROUNDS; reads `times`, `by_round` and `peaks`
  local fs=$1 tree=$2 entries=$3 rounds=$4 tool base median min max ratio row n
  local label peak
  label=$fs
  if [[ -n $cpus ]] && ((load)); then
    label="$fs (cpu $cpus, load $load)"
  elif [[ -n $cpus ]]; then
    label="$fs (cpu $cpus)"
  elif ((load)); then
    label="$fs (load $load)"
  fi
  base=$(tr ' ' '\n' <<<"${times[rm]:-}" | sed '/^$/d' | summarise)
  for tool in "${tools[@]}"; do
    n=$(wc -w <<<"${times[$tool]:-}")
    if ((n == 0)); then
      echo "| $label | $tree | $entries | $tool | 0 | failed | | | |"
      continue
    fi
    peak=${peaks[$tool]:--}
    read -r median min max < <(tr ' ' '\n' <<<"${times[$tool]}" |
      sed '/^$/d' | summarise)
    ratio=$(awk -v a="$median" -v b="${base%% *}" \
      'BEGIN {if (b > 0) printf "%.2f", a / b; else printf "-"}')
    row="| $label | $tree | $entries | $tool | $n | $median | $min–$max | $ratio"
    row+=" | $(worst_round "$tool" "$rounds") |"
    if ((details)); then
      measure_details "$tool" "$tree" "$entries"
      row+=" $measured |"
    fi
    ((!rss)) || row+=" $peak |"
    echo "$row"
    printf '%s\t' "$(date +%F)" "$fs" "$cpus_column" "$tree" "$entries" \
      "$tool" "$n" "$median" "$min" "$max" "$ratio" "$peak" |
      sed 's/\t$/\n/' | tee -a "$this_run" >>"$results"
  done
}

bench_tree() {  # FS TREE ROUNDS
  local fs=$1 tree=$2 rounds=$3 round i tool entries peak
  local measure=()
  declare -A times=() by_round=() peaks=()
  ((!rss)) || measure=("$home/peak_rss" "$home/rss.txt")
  make_tree_at "$tree" "$source/t"
  entries=$(find "$source/t" -mindepth 1 | wc -l)
  for ((round = 0; round < rounds; round++)); do
    for ((i = 0; i < ${#tools[@]}; i++)); do
      tool=${tools[$(((i + round) % ${#tools[@]}))]}
      prepare "$tree"
      if run_tool "$tool" "${measure[@]}"; then
        times[$tool]+="$elapsed "
        by_round[$tool,$round]=$elapsed
        if ((rss)); then
          read -r peak <"$home/rss.txt"
          ((peak <= ${peaks[$tool]:-0})) || peaks[$tool]=$peak
        fi
      else
        failed=1
      fi
    done
  done
  report "$fs" "$tree" "$entries" "$rounds"
  report_settling "$fs/$tree"
}

print_header
for fs in "${filesystems[@]}"; do
  [[ $fs != loop ]] || fs=ext4  # its name in earlier versions
  fs_up "$fs" || { failed=1; continue; }
  find_discarding_device "$source"
  start_load
  rounds=$runs
  trees=("${given_trees[@]}")
  if [[ $fs == slowfs-* ]]; then rounds=$slow_runs; fi
  if [[ $fs == slowfs-* || $fs == sshfs ]]; then
    ((${#trees[@]})) || trees=(grid flat)
  fi
  ((${#trees[@]})) || trees=(wide balanced balanced4k small deep npm usrshare)
  for tree in "${trees[@]}"; do
    bench_tree "$fs" "$tree" "$rounds"
  done
  rm -rf "$source/t"
  fs_down
done
rm -rf "$home/t" "$out" "$home/strace.txt" "$home/rss.txt" "$home/tmp"
if [[ " ${tools[*]} " == *" rm "* && $(wc -l <"$this_run") -gt 1 ]]; then
  echo
  echo "Each tool's median time as a ratio to rm -rf's (lower is faster):"
  echo
  bench/table.sh "$this_run"
fi
exit "$failed"
