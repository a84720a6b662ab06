// A loaded model and the recipe that builds it. SessionBuilder::build checks the
// model id against the registry, loads the bundle, applies the family rules,
// loads the tokenizer and materialises the weights; the Session it returns is
// the one object the rest of the engine works on, used by one thread at a time.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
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
#include "session/registry.h"
#include "session/weights.h"
#include "tokenizer/tokenizer.h"

namespace vemo {

// What a generation carries from one token to the next; installed fresh for
// each generation and dropped at its end.
struct DecodeState {
  std::vector<std::vector<float>> k_cache;  // per layer: [tokens][n_kv][head_dim]
  std::vector<std::vector<float>> v_cache;  // per layer, parallel to k_cache
  std::map<AttnKind, std::uint64_t> kv_producer;  // latest producer layer per kind
  std::vector<std::optional<std::vector<float>>> conv_state;   // per layer: [channels][kernel_len-1]
  std::vector<std::optional<std::vector<float>>> delta_state;  // per layer: [heads][dk][dv]
  std::uint64_t position = 0;  // tokens already run; rotary position of the next one
};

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
  RunProfile timings;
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

}  // namespace vemo
