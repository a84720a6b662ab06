/*
 * Turns a builder into a ready Session in a fixed order. It checks the id and path, resolves
 * compute, loads the bundle, adjusts and checks the config by family rules, loads the tokenizer,
 * materialises the weights and checks that the decode state fits in memory. Then it can create a
 * CUDA context and upload the weights, and it fills every field. Load timings go through the
 * calling thread's profile record, which is reset near the start and copied near the end, so the
 * whole build must stay on one thread. Any failing step returns its error at once.
 */
#include <utility>

#include "family/family.h"
#include "session/session.h"

namespace vemo {
namespace {

bool contains(std::string_view text, std::string_view word) {
  return text.find(word) != std::string_view::npos;
}

}  // namespace

// The rvalue qualifier consumes the builder: its contents move into a local const copy, and every
// later read uses that copy.
Result<Session> SessionBuilder::build() && {
  const SessionBuilder self = std::move(*this);

  // An unknown id fails before any file is touched.
  const RegistryEntry* row = session::find_model(self.model_id);
  if (row == nullptr) return fail(ErrorKind::UnsupportedFamily, self.model_id);
  // The view points into the static registry rather than into self, so the Session's model_id
  // stays valid after self is destroyed.
  const std::string_view id = row->id;
  if (!self.path) return fail(ErrorKind::InvalidParam, "model path required");
  VEMO_TRY(choice, compute::resolve_compute(self.compute));

  // The switch is set and the record reset before the first timed step, so timings from an earlier
  // build on this thread never leak in.
  profile::LOAD_ON = self.profiling;
  profile::LOAD = LoadProfile{};

  const profile::Stopwatch bundle_clock;
  VEMO_TRY(bundle, bundle::load_bundle(*self.path));
  profile::LOAD.bundle_ms = bundle_clock.elapsed_ms();

  ModelConfig config = bundle.model;
  // Family adjustments work on a copy of the bundle's config, and weight materialisation receives
  // this adjusted copy.
  config.rope_theta = family::effective_rope_theta(id, config.rope_theta);
  if (contains(id, "gemma-4")) {
    // The Gemma-4 fill also needs the number of tensors in the bundle.
    VEMO_TRY_STATUS(family::apply_gemma4_fill(id, config, bundle.tensors.size()));
  }
  VEMO_TRY_STATUS(family::check_delta_net_layers(id, config));
  VEMO_TRY_STATUS(family::check_experts(id, row->kind, config));
  // Token ids are reduced modulo the vocabulary size in several places.
  if (config.vocab_size == 0) {
    return fail(ErrorKind::Format, "model.vocab_size must be greater than 0");
  }

  VEMO_TRY(tokenizer, BundleTokenizer::try_load(*self.path));

  const profile::Stopwatch materialize_clock;
  VEMO_TRY(weights, session::materialize_with_config(bundle, id, config));
  profile::load_profile_set_materialize(materialize_clock.elapsed_ms());
  // Checking against the machine's physical memory rejects a model whose per-layer state could
  // never be allocated, before any generation starts.
  VEMO_TRY_STATUS(session::check_decode_state(weights, config.hidden_size,
                                              session::physical_memory_bytes()));

  // This stays null on the CPU path, and cuda_upload_ms then stays 0.
  std::unique_ptr<CudaContext> cuda;
  if (choice.use_cuda) {
    const profile::Stopwatch cuda_clock;
    VEMO_TRY(context, CudaContext::create());
    VEMO_TRY_STATUS(session::upload_weights(*context, weights));
    // The context is kept only after the upload succeeds; on failure it is released as it leaves
    // scope.
    cuda = std::move(context);
    profile::load_profile_set_cuda_upload(cuda_clock.elapsed_ms());
  }

  const family::FamilyFlags flags = family::family_flags(id, config);

  std::optional<EngineProfile> engine_profile;
  const LoadProfile load = profile::load_profile_take();
  // The label is copied here before it is moved into compute_label below, so the two must stay in
  // this order. run starts empty.
  if (self.profiling) engine_profile = EngineProfile{std::nullopt, choice.label, load};

  return Session{
      .bundle = std::move(bundle),
      .weights = std::move(weights),
      .config = std::move(config),
      .profile = std::move(engine_profile),
      .compute_label = std::move(choice.label),
      .tokenizer = std::move(tokenizer),
      .decode_state = std::nullopt,
      .logit_softcap = flags.logit_softcap,
      .model_id = id,
      .registry_kind = row->kind,
      .cuda = std::move(cuda),
      .timings = RunProfile{},
      .embed_scale = flags.embed_scale,
      .gemma_norm = flags.gemma_norm,
      .is_gemma4 = flags.is_gemma4,
      .use_gelu = flags.use_gelu,
      .use_cuda = choice.use_cuda,
      .profiling = self.profiling,
  };
}

}  // namespace vemo
