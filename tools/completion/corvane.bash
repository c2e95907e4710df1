# bash completion of corvane: its commands, each command's options, and the
# module, group and command names wherever an id or a code is asked for.
#
# The names come from `corvane names` (the library's own tables and the
# names file: --names on the line, else $CORVANE_NAMES, else the default
# one), run once per shell, corvane program and names file, and kept; it
# needs no router. Commands
# and options are listed here, so a Tab starts no process; a test compares
# these lists with the tool's --help texts.

_corvane_commands="names send call config listen monitor status wait"
_corvane_global_options="--socket --admin --names --verbose --help --version"

# The options of a command ("config send" and "config decode" are two).
_corvane_options_of() {
  case "$1" in
    names) echo "--json --help" ;;
    status) echo "--watch --json --help" ;;
    send) echo "--to --cmd --data --data-file --as --timeout --wait --json --help" ;;
    call) echo "--to --cmd --data --data-file --as --timeout --json --help" ;;
    wait) echo "--timeout --help" ;;
    "config send") echo "--to --cmd --as --timeout --json --help" ;;
    "config decode") echo "--data-file --json --help" ;;
    config) echo "--help" ;;
    listen) echo "--as --group --count --timeout --json --help" ;;
    monitor) echo "--from --to --module --cmd --pcap --count --timeout --json --help" ;;
  esac
}

# Options that take a value: what the value is.
_corvane_value_of() {
  case "$1" in
    --socket | --admin | --names | --data-file | --file | --pcap) echo file ;;
    --to | --from | --module) echo target ;;
    --as) echo module ;;
    --group) echo group ;;
    --cmd) echo command ;;
    --data | --wait | --count | --timeout) echo other ;;
    # --watch takes an optional number: nothing to offer.
  esac
}

# Fills _corvane_names_cache with lines "KIND NAME" (KIND: module, group,
# command), from `corvane names` of the program being completed, with the
# names file given (or none). Id 0, the router itself, is no module to name.
_corvane_load_names() {
  local program=$1 names=${2-}
  [[ ${_corvane_names_program-} == "$program" && ${_corvane_names_file-} == "$names" ]] && return
  _corvane_names_program=$program
  _corvane_names_file=$names
  local -a args=()
  [[ -n $names ]] && args=(--names "$names")
  _corvane_names_cache=$(
    "$program" "${args[@]}" names 2>/dev/null | awk '
      /^Modules:$/ { kind = "module"; next }
      /^Groups:$/ { kind = "group"; next }
      /^From the names file:$/ { kind = "file"; next }
      /^Commands:$/ { kind = "command"; next }
      kind == "file" && NF >= 4 && $1 ~ /^[0-9]+$/ {
        # id, hex id, "-", then the name (may hold blanks)
        name = $0
        sub(/^ *[0-9]+ +0x[0-9A-Fa-f]+ +- +/, "", name)
        print ($1 < 128 ? "module" : "group") " " name
        next
      }
      kind != "" && NF >= 3 && $1 ~ /^[0-9]+$/ && !(kind == "module" && $1 == 0) {
        # id, hex id, enumerator, then the display name (may hold blanks)
        print kind " " $3
        if (kind == "command") next
        name = $0
        sub(/^ *[0-9]+ +0x[0-9A-Fa-f]+ +[^ ]+ +/, "", name)
        if (name != "" && name != $3) print kind " " name
      }')
}

# Adds to COMPREPLY the names of the given kinds that begin with the word
# being completed, quoted for the command line. A word begun with a quote
# gets the rest of the name as it is.
_corvane_complete_names() {
  local cur=$1 program=$2
  shift 2
  _corvane_load_names "$program" "${_corvane_names_given-}"
  local quote="" word=$cur
  if [[ $word == [\"\']* ]]; then
    quote=${word:0:1}
    word=${word:1}
  else
    word=${word//\\/}
  fi
  local kind name line
  while IFS= read -r line; do
    [[ -n $line ]] || continue
    kind=${line%% *}
    name=${line#* }
    local wanted=0 k
    for k in "$@"; do [[ $k == "$kind" ]] && wanted=1; done
    [[ $wanted == 1 && $name == "$word"* ]] || continue
    if [[ -n $quote ]]; then
      COMPREPLY+=("$quote$name$quote")
    else
      COMPREPLY+=("$(printf '%q' "$name")")
    fi
  done <<<"$_corvane_names_cache"
}

_corvane() {
  COMPREPLY=()
  local cur=${COMP_WORDS[COMP_CWORD]}
  local program=${COMP_WORDS[0]}
  [[ $program == corvane || -x $program ]] || program=corvane
  local -a words=("${COMP_WORDS[@]:0:COMP_CWORD}")

  # An option's value after "--name=": bash splits the word at "=" when "="
  # is in COMP_WORDBREAKS (the default), else it comes whole.
  local prev=${words[${#words[@]} - 1]} prefix=""
  if [[ $cur == = ]]; then
    cur=""
  elif [[ $prev == = && ${#words[@]} -ge 3 ]]; then
    prev=${words[${#words[@]} - 2]}
  elif [[ $cur == --*=* ]]; then
    prev=${cur%%=*}
    prefix=$prev=
    cur=${cur#*=}
  fi

  # The command: the first word after the global options and their values.
  local i=1 command="" n=${#words[@]}
  _corvane_names_given=""
  while ((i < n)); do
    case "${words[i]}" in
      --names)
        if [[ ${words[i + 1]-} == = ]]; then
          _corvane_names_given=${words[i + 2]-}
        else
          _corvane_names_given=${words[i + 1]-}
        fi
        ((i += 2))
        [[ ${words[i - 1]-} == = ]] && ((i += 1))
        ;;
      --names=*)
        _corvane_names_given=${words[i]#--names=}
        ((i += 1))
        ;;
      --socket | --admin)
        ((i += 2))
        [[ ${words[i - 1]-} == = ]] && ((i += 1))
        ;;
      -*) ((i += 1)) ;;
      *)
        command=${words[i]}
        break
        ;;
    esac
  done
  if [[ $command == config ]] && ((i + 1 < n)); then
    case "${words[i + 1]}" in
      send | decode) command="config ${words[i + 1]}" ;;
    esac
  fi

  # The value of the option before the word, when it takes one.
  if ((n > 1)) && [[ $prev == -* ]]; then
    local value
    value=$(_corvane_value_of "$prev")
    # call asks a module for an answer: a group cannot give one.
    [[ $prev == --to && $command == call ]] && value=module
    case "$value" in
      file)
        compopt -o filenames 2>/dev/null
        mapfile -t COMPREPLY < <(compgen -f -- "$cur")
        ;;
      target) _corvane_complete_names "$cur" "$program" module group ;;
      module | group | command)
        _corvane_complete_names "$cur" "$program" "$value"
        ;;
    esac
    if [[ -n $value ]]; then
      local k
      for k in "${!COMPREPLY[@]}"; do COMPREPLY[k]=$prefix${COMPREPLY[k]}; done
      return
    fi
  fi

  if [[ -z $command ]]; then
    if [[ $cur == -* ]]; then
      mapfile -t COMPREPLY < <(compgen -W "$_corvane_global_options" -- "$cur")
    else
      mapfile -t COMPREPLY < <(compgen -W "$_corvane_commands" -- "$cur")
    fi
    return
  fi
  if [[ $command == config && $cur != -* ]]; then
    mapfile -t COMPREPLY < <(compgen -W "send decode" -- "$cur")
    return
  fi
  if [[ $cur == -* ]]; then
    mapfile -t COMPREPLY < <(compgen -W "$(_corvane_options_of "$command")" -- "$cur")
  elif [[ $command == wait ]]; then
    _corvane_complete_names "$cur" "$program" module
  fi
}

complete -F _corvane corvane
