// The per-generation decode state: its fresh form, and the build-time check
// that every state array a generation will allocate can be held at all.
#include <unistd.h>

#include "session/session.h"

namespace vemo {
namespace {

std::uint64_t minus_one(std::uint64_t n) { return n == 0 ? 0 : n - 1; }

struct StateSizes {
  std::optional<std::uint64_t> conv;   // floats of the convolution history
  std::optional<std::uint64_t> delta;  // floats of the recurrent state
};

// Sizes of one layer's state arrays; nothing when a product overflows.
std::optional<StateSizes> layer_state_sizes(const LayerOp& op, std::uint64_t hidden) {
  StateSizes out;
  if (const auto* c = std::get_if<LayerOp::ShortConv>(&op)) {
    std::uint64_t n = 0;
    if (!mul_ok(minus_one(c->kernel_len), hidden, n)) return std::nullopt;
    out.conv = n;
  } else if (const auto* g = std::get_if<LayerOp::GatedDeltaNet>(&op)) {
    std::uint64_t kd = 0, vd = 0, channels = 0, conv = 0, per_head = 0, delta = 0;
    if (!mul_ok(g->n_k_heads, g->dk, kd) || !mul_ok(g->n_v_heads, g->dv, vd) ||
        !mul_ok(2, kd, channels) || !add_ok(channels, vd, channels) ||
        !mul_ok(channels, minus_one(g->kernel_len), conv) || !mul_ok(g->dk, g->dv, per_head) ||
        !mul_ok(g->n_v_heads, per_head, delta)) {
      return std::nullopt;
    }
    out.conv = conv;
    out.delta = delta;
  }
  return out;
}

}  // namespace

DecodeState Session::fresh_decode_state() const {
  const std::uint64_t n = weights.layers.size();
  DecodeState st;
  st.k_cache.resize(n);
  st.v_cache.resize(n);
  st.conv_state.resize(n);
  st.delta_state.resize(n);
  for (std::uint64_t i = 0; i < n; ++i) {
    // Sizes were checked when the session was built.
    const std::optional<StateSizes> sizes = layer_state_sizes(weights.layers[i].op, config.hidden_size);
    VEMO_CHECK(sizes.has_value());
    if (sizes->conv) st.conv_state[i].emplace(*sizes->conv, 0.0f);
    if (sizes->delta) st.delta_state[i].emplace(*sizes->delta, 0.0f);
  }
  return st;
}

namespace session {

std::uint64_t physical_memory_bytes() {
  const long pages = sysconf(_SC_PHYS_PAGES);
  const long page = sysconf(_SC_PAGESIZE);
  if (pages <= 0 || page <= 0) return UINT64_MAX;  // unknown: no limit of ours
  std::uint64_t bytes = 0;
  if (!mul_ok(static_cast<std::uint64_t>(pages), static_cast<std::uint64_t>(page), bytes)) {
    return UINT64_MAX;
  }
  return bytes;
}

Status check_decode_state(const ModelWeights& weights, std::uint64_t hidden,
                          std::uint64_t memory_bytes) {
  std::uint64_t total = 0;
  for (std::uint64_t i = 0; i < weights.layers.size(); ++i) {
    const std::optional<StateSizes> sizes = layer_state_sizes(weights.layers[i].op, hidden);
    std::uint64_t bytes = 0;
    if (!sizes || !add_ok(sizes->conv.value_or(0), sizes->delta.value_or(0), bytes) ||
        !mul_ok(bytes, sizeof(float), bytes) || !add_ok(total, bytes, total)) {
      return fail(ErrorKind::ShapeMismatch,
                  cat("layer ", i, " decode state size overflows"));
    }
    if (total > memory_bytes) {
      return fail(ErrorKind::ShapeMismatch,
                  cat("layer ", i, " decode state needs ", total,
                      " bytes in all, more than the ", memory_bytes, " bytes of this machine"));
    }
  }
  return {};
}

}  // namespace session
}  // namespace vemo
