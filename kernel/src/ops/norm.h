// Row-wise RMS norms, gated activations and half-split rotary embeddings.
// Every operation is rounded separately; nothing is fused. Norms and gated
// activations over many values hand runs of whole rows to the worker pool
// while the calling thread waits; each value is computed exactly as on one
// thread, so the bits do not depend on the thread count. Rotary embeddings run
// on the calling thread. A failed call writes nothing.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "error/error.h"

namespace vemo::ops {

// y = (x * 1/sqrt(mean(x^2) + eps)) * w, row by row; rows are w.size() long.
Result<std::vector<float>> rms_norm(std::span<const float> x, std::span<const float> w, float eps);
// Same with the scale stored as an offset from one: (1 + w).
Result<std::vector<float>> rms_norm_gemma(std::span<const float> x, std::span<const float> w,
                                          float eps);

// The same norms writing into `out` (x's length; it may be x itself), for
// callers that reuse their buffers. Errors: ShapeMismatch.
Status rms_norm_into(std::span<const float> x, std::span<const float> w, float eps,
                     std::span<float> out);
Status rms_norm_gemma_into(std::span<const float> x, std::span<const float> w, float eps,
                           std::span<float> out);

float gelu_pytorch_tanh(float v);
// gelu(gate) * up, element by element.
Result<std::vector<float>> geglu(std::span<const float> gate, std::span<const float> up);
// sigmoid(gate) * gate * up, element by element.
Result<std::vector<float>> swiglu(std::span<const float> gate, std::span<const float> up);

// The same activations writing into `out` (the inputs' length; it may be gate
// or up itself). Errors: ShapeMismatch.
Status geglu_into(std::span<const float> gate, std::span<const float> up, std::span<float> out);
Status swiglu_into(std::span<const float> gate, std::span<const float> up, std::span<float> out);

// Rotates each head of x in place; value i pairs with value i + head_dim/2.
Status rope_half(std::span<float> x, std::uint64_t head_dim, std::uint64_t pos, float base);
// Rotates only the leading pairs (factor * head_dim / 2 of them) of each head,
// with the frequencies of the full head width.
Status rope_half_proportional(std::span<float> x, std::uint64_t head_dim, std::uint64_t pos,
                              float factor, float base);

}  // namespace vemo::ops
