#!/usr/bin/env bash
# The main job: installs what is missing, builds the library and the example
# host, and runs the example on a model bundle: the directory given as the
# argument, or else a demo bundle with random weights written once to
# build/demo-bundle (its replies are noise).
#   bash scripts/run.sh [bundle directory]
#   bash scripts/run.sh --bench [benchmark options]   (kernel benchmarks instead)
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup.sh
cmake --preset default >/dev/null

if [ "${1:-}" = "--bench" ]; then
  shift
  cmake --build --preset default -j "$(nproc)" --target vemo_bench
  exec ./build/bench/vemo_bench --benchmark_min_time=0.2 \
    '--benchmark_filter=^(BM_MemoryReadBandwidth|linear_cpu|naive_linear|attention_with_scale|BM_Hadamard|BM_Dequant)' \
    "$@"
fi

cmake --build --preset default -j "$(nproc)" --target vemo vemo_example make_demo_bundle
if [ $# -gt 0 ]; then
  bundle=$1
else
  bundle=build/demo-bundle
  [ -f "$bundle/config.json" ] || ./build/tools/make_demo_bundle "$bundle"
  echo
  echo "Note: the demo bundle's weights are random, so the reply below is noise."
fi
echo
exec ./build/examples/vemo_example "$bundle"
