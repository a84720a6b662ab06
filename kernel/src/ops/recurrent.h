// One-token steps of the recurrent mixers: the depthwise short convolution and
// the gated delta rule. Each advances a state array owned by the caller in place
// and returns a new output; every shape is tested first, so a failed call leaves
// the state unchanged. Single precision, each operation rounded on its own.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "error/error.h"

namespace vemo::ops {

// out[c] = sum over the last `kernel` inputs of channel c times its taps (the last
// tap weighs x); the state then drops its oldest input and keeps x.
//   x     [hidden]
//   w     [hidden][kernel]
//   state [hidden][kernel-1]  previous inputs, oldest first
// Errors: ShapeMismatch.
Result<std::vector<float>> short_conv_step(std::span<const float> x, std::span<const float> w,
                                           std::span<float> state, std::uint64_t hidden,
                                           std::uint64_t kernel);

// Arguments of one gated delta step; borrows every array for the one call.
struct GatedDeltaArgs {
  std::span<const float> q;     // [heads][dk]
  std::span<const float> k;     // [heads][dk]
  std::span<const float> v;     // [heads][dv]
  std::span<const float> g;     // [heads] decay, already exponentiated
  std::span<const float> beta;  // [heads] update strength
  std::span<float> state;       // [heads][dk][dv], zeros when fresh
  std::uint64_t heads = 0;
  std::uint64_t dk = 0;
  std::uint64_t dv = 0;
};

// Per head: S = g*S; S += k^ (x) ((v - S^T k^) * beta); out = (S^T q^) * (1 / sqrt(dk)),
// with q^ and k^ the L2-normalised query and key. Returns [heads][dv]. Large
// states hand whole heads to the worker pool while the caller waits; each head
// is computed exactly as on one thread. Errors: ShapeMismatch.
Result<std::vector<float>> gated_delta_step(const GatedDeltaArgs& args);

}  // namespace vemo::ops
