# The OpenWrt package: shellcheck on every shell script of packaging/ and
# debian/; the init scripts under stubs of rc.common, procd and UCI; the
# package Makefile run natively on a stand-in of OpenWrt's build system.
set -euo pipefail
bash scripts/deps.sh packaging
echo "--- shellcheck"
scripts=()
while IFS= read -r f; do
  case $f in
    *.sh | *.init | *.init.example | */rc.common | debian/*.postinst | debian/*.postrm | \
      debian/*.preinst | debian/*.prerm) scripts+=("$f") ;;
  esac
done < <(git ls-files packaging debian)
shellcheck -x "${scripts[@]}"
echo "${#scripts[@]} scripts pass"
echo "--- init scripts"
bash packaging/openwrt/tests/run.sh
echo "--- package Makefile"
bash packaging/openwrt/tests/check_package.sh build-openwrt "${CI_JOBS:-$(nproc)}"
