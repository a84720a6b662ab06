#!/usr/bin/env bash
# Builds the `fuzz` preset (clang-19, libFuzzer with AddressSanitizer and
# UndefinedBehaviorSanitizer) and runs every fuzz target: first over its seed
# corpus (fuzz/corpus/<target>), then mutating for a fixed time. A crash, leak,
# sanitizer report, input taking over 10 s or allocation over 2 GB fails the run.
#
#   bash scripts/fuzz.sh                 60 s per target (what CI runs)
#   bash scripts/fuzz.sh 1800            a longer campaign, 30 min per target
#   bash scripts/fuzz.sh 600 bundle_fuzz one target
#   bash scripts/fuzz.sh --seeds         rewrite fuzz/corpus from the test fixtures
#
# New inputs a run finds stay in build-fuzz/corpus/<target>, so campaigns
# continue where the last one stopped; findings land in build-fuzz/findings/.
set -euo pipefail
cd "$(dirname "$0")/.."

if [[ "${1:-}" == "--seeds" ]]; then
  cmake --preset default >/dev/null
  cmake --build --preset default --target vemo_fuzz_seeds
  rm -rf fuzz/corpus/*/ fuzz/ffi_bundle
  ./build/vemo_fuzz_seeds fuzz/corpus fuzz/ffi_bundle
  exit 0
fi

seconds="${1:-60}"
shift || true
targets=("$@")
if ((${#targets[@]} == 0)); then
  targets=(config_fuzz tokenizer_json_fuzz tokenizer_real_fuzz chat_fuzz bundle_fuzz ffi_fuzz)
fi

bash scripts/setup.sh
cmake --preset fuzz >/dev/null
cmake --build --preset fuzz -j "$(nproc)"

declare -A dict=([config_fuzz]=config [tokenizer_json_fuzz]=tokenizer [tokenizer_real_fuzz]=tokenizer
                 [chat_fuzz]=chat [bundle_fuzz]=bundle [ffi_fuzz]=ffi)
declare -A max_len=([config_fuzz]=65536 [tokenizer_json_fuzz]=65536 [tokenizer_real_fuzz]=4096
                    [chat_fuzz]=4096 [bundle_fuzz]=65536 [ffi_fuzz]=16384)

status=0
for t in "${targets[@]}"; do
  work="build-fuzz/corpus/$t"
  findings="build-fuzz/findings/$t"
  mkdir -p "$work" "$findings"
  echo "== $t: ${seconds}s"
  if ! ASAN_OPTIONS="detect_leaks=1:allocator_may_return_null=1" \
      "./build-fuzz/fuzz/$t" "$work" "fuzz/corpus/$t" \
      -dict="fuzz/dict/${dict[$t]}.dict" -max_len="${max_len[$t]}" \
      -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -malloc_limit_mb=2048 \
      -artifact_prefix="$findings/" -print_final_stats=1 2>"build-fuzz/$t.log"; then
    status=1
    echo "!! $t failed; the log is build-fuzz/$t.log, the input in $findings/"
    tail -40 "build-fuzz/$t.log"
  else
    grep -E "^stat::number_of_executed_units|^stat::peak_rss_mb" "build-fuzz/$t.log" || true
  fi
done
exit $status
