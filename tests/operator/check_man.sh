#!/usr/bin/env bash
# The man pages: lint-clean for mandoc (warnings and worse) and for groff,
# rendered with their sections, and true to what they describe: every
# exported name of the library, every option and command of corvane and
# every option of rareroz, as the programs' own --help lists them.
# Usage: check_man.sh MAN_DIR MAP CORVANE RAREROZ
# Exits 77 (skipped) without mandoc. CORVANE_EMULATOR runs the programs in a
# cross build.
set -euo pipefail
man=$1 map=$2 corvane=$3 rareroz=$4
command -v mandoc >/dev/null || { echo "mandoc is not installed"; exit 77; }
status=0
fail() { echo "$*"; status=1; }
# shellcheck disable=SC2086  # the emulator command is words
run() { ${CORVANE_EMULATOR:-} "$@"; }

for page in "$man"/corvane.1 "$man"/libcorvane.3 "$man"/rareroz.8; do
  name=$(basename "$page")
  lint=$(mandoc -Tlint -Wwarning "$page" 2>&1) || fail "$name: mandoc -Tlint failed"
  [ -z "$lint" ] || fail "$name: mandoc -Tlint -Wwarning says:"$'\n'"$lint"
  if command -v groff >/dev/null; then
    lint=$(groff -mdoc -ww -z "$page" 2>&1) || fail "$name: groff failed"
    [ -z "$lint" ] || fail "$name: groff -ww says:"$'\n'"$lint"
  fi
  text=$(mandoc -Tascii "$page" | col -b)
  case "$name" in
    *.3) sections="NAME|SYNOPSIS|DESCRIPTION|RETURN VALUES|FILES|EXAMPLES|SEE ALSO" ;;
    *) sections="NAME|SYNOPSIS|DESCRIPTION|OPTIONS|EXIT STATUS|FILES|EXAMPLES|SEE ALSO" ;;
  esac
  IFS='|' read -r -a wanted <<<"$sections"
  for s in "${wanted[@]}"; do
    grep -qx "$s" <<<"$text" || fail "$name: no section $s"
  done
done

# libcorvane(3): each global name of the version script is named and in the
# synopsis, as a function or an object.
names=$(perl -0pe 's{/\*.*?\*/}{}gs' "$map" | sed -n '/global:/,/local:/p' |
  sed '1d;$d' | tr -s ' ;\n' '\n' | grep -E '^[A-Za-z_][A-Za-z0-9_]*$')
[ "$(wc -l <<<"$names")" -gt 30 ] || fail "no names read from $map"
synopsis=$(sed -n '/^\.Sh SYNOPSIS/,/^\.Sh DESCRIPTION/p' "$man/libcorvane.3")
for n in $names; do
  grep -qx "\.Nm $n\( ,\)\{0,1\}" "$man/libcorvane.3" || fail "libcorvane.3: $n is not in NAME"
  grep -Eq "^\.Fn $n( |$)|^\.Vt extern .*[ *]$n(\[[0-9]*\])?;$" <<<"$synopsis" ||
    fail "libcorvane.3: $n is not in SYNOPSIS"
done

# corvane(1): every command of the overview and every option that a --help
# text lists.
overview=$(run "$corvane" --help)
commands=$(sed -n '/^Commands:/,/^$/p' <<<"$overview" | awk 'NF {print $1}' |
  grep -v '^Commands:$' | sort -u)
[ -n "$commands" ] || fail "corvane --help lists no commands"
options=$(grep -o -- '--[a-z][a-z-]*' <<<"$overview" || true)
for c in $commands; do
  grep -q "^\.Cm $c\( \|$\)" "$man/corvane.1" || fail "corvane.1: command $c is missing"
  options+=$'\n'$(run "$corvane" "$c" --help | grep -o -- '--[a-z][a-z-]*' || true)
done
for o in $(sort -u <<<"$options"); do
  grep -q "^\.It Fl -${o#--}\( \|$\)" "$man/corvane.1" || fail "corvane.1: option $o has no entry"
done

# rareroz(8): every option of its --help.
for o in $(run "$rareroz" --help | grep -o -- '--[a-z][a-z-]*' | sort -u); do
  grep -q "^\.It Fl -${o#--}\( \|$\)" "$man/rareroz.8" || fail "rareroz.8: option $o has no entry"
done
exit $status
