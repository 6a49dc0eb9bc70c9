#!/usr/bin/env bash
# Builds the daemon and every test, then runs them all.
set -euo pipefail
cd "$(dirname "$0")/.."
bash tests/install-deps.sh

jobs=$(nproc)
cmake -S . -B build -DTANDREL_WERROR=ON
cmake --build build -j"$jobs"
# End-to-end cases mostly wait for the daemon, so run many at once.
ctest --test-dir build --output-on-failure -j8
