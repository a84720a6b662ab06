/*
 * Implements the two one-token recurrent steps. short_conv_step runs a per-channel causal
 * convolution over the caller's window of past inputs, then shifts x into that window.
 * gated_delta_step normalises query and key per head, decays and corrects each head's state
 * matrix, then reads it out with the query. Both check every length, using overflow-checked
 * products, before writing anything, so a failed call returns an error and leaves the state as it
 * was.
 */
#include "ops/recurrent.h"

#include <math.h>

#include <cmath>

#include "ops/parallel.h"

namespace vemo::ops {

Result<std::vector<float>> short_conv_step(std::span<const float> x, std::span<const float> w,
                                           std::span<float> state, std::uint64_t hidden,
                                           std::uint64_t kernel) {
  if (hidden == 0 || kernel == 0) {
    return fail(ErrorKind::ShapeMismatch, "short_conv_step: hidden and kernel must be > 0");
  }
  if (x.size() != hidden) return fail(ErrorKind::ShapeMismatch, "short_conv_step: x len != hidden");
  std::uint64_t w_len = 0;
  if (!mul_ok(hidden, kernel, w_len) || w.size() != w_len) {
    return fail(ErrorKind::ShapeMismatch, "short_conv_step: weight len != hidden*kernel");
  }
  // The window holds kernel-1 inputs per channel. With kernel 4, lag is 3 and out = w0*s0 + w1*s1
  // + w2*s2 + w3*x. With kernel 1, lag is 0, the state is empty, out is just w0*x, and the shift
  // below is skipped.
  const std::uint64_t lag = kernel - 1;
  std::uint64_t s_len = 0;
  if (!mul_ok(hidden, lag, s_len) || state.size() != s_len) {
    return fail(ErrorKind::ShapeMismatch, "short_conv_step: state len != hidden*(kernel-1)");
  }
  std::vector<float> out(hidden);
  for (std::uint64_t c = 0; c < hidden; ++c) {
    const float* wc = w.data() + c * kernel;
    float* sc = state.data() + c * lag;
    float acc = 0.0f;
    // The taps are summed in order from the oldest input, so the rounding is the same on every
    // call.
    for (std::uint64_t j = 0; j < lag; ++j) acc = acc + wc[j] * sc[j];
    out[c] = acc + wc[lag] * x[c];
    if (lag > 0) {
      // The window shifts left and x goes last, keeping it oldest first: [a, b, c] becomes [b, c,
      // x].
      for (std::uint64_t j = 0; j + 1 < lag; ++j) sc[j] = sc[j + 1];
      sc[lag - 1] = x[c];
    }
  }
  return out;
}

namespace {

// x / sqrt(sum of squares + 1e-6), the sum taken left to right; a NaN sum leaves x.
void l2_normalise(float* x, std::uint64_t n) {
  float s = 0.0f;
  for (std::uint64_t i = 0; i < n; ++i) s = s + x[i] * x[i];
  const float t = s + 1e-6f;
  // A NaN sum fails this test, since every comparison with NaN is false, so x is left as it was
  // instead of filled with NaN.
  if (!(t > 0.0f)) return;
  const float r = sqrtf(t);
  for (std::uint64_t i = 0; i < n; ++i) x[i] = x[i] / r;  // a division, not a reciprocal
}

}  // namespace

Result<std::vector<float>> gated_delta_step(const GatedDeltaArgs& a) {
  if (a.heads == 0 || a.dk == 0 || a.dv == 0) {
    return fail(ErrorKind::ShapeMismatch, "gated_delta_step: heads/dk/dv must be > 0");
  }
  std::uint64_t qk_len = 0, v_len = 0, s_len = 0;
  if (!mul_ok(a.heads, a.dk, qk_len) || !mul_ok(a.heads, a.dv, v_len) ||
      !mul_ok(qk_len, a.dv, s_len) || a.q.size() != qk_len || a.k.size() != qk_len ||
      a.state.size() != s_len || a.beta.size() != a.heads || a.g.size() != a.heads ||
      a.v.size() != v_len) {
    return fail(ErrorKind::ShapeMismatch, "gated_delta_step: q/k/v/g/beta/state shape mismatch");
  }
  const std::uint64_t dk = a.dk, dv = a.dv;
  // These are copies, so normalising them leaves the caller's q and k untouched.
  std::vector<float> qn(a.q.begin(), a.q.end());
  std::vector<float> kn(a.k.begin(), a.k.end());
  for (std::uint64_t h = 0; h < a.heads; ++h) {
    l2_normalise(qn.data() + h * dk, dk);
    l2_normalise(kn.data() + h * dk, dk);
  }
  // For example, dk = 64 gives a scale of 0.125.
  const float scale = 1.0f / sqrtf(static_cast<float>(dk));
  std::vector<float> out(a.heads * dv, 0.0f);
  // Heads are independent: many of them go to the pool, each computed whole
  // inside one work item exactly as on one thread.
  auto heads = [&](std::uint64_t h0, std::uint64_t h1) {
    // Each range call has its own buffer, so threads running different heads never share one.
    std::vector<float> row(dv);
    for (std::uint64_t h = h0; h < h1; ++h) {
      float* s = a.state.data() + h * dk * dv;
      const float* qh = qn.data() + h * dk;
      const float* kh = kn.data() + h * dk;
      const float* vh = a.v.data() + h * dv;
      const float g = a.g[h], beta = a.beta[h];
      // The whole head is decayed first; the key read below must see the decayed state.
      for (std::uint64_t e = 0; e < dk * dv; ++e) s[e] = s[e] * g;
      // Each row[j] is its own running sum over i in order; i runs outermost so
      // the state is read row by row.
      for (std::uint64_t j = 0; j < dv; ++j) row[j] = 0.0f;
      for (std::uint64_t i = 0; i < dk; ++i) {
        for (std::uint64_t j = 0; j < dv; ++j) row[j] = row[j] + s[i * dv + j] * kh[i];
      }
      // The row now holds the correction that the next loop adds to the state as an outer product
      // with k.
      for (std::uint64_t j = 0; j < dv; ++j) row[j] = (vh[j] - row[j]) * beta;
      for (std::uint64_t i = 0; i < dk; ++i) {
        for (std::uint64_t j = 0; j < dv; ++j) s[i * dv + j] = s[i * dv + j] + kh[i] * row[j];
      }
      for (std::uint64_t j = 0; j < dv; ++j) row[j] = 0.0f;
      // The query reads the state after the update, so this token's own correction reaches its
      // output.
      for (std::uint64_t i = 0; i < dk; ++i) {
        for (std::uint64_t j = 0; j < dv; ++j) row[j] = row[j] + s[i * dv + j] * qh[i];
      }
      float* oh = out.data() + h * dv;
      for (std::uint64_t j = 0; j < dv; ++j) oh[j] = row[j] * scale;
    }
  };
  // Each head counts as a row of dk*dv values. With 16 heads and dk = dv = 64, that is 65536
  // values, at least 32768, so the work goes to the pool in grains of 32768/4/4096 = 2 heads.
  // Fewer than 2 heads, or fewer values, run on this thread.
  parallel::for_rows(a.heads, dk * dv, heads);
  return out;
}

}  // namespace vemo::ops
