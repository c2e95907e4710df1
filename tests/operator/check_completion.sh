#!/usr/bin/env bash
# The bash completion of corvane: sourced, then called as bash calls it
# (COMP_WORDS, COMP_CWORD) for a table of command lines, each compared with
# the COMPREPLY it must give. Its lists of commands and options are compared
# with the tool's own --help texts.
# Usage: check_completion.sh COMPLETION CORVANE
# CORVANE_EMULATOR runs the tool in a cross build.
set -uo pipefail
completion=$1 corvane=$2
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
# The completion finds the tool as "corvane" on PATH, as it does for a user;
# in a cross build a wrapper runs it through the emulator.
mkdir "$tmp/bin"
printf '#!/bin/sh\nexec %s "%s" "$@"\n' "${CORVANE_EMULATOR:-}" "$corvane" >"$tmp/bin/corvane"
chmod +x "$tmp/bin/corvane"
export PATH="$tmp/bin:$PATH"
# shellcheck source=/dev/null
source "$completion"
status=0

# check EXPECTED WORD...: completes the last word of corvane WORD...;
# EXPECTED is the sorted replies joined by blanks.
check() {
  local expected=$1
  shift
  COMP_WORDS=(corvane "$@")
  COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
  COMP_LINE="${COMP_WORDS[*]}"
  COMP_POINT=${#COMP_LINE}
  _corvane 2>"$tmp/stderr"
  local got
  got=$(printf '%s\n' "${COMPREPLY[@]}" | sort | tr '\n' ' ')
  got=${got% }
  if [[ $got != "$expected" ]]; then
    echo "corvane $*<TAB>: expected [$expected], got [$got]"
    status=1
  fi
  if [[ -s $tmp/stderr ]]; then
    echo "corvane $*<TAB> wrote to standard error: $(cat "$tmp/stderr")"
    status=1
  fi
}

touch "$tmp/cap.pcap" "$tmp/cap.txt"
mkdir "$tmp/captures"

# Commands and options.
check "call config listen monitor names send status wait" ""
check "send status" s
check "status" status
check "" statusx
check "--admin --help --names --socket --verbose --version" --
check "monitor" --socket /tmp/bus.sock mon
check "monitor" --socket = /tmp/bus.sock mon
check "monitor" --socket=/tmp/bus.sock --verbose mon
check "decode send" --verbose config ""
check "--help" config --
check "--as --cmd --help --json --timeout --to" config send --
check "--data-file" config decode --d
check "--data --data-file" send --to web --d
check "--cmd --count --from --help --json --module --pcap --timeout --to" monitor --
check "--as --count --group --help --json --timeout" listen --
check "--json" status --j
check "--watch" status --w
check "" status --watch ""
check "--help --json" names --
check "--as --cmd --data --data-file --help --json --timeout --to" call --
check "--timeout" wait voip --t
check "" send --wait ""
check "" listen --count 1
# Module, group and command names, from the library's tables.
check "web" send --to we
check "eGrpVoip" send --to eGrpV
check "eModControl" send --to eModControl
check "" send --to eModControlx
check "voip voip\\ group" send --to voip
check "voip\\ group" listen --group voip
check "voip\\ group" listen --group 'voip\ g'
check '"voip group"' listen --group '"voip g'
check "AT\\ cmd\\ sender" send --to AT
check "get/set\\ upgrade\\ status" send --as get/
check "" listen --as eGrp
check "" listen --group eMod
check "" send --to ipc
check "voip" call --to voi
check "voip voip\\ group" send --to voi
check "configd" wait voip conf
check "" wait --timeout 5
check "eSipRegistration eSipRegistrationAck" send --cmd eSipReg
check "eCheckSync" config send --to web --cmd eCheck
check "web" send --to = we
check "--cmd=eReRead" send --cmd=eReR
# Paths.
check "$tmp/cap.pcap $tmp/cap.txt $tmp/captures" monitor --pcap "$tmp/ca"
check "$tmp/cap.pcap" config decode --data-file "$tmp/cap.p"
check "$tmp/cap.pcap" config decode --file "$tmp/cap.p"
check "$tmp/cap.txt" --names "$tmp/cap.t"
# The monitor's filters take modules and groups, and commands.
check "web" monitor --from we
check "voip voip\\ group" monitor --module voi
check "eCheckSync" monitor --cmd eCheck
# Names of the names file: from --names on the line, or $CORVANE_NAMES.
printf '50 echod\n129 lab net\n' >"$tmp/names"
check "echod" --names "$tmp/names" send --to ech
check "lab\\ net" --names="$tmp/names" listen --group lab
check "" send --to ech
(
  export CORVANE_NAMES=$tmp/names
  unset _corvane_names_program
  check "echod" wait ech
  exit $status
) || status=1
check "$tmp/cap.txt" --admin "$tmp/cap.t"

# Without a corvane to ask, names complete to nothing, silently. The PATH
# holds only what the completion runs besides the tool, so that a corvane
# installed on this machine is not found either.
mkdir "$tmp/nocorvane"
ln -s "$(command -v awk)" "$tmp/nocorvane/awk"
(
  # shellcheck disable=SC2123  # the search path is what is changed
  PATH=$tmp/nocorvane
  unset _corvane_names_program
  COMP_WORDS=(/nonexistent/corvane send --to we)
  COMP_CWORD=3
  _corvane 2>"$tmp/stderr"
  [[ ${#COMPREPLY[@]} -eq 0 && ! -s $tmp/stderr ]] ||
    { echo "without corvane: [${COMPREPLY[*]}] $(cat "$tmp/stderr")"; exit 1; }
) || status=1

# The lists cover the tool's --help texts: every command and global option
# the tool has is completed, and each of its commands with exactly the
# options it lists (commands of a newer tool may be known here already).
options_in() { grep -o -- '--[a-z][a-z-]*' | sort -u | tr '\n' ' '; }
words_missing() { comm -23 <(tr ' ' '\n' <<<"$1" | sort -u) <(tr ' ' '\n' <<<"$2" | sort -u) | tr '\n' ' '; }
overview=$(corvane --help)
tool_commands=$(sed -n '/^Commands:/,/^$/p' <<<"$overview" | awk 'NF && !/^Commands:/ {print $1}' |
  sort -u | tr '\n' ' ')
# shellcheck disable=SC2154  # the lists come from the sourced completion
missing=$(words_missing "$tool_commands" "$_corvane_commands")
[[ -z ${missing// /} ]] || { echo "commands not completed: $missing"; status=1; }
missing=$(words_missing "$(sed -n '/^Global options:/,/^$/p' <<<"$overview" | options_in)" \
  "$(options_in <<<"$_corvane_global_options")")
[[ -z ${missing// /} ]] || { echo "global options not completed: $missing"; status=1; }
# Every command takes --help, which its text does not list.
for c in $tool_commands; do
  want=$({ corvane "$c" --help; echo --help; } | options_in)
  if [[ $c == config ]]; then
    got=$(printf '%s\n' "$(_corvane_options_of "config send")" \
      "$(_corvane_options_of "config decode")" | options_in)
  else
    got=$(_corvane_options_of "$c" | options_in)
  fi
  [[ $got == "$want" ]] || { echo "$c: completion [$got], tool [$want]"; status=1; }
done
exit $status
