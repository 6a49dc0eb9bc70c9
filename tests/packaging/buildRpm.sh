#!/usr/bin/env bash
# Makes the RPM package for the RPM checks, from a built tree, as
# packaging/packages.sh makes it (cpack -G RPM in a static tree), and a newer
# one for the upgrades:
#
#   buildRpm.sh BUILD_DIR OUT_DIR [again]
#
# leaves OUT_DIR/tandrel-<version>-1.<arch>.rpm and
# OUT_DIR/newer/tandrel-<version>-2.<arch>.rpm, the same package with release
# 2, a line added to /etc/tandrel/start.sh (as a later release that changes
# the shipped file would) and a marker appended to /usr/bin/tandrel (so that
# the binary an upgrade starts can be told from the old one). With `again`,
# also OUT_DIR/again/tandrel-<version>-1.<arch>.rpm: the first package made
# once more from the same tree, under umask 077, at least a second later, by
# CPack in another directory.
#
# The package is made in a tree configured with TANDREL_LINK=static: BUILD_DIR
# when it is one, or else BUILD_DIR/rpm-static, configured (without the tests)
# and built the first time, and brought up to date by later runs. From the
# sources that BUILD_DIR was configured from, it holds the daemon of
# packages.sh's static tree.
set -euo pipefail

if (($# < 2 || $# > 3)) || [[ ${3:-again} != again ]]; then
  echo "usage: $0 BUILD_DIR OUT_DIR [again]" >&2
  exit 2
fi
build=$(cd "$1" && pwd)
rm -rf "$2"
mkdir -p "$2/newer"
out=$(cd "$2" && pwd)

cached() { sed -n "s/^$1:[A-Z]*=//p" "$build/CMakeCache.txt"; }
src=$(cached CMAKE_HOME_DIRECTORY)
if [[ $(cached TANDREL_LINK) == static ]]; then
  tree=$build
else
  tree=$build/rpm-static
  # Two checks may make packages from one build directory at once (the
  # build stage's and the system stage's run side by side): the first
  # configures and builds the static tree, the other waits for it. The lock
  # is held until this script ends.
  exec {tree_lock}>"$build/rpm-static.lock"
  flock "$tree_lock"
  if [[ ! -f $tree/CMakeCache.txt ]]; then
    mkdir -p "$tree"
    # A cross build's static tree is a cross build too.
    toolchain=$(cached CMAKE_TOOLCHAIN_FILE)
    if ! cmake -S "$src" -B "$tree" -G "$(cached CMAKE_GENERATOR)" \
      ${toolchain:+--toolchain "$toolchain"} -DBUILD_TESTING=OFF \
      -DTANDREL_LINK=static >"$tree/configure.log" 2>&1; then
      cat "$tree/configure.log"
      rm -f "$tree/CMakeCache.txt"
      echo "FAIL: could not configure the static tree $tree (above: the log)"
      exit 1
    fi
  fi
fi
if ! cmake --build "$tree" -j"$(nproc)" >"$out/build.log" 2>&1; then
  cat "$out/build.log"
  echo "FAIL: could not build the static tree $tree (above: the log)"
  exit 1
fi

# Runs cpack -G RPM with the CPack configuration $1, in directory $2, and
# moves the one package it makes into directory $3.
make_rpm() {
  local config=$1 dir=$2 dest=$3
  mkdir -p "${dir%/*}"
  if ! cpack -G RPM --config "$config" -B "$dir" >"$dir.log" 2>&1; then
    echo "FAIL: cpack -G RPM failed:"
    sed 's/^/    | /' "$dir.log"
    return 1
  fi
  local rpms=("$dir"/*.rpm)
  if ((${#rpms[@]} != 1)) || [[ ! -f ${rpms[0]} ]]; then
    echo "FAIL: cpack made no package, or more than one:" "${rpms[@]##*/}"
    return 1
  fi
  mkdir -p "$dest"
  mv "${rpms[0]}" "$dest/"
  rm -rf "$dir"
}

make_rpm "$tree/CPackConfig.cmake" "$out/cpack" "$out"

# The newer package: the tree's CPack configuration with release 2, and a
# step after the install into CPack's staging directory.
cat >"$out/newer/change.cmake" <<'EOF'
set(_root "${CPACK_TEMPORARY_INSTALL_DIRECTORY}")
file(APPEND "${_root}/etc/tandrel/start.sh" "# a line that a later release adds\n")
file(APPEND "${_root}/usr/bin/tandrel" "\ntandrel-rpm-upgrade\n")
EOF
cat >"$out/newer/CPackConfig.cmake" <<EOF
include("$tree/CPackConfig.cmake")
set(CPACK_RPM_PACKAGE_RELEASE 2)
list(APPEND CPACK_PRE_BUILD_SCRIPTS "$out/newer/change.cmake")
EOF
make_rpm "$out/newer/CPackConfig.cmake" "$out/newer/cpack" "$out/newer"

if [[ ${3:-} == again ]]; then
  sleep 1
  (umask 077 && make_rpm "$tree/CPackConfig.cmake" "$out/elsewhere/cpack" "$out/again")
fi
rpms=("$out"/tandrel-*.rpm)
echo "ok: built ${rpms[0]##*/} in $tree, and a newer one${3:+, and the first once more}"
