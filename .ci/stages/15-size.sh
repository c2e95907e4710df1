# The flash budget. Builds the library, rareroz and corvane for size
# (MinSizeRel, no tests) natively for x86-64 and with each cross toolchain
# of cmake/toolchains/, strips them, and prints one table: target, file,
# stripped bytes and KiB, NEEDED entries. Then the largest functions and
# objects of each file on the budgeted target, for whoever has to make room.
#
# Fails when a file on 32-bit big-endian MIPS exceeds its budget, or when any
# file of any target needs more than the C library (the tool: also
# libcorvane; the dynamic loader's entries are allowed). The budgets are
# upper bounds, not aims. They hold on MIPS only: its fixed-size
# instructions and its GOT make it the largest of the device targets, and it
# is the one devices ship; the other targets are printed for comparison.
set -euo pipefail
targets=${CORVANE_SIZE_TARGETS:-x86_64-native mips-linux-gnu arm-linux-gnueabihf i686-linux-gnu \
  armhf-linux-musl mipsel-linux-musl}
budgeted=mips-linux-gnu
# File, its place in the build tree and its budget in bytes on $budgeted.
# The library's was 40 KiB until corvane_call (about 3.6 KiB of code: the
# call, the kept messages and the takes' hand-over) came in; 44 KiB leaves
# the rest of the library the room it had.
files=(
  "libcorvane.so.1 src/libcorvane.so.1 $((44 * 1024))"
  "rareroz rareroz/rareroz $((64 * 1024))"
  "corvane tools/corvane/corvane $((80 * 1024))"
)

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cached() { sed -n "s/^$2:[A-Z]*=//p" "$1/CMakeCache.txt"; }

rows=()
failures=()
largest=()
for t in $targets; do
  dir=build-size-$t
  toolchain=()
  [ "$t" = x86_64-native ] || toolchain=(-DCMAKE_TOOLCHAIN_FILE="cmake/toolchains/$t.cmake")
  echo "--- $t"
  cmake -S . -B "$dir" "${toolchain[@]}" -DCMAKE_BUILD_TYPE=MinSizeRel \
    -DCORVANE_BUILD_TESTS=OFF -DCORVANE_BUILD_FUZZ=OFF \
    -DCORVANE_BUILD_BENCH=OFF >/dev/null
  if ! cmake --build "$dir" -j"${CI_JOBS:-$(nproc)}" --target corvane rareroz corvane_cli \
    >"$work/build.log" 2>&1; then
    cat "$work/build.log"
    exit 1
  fi
  strip=$(cached "$dir" CMAKE_STRIP)
  readelf=$(cached "$dir" CMAKE_READELF)
  nm=$(cached "$dir" CMAKE_NM)
  for entry in "${files[@]}"; do
    read -r name path budget <<<"$entry"
    file=$dir/$path
    "$strip" -o "$work/stripped" "$file"
    bytes=$(stat -c %s "$work/stripped")
    needed=$("$readelf" -d "$file" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p' | tr '\n' ' ')
    rows+=("$(printf '%-20s %-16s %8d %7.1f  %s' "$t" "$name" "$bytes" \
      "$(awk "BEGIN { print $bytes / 1024 }")" "$needed")")
    also=()
    [ "$name" != corvane ] || also=(--also libcorvane.so.1)
    if ! bash tests/packaging/check_needed.sh "${also[@]}" "$readelf" "$file" \
      >"$work/needed.log"; then
      failures+=("$t $name: $(grep '^needs ' "$work/needed.log" | tr '\n' ' ')")
    fi
    if [ "$t" = "$budgeted" ]; then
      if [ "$bytes" -gt "$budget" ]; then
        failures+=("$t $name: $bytes bytes stripped, over its budget of $budget ($((budget / 1024)) KiB)")
      fi
      # Parts held in the file: code, read-only data, initialised data
      # (zero-filled data, nm's b and B, takes no flash).
      largest+=("$name on $t, largest parts (bytes, symbol):")
      while read -r _ size _ symbol; do
        largest+=("$(printf '  %6d  %.100s' "$((16#$size))" "$symbol")")
      done < <("$nm" -C --size-sort -S "$file" | awk '$3 !~ /^[bB]$/' | tail -n 8 | tac)
    fi
  done
done

echo
printf '%-20s %-16s %8s %7s  %s\n' target file bytes KiB NEEDED
printf '%s\n' "${rows[@]}"
echo
printf '%s\n' "${largest[@]}"
if [ ${#failures[@]} -gt 0 ]; then
  echo
  printf 'size: %s\n' "${failures[@]}" >&2
  exit 1
fi
echo "size: every file within its budget on $budgeted, none needs more than the C library"
