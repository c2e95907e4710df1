#!/usr/bin/env bash
# Runs inside the container that systemd_check.sh boots, as a service of a
# real systemd: installs the Debian packages (their scripts enable and
# start the sockets), lets a connection start the router, and checks it
# as systemd runs it. Writes its log and PASS or FAIL to /ci-out, then
# powers the container off.
set -uo pipefail
exec >/ci-out/log 2>&1
status=0
fail() { echo "FAILED: $*"; status=1; }
finish() {
  journalctl --no-pager -u rareroz.service -u rareroz.socket -u rareroz-admin.socket || true
  if [ $status -eq 0 ]; then echo PASS >/ci-out/result; else echo FAIL >/ci-out/result; fi
  systemctl --no-block poweroff
  exit 0
}
trap finish EXIT

echo "== install"
dpkg -i /ci/debs/*.deb || fail "dpkg -i"
for u in rareroz.socket rareroz-admin.socket; do
  [ "$(systemctl is-active "$u")" = active ] || fail "$u is not active after the install"
done
[ "$(systemctl is-active rareroz.service)" = inactive ] || fail "rareroz started before any connection"
stat -c '%n %U:%G %a' /run/rareroz.sock /run/rareroz.sock.admin
[ "$(stat -c '%U:%G %a' /run/rareroz.sock)" = "rareroz:rareroz 660" ] || fail "bus socket owner or mode"
[ "$(stat -c '%U:%G %a' /run/rareroz.sock.admin)" = "root:root 600" ] || fail "admin socket owner or mode"

echo "== a connection starts the router"
corvane --socket /run/rareroz.sock status || fail "corvane status"
[ "$(systemctl is-active rareroz.service)" = active ] || fail "rareroz.service is not active"
pid=$(systemctl show -p MainPID --value rareroz.service)
grep -E '^(Uid|Gid|Groups|CapEff|CapBnd|NoNewPrivs|Seccomp):' "/proc/$pid/status"
uid=$(id -u rareroz)
grep -qE "^Uid:\s+$uid\s+$uid\s+$uid\s+$uid$" "/proc/$pid/status" || fail "the router is not the user rareroz"
grep -qE '^CapEff:\s+0+$' "/proc/$pid/status" || fail "the router holds capabilities"
grep -qE '^CapBnd:\s+0+$' "/proc/$pid/status" || fail "the bounding set is not empty"
grep -qE '^NoNewPrivs:\s+1$' "/proc/$pid/status" || fail "no_new_privs is not set"
grep -qE '^Seccomp:\s+2$' "/proc/$pid/status" || fail "no system call filter"
journalctl --no-pager -u rareroz.service | grep -q "sockets passed by the service manager: bus admin" ||
  fail "the router did not take both sockets from systemd"

echo "== modules of the group rareroz talk; others are refused"
as_member=(setpriv --reuid=nobody --regid=rareroz --clear-groups)
"${as_member[@]}" corvane --socket /run/rareroz.sock listen --as 30 --count 1 --timeout 10 >/tmp/listen.out &
listener=$!
corvane --socket /run/rareroz.sock wait 30 --timeout 10 || fail "the listener did not register"
"${as_member[@]}" corvane --socket /run/rareroz.sock send --to 30 --cmd eGet --data 0102 ||
  fail "a member of the group could not send"
wait $listener || fail "the listener ended badly"
cat /tmp/listen.out
grep -q 'eGet' /tmp/listen.out || fail "the frame did not arrive"
if setpriv --reuid=nobody --regid=nogroup --clear-groups \
  corvane --socket /run/rareroz.sock send --to 30 --cmd eGet 2>/dev/null; then
  fail "a user outside the group rareroz could send"
fi

echo "== reload, stop, start again on the same sockets"
systemctl reload rareroz.service || fail "systemctl reload"
sleep 0.2
[ "$(systemctl show -p MainPID --value rareroz.service)" = "$pid" ] || fail "reload restarted the router"
systemctl stop rareroz.service || fail "systemctl stop"
{ [ -S /run/rareroz.sock ] && [ -S /run/rareroz.sock.admin ]; } || fail "the stop removed the socket files"
corvane --socket /run/rareroz.sock status >/dev/null || fail "no status after the stop"
pid2=$(systemctl show -p MainPID --value rareroz.service)
{ [ "$pid2" != 0 ] && [ "$pid2" != "$pid" ]; } || fail "the router was not started again"

echo "== SIGHUP reloads a policy the user rareroz can read"
printf 'uid:0 module 1-29\n' >/etc/rareroz.policy
chgrp rareroz /etc/rareroz.policy
chmod 0640 /etc/rareroz.policy
mkdir -p /etc/systemd/system/rareroz.service.d
printf '[Service]\nExecStart=\nExecStart=/usr/sbin/rareroz --socket /run/rareroz.sock --log-sink syslog --policy /etc/rareroz.policy\n' \
  >/etc/systemd/system/rareroz.service.d/policy.conf
systemctl daemon-reload
systemctl restart rareroz.service || fail "restart with a policy"
if corvane --socket /run/rareroz.sock listen --as 30 --timeout 0.5; then
  fail "the policy let module 30 in"
fi
printf 'uid:0 module *\n' >/etc/rareroz.policy
systemctl reload rareroz.service || fail "systemctl reload"
for _ in $(seq 50); do
  journalctl --no-pager -u rareroz.service | grep -q "policy /etc/rareroz.policy reloaded" && break
  sleep 0.1
done
corvane --socket /run/rareroz.sock listen --as 30 --timeout 0.5 ||
  fail "module 30 refused after the reload"

echo "== systemd-analyze security, on the running system"
systemd-analyze security --no-pager rareroz.service | tail -n 1
