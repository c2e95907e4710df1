#!/usr/bin/env bash
# The Debian packages under a real systemd: boots this machine's own system
# in a container (systemd-nspawn) on an overlay of the root file system
# whose writes go to a tmpfs, so nothing of the install reaches the
# machine. Only a unit of the check runs there (in_container.sh); the
# container has no network of its own.
# Usage: systemd_check.sh DEB...   (exits 77 when no container boots here)
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
[ $# -gt 0 ] || { echo "usage: systemd_check.sh DEB..." >&2; exit 2; }
tmp=$(mktemp -d)
mounted=()
# shellcheck disable=SC2317  # run by the trap
cleanup() {
  local i
  for ((i = ${#mounted[@]} - 1; i >= 0; i--)); do umount "${mounted[$i]}" || true; done
  rm -rf "$tmp"
}
trap cleanup EXIT
mkdir -p "$tmp/upper" "$tmp/root" "$tmp/ci/debs" "$tmp/out"
mount -t tmpfs tmpfs "$tmp/upper"
mounted+=("$tmp/upper")
mkdir -p "$tmp/upper/data" "$tmp/upper/work"
mount -t overlay overlay -o "lowerdir=/,upperdir=$tmp/upper/data,workdir=$tmp/upper/work" "$tmp/root"
mounted+=("$tmp/root")
cp "$@" "$tmp/ci/debs/"
cp "$here/in_container.sh" "$tmp/ci/"

# What follows changes the overlay only: never without it.
mountpoint -q "$tmp/root" || { echo "the overlay is not mounted"; exit 1; }
# The container's /etc/systemd/system: the check as its default target,
# and nothing of what this machine enables. The machine's policy-rc.d
# (which forbids starting services in a package's scripts) goes too.
rm -rf "$tmp/root/etc/systemd/system"
mkdir "$tmp/root/etc/systemd/system"
rm -f "$tmp/root/usr/sbin/policy-rc.d"
units=$tmp/root/etc/systemd/system
cat >"$units/ci.service" <<'UNIT'
[Unit]
Description=the check of the Debian packages
After=sysinit.target
[Service]
Type=oneshot
ExecStart=/bin/bash /ci/in_container.sh
UNIT
cat >"$units/ci.target" <<'UNIT'
[Unit]
Description=the check of the Debian packages
Requires=ci.service
After=ci.service
UNIT
ln -s ci.target "$units/default.target"

echo "booting systemd in a container"
start=$(date +%s)
timeout 180 systemd-nspawn -q -D "$tmp/root" --keep-unit --register=no --link-journal=no \
  --private-network --bind-ro="$tmp/ci:/ci" \
  --bind="$tmp/out:/ci-out" -b >"$tmp/boot.log" 2>&1 || true
echo "the container ran $(($(date +%s) - start)) s"
if [ ! -f "$tmp/out/log" ]; then
  # A machine that cannot boot a container at all (no systemd came up) is
  # told apart from a check that did not run under a systemd that did.
  if ! grep -q "Reached target" "$tmp/boot.log"; then
    echo "no systemd boots in a container on this machine:"
    tail -n 20 "$tmp/boot.log"
    exit 77
  fi
  echo "the check did not run:"
  tail -n 40 "$tmp/boot.log"
  exit 1
fi
cat "$tmp/out/log"
[ "$(cat "$tmp/out/result" 2>/dev/null)" = PASS ] || { echo "the check under systemd failed"; exit 1; }
echo "the packages work under systemd"
