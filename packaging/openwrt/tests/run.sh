#!/usr/bin/env bash
# The OpenWrt init scripts under stubs of rc.common, procd and UCI: for each
# case in cases/ (a UCI file 'config' as /etc/config/rareroz, the action,
# and the script, rareroz.init unless 'script' names another), the command
# line and procd parameters the script produces must be 'expected'. The
# scripts run under dash, the closest here to busybox's ash, and under
# busybox when it is installed.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
files=$here/../files
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
shells=(dash)
command -v busybox >/dev/null && shells+=("busybox sh")

status=0
count=0
for case_dir in "$here"/cases/*/; do
  name=$(basename "$case_dir")
  script=rareroz.init
  [ -f "$case_dir/script" ] && script=$(cat "$case_dir/script")
  action=$(cat "$case_dir/action")
  rm -rf "$tmp/config" "$tmp/init.d"
  mkdir -p "$tmp/config" "$tmp/init.d"
  [ -f "$case_dir/config" ] && cp "$case_dir/config" "$tmp/config/rareroz"
  # Installed as /etc/init.d/NAME: the service takes the script's name.
  installed=$tmp/init.d/${script%.init}
  installed=${installed%.init.example}
  cp "$files/$script" "$installed"
  for sh in "${shells[@]}"; do
    count=$((count + 1))
    # shellcheck disable=SC2086  # "busybox sh" is two words
    if ! (cd "$tmp" && UCI_CONFIG_DIR=$tmp/config $sh "$here/stub/rc.common" \
      "$installed" "$action") >"$tmp/out" 2>&1; then
      echo "FAILED $name ($sh): the script failed"
      cat "$tmp/out"
      status=1
    elif ! diff -u "$case_dir/expected" "$tmp/out" >"$tmp/diff"; then
      echo "FAILED $name ($sh): not what was expected (- expected, + got)"
      cat "$tmp/diff"
      status=1
    else
      echo "ok $name ($sh)"
    fi
  done
done
# The example module's command, as procd runs it: it waits with
# "corvane wait" (a stand-in on PATH here), then becomes the module, and
# does not start the module when the wait fails.
words=$(sed -n "s/^  command: //p" "$here/cases/module/expected")
eval "set -- $words"
mkdir -p "$tmp/bin"
cat >"$tmp/bin/corvane" <<'STUB'
#!/bin/sh
echo "corvane $*"
exit "${CORVANE_STUB_STATUS:-0}"
STUB
chmod +x "$tmp/bin/corvane"
for wait_status in 0 1; do
  count=$((count + 1))
  expected="corvane wait configd --timeout 30"
  [ "$wait_status" -ne 0 ] || expected="$expected
module ran"
  # The module: the last word, replaced by a command that says it ran.
  got=$(PATH=$tmp/bin:$PATH CORVANE_STUB_STATUS=$wait_status \
    "${@:1:$#-1}" /bin/echo "module ran" 2>&1) || true
  if [ "$got" != "$expected" ]; then
    echo "FAILED module command (wait status $wait_status):"
    echo "$got"
    status=1
  else
    echo "ok module command (wait status $wait_status)"
  fi
done
# No value from a UCI file ran as shell text.
if [ -e /tmp/uci-quoting-ran ]; then
  echo "FAILED quoting: a UCI value was run"
  rm -f /tmp/uci-quoting-ran
  status=1
fi
[ $count -gt 0 ] || { echo "no cases"; exit 1; }
exit $status
