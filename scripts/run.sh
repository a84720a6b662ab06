#!/usr/bin/env bash
# Installs what is missing, builds the library and runs the kernel benchmarks.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup.sh
cmake --preset default >/dev/null
cmake --build --preset default -j "$(nproc)"
./build/bench/vemo_bench --benchmark_min_time=0.2 "$@"
