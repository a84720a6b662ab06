// Compute-mode choice: decides once per model load whether dense linear layers
// run on the processor or through a CudaContext, and labels the choice.
#pragma once

#include <cstdint>
#include <string>

#include "error/error.h"

namespace vemo::compute {

// Any value other than Auto and Cpu means Cuda (GPU required).
enum class ComputeMode : std::uint8_t {
  Auto = 0,  // GPU when the device probe succeeds, else processor; never fails
  Cpu = 1,   // processor; no probe
  Cuda = 2,
};

struct ComputeChoice {
  bool use_cuda = false;
  std::string label;  // "cpu simd={avx2|scalar}" or "cuda {device text}"
};

// Errors: only in Cuda mode, Unsupported wrapping the probe's display text.
Result<ComputeChoice> resolve_compute(ComputeMode mode);

// "avx2" when the processor has AVX2 and FMA (cached detection), else "scalar".
std::string cpu_simd_label();

}  // namespace vemo::compute
