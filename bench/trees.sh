# shellcheck shell=bash
# Shared by the benchmark scripts: making a tree, and waiting for the disk.
# Expects $home, the benchmark's work directory, holding make_tree.
# shellcheck disable=SC2154

# The npm tree is installed once, then copied for every run.
npm_template() {
  local template=$home/npm-template
  if [[ ! -d $template/node_modules ]]; then
    rm -rf "$template"
    mkdir -p "$template"
    cp bench/npm/package.json bench/npm/package-lock.json "$template/"
    (cd "$template" && npm ci --ignore-scripts --no-audit --no-fund \
      --silent >/dev/null)
  fi
  echo "$template/node_modules"
}

# Returns once nothing in /proc/diskstats has moved for a second, so that
# discards left over from one run do not land in the next; on a machine
# whose disk others keep busy, after BENCH_IDLE_MAX seconds (60), saying so.
wait_idle() {
  sync
  local before after waited=0
  before=$(cat /proc/diskstats)
  while sleep 1; do
    after=$(cat /proc/diskstats)
    [[ $after == "$before" ]] && return
    before=$after
    if ((++waited >= ${BENCH_IDLE_MAX:-60})); then
      echo "wait_idle: the disk is still busy after $waited s; going on" >&2
      return
    fi
  done
}

make_tree_at() {  # TREE DIR: makes a fresh TREE (see run.sh) as DIR
  rm -rf "$2"
  case $1 in
    npm) cp -a "$(npm_template)" "$2" ;;
    usrshare) cp -a /usr/share "$2" ;;
    balanced4k) "$home/make_tree" balanced "$2" 4096 >/dev/null ;;
    *) "$home/make_tree" "$1" "$2" 0 >/dev/null ;;
  esac
}
