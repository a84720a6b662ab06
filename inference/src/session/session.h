// A loaded model and the recipe that builds it. SessionBuilder::build checks the
// model id against the registry, loads the bundle, applies the family rules,
// loads the tokenizer and materialises the weights; the Session it returns is
// the one object the rest of the engine works on, used by one thread at a time.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "bundle/bundle.h"
#include "bundle/config.h"
#include "chat/chat.h"
#include "compute/compute.h"
#include "cuda_rt/cuda_rt.h"
#include "error/error.h"
#include "profile/profile.h"
#include "registry/registry.h"
#include "session/weights.h"
#include "tokenizer/tokenizer.h"

namespace vemo {

// What a generation carries from one token to the next; installed fresh for
// each generation and dropped at its end. Caches only grow; a sliding window
// limits what attention reads, not what is stored.
struct DecodeState {
  std::vector<std::vector<float>> k_cache;  // per layer: [tokens][n_kv][head_dim]
  std::vector<std::vector<float>> v_cache;  // per layer, parallel to k_cache
  // Latest producer layer per attention kind, indexed by AttnKind.
  std::array<std::optional<std::uint64_t>, 2> kv_producer;
  std::vector<std::optional<std::vector<float>>> conv_state;   // per layer: [channels][kernel_len-1]
  std::vector<std::optional<std::vector<float>>> delta_state;  // per layer: [heads][dk][dv]
  std::uint64_t position = 0;  // tokens already run; rotary position of the next one

  std::optional<std::uint64_t> producer(AttnKind kind) const {
    return kv_producer[static_cast<std::size_t>(kind)];
  }
  void set_producer(AttnKind kind, std::uint64_t layer) {
    kv_producer[static_cast<std::size_t>(kind)] = layer;
  }
};

// The RunProfile field a matrix product's time goes to.
enum class MatmulKind : std::uint8_t { Mixer = 0, Ffn = 1, LmHead = 2, Untimed = 3 };

// Options of one completion. Decoding is greedy: temperature is carried, not read.
struct GenerateParams {
  std::uint64_t max_tokens = 16;
  float temperature = 0.0f;
};

struct Generation {
  std::vector<std::uint32_t> tokens;  // generated ids, the stop id excluded
  std::string text;                   // decode_tokens(tokens)
};

// A borrowed optional array (a norm weight, the per-layer-embedding inputs).
using OptSpan = std::optional<std::span<const float>>;

inline OptSpan opt_span(const std::optional<std::vector<float>>& v) {
  if (!v) return std::nullopt;
  return std::span<const float>(*v);
}

struct Session {
  Bundle bundle;
  ModelWeights weights;
  ModelConfig config;  // the bundle's configuration after the family rules
  std::optional<EngineProfile> profile;  // present exactly when `profiling`
  std::string compute_label;
  std::optional<BundleTokenizer> tokenizer;
  std::optional<DecodeState> decode_state;  // present only while a generation runs
  std::optional<float> logit_softcap;
  std::string_view model_id;  // the registry's own constant text
  RegistryKind registry_kind = RegistryKind::Text;
  std::unique_ptr<CudaContext> cuda;  // present exactly when `use_cuda`
  // Written by products through an otherwise read-only session: one thread uses
  // a session at a time, and each access is one addition.
  mutable RunProfile timings;
  float embed_scale = 1.0f;
  bool gemma_norm = false;
  bool is_gemma4 = false;
  bool use_gelu = false;
  bool use_cuda = false;
  bool profiling = false;

  // Prompt ids of the turns under the family's chat template; never empty.
  std::vector<std::uint32_t> encode_chat(std::span<const ChatTurn> turns) const;

  // Ids of any text, falling back to one id per byte when there is no tokenizer
  // or it fails or gives nothing; never empty.
  std::vector<std::uint32_t> encode_text(std::string_view text) const;

  // The visible reply of generated ids: decoded and cleaned, or placeholders
  // when there is no tokenizer.
  std::string decode_tokens(std::span<const std::uint32_t> ids) const;

  // ---- layer primitives -------------------------------------------------

  // An empty state sized for this session's layers; the build has checked that
  // every state array can be held, so this never fails.
  DecodeState fresh_decode_state() const;

  // x [rows][in_f] times w [out_f][in_f]: the rotated path for a matrix still
  // under its Hadamard rotation, else the GPU in CUDA mode, else the processor.
  // With profiling on, a successful product adds its time to `kind`'s field.
  // Errors: the operator's; Unsupported when CUDA mode has no context.
  Result<std::vector<float>> wmm(const MatWeight& w, std::span<const float> x, std::uint64_t out_f,
                                 std::uint64_t in_f, MatmulKind kind) const;

  // RMS norm (epsilon 1e-6) in the family's form: (1 + w) with gemma_norm, else w.
  Result<std::vector<float>> norm(std::span<const float> x, std::span<const float> w) const;

  // x += norm(delta) (or delta itself without a norm weight); x is unchanged on failure.
  // Errors: ShapeMismatch.
  Status add_normed_residual(std::span<float> x, std::span<const float> delta, OptSpan norm) const;

  // Rotates every head of x at `pos`: proportionally when `partial` is given.
  static Status apply_rope(std::span<float> x, std::uint64_t head_dim, std::uint64_t pos,
                           float base, std::optional<float> partial);

  // Value rows normalised per head (always the plain form): by `weight`, or to
  // unit RMS on Gemma-4 without one, else returned as they are.
  Result<std::vector<float>> apply_v_norm(std::vector<float> v, OptSpan weight,
                                          std::uint64_t head_dim) const;

  // ---- feed-forward and per-layer embeddings ------------------------------

  // The layer's feed-forward block over x [rows][hidden] (a mixture of experts
  // takes exactly one row); x is never changed. Errors: ShapeMismatch, routing.
  Result<std::vector<float>> apply_ffn(const FfnWeights& ffn, std::span<const float> x,
                                       std::uint64_t hidden) const;

  // Per-layer-embedding inputs of a step, [tokens][num_layers][d]; absent when
  // the model has none. x holds the tokens' scaled embedding rows.
  Result<std::optional<std::vector<float>>> compute_ple_inputs(std::span<const std::uint32_t> ids,
                                                               std::span<const float> x) const;

  // Adds layer li's per-layer-embedding term to every row of x; row r reads
  // token r of `inputs`. x changes only after every product has succeeded.
  Status apply_ple(std::span<float> x, const LayerWeights& layer, std::uint64_t li, OptSpan inputs,
                   std::uint64_t hidden) const;

  // ---- forward step and generation ----------------------------------------

  // One token through every layer on `state`: next-token logits. A failure
  // leaves the state partly advanced; callers discard it.
  Result<std::vector<float>> forward_step_with(DecodeState& state, std::uint32_t token) const;

  // The same on the state held by a running generation; the state is put back
  // on failure too. Errors: InvalidParam without a state.
  Result<std::vector<float>> forward_step(std::uint32_t token);

  // Greedy completion of the prompt ids: prefill (batched over all rows when
  // every layer is attention with a dense block), then arg-max decoding until a
  // stop id or max_tokens. A call refused for max_tokens 0 changes nothing;
  // any other, however it ends (an exception included), leaves the session
  // with no decode state and no timing of an earlier call.
  // Errors: InvalidParam (max_tokens 0), and every step's error unchanged.
  Result<Generation> generate(std::span<const std::uint32_t> prompt, const GenerateParams& params);

  // The attention path of the forward step over all prompt rows at once, on
  // the held decode state (taken out while it runs, put back on every path):
  // caches filled with the prompt's rows, position advanced by their count,
  // logits of the last row. Only for models whose layers are all attention with
  // dense blocks; generate chooses it for prompts of two or more ids.
  // Errors: InvalidParam when the state is missing, not fresh (a position, a
  // cached row or a producer already recorded) or not sized for this model;
  // then Unsupported and every step's error unchanged.
  Result<std::vector<float>> batched_prefill(std::span<const std::uint32_t> ids);

  // Rotary embedding of s rows of width w at positions start, start+1, ...
  // Errors: ShapeMismatch (rows before a failing one stay rotated).
  static Status apply_rope_seq(std::span<float> buf, std::uint64_t s, std::uint64_t w,
                               std::uint64_t head_dim, float base, float factor,
                               std::uint64_t start, bool proportional);

  // ---- embedding and transcription ----------------------------------------

  // Mean of the embedding rows of the text's ids ([hidden_size] values).
  // Errors: Format when a row lies beyond the embedding table.
  Result<std::vector<float>> embed_text(std::string_view text) const;

  // Placeholder transcription of 16-bit little-endian PCM. Errors: InvalidParam, Format.
  Result<std::string> transcribe_pcm16le(std::span<const std::uint8_t> pcm) const;
};

struct SessionBuilder {
  std::string model_id = "gemma/gemma-4-e2b-it";
  std::optional<std::filesystem::path> path;
  bool profiling = false;
  compute::ComputeMode compute = compute::ComputeMode::Auto;

  // A builder with the defaults above.
  static SessionBuilder create() { return SessionBuilder{}; }

  // Consumes the builder. Runs on the calling thread and leaves that thread's
  // load record and load-profiling switch set as the build left them; nothing
  // else of a failed build survives.
  // Errors: UnsupportedFamily (id not in the registry), InvalidParam (no path),
  // Unsupported (family rules, CUDA), and the bundle, tokenizer and
  // materialisation errors unchanged.
  Result<Session> build() &&;
};

namespace session {

// Bytes of physical memory of this machine; the largest value when unknown.
std::uint64_t physical_memory_bytes();

// Sizes every convolution history and recurrent state a generation will hold
// and refuses the model when a size overflows or the states together need
// more than `memory_bytes`, naming the layer. Errors: ShapeMismatch.
Status check_decode_state(const ModelWeights& weights, std::uint64_t hidden,
                          std::uint64_t memory_bytes);

}  // namespace session
}  // namespace vemo
