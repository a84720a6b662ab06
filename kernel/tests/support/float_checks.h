// Shared helpers of the kernel tests: seeded inputs, bit-exact comparison and
// runs on worker pools of a chosen size.
#pragma once

#include <bit>
#include <cmath>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <tbb/task_arena.h>

namespace vemo::testing {

inline std::uint32_t bits(float f) { return std::bit_cast<std::uint32_t>(f); }

// Uniform values in [lo, hi), the same for the same seed on every run.
inline std::vector<float> random_floats(std::size_t n, std::uint32_t seed, float lo = -1.0f,
                                        float hi = 1.0f) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> d(lo, hi);
  std::vector<float> v(n);
  for (float& f : v) f = d(rng);
  return v;
}

enum class NanMatch { Exact, AnyNan };

// Exact equality of every element, bit patterns included (so -0.0 != +0.0).
// With AnyNan, any NaN matches any NaN: two paths may carry different NaN
// payloads, which no caller can tell apart.
inline void expect_same_bits(const std::vector<float>& got, const std::vector<float>& want,
                             const std::string& where, NanMatch nan = NanMatch::Exact) {
  ASSERT_EQ(got.size(), want.size()) << where;
  for (std::size_t i = 0; i < got.size(); ++i) {
    const bool both_nan = std::isnan(got[i]) && std::isnan(want[i]);
    if (bits(got[i]) != bits(want[i]) && !(nan == NanMatch::AnyNan && both_nan)) {
      ADD_FAILURE() << where << ": element " << i << " got " << got[i] << " (bits " << bits(got[i])
                    << ") want " << want[i] << " (bits " << bits(want[i]) << ")";
      return;
    }
  }
}

// f() on the default pool (threads 0) or inside an arena of that many threads;
// returns what f returns.
template <class F>
auto run_on(int threads, F f) -> decltype(f()) {
  if (threads == 0) return f();
  tbb::task_arena arena(threads);
  return arena.execute(f);
}

}  // namespace vemo::testing
