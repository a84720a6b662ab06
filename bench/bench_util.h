// Inputs shared by the benchmarks.
#pragma once

#include <cstdint>
#include <random>
#include <vector>

namespace vemo::bench {

// Uniform values in [-1, 1), the same for the same seed.
inline std::vector<float> random_floats(std::size_t n, std::uint32_t seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> d(-1.0f, 1.0f);
  std::vector<float> v(n);
  for (float& f : v) f = d(rng);
  return v;
}

}  // namespace vemo::bench
