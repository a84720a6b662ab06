// The processor paths of the kernels, for tests that run the same body on
// each one the machine has.
#pragma once

#include "ops/cpu.h"

namespace vemo::testing {

enum class Path { Scalar, Avx2, Avx512 };

inline const char* path_name(Path p) {
  switch (p) {
    case Path::Scalar: return "Scalar";
    case Path::Avx2: return "Avx2";
    case Path::Avx512: return "Avx512";
  }
  return "?";
}

// Sets the switches so that the kernels take path p; false when the processor
// cannot run it.
inline bool take_path(Path p) {
  cpu::force_scalar(p == Path::Scalar);
  cpu::force_avx2(p == Path::Avx2);
  switch (p) {
    case Path::Scalar: return !cpu::has_avx2_fma();
    case Path::Avx2: return cpu::has_avx2_fma() && !cpu::has_avx512f();
    case Path::Avx512: return cpu::has_avx512f();
  }
  return false;
}

inline void release_paths() {
  cpu::force_scalar(false);
  cpu::force_avx2(false);
}

}  // namespace vemo::testing
