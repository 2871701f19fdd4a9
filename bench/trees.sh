# shellcheck shell=bash
# Shared by the benchmark scripts: making a tree, and letting the disk settle
# before a timed run.
# Expects $home, the benchmark's work directory, holding make_tree.
# shellcheck disable=SC2154

# Runs npm with its cache and logs below $home (unless npm_config_cache is
# set), not in ~/.npm, so that the benchmark writes only below its work
# directory.
bench_npm() {  # ARGS...
  npm_config_cache=${npm_config_cache:-$home/npm-cache} \
    npm_config_update_notifier=false npm "$@"
}

# The registry npm installs from here, to say so before it does.
npm_registry() {
  bench_npm config get registry 2>/dev/null || echo "npm's registry"
}

# The npm tree is installed once, then copied for every run.
npm_template() {
  local template=$home/npm-template
  if [[ ! -d $template/node_modules ]]; then
    echo "bench: installing the npm tree, the packages of" \
      "bench/npm/package-lock.json, with npm ci from $(npm_registry) into" \
      "$template (once; each run copies it)" >&2
    rm -rf "$template"
    mkdir -p "$template"
    cp bench/npm/package.json bench/npm/package-lock.json "$template/"
    (cd "$template" && bench_npm ci --ignore-scripts --no-audit --no-fund \
      --silent >/dev/null)
  fi
  echo "$template/node_modules"
}

# The block device whose in-flight requests settle() waits for: that of the
# file system holding DIR, where it is mounted to discard the blocks that
# deletions free (discard, or btrfs's discard=async). Elsewhere (nodiscard,
# a tmpfs, FUSE over one) nothing lands after a run that could slow the
# next, and none is set.
discarding_device=
find_discarding_device() {  # DIR
  local source options name
  discarding_device=
  read -r source options < <(findmnt -n -o SOURCE,OPTIONS -T "$1" || true)
  [[ ,$options, =~ ,discard(=[a-z]+)?, ]] || return 0
  source=${source%%\[*}  # btrfs adds [/subvolume]
  [[ -b $source ]] || return 0
  name=$(basename "$(readlink -f "$source")")
  [[ -r /sys/class/block/$name/inflight ]] && discarding_device=$name
}

# Microseconds waited in settle() since the last report, and how often.
settle_waited_us=0
settle_waits=0

# Writes out the file system holding DIR, then, where it discards, waits
# until its disk has no request in flight, so that the discards of one run
# do not land in the next: at most BENCH_IDLE_MAX seconds (5) a run, as a
# disk others keep busy never goes idle.
settle() {  # DIR
  sync -f "$1"
  [[ -n $discarding_device ]] || return 0
  local reads writes start now limit
  limit=$((${BENCH_IDLE_MAX:-5} * 1000000))
  start=${EPOCHREALTIME//[!0-9]/}
  while read -r reads writes <"/sys/class/block/$discarding_device/inflight" &&
    ((reads + writes > 0)); do
    now=${EPOCHREALTIME//[!0-9]/}
    if ((now - start >= limit)); then
      echo "bench: $discarding_device still busy after" \
        "${BENCH_IDLE_MAX:-5} s; going on" >&2
      break
    fi
    sleep 0.01
  done
  now=${EPOCHREALTIME//[!0-9]/}
  if ((now - start > 10000)); then
    settle_waited_us=$((settle_waited_us + now - start))
    settle_waits=$((settle_waits + 1))
  fi
}

# Says how long settle() waited since the last call, and resets the count.
report_settling() {  # WHAT (what the runs were, for the message)
  if ((settle_waits)); then
    awk -v us="$settle_waited_us" -v n="$settle_waits" -v d="$discarding_device" \
      -v what="$1" 'BEGIN {
        printf "bench: waited %.1f s in all, before %d of the runs of %s, " \
          "for %s to finish discarding\n", us / 1e6, n, what, d }' >&2
  fi
  settle_waited_us=0
  settle_waits=0
}

make_tree_at() {  # TREE DIR: makes a fresh TREE (see run.sh) as DIR
  rm -rf "$2"
  case $1 in
    npm) cp -a "$(npm_template)" "$2" ;;
    usrshare) cp -a /usr/share "$2" ;;
    balanced4k) "$home/make_tree" balanced "$2" 4096 >/dev/null ;;
    grid4k) "$home/make_tree" grid "$2" 4096 >/dev/null ;;
    *) "$home/make_tree" "$1" "$2" 0 >/dev/null ;;
  esac
}
