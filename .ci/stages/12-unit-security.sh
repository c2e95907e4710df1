# systemd-analyze security on rareroz's unit as it is installed (for
# /usr/sbin/rareroz): fails above an overall exposure of 2.0 ("OK"). Reads
# the unit files only: no build, no running systemd.
set -euo pipefail
command -v systemd-analyze >/dev/null || bash scripts/deps.sh operator
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
sed 's|@RAREROZ_INSTALLED_PATH@|/usr/sbin/rareroz|' rareroz/rareroz.service.in \
  >"$tmp/rareroz.service"
cp rareroz/rareroz.socket rareroz/rareroz-admin.socket "$tmp/"
export SYSTEMD_LOG_COLOR=0 SYSTEMD_PAGER='' SYSTEMD_COLORS=0
# --threshold counts in tenths: 20 is an exposure of 2.0.
status=0
(cd "$tmp" && systemd-analyze security --offline=true --threshold=20 --no-pager \
  ./rareroz.service) >"$tmp/security.txt" 2>&1 || status=$?
grep -v '^✓' "$tmp/security.txt"
score=$(sed -n 's/.*Overall exposure level for rareroz.service: \([0-9.]*\).*/\1/p' "$tmp/security.txt")
[ -n "$score" ] || { echo "no exposure level in the output"; exit 1; }
echo "exposure $score (at most 2.0)"
awk -v s="$score" 'BEGIN { exit !(s <= 2.0) }' || { echo "rareroz.service is too exposed"; exit 1; }
exit $status
