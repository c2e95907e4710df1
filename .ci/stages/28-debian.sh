# The Debian packages: built with dpkg-buildpackage from a copy of the tree
# (its results land beside the copy, in build-deb/), checked with lintian
# (it fails on an error), installed and started under a real systemd in a
# container whose writes go to a tmpfs, then installed on this machine,
# checked there without systemctl, and purged again, with the user rareroz
# if the install made it, so the machine is as it was for the stages that
# follow.
set -euo pipefail
bash scripts/deps.sh build packaging
work=$PWD/build-deb
rm -rf "$work"
mkdir -p "$work/src"
git ls-files -co --exclude-standard | tar -c -T - | tar -x -C "$work/src"

echo "--- dpkg-buildpackage"
(cd "$work/src" && dpkg-buildpackage -us -uc -b -j"${CI_JOBS:-$(nproc)}") \
  >"$work/build.log" 2>&1 || { tail -n 60 "$work/build.log"; exit 1; }
ls "$work"/*.deb

echo "--- lintian"
lintian --fail-on error --info "$work"/*.changes

packages=(libcorvane1 libcorvane-dev rareroz corvane lua-corvane)
debs=()
for p in "${packages[@]}"; do debs+=("$work/${p}_"*.deb); done

echo "--- under systemd, in a container"
rc=0
bash packaging/debian/systemd_check.sh "${debs[@]}" || rc=$?
if [ $rc -eq 77 ]; then
  echo "NOTE: this machine cannot boot systemd in a container; the packages are checked without it"
elif [ $rc -ne 0 ]; then
  exit $rc
fi

echo "--- install"
had_user=0
getent passwd rareroz >/dev/null && had_user=1
purge() {
  echo "--- purge"
  DEBIAN_FRONTEND=noninteractive apt-get purge -y -qq "${packages[@]}" </dev/null >/dev/null || true
  if [ $had_user -eq 0 ] && getent passwd rareroz >/dev/null; then
    deluser --system --quiet rareroz 2>/dev/null || true
    if getent group rareroz >/dev/null; then delgroup --system --quiet rareroz || true; fi
  fi
  local left=0
  for f in /usr/include/corvane.h /usr/sbin/rareroz /usr/bin/corvane /lib/systemd/system/rareroz.service; do
    [ ! -e "$f" ] || { echo "left behind: $f"; left=1; }
  done
  return $left
}
trap 'purge || exit 1' EXIT
DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${debs[@]}" </dev/null >"$work/install.log" 2>&1 ||
  { cat "$work/install.log"; exit 1; }

echo "--- checks"
bash packaging/debian/check_installed.sh
