// Compares ops::exp_into with the C library's expf on every float bit pattern,
// on each vector path the processor has, and prints the number of inputs whose
// result bits differ (with the first few of them). Usage: check_expf [threads]
// (default 4). Exit status 0 when nothing differs.
#include <math.h>

#include <atomic>
#include <bit>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <vector>

#include "ops/cpu.h"
#include "ops/exp.h"

namespace {

using vemo::cpu::force_avx2;
using vemo::cpu::has_avx2_fma;
using vemo::cpu::has_avx512f;

constexpr std::uint64_t kBlock = std::uint64_t{1} << 16;
constexpr std::uint64_t kBlocks = (std::uint64_t{1} << 32) / kBlock;
constexpr int kShown = 10;

struct Sweep {
  std::atomic<std::uint64_t> next{0};
  std::atomic<std::uint64_t> differences{0};
  std::mutex shown_lock;
  int shown = 0;

  void run() {
    std::vector<float> in(kBlock), out(kBlock);
    for (std::uint64_t b = next.fetch_add(1); b < kBlocks; b = next.fetch_add(1)) {
      for (std::uint64_t j = 0; j < kBlock; ++j)
        in[j] = std::bit_cast<float>(static_cast<std::uint32_t>(b * kBlock + j));
      vemo::ops::exp_into(in, out);
      for (std::uint64_t j = 0; j < kBlock; ++j) {
        const auto want = std::bit_cast<std::uint32_t>(expf(in[j]));
        const auto got = std::bit_cast<std::uint32_t>(out[j]);
        if (got == want) continue;
        differences.fetch_add(1, std::memory_order_relaxed);
        const std::lock_guard hold(shown_lock);
        if (shown++ < kShown) {
          std::printf("  x %a (0x%08x): got 0x%08x, expf 0x%08x\n", in[j],
                      std::bit_cast<std::uint32_t>(in[j]), got, want);
        }
      }
    }
  }
};

// Sweeps every input on the path chosen now; returns the differences.
std::uint64_t sweep(const char* path, int threads) {
  Sweep s;
  const auto t0 = std::chrono::steady_clock::now();
  std::vector<std::thread> pool;
  for (int t = 0; t < threads; ++t) pool.emplace_back([&s] { s.run(); });
  for (std::thread& t : pool) t.join();
  const std::chrono::duration<double> took = std::chrono::steady_clock::now() - t0;
  const std::uint64_t n = s.differences.load();
  std::printf("%s: %llu of 2^32 inputs differ (%.1f s on %d threads)\n", path,
              static_cast<unsigned long long>(n), took.count(), threads);
  return n;
}

}  // namespace

int main(int argc, char** argv) {
  const int threads = argc > 1 ? std::atoi(argv[1]) : 4;
  if (argc > 2 || threads < 1) {
    std::fprintf(stderr, "usage: check_expf [threads]\n");
    return 2;
  }
  if (!has_avx2_fma()) {
    std::printf("no vector path on this processor: exp_into calls expf itself\n");
    return 0;
  }
  std::uint64_t differences = 0;
  if (has_avx512f()) differences += sweep("avx512", threads);
  force_avx2(true);
  differences += sweep("avx2", threads);
  force_avx2(false);
  return differences == 0 ? 0 : 1;
}
