#!/usr/bin/env bash
# Runs the whole benchmark behind the README's table and chart, in one go,
# most telling first: the local file systems, FUSE, this disk, one CPU, sshfs
# to this machine, the network stand-in at three delays, then the slowest
# trees. Every row goes
# to $BENCH_DIR/results.tsv (moved aside first, so the chart shows this run
# only) and to the Markdown tables on standard output, and the whole run
# ends with one table of them all (bench/table.sh); bench/chart.sh draws the
# chart afterwards.
#
#   [BENCH_OLD=/path/to/an/older/kestrim] [BENCH_KESTRIM=...] bench/all.sh
#
# Takes about three hours on the development machine (2 cores); needs root,
# loop devices, /dev/fuse, bindfs, xfsprogs, btrfs-progs, rsync, sshfs,
# openssh-server, and libfuse3-dev for slowfs. run.sh builds kestrim and its
# helpers from this tree (see there).
set -uo pipefail
cd "$(dirname "$0")/.." || exit 2
home=${BENCH_DIR:-$PWD/bench/work}
results=${BENCH_RESULTS:-$home/results.tsv}
[[ ! -e $results ]] || mv "$results" "$results.$(date +%Y%m%d%H%M%S)"

tools="kestrim kestrim-sync rm find rsync"
[[ -z ${BENCH_OLD:-} ]] || tools="kestrim kestrim-old kestrim-sync rm find rsync"
status=0
# shellcheck source=bench/run_part.sh
source bench/run_part.sh

run BENCH_TOOLS="$tools" BENCH_FS="ext4 xfs btrfs tmpfs" -- 7 npm balanced
run BENCH_TOOLS="$tools" BENCH_FS="fuse" -- 5 npm balanced
run BENCH_TOOLS="$tools" BENCH_FS="sshfs" -- 7 grid flat
run BENCH_TOOLS="$tools" BENCH_FS="disk" -- 7 npm balanced small wide deep \
  balanced4k
run BENCH_TOOLS="${tools/ find rsync/}" BENCH_CPUS=0 \
  BENCH_FS="disk tmpfs btrfs" -- 7 npm balanced
run BENCH_TOOLS="$tools" BENCH_FS="slowfs-0.2 slowfs-1" BENCH_RUNS_SLOW=3 \
  -- 7 grid flat
run BENCH_TOOLS="kestrim kestrim-sync rm" BENCH_FS="slowfs-5" \
  BENCH_RUNS_SLOW=3 -- 3 grid flat
run BENCH_TOOLS="kestrim kestrim-sync rm" BENCH_FS="slowfs-1" \
  BENCH_RUNS_SLOW=3 -- 3 npm
run BENCH_TOOLS="$tools" BENCH_FS="disk" -- 5 usrshare
run BENCH_TOOLS="$tools" BENCH_FS="ext4 xfs btrfs tmpfs" -- 5 wide deep small
echo "### the whole run"
bench/table.sh "$results" || status=1
exit "$status"
