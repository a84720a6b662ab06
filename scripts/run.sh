#!/usr/bin/env bash
# Installs what is missing, builds the library and runs the kernel benchmarks
# (extra arguments go to the benchmark binary, e.g. --benchmark_filter=linear).
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup.sh
cmake --preset default >/dev/null
cmake --build --preset default -j "$(nproc)"
./build/bench/vemo_bench --benchmark_min_time=0.2 \
  '--benchmark_filter=^(BM_MemoryReadBandwidth|linear_cpu|naive_linear|attention_with_scale|BM_Hadamard|BM_Dequant)' \
  "$@"
