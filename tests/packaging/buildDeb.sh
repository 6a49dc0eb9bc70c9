#!/usr/bin/env bash
# Builds the Debian package from a built tree, for the packaging checks:
#
#   buildDeb.sh BUILD_DIR OUT_DIR
#
# leaves OUT_DIR/tandrel_<version>_<arch>.deb and nothing else but CPack's
# log and staging tree in OUT_DIR/cpack.
set -euo pipefail

if (($# != 2)); then
  echo "usage: $0 BUILD_DIR OUT_DIR" >&2
  exit 2
fi
build=$(cd "$1" && pwd)
out=$2

rm -rf "$out"
mkdir -p "$out/cpack"
if ! cpack -G DEB --config "$build/CPackConfig.cmake" -B "$out/cpack" \
  >"$out/cpack/cpack.log" 2>&1; then
  echo "FAIL: cpack -G DEB failed:"
  sed 's/^/    | /' "$out/cpack/cpack.log"
  exit 1
fi
debs=("$out"/cpack/*.deb)
if ((${#debs[@]} != 1)) || [[ ! -f ${debs[0]} ]]; then
  echo "FAIL: cpack made no package, or more than one:" "${debs[@]##*/}"
  exit 1
fi
mv "${debs[0]}" "$out/"
echo "ok: built ${debs[0]##*/}"
