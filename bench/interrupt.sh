#!/usr/bin/env bash
# How long Kestrim takes to end after SIGINT while deletions wait on a file
# server: the network stand-in, MS milliseconds a call, over a tmpfs, holds
# 10 directories of 300 files; the run is sent SIGINT once it has deleted
# some, when its room of 2,048 deletions is full, and the time from the
# signal to its exit is taken, with whether the files it listed are exactly
# those gone.
#   bench/interrupt.sh [ROUNDS] [MS]     (7 rounds, 5 ms by default)
# Needs root and /dev/fuse. Builds what it needs as bench/run.sh does (see
# bench/programs.sh), or times BENCH_KESTRIM.
set -euo pipefail
cd "$(dirname "$0")/.."
rounds=${1:-7}
delay=${2:-5}
home=$(mktemp -d /tmp/kestrim-interrupt-XXXXXX)
source=$home/source
mount_point=$home/mount
cleanup() {
  umount "$mount_point" 2>/dev/null || true
  umount "$source" 2>/dev/null || true
  rm -rf "$home"
}
trap cleanup EXIT
# shellcheck source=bench/programs.sh
. bench/programs.sh
bench_programs slowfs || exit 2
[[ -x $home/slowfs ]] ||
  { echo "bench: slowfs needs libfuse3-dev and fuse3" >&2; exit 2; }
mkdir -p "$source" "$mount_point"
mount -t tmpfs kestrim-bench "$source"

times=()
for ((round = 1; round <= rounds; round++)); do
  rm -rf "$source/T"
  mkdir "$source/T"
  for ((d = 0; d < 10; d++)); do
    mkdir "$source/T/d$d"
    (cd "$source/T/d$d" && touch $(seq -f f%g 300))
  done
  "$home/slowfs" --delay-ms="$delay" --interruptible "$source" "$mount_point"
  # A process of its own, so that SIGINT is not ignored as in a background
  # job of a shell without job control; its own clock times the exit.
  result=$(python3 - "$home/kestrim" "$mount_point/T" "$home/out" <<'PY'
import signal, subprocess, sys, time
with open(sys.argv[3], "w") as out:
    run = subprocess.Popen([sys.argv[1], sys.argv[2], "/Y"], stdout=out,
                           restore_signals=True,
                           preexec_fn=lambda: signal.signal(signal.SIGINT,
                                                            signal.SIG_DFL))
    time.sleep(2)
    sent = time.monotonic()
    run.send_signal(signal.SIGINT)
    run.wait()
    print("%.1f %d" % ((time.monotonic() - sent) * 1000, run.returncode))
PY
  )
  umount "$mount_point"
  read -r ms status <<<"$result"
  listed=$(grep -c $'^\t' "$home/out" || true)
  left=$(find "$source/T" -type f | wc -l)
  gone=$((3000 - left))
  exact=yes
  [[ $listed == "$gone" ]] || exact=no
  echo "round $round: ${ms} ms from SIGINT to exit (status $status), $gone files gone, $listed listed, listing exact: $exact"
  times+=("$ms")
done
median=$(printf '%s\n' "${times[@]}" | sort -n |
  awk '{v[NR] = $1} END {print v[int((NR + 1) / 2)]}')
echo "median of $rounds: $median ms from SIGINT to exit, slowfs at $delay ms a call"
