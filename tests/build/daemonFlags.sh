#!/usr/bin/env bash
# The daemon does not depend on CMAKE_BUILD_TYPE: configured with another
# build type (Debug, or Release when the build under test is a Debug one) and
# otherwise the same settings, the same sources give the same daemon, byte
# for byte once the debug information and the build id are stripped. So the
# test build, the package (cpack from the normal build) and the benchmark's
# build run one daemon.
#
#   daemonFlags.sh SOURCE_DIR BUILD_DIR
set -uo pipefail
src=$1
build=$2
tmp=$(mktemp -d "${TMPDIR:-/tmp}/tandrel-flags.XXXXXX")
trap 'rm -rf "$tmp"' EXIT

# The cached settings that shape the daemon, copied as they are.
cache_args=()
while IFS= read -r line; do
  cache_args+=("-D$line")
done < <(grep -E '^(TANDREL_(LINK|OPTIMIZE|PACK_RELOCS|HARDEN|WERROR)|CMAKE_CXX_COMPILER|CMAKE_CXX_FLAGS|CMAKE_EXE_LINKER_FLAGS|CMAKE_MAKE_PROGRAM):' \
  "$build/CMakeCache.txt")
type=$(sed -n 's/^CMAKE_BUILD_TYPE:[A-Z]*=//p' "$build/CMakeCache.txt")
other=Debug
[ "$type" = Debug ] && other=Release
generator=$(sed -n 's/^CMAKE_GENERATOR:INTERNAL=//p' "$build/CMakeCache.txt")

echo "this build: CMAKE_BUILD_TYPE=${type:-(none)}; the other: $other"
if ! cmake -S "$src" -B "$tmp/b" -G "$generator" "${cache_args[@]}" \
  -DCMAKE_BUILD_TYPE="$other" -DBUILD_TESTING=OFF >"$tmp/configure.log" 2>&1 ||
  ! cmake --build "$tmp/b" --target tandrel -j2 >"$tmp/build.log" 2>&1; then
  cat "$tmp/configure.log" "$tmp/build.log"
  echo "FAIL: the daemon could not be built with CMAKE_BUILD_TYPE=$other"
  exit 1
fi

strip_id() { strip --strip-all --remove-section=.note.gnu.build-id -o "$2" "$1"; }
strip_id "$build/tandrel" "$tmp/this" && strip_id "$tmp/b/tandrel" "$tmp/other" || exit 1
if cmp -s "$tmp/this" "$tmp/other"; then
  echo "ok: the same daemon ($(stat -c %s "$tmp/this") bytes stripped) with CMAKE_BUILD_TYPE=${type:-(none)} and $other"
  exit 0
fi
echo "FAIL: CMAKE_BUILD_TYPE changes the daemon:"
cmp "$tmp/this" "$tmp/other" | head -n 1
size -A "$tmp/this" >"$tmp/this.size"
size -A "$tmp/other" >"$tmp/other.size"
diff "$tmp/this.size" "$tmp/other.size"
exit 1
