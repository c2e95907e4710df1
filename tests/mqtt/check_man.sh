#!/usr/bin/env bash
# corvane-mqtt(8): lint-clean for mandoc, and true to the program: every
# option its --help lists is in the page, and every topic form is there.
# Usage: check_man.sh PAGE BRIDGE   Exits 77 (skipped) without mandoc.
set -euo pipefail
page=$1 bridge=$2
command -v mandoc >/dev/null || { echo "mandoc is not installed"; exit 77; }
status=0
fail() { echo "$*"; status=1; }
lint=$(mandoc -Tlint -Wwarning "$page" 2>&1) || fail "mandoc -Tlint failed"
[ -z "$lint" ] || fail "mandoc -Tlint -Wwarning says:"$'\n'"$lint"
text=$(mandoc -Tascii "$page" | col -b)
# shellcheck disable=SC2086  # the emulator command is words
help=$(${CORVANE_EMULATOR:-} "$bridge" --help)
while read -r option; do
  grep -q -- "$option" <<<"$text" || fail "the page lacks $option"
done < <(grep -o -- '--[a-z][a-z-]*' <<<"$help" | sort -u)
for topic in /status /call/ /send/ /event/ /error; do
  grep -q -- "$topic" <<<"$text" || fail "the page lacks the topic $topic"
done
# The broker's access rules it shows are the README's, word for word.
readme=$(dirname "$page")/../README.md
if [ -f "$readme" ]; then
  rules() { grep -E '^[[:space:]]*(user|topic|pattern) ' | tr -s ' \t' ' ' | sed 's/^ //'; }
  mine=$(rules <<<"$text")
  theirs=$(awk '/acl_file/ { at = 1 } at && /^```/ { n++; next } n == 1' "$readme" | rules)
  if [ -z "$mine" ] || [ "$mine" != "$theirs" ]; then
    fail "the page's access rules are not the README's:"$'\n'"$mine"$'\n'"---"$'\n'"$theirs"
  fi
fi
exit $status
