#!/usr/bin/env bash
# Loads the bash completion into this plain shell (no bash-completion
# package) and completes a table of command lines, as bash would on TAB,
# checking what it offers.
set -euo pipefail
completion=$(cd "$(dirname "$0")/.." && pwd)/completion/kestrim.bash
scratch=$(mktemp -d /tmp/kestrim-completion-XXXXXX)
trap 'rm -rf "$scratch"' EXIT
cd "$scratch"
mkdir -p alpha/inner alps 'my dir' ./--odd
touch afile alpha/file

# shellcheck source=../completion/kestrim.bash
source "$completion"
[[ $(complete -p kestrim) == 'complete -F _kestrim kestrim' ]] ||
  { echo "FAIL: kestrim is not completed by _kestrim"; exit 1; }

failures=0
# check NAME EXPECTED CWORD WORD...: completes word CWORD of the command line
# WORD...; EXPECTED is what is offered, sorted, joined with '|'.
check() {
  local name=$1 expected=$2
  COMP_CWORD=$3
  shift 3
  COMP_WORDS=("$@")
  COMPREPLY=()
  _kestrim
  local got=
  if ((${#COMPREPLY[@]})); then
    got=$(printf '%s\n' "${COMPREPLY[@]}" | LC_ALL=C sort | paste -sd'|')
  fi
  if [[ $got != "$expected" ]]; then
    echo "FAIL: $name: offered '$got', expected '$expected'"
    failures=$((failures + 1))
  fi
}

all='/DelRoot|/NotRecursive|/Silent|/Y'
check 'directories first'                  'alpha|alps'       1 kestrim al
check 'no files for the path'              ''                 1 kestrim af
check 'inside a directory'                 'alpha/inner'      1 kestrim alpha/
check 'a blank escaped as bash inserts it' 'my dir'           1 kestrim 'my\ d'
check 'an opening quote'                   'my dir'           1 kestrim "'my d"
check 'no switch for the path'             ''                 1 kestrim /Sil
check 'help and version after dashes'      '--help|--odd|--version' 1 kestrim --
check 'help only in lower case'            ''                 1 kestrim --H
check 'every switch after the path'        "$all"             2 kestrim alpha ''
check 'the slash alone'                    "$all"             2 kestrim alpha /
check 'lower case'                         '/Silent'          2 kestrim alpha /si
check 'upper case'                         '/NotRecursive'    2 kestrim alpha /NOT
check 'a whole switch'                     '/Y'               2 kestrim alpha /y
check 'given before, in other case'        '/DelRoot|/NotRecursive|/Y' \
  3 kestrim alpha /SILENT /
check 'given after the word'               '/DelRoot|/NotRecursive|/Silent' \
  2 kestrim alpha / /y
check 'each given once already'            '' \
  6 kestrim alpha /y /silent /DELROOT /NotRecursive ''
check 'the only one left'                  '/Y' \
  5 kestrim alpha /silent /delroot /notrecursive ''
check 'no directories after the path'      ''                 2 kestrim alpha al
check 'no unknown switch'                  ''                 2 kestrim alpha /x
check 'nothing after --help'               ''                 2 kestrim --help ''
check 'nothing after --version'            ''                 2 kestrim --version /
check 'nothing after /?'                   ''                 2 kestrim '/?' ''

((failures == 0)) || exit 1
echo "bash completion: every case offers what it should"
