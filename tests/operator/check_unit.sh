#!/usr/bin/env bash
# systemd-analyze verify on rareroz's unit: the one the build writes into its
# tree (rareroz/rareroz.service) when there is one, else the source tree's,
# with the two socket units the install puts beside it.
# The build is staged with DESTDIR under its own prefix; the unit's commands
# that name the installed rareroz are pointed at the staged copy, since
# verify wants every command to exist. A generated unit must name exactly
# the installed program. Runs without a running systemd (the check reads
# the host's unit folders for the targets a unit refers to).
# Usage: check_unit.sh BUILD_DIR SOURCE_UNIT PREFIX SBINDIR
# Exits 77 (skipped) without systemd-analyze.
set -euo pipefail
build=$1 source_unit=$2 prefix=$3 sbindir=$4
command -v systemd-analyze >/dev/null || { echo "systemd-analyze is not installed"; exit 77; }
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
stage=$tmp/stage
case "$sbindir" in
  /*) installed=$sbindir/rareroz ;;
  *) installed=$prefix/$sbindir/rareroz ;;
esac

unit=$build/rareroz/rareroz.service
generated=1
[ -f "$unit" ] || { unit=$source_unit; generated=0; }
echo "checking $unit"

DESTDIR=$stage cmake --install "$build" >"$tmp/install.log" ||
  { cat "$tmp/install.log"; exit 1; }
[ -x "$stage$installed" ] || { echo "rareroz is not staged at $stage$installed"; exit 1; }

start=$(sed -n 's/^ExecStart=[-@:+!]*\([^ ]*\).*/\1/p' "$unit")
if [ "$generated" -eq 1 ] && [ "$start" != "$installed" ]; then
  echo "ExecStart runs $start, the installed rareroz is $installed"
  exit 1
fi
mkdir "$tmp/units"
sed "s|^\(Exec[A-Za-z]*=[-@:+!]*\)$start\( .*\)\{0,1\}\$|\1$stage$installed\2|" "$unit" \
  >"$tmp/units/rareroz.service"

# The socket units the service requires, as installed beside it.
sockets=()
for s in rareroz.socket rareroz-admin.socket; do
  staged=$(find "$stage" -name "$s" -path '*/systemd/system/*' | head -n 1)
  [ -n "$staged" ] || { echo "$s is not installed"; exit 1; }
  cp "$staged" "$tmp/units/$s"
  sockets+=("$tmp/units/$s")
done

export SYSTEMD_LOG_LEVEL=notice SYSTEMD_LOG_COLOR=0 SYSTEMD_PAGER=
if ! systemd-analyze verify --man=no "$tmp/units/rareroz.service" "${sockets[@]}" \
  >"$tmp/verify.log" 2>&1 ||
  [ -s "$tmp/verify.log" ]; then
  echo "systemd-analyze verify on $unit:"
  cat "$tmp/verify.log"
  exit 1
fi
