#!/usr/bin/env bash
# How long Kestrim takes to end after SIGINT while it waits on a file
# server: the network stand-in, MS milliseconds a call, over a tmpfs, holds
# TREE; the run is sent SIGINT after 2 s, and the time from the signal to
# its exit is taken, with whether the files it listed are exactly those
# gone, and how soon after the start the first file was gone.
#   bench/interrupt.sh [ROUNDS] [MS] [TREE]    (7 rounds, 5 ms, dirs)
# TREE: dirs, 10 directories of 300 files; mixed, A with 3,000 files, B
# with 500 directories of 2 files, C with 3,000 files. BENCH_NO_TYPES=1
# serves listings that give no entry types, so that every entry must be
# looked at. Needs root, /dev/fuse and python3. Builds what it needs as
# bench/run.sh does (see bench/programs.sh), or times BENCH_KESTRIM.
set -euo pipefail
cd "$(dirname "$0")/.."
rounds=${1:-7}
delay=${2:-5}
tree=${3:-dirs}
no_types=
[[ -z ${BENCH_NO_TYPES:-} ]] || no_types=--no-types
# shellcheck source=bench/programs.sh
. bench/programs.sh
bench_scratch interrupt
bench_programs slowfs || exit 2
[[ -x $home/slowfs ]] ||
  { echo "bench: slowfs needs libfuse3-dev and fuse3" >&2; exit 2; }

# Makes `count` files in directory $1.
files() { (cd "$1" && seq -f f%g "$2" | xargs touch); }

make_tree() {
  rm -rf "$source/T"
  mkdir "$source/T"
  case $tree in
    dirs)
      for ((d = 0; d < 10; d++)); do
        mkdir "$source/T/d$d"
        files "$source/T/d$d" 300
      done
      ;;
    mixed)
      mkdir "$source/T/A" "$source/T/B" "$source/T/C"
      files "$source/T/A" 3000
      (cd "$source/T/B" && seq -f d%g 500 | xargs mkdir)
      for d in "$source"/T/B/*; do files "$d" 2; done
      files "$source/T/C" 3000
      ;;
    *) echo "bench: no tree $tree (dirs or mixed)" >&2; exit 2 ;;
  esac
}

times=()
firsts=()
for ((round = 1; round <= rounds; round++)); do
  make_tree
  total=$(find "$source/T" -type f | wc -l)
  "$home/slowfs" --delay-ms="$delay" --interruptible $no_types \
    "$source" "$mount_point"
  # A process of its own, so that SIGINT is not ignored as in a background
  # job of a shell without job control; its own clock times the exit, and
  # it watches the source, not through the server, for the first deletion.
  result=$(python3 - "$home/kestrim" "$mount_point/T" "$home/out" \
    "$source/T" "$total" <<'PY'
import os, signal, subprocess, sys, time
def count(top):
    return sum(len(f) for _, _, f in os.walk(top))
total = int(sys.argv[5])
with open(sys.argv[3], "w") as out:
    start = time.monotonic()
    run = subprocess.Popen([sys.argv[1], sys.argv[2], "/Y"], stdout=out,
                           restore_signals=True,
                           preexec_fn=lambda: signal.signal(signal.SIGINT,
                                                            signal.SIG_DFL))
    first = None
    while time.monotonic() - start < 2 and run.poll() is None:
        if first is None and count(sys.argv[4]) < total:
            first = time.monotonic() - start
        time.sleep(0.01)
    sent = time.monotonic()
    run.send_signal(signal.SIGINT)
    run.wait()
    ended = (time.monotonic() - sent) * 1000
    print("%.1f %d %s" % (ended, run.returncode,
                          "-" if first is None else "%.0f" % (first * 1000)))
PY
  )
  umount "$mount_point"
  read -r ms status first <<<"$result"
  listed=$(grep -c $'^\t' "$home/out" || true)
  failed=$(grep -c ' - Failed!$' "$home/out" || true)
  left=$(find "$source/T" -type f | wc -l)
  gone=$((total - left))
  exact=yes
  [[ $((listed - failed)) == "$gone" ]] || exact=no
  echo "round $round: ${ms} ms from SIGINT to exit (status $status), first file gone at ${first} ms, $gone files gone, $listed listed, listing exact: $exact"
  times+=("$ms")
  firsts+=("$first")
done
median() { printf '%s\n' "$@" | sort -n | awk '{v[NR] = $1} END {print v[int((NR + 1) / 2)]}'; }
echo "median of $rounds: $(median "${times[@]}") ms from SIGINT to exit, first file gone at $(median "${firsts[@]}") ms; slowfs at $delay ms a call${no_types:+, no entry types}, tree $tree"
