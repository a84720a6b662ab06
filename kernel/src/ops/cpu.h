// Run-time processor feature detection (x86-64): detected once per process on
// first use and cached; every caller of a call takes the same path.
#pragma once

namespace vemo::cpu {

// True when the processor has AVX2 and FMA and the operating system saves the
// 256-bit register state.
bool has_avx2_fma();

// Internal switch for tests: while set, has_avx2_fma() reports false so the
// scalar paths run. Not reachable from outside the library.
void force_scalar(bool on);

}  // namespace vemo::cpu
