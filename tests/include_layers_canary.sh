#!/usr/bin/env bash
# The layer check must catch an include that goes up: in a copy of
# platform/, the listing reader is made to include the deletion engine, and
# tests/include_layers.sh must fail on it, and pass on the copy unchanged.
set -euo pipefail
here=$(dirname "$0")
copy=$(mktemp -d)
trap 'rm -rf "$copy"' EXIT
cp "$here"/../platform/*.cc "$here"/../platform/*.h "$copy/"
bash "$here/include_layers.sh" "$copy" ||
  { echo "canary: the unchanged copy failed" >&2; exit 1; }
sed -i 's|^#include "platform/listing_reader.h"$|&\n#include "platform/delete_queue.h"|' \
  "$copy/listing_reader_posix.cc"
if bash "$here/include_layers.sh" "$copy" 2>/dev/null; then
  echo "canary: an include that goes up passed the check" >&2
  exit 1
fi
echo "canary: the check caught an include that goes up"
