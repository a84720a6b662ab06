/*
 * Detects once, through cpuid and the XCR0 register, whether the processor and operating system
 * allow AVX2 with FMA and AVX-512F, and caches the answer in a function-local static. The public
 * queries combine that answer with two test flags, so flipping a flag changes later dispatch
 * without detecting again.
 */
#include "ops/cpu.h"

#include <cpuid.h>

#include <atomic>
#include <cstdint>

namespace vemo::cpu {
namespace {

std::atomic<bool> g_force_scalar{false};
std::atomic<bool> g_force_avx2{false};

std::uint64_t read_xcr0() {
  std::uint32_t lo = 0, hi = 0;
  __asm__ volatile("xgetbv" : "=a"(lo), "=d"(hi) : "c"(0));
  return (static_cast<std::uint64_t>(hi) << 32) | lo;
}

struct Features {
  bool avx2_fma = false;
  bool avx512f = false;
};

Features detect() {
  Features f;
  unsigned a = 0, b = 0, c = 0, d = 0;
  if (!__get_cpuid(1, &a, &b, &c, &d)) return f;
  const bool xsave = (c >> 26) & 1u;
  const bool osxsave = (c >> 27) & 1u;
  const bool fma = (c >> 12) & 1u;
  // xgetbv faults unless OSXSAVE is set, so XCR0 is read only after this check.
  if (!xsave || !osxsave) return f;
  const std::uint64_t xcr0 = read_xcr0();
  // XMM (bit 1) and YMM (bit 2) state enabled by the operating system.
  if ((xcr0 & 0x6u) != 0x6u) return f;
  // Leaf 7 is queried only when the processor reports it; otherwise both features stay false.
  if (__get_cpuid_max(0, nullptr) < 7) return f;
  __cpuid_count(7, 0, a, b, c, d);
  const bool avx2 = (b >> 5) & 1u;
  const bool avx512f = (b >> 16) & 1u;
  f.avx2_fma = avx2 && fma;
  // Opmask (bit 5), upper halves of ZMM0-15 (bit 6) and ZMM16-31 (bit 7).
  f.avx512f = f.avx2_fma && avx512f && (xcr0 & 0xE0u) == 0xE0u;
  return f;
}

const Features& features() {
  // Initialised once, thread-safely, on the first call.
  static const Features detected = detect();
  return detected;
}

}  // namespace

bool has_avx2_fma() {
  return features().avx2_fma && !g_force_scalar.load(std::memory_order_relaxed);
}

bool has_avx512f() {
  return features().avx512f && !g_force_scalar.load(std::memory_order_relaxed) &&
         !g_force_avx2.load(std::memory_order_relaxed);
}

void force_scalar(bool on) {
  g_force_scalar.store(on, std::memory_order_relaxed);
}

void force_avx2(bool on) {
  g_force_avx2.store(on, std::memory_order_relaxed);
}

}  // namespace vemo::cpu
