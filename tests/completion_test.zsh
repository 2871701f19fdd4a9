# Run with zsh -f. Loads the zsh completion as a function and completes a
# table of command lines, with the completion system's compadd and
# _directories stood in for by functions that note what is offered. How zsh
# then shows and inserts it is zsh's own part and is not checked here.
emulate zsh
root=${0:A:h:h}
fpath=($root/completion $fpath)
autoload -Uz _kestrim

typeset -ga seen
compadd() { seen+=(${@[${@[(i)--]}+1,-1]}) }
_directories() { seen+=('(directories)') }

integer failures=0
# check NAME EXPECTED CURRENT WORD...: completes word CURRENT (from 1) of the
# command line WORD...; EXPECTED is what is offered, sorted, joined with '|'.
check() {
  local name=$1 expected=$2
  CURRENT=$3
  shift 3
  words=("$@")
  PREFIX=$words[CURRENT]
  seen=()
  _kestrim
  local got=${(j:|:)${(o)seen}}
  if [[ $got != $expected ]]; then
    print -r -- "FAIL: $name: offered '$got', expected '$expected'"
    failures+=1
  fi
}

all='/DelRoot|/NotRecursive|/Silent|/Y'
check 'directories first'             '(directories)'              2 kestrim al
check 'help and version after a dash' '(directories)|--help|--version' 2 kestrim -
check 'every switch after the path'   $all                         3 kestrim alpha ''
check 'lower case'                    '/Silent'                    3 kestrim alpha /si
check 'upper case'                    '/NotRecursive'              3 kestrim alpha /NOT
check 'a whole switch'                '/Y'                         3 kestrim alpha /y
check 'given before, in other case'   '/DelRoot|/NotRecursive|/Y'  4 kestrim alpha /SILENT /
check 'given after the word'          '/DelRoot|/NotRecursive|/Silent' 3 kestrim alpha / /y
check 'each given once already'       '' 7 kestrim alpha /y /silent /DELROOT /NotRecursive ''
check 'no directories after the path' ''                           3 kestrim alpha al
check 'nothing after --help'          ''                           3 kestrim --help ''
check 'nothing after a quoted /?'     ''                           3 kestrim "'/?'" ''

(( failures == 0 )) || exit 1
print "zsh completion: every case offers what it should"
