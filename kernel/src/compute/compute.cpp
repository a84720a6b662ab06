/*
 * Maps a requested compute mode to a ComputeChoice: Cpu never probes, while Auto and every other
 * value run the CUDA device probe and take the GPU when it succeeds.
 */
#include "compute/compute.h"

#include "cuda_rt/cuda_rt.h"
#include "ops/cpu.h"

namespace vemo::compute {

std::string cpu_simd_label() { return cpu::has_avx2_fma() ? "avx2" : "scalar"; }

Result<ComputeChoice> resolve_compute(ComputeMode mode) {
  if (mode == ComputeMode::Cpu) return ComputeChoice{false, cat("cpu simd=", cpu_simd_label())};
  auto device = cuda_rt::device_info();
  if (device) return ComputeChoice{true, cat("cuda ", *device)};
  // Auto drops the probe error and falls back to the processor; only the remaining modes report
  // it.
  if (mode == ComputeMode::Auto) return ComputeChoice{false, cat("cpu simd=", cpu_simd_label())};
  return fail(ErrorKind::Unsupported,
              cat("compute=cuda requested but CUDA/cuBLAS is unavailable: ", device.error().fmt()));
}

}  // namespace vemo::compute
