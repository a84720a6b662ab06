#include "ops/cpu.h"

#include <atomic>
#include <cpuid.h>
#include <cstdint>

namespace vemo::cpu {
namespace {

std::atomic<bool> g_force_scalar{false};

std::uint64_t read_xcr0() {
  std::uint32_t lo = 0, hi = 0;
  __asm__ volatile("xgetbv" : "=a"(lo), "=d"(hi) : "c"(0));
  return (static_cast<std::uint64_t>(hi) << 32) | lo;
}

bool detect() {
  unsigned a = 0, b = 0, c = 0, d = 0;
  if (!__get_cpuid(1, &a, &b, &c, &d)) return false;
  const bool xsave = (c >> 26) & 1u;
  const bool osxsave = (c >> 27) & 1u;
  const bool fma = (c >> 12) & 1u;
  if (!xsave || !osxsave) return false;
  const std::uint64_t xcr0 = read_xcr0();
  // XMM (bit 1) and YMM (bit 2) state enabled by the operating system.
  if ((xcr0 & 0x6u) != 0x6u) return false;
  if (__get_cpuid_max(0, nullptr) < 7) return false;
  __cpuid_count(7, 0, a, b, c, d);
  const bool avx2 = (b >> 5) & 1u;
  return avx2 && fma;
}

}  // namespace

bool has_avx2_fma() {
  static const bool detected = detect();
  return detected && !g_force_scalar.load(std::memory_order_relaxed);
}

void force_scalar(bool on) { g_force_scalar.store(on, std::memory_order_relaxed); }

}  // namespace vemo::cpu
