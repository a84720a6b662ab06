// Greedy generation: prefill (per token, or all prompt rows at once on models
// made only of attention layers with dense blocks), then one arg-max token per
// forward step until a stop id or the token limit.
#include <algorithm>
#include <cmath>
#include <limits>
#include <new>

#include "ops/attention.h"
#include "ops/huge_pages.h"
#include "ops/norm.h"
#include "ops/parallel.h"
#include "session/forward_common.h"

namespace vemo {
namespace {

using namespace session::detail;

// Decode rows the caches are reserved for up front; longer replies grow them.
constexpr std::uint64_t kReservedDecodeRows = 4096;

bool all_attention_dense(const ModelWeights& w) {
  return std::all_of(w.layers.begin(), w.layers.end(), [](const LayerWeights& l) {
    return std::holds_alternative<AttentionOp>(l.op) &&
           std::holds_alternative<DenseFfn>(l.ffn);
  });
}

// The first maximum wins; NaN and -inf never replace the initial index 0.
std::uint32_t arg_max(std::span<const float> logits) {
  float best = -std::numeric_limits<float>::infinity();
  std::uint32_t t = 0;
  for (std::size_t i = 0; i < logits.size(); ++i) {
    if (logits[i] > best) {
      best = logits[i];
      t = static_cast<std::uint32_t>(i);
    }
  }
  return t;
}

// Room in every producer's caches for the prompt and the start of the reply,
// so that appends do not copy. Untouched capacity costs no physical memory,
// but it does take address space: when that cannot be had, the caches start
// empty and grow as rows come, which a short reply can still afford.
void reserve_caches(const Session& s, DecodeState& st, std::uint64_t rows) {
  const std::uint64_t h = s.config.hidden_size;
  if (h == 0) return;
  try {
    for (std::size_t i = 0; i < s.weights.layers.size(); ++i) {
      const auto* op = std::get_if<AttentionOp>(&s.weights.layers[i].op);
      if (op == nullptr || !op->k_proj || !op->v_proj) continue;
      std::uint64_t k = 0, v = 0;
      if (mul_ok(op->k_proj->len() / h, rows, k) && mul_ok(op->v_proj->len() / h, rows, v)) {
        // Rows arrive by the thousand in a prefill: huge pages spare most of
        // their first-touch faults.
        for (auto [cache, n] : {std::pair{&st.k_cache[i], k}, std::pair{&st.v_cache[i], v}}) {
          cache->reserve(n);
          ops::detail::advise_huge_pages(cache->data(), n * sizeof(float));
        }
      }
    }
  } catch (const std::bad_alloc&) {
    // What was reserved goes too, leaving the growth its room.
    for (auto& c : st.k_cache) c = std::vector<float>();
    for (auto& c : st.v_cache) c = std::vector<float>();
  }
}

// The batched prefill writes the prompt's rows over the caches and counts its
// positions from the state's: anything but a fresh state of this model's
// shape would give wrong logits or writes past the cache arrays.
Status check_fresh_state(const DecodeState& st, std::uint64_t layers) {
  if (st.k_cache.size() != layers || st.v_cache.size() != layers) {
    return fail(ErrorKind::InvalidParam,
                cat("batched prefill: decode state has ", st.k_cache.size(), " key and ",
                    st.v_cache.size(), " value caches for ", layers, " layers"));
  }
  const std::string_view used = "batched prefill needs a fresh decode state";
  if (st.position != 0) {
    return fail(ErrorKind::InvalidParam, cat(used, ", not one at position ", st.position));
  }
  for (std::uint64_t i = 0; i < layers; ++i) {
    if (!st.k_cache[i].empty() || !st.v_cache[i].empty()) {
      return fail(ErrorKind::InvalidParam,
                  cat(used, ", but layer ", i, " already holds cached rows"));
    }
  }
  for (const AttnKind kind : {AttnKind::Sliding, AttnKind::Full}) {
    if (const auto layer = st.producer(kind)) {
      return fail(ErrorKind::InvalidParam,
                  cat(used, ", but layer ", *layer, " is already recorded as the ",
                      attn_kind_str(kind), " producer"));
    }
  }
  return {};
}

// Elapsed milliseconds since `t0`, in the formula of the run profile.
double since(std::chrono::steady_clock::time_point t0) {
  return profile::millis(std::chrono::steady_clock::now() - t0);
}

}  // namespace

Status Session::apply_rope_seq(std::span<float> buf, std::uint64_t s, std::uint64_t w,
                               std::uint64_t head_dim, float base, float factor,
                               std::uint64_t start, bool proportional) {
  std::uint64_t want = 0;
  if (!mul_ok(s, w, want) || buf.size() != want) {
    return fail(ErrorKind::ShapeMismatch, "rope seq buffer length mismatch");
  }
  auto rotate = [&](std::uint64_t r) {
    const std::span<float> row = buf.subspan(r * w, w);
    return proportional ? ops::rope_half_proportional(row, head_dim, start + r, factor, base)
                        : ops::rope_half(row, head_dim, start + r, base);
  };
  if (s == 0) return {};
  // The operator's tests depend on the row's shape only, the same for every
  // row: when the first row rotates, all do, so the rest may run on the pool.
  VEMO_TRY_STATUS(rotate(0));
  parallel::for_each_range(s - 1, 16, [&](std::uint64_t r0, std::uint64_t r1) {
    for (std::uint64_t r = r0; r < r1; ++r) (void)rotate(r + 1);
  });
  return {};
}

// The attention path of the forward step over all S prompt rows at once:
// every product, norm and block runs once per layer, attention is causal
// inside the prompt, and only the last row reaches the output head.
Result<std::vector<float>> Session::batched_prefill(std::span<const std::uint32_t> ids) {
  if (!decode_state) {
    return fail(ErrorKind::InvalidParam, "decode state missing; call generate/prefill first");
  }
  DecodeState st = std::move(*decode_state);
  decode_state.reset();
  auto run = [&]() -> Result<std::vector<float>> {
    const std::uint64_t h = config.hidden_size;
    const std::uint64_t heads = config.num_attention_heads;
    const std::uint64_t n_kv = config.num_kv_heads;
    const std::uint64_t rows = ids.size();
    const std::uint64_t p0 = st.position;
    VEMO_TRY_STATUS(check_fresh_state(st, weights.layers.size()));
    if (h == 0) return fail(ErrorKind::ShapeMismatch, "hidden_size is 0");
    // generate calls this with two or more rows only.
    if (rows == 0) return fail(ErrorKind::InvalidParam, "batched prefill needs prompt ids");
    VEMO_TRY_STATUS(check_embedding(*this));

    std::vector<float> x;
    embed_rows(*this, ids, x);
    VEMO_TRY(ple, compute_ple_inputs(ids, x));

    // Every layer has the same shapes or nearly: its arrays are reused from
    // layer to layer instead of being allocated (and zeroed) afresh.
    struct {
      std::vector<float> hn, q, k, v, a, o, hf, f;
      FfnScratch ffn;
    } buf;
    for (std::uint64_t j = 0; j < weights.layers.size(); ++j) {
      const LayerWeights& layer = weights.layers[j];
      const auto* attn = std::get_if<AttentionOp>(&layer.op);
      if (attn == nullptr || !std::holds_alternative<DenseFfn>(layer.ffn)) {
        return fail(ErrorKind::Unsupported,
                    cat("batched prefill: layer ", j, " is not attention with a dense block"));
      }
      const AttentionOp& op = *attn;
      VEMO_TRY_STATUS(norm_into(*this, x, layer.attn_norm, buf.hn));
      VEMO_TRY(geo, attention_geometry(*this, op));
      const std::uint64_t hd = geo.head_dim;
      VEMO_TRY(shared, q_products(*this, op, geo, buf.hn, buf.q, buf.k, buf.v));
      VEMO_TRY_STATUS(norm_heads(buf.q, op.q_norm, hd, "q_norm"));
      const RopeChoice rope = rope_choice(*this, op.kind);
      VEMO_TRY_STATUS(apply_rope_seq(buf.q, rows, geo.q_dim, hd, rope.base, rope.factor, p0,
                                     rope.proportional));

      std::uint64_t source = j;
      if (!op.k_proj || !op.v_proj) {
        const auto producer = st.producer(op.kind);
        if (!producer) {
          return fail(ErrorKind::Format, cat("KV-consumer layer ", j, " has no producer of kind ",
                                             attn_kind_str(op.kind)));
        }
        source = *producer;
      } else {
        VEMO_TRY(width, kv_products(*this, op, hd, buf.hn, shared, buf.k, buf.v));
        VEMO_TRY_STATUS(norm_heads(buf.k, op.k_norm, hd, "k_norm"));
        VEMO_TRY_STATUS(apply_rope_seq(buf.k, rows, width, hd, rope.base, rope.factor, p0,
                                       rope.proportional));
        VEMO_TRY_STATUS(v_norm_in_place(*this, buf.v, opt_span(op.v_norm), hd));
        // Copied into the reserved entries rather than moved over them, so
        // the decode steps that follow append without reallocating.
        st.k_cache[j].assign(buf.k.begin(), buf.k.end());
        st.v_cache[j].assign(buf.v.begin(), buf.v.end());
        st.set_producer(op.kind, j);
      }

      buf.a.resize(buf.q.size());
      VEMO_TRY_STATUS(ops::attention_causal_with_scale_into(
          buf.q, st.k_cache[source], st.v_cache[source], heads, n_kv, hd,
          attention_window(*this, op.kind), attention_scale(*this, hd), buf.a));
      VEMO_TRY_STATUS(wmm_into(*this, op.o_proj, buf.a, h, geo.q_dim, MatmulKind::Mixer, buf.o));
      VEMO_TRY_STATUS(add_normed_residual(x, buf.o, opt_span(layer.attn_post_norm)));
      VEMO_TRY_STATUS(norm_into(*this, x, layer.ffn_norm, buf.hf));
      VEMO_TRY_STATUS(
          dense_ffn_into(*this, std::get<DenseFfn>(layer.ffn), buf.hf, h, buf.ffn, buf.f));
      VEMO_TRY_STATUS(add_normed_residual(x, buf.f, opt_span(layer.ffn_post_norm)));
      VEMO_TRY_STATUS(apply_ple(x, layer, j, opt_span(ple), h));
    }

    st.position = p0 + rows;
    return output_logits(*this, std::span<const float>(x).subspan((rows - 1) * h, h));
  };
  Result<std::vector<float>> logits;
  parallel::with_team_of([&] { logits = run(); });
  decode_state = std::move(st);
  return logits;
}

Result<Generation> Session::generate(std::span<const std::uint32_t> prompt,
                                     const GenerateParams& params) {
  if (params.max_tokens == 0) return fail(ErrorKind::InvalidParam, "max_tokens must be > 0");
  // From here on, the decode state is dropped on every way out, an exception
  // included, and no timing of an earlier call survives.
  timings = RunProfile{};
  struct DropDecodeState {
    Session& s;
    ~DropDecodeState() { s.decode_state.reset(); }
  } drop_state{*this};

  std::vector<std::uint32_t> ids(prompt.begin(), prompt.end());
  if (ids.empty()) ids.push_back(1);
  decode_state = fresh_decode_state();
  reserve_caches(*this, *decode_state,
                 ids.size() + std::min(params.max_tokens, kReservedDecodeRows));

  auto run = [&]() -> Result<Generation> {
    const auto prefill_start = std::chrono::steady_clock::now();
    std::vector<float> logits;
    if (ids.size() > 1 && all_attention_dense(weights)) {
      VEMO_TRY(l, batched_prefill(ids));
      logits = std::move(l);
    } else {
      for (const std::uint32_t id : ids) {
        VEMO_TRY(l, forward_step(id));
        logits = std::move(l);
      }
    }
    if (profiling) timings.prefill_ms = since(prefill_start);

    std::vector<std::uint32_t> out;
    const auto decode_start = std::chrono::steady_clock::now();
    for (std::uint64_t i = 0; i < params.max_tokens;) {
      const std::uint32_t t = arg_max(logits);
      const bool stop = tokenizer ? tokenizer->is_stop(t) : t == 0;
      if (stop) break;
      out.push_back(t);
      // Runs for the last token the limit allows too.
      VEMO_TRY(l, forward_step(t));
      logits = std::move(l);
      ++i;
    }
    if (profiling) timings.decode_ms = since(decode_start);
    std::string text = decode_tokens(out);
    return Generation{std::move(out), std::move(text)};
  };
  // One team for the whole call: the decode steps use it in turn.
  Result<Generation> result;
  parallel::with_team_of([&] { result = run(); });

  if (profiling) {
    std::optional<EngineProfile> taken = std::move(profile);
    profile.reset();
    EngineProfile next;
    next.run = timings;
    if (taken) {
      next.label = std::move(taken->label);
      next.load = taken->load;
    } else {
      next.label = compute_label;
      next.load = profile::LOAD;
    }
    profile = std::move(next);
  }
  return result;
}

}  // namespace vemo
