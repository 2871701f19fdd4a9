# bash completion for kestrim: a directory first, then the switches not yet
# given, matched without regard to case. Needs only bash itself.

# Puts the directories that `word`, as typed, begins into COMPREPLY.
_kestrim_directories() {
  local word=$1 bare= i
  # compgen wants the name itself, without the quoting bash put around it
  # when it completed a name with a blank in it.
  case $word in
    \'*) bare=${word#\'} bare=${bare%\'} ;;
    \"*) bare=${word#\"} bare=${bare%\"} ;;
    *)
      for ((i = 0; i < ${#word}; i++)); do
        [[ ${word:i:1} == \\ ]] && ((++i))
        bare+=${word:i:1}
      done
      ;;
  esac
  # So that bash quotes what it inserts and marks directories with a slash;
  # refused outside a completion, as when a test calls this directly.
  compopt -o filenames 2>/dev/null || true
  mapfile -t COMPREPLY < <(compgen -d -- "$bare")
  # Answered only alone and only in lower case, like the program.
  local request
  for request in --help --version; do
    [[ $bare == -* && $request == "$bare"* ]] && COMPREPLY+=("$request")
  done
  return 0
}

_kestrim() {
  local cur=${COMP_WORDS[COMP_CWORD]}
  COMPREPLY=()
  if ((COMP_CWORD == 1)); then
    _kestrim_directories "$cur"
    return 0
  fi
  # Nothing that follows these is of use: /? shows the syntax screen
  # whatever comes after it, and a word after --help or --version would make
  # it a path to empty.
  case ${COMP_WORDS[1]} in
    --help | --version | '/?') return 0 ;;
  esac
  # /? is left out: after a path it only shows the syntax screen.
  local switch given i
  for switch in /Silent /DelRoot /NotRecursive /Y; do
    [[ ${switch,,} == "${cur,,}"* ]] || continue
    given=
    for ((i = 2; i < ${#COMP_WORDS[@]}; i++)); do
      ((i != COMP_CWORD)) && [[ ${COMP_WORDS[i],,} == "${switch,,}" ]] &&
        given=1
    done
    [[ -n $given ]] || COMPREPLY+=("$switch")
  done
  return 0
}

complete -F _kestrim kestrim
