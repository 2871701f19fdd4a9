#!/usr/bin/env bash
# Checks that the file layer's parts include one another one way only: each
# file in platform/ (tests aside) may include a part of its own layer or of
# a layer below, never one above, so that no two parts import each other.
#
#   tests/include_layers.sh [PLATFORM_DIR]
#
# Exits 1, naming each include that goes up, or each file of a part the
# list below does not know.
set -euo pipefail
dir=${1:-$(dirname "$0")/../platform}

# The layers, lowest first; a part is a file's name less its extension and
# its _posix or _linux.
layers=(
  "system_calls process find_data last_error hand_off_ring upcalls"
  "identity listing deletion_policy worker_pool kernel_queue"
  "listing_reader"
  "descriptor_window"
  "open_ahead"
  "delete_queue"
  "file_api"
)

layer_of() {  # PART
  local i
  for i in "${!layers[@]}"; do
    [[ " ${layers[$i]} " == *" $1 "* ]] && { echo "$i"; return; }
  done
  echo -1
}

part_of() {  # FILE
  local name
  name=$(basename "$1")
  name=${name%.*}
  name=${name%_posix}
  echo "${name%_linux}"
}

status=0
for file in "$dir"/*.cc "$dir"/*.h; do
  [[ $file == *_test.cc ]] && continue
  part=$(part_of "$file")
  own=$(layer_of "$part")
  if ((own < 0)); then
    echo "include_layers: $file: part $part is in no layer" >&2
    status=1
    continue
  fi
  includes=$(sed -n 's|^#include "platform/\(.*\)"$|\1|p' "$file")
  for included in $includes; do
    other=$(layer_of "$(part_of "$included")")
    if ((other > own)); then
      echo "include_layers: $file ($part) includes $included, a layer above" >&2
      status=1
    fi
  done
done
exit "$status"
