#!/usr/bin/env bash
# Shows what bounds deleting a tree whose files hold data on a disk that
# discards freed blocks as it goes: for each tool, the requests the block
# layer sent the disk while it deleted the tree (from the block:block_rq_*
# tracepoints, through perf), how long the disk was busy with them, and how
# many it completed per second. Needs root and perf.
#
#   bench/discards.sh [RUNS] [TREE]    (TREE: npm by default; see run.sh)
#
# Where every tool issues the same requests, the best any of them can do is
# the disk's own rate with many requests in flight; its ratio to rm -rf's
# rate, one request at a time, is the floor for Kestrim's ratio on this disk.
set -euo pipefail
cd "$(dirname "$0")/.."
runs=${1:-3}
tree=${2:-npm}
home=${BENCH_DIR:-$PWD/bench/work}
command -v perf >/dev/null || { echo "discards.sh needs perf" >&2; exit 2; }
mkdir -p "$home"
trace=$home/discards.data

# shellcheck source=bench/programs.sh
source bench/programs.sh
# shellcheck disable=SC2119  # no slowfs here
bench_programs || exit 2
# shellcheck source=bench/trees.sh
source bench/trees.sh
find_discarding_device "$home"

# Prints: requests, how many of them were discards, seconds from the first
# to the last, requests a second.
summarise() {
  # Each line: time, event, device, then the request's type (D: discard).
  perf script -i "$trace" -F time,event,trace 2>/dev/null | awk '
    { t = $1 + 0 }
    $2 ~ /issue/ { issued++; if ($4 ~ /^D/) discards++ }
    NR == 1 { first = t }
    { last = t }
    END {
      span = last - first
      printf "%d %d %.2f %.0f\n", issued, discards, span,
        (span > 0 ? issued / span : 0)
    }'
}

echo "| tool | requests | discards | disk busy s | requests/s |"
echo "|---|---|---|---|---|"
for ((run = 0; run < runs; run++)); do
  for tool in rm kestrim; do
    make_tree_at "$tree" "$home/t"
    settle "$home"
    case $tool in
      rm) command=(rm -rf "$home/t") ;;
      kestrim) command=("$home/kestrim" "$home/t" /Y /Silent /DelRoot) ;;
    esac
    perf record -q -a -o "$trace" -e block:block_rq_issue \
      -e block:block_rq_complete -- "${command[@]}" >/dev/null 2>&1
    read -r requests discards span rate < <(summarise)
    echo "| $tool | $requests | $discards | $span | $rate |"
  done
done
report_settling "$tree"
rm -rf "$home/t" "$trace"
