# shellcheck shell=bash
# Sourced by all.sh and workers.sh, which make several runs of run.sh in
# one go: `run SETTINGS... -- ARGS...` makes one, with SETTINGS in its
# environment, saying so first. A run that fails sets `status` to 1 and the
# caller goes on to the next.
run() {  # SETTINGS... -- ARGS...: one run of bench/run.sh
  local settings=()
  while [[ $1 != -- ]]; do settings+=("$1"); shift; done
  shift
  echo "### ${settings[*]} bench/run.sh $*"
  # The caller reads status.
  # shellcheck disable=SC2034
  env "${settings[@]}" bench/run.sh "$@" || status=1
}
