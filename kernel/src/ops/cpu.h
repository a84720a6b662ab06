// Run-time processor feature detection (x86-64): detected once per process on
// first use and cached; every caller of a call takes the same path.
#pragma once

namespace vemo::cpu {

// True when the processor has AVX2 and FMA and the operating system saves the
// 256-bit register state.
bool has_avx2_fma();

// True when, on top of has_avx2_fma(), the processor has AVX-512F and the
// operating system saves the opmask and all 512-bit register state.
bool has_avx512f();

// Internal switch for tests: while set, has_avx2_fma() and has_avx512f() report
// false so the scalar paths run. Not reachable from outside the library.
void force_scalar(bool on);

// Internal switch for tests: while set, has_avx512f() reports false so the
// AVX2 paths run where the processor has both. Not reachable from outside the library.
void force_avx2(bool on);

}  // namespace vemo::cpu
