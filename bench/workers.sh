#!/usr/bin/env bash
# Compares this build of kestrim with an older one, and both with rm -rf,
# in one go: on the local file systems, through FUSE and sshfs, on one
# processor, with both processors busy with other work, and on a million
# files with each tool's peak memory. Then it draws the chart and prints
# the tables of the whole run.
#
#   BENCH_OLD=/path/to/an/older/kestrim bench/workers.sh [RUNS]
#
# The parts, in this order (WORKERS_PARTS chooses some, in this order too;
# WORKERS_PARTS="loaded million" runs those two again):
#   local    BENCH_FS="tmpfs ext4 xfs btrfs disk"      balanced npm
#   served   BENCH_FS="fuse sshfs" (bindfs, sshfs)   grid npm
#   onecpu   BENCH_CPUS=0 BENCH_FS="tmpfs ext4"       balanced npm
#   loaded   BENCH_LOAD=2 BENCH_FS="tmpfs ext4"       balanced npm
#   million  BENCH_FS=tmpfs, each tool's peak memory  million
# Tools: kestrim (built from this tree, or BENCH_KESTRIM), kestrim-old
# (BENCH_OLD) and rm. RUNS rounds (7) in every part but million, which
# takes BENCH_RUNS_MILLION (3): a round of it makes a million files three
# times. WORKERS_TREES="grid" (say) puts other trees in every part but
# million, for a quick trial of the script itself.
#
# It says at the start about how long it will take, scaled from the
# development machine's times (2 cores): some 20 minutes with 7 rounds, a
# third of it the local part. The first run also installs the npm tree
# (see run.sh).
#
# Every row goes to BENCH_RESULTS ($BENCH_DIR/workers.tsv; BENCH_DIR as in
# run.sh). When every part runs, an earlier file of that name is moved
# aside first (to workers.tsv.DATE), so that the chart and tables show this
# run only; when WORKERS_PARTS chooses, the rows are added to it, and being
# the last, stand for their file systems and trees in the chart and tables.
# The chart goes to bench/results.png (BENCH_CHART to draw it elsewhere),
# through bench/chart.sh, which needs gnuplot (apt-get install gnuplot-nox);
# without it the chart is left out, saying so. A file system that cannot
# be set up here is left out by run.sh, saying why; the others go on, and
# the script exits with 1 at the end.
set -euo pipefail
cd "$(dirname "$0")/.."
runs=${1:-7}
[[ $runs =~ ^[1-9][0-9]*$ ]] ||
  { echo "workers.sh: RUNS is a number of rounds, not $runs" >&2; exit 2; }
million_runs=${BENCH_RUNS_MILLION:-3}
[[ $million_runs =~ ^[1-9][0-9]*$ ]] ||
  { echo "workers.sh: BENCH_RUNS_MILLION is a number of rounds," \
      "not $million_runs" >&2; exit 2; }
[[ -n ${BENCH_OLD:-} && -x ${BENCH_OLD:-} ]] ||
  { echo "workers.sh: BENCH_OLD must name the older kestrim to compare" \
      "with (BENCH_OLD=/path/to/kestrim)" >&2; exit 2; }
home=${BENCH_DIR:-$PWD/bench/work}
results=${BENCH_RESULTS:-$home/workers.tsv}
chart=${BENCH_CHART:-bench/results.png}
all_parts="local served onecpu loaded million"
read -ra parts <<<"${WORKERS_PARTS:-$all_parts}"
for part in "${parts[@]}"; do
  [[ " $all_parts " == *" $part "* ]] ||
    { echo "workers.sh: no part $part (parts: $all_parts)" >&2; exit 2; }
done
trees=(balanced npm)
served_trees=(grid npm)
if [[ -n ${WORKERS_TREES:-} ]]; then
  read -ra trees <<<"$WORKERS_TREES"
  served_trees=("${trees[@]}")
fi

# Seconds a part takes: a round of it, then what it takes once (making
# file systems, counting the first tree), on the development machine with
# its standard trees. From one-round runs of ext4 balanced (with and
# without the load), fuse and sshfs grid and million, and, for the rest,
# the medians in bench/results.tsv with a copy of the npm tree taking a
# second or two.
estimate() {  # PART
  local round once rounds=$runs
  case $1 in
    local) round=64 once=30 ;;
    served) round=40 once=15 ;;
    onecpu) round=20 once=10 ;;
    loaded) round=28 once=10 ;;
    million) round=14 once=10 rounds=$million_runs ;;
  esac
  echo $((round * rounds + once))
}
total=0
said=
for part in "${parts[@]}"; do
  seconds=$(estimate "$part")
  total=$((total + seconds))
  said+="${said:+, }$part $(((seconds + 30) / 60))"
done
note="scaled from the development machine's times"
[[ -z ${WORKERS_TREES:-} ]] || note="for the standard trees, not $WORKERS_TREES"
echo "workers.sh: about $(((total + 30) / 60)) minutes ($said), $note;" \
  "rounds: $runs a part, $million_runs for million" >&2
if [[ ! -d $home/npm-template/node_modules &&
  " ${trees[*]} ${served_trees[*]} " == *" npm "* ]]; then
  echo "workers.sh: before that, run.sh installs the npm tree, once" >&2
fi

mkdir -p "$home"
if [[ -z ${WORKERS_PARTS:-} && -e $results ]]; then
  mv "$results" "$results.$(date +%Y%m%d%H%M%S)"
fi
export BENCH_RESULTS=$results BENCH_OLD BENCH_TOOLS="kestrim kestrim-old rm"
status=0
# shellcheck source=bench/run_part.sh
source bench/run_part.sh

started=$SECONDS
for part in "${parts[@]}"; do
  case $part in
    local) run BENCH_FS="tmpfs ext4 xfs btrfs disk" -- "$runs" "${trees[@]}" ;;
    served) run BENCH_FS="fuse sshfs" -- "$runs" "${served_trees[@]}" ;;
    onecpu) run BENCH_CPUS=0 BENCH_FS="tmpfs ext4" -- "$runs" "${trees[@]}" ;;
    loaded) run BENCH_LOAD=2 BENCH_FS="tmpfs ext4" -- "$runs" "${trees[@]}" ;;
    million) run BENCH_FS=tmpfs BENCH_RSS=1 -- "$million_runs" million ;;
  esac
  echo
done
echo "workers.sh: took $(((SECONDS - started + 30) / 60)) minutes" >&2

echo "### the whole run"
if command -v gnuplot >/dev/null; then
  bench/chart.sh "$results" "$chart" || status=1
else
  echo "workers.sh: no chart: it needs gnuplot (apt-get install" \
    "gnuplot-nox); then bench/chart.sh $results $chart" >&2
fi
bench/table.sh "$results" || status=1
exit "$status"
