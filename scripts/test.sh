#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test: the optimised build,
# the same suite under AddressSanitizer and UndefinedBehaviorSanitizer, the C
# interface's tests under ThreadSanitizer, a check that the installed library,
# header, pkg-config file and CMake package build the example host, and every
# fuzz target over its seed corpus and then for a minute.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup.sh
jobs=$(nproc)

status=0
for preset in default sanitize tsan; do
  echo "== $preset"
  cmake --preset "$preset" >/dev/null
  cmake --build --preset "$preset" -j "$jobs"
  ctest --preset "$preset" -j "$jobs" || status=1
done
echo "== install"
bash scripts/install_check.sh build || status=1
echo "== fuzz"
bash scripts/fuzz.sh 60 || status=1
exit $status
