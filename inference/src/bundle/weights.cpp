// Weight requests: a tensor by name as floats. Raw tensors share the table's
// read-only array; codebook tensors are dequantised and, when their entry says
// so, un-rotated on every request; nothing is cached.
#include <new>

#include "bundle/alloc.h"
#include "bundle/bundle.h"
#include "ops/codebook.h"
#include "ops/cpu.h"
#include "ops/hadamard.h"
#include "pack/pack.h"
#include "profile/profile.h"

namespace vemo {
namespace {

using nlohmann::json;

bool rotation_applied(const json& hadamard) {
  if (!hadamard.is_object()) return false;
  const auto it = hadamard.find("applied");
  return it != hadamard.end() && it->is_boolean() && it->get<bool>();
}

// The entry's own seed: a JSON integer that fits 64 signed bits.
std::optional<std::int64_t> entry_seed(const json& hadamard) {
  if (!hadamard.is_object()) return std::nullopt;
  const auto it = hadamard.find("seed");
  if (it == hadamard.end()) return std::nullopt;
  if (it->is_number_unsigned()) {
    const auto u = it->get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(INT64_MAX)) return std::nullopt;
    return static_cast<std::int64_t>(u);
  }
  if (it->is_number_integer()) return it->get<std::int64_t>();
  return std::nullopt;
}

Result<LoadedWeight> load_codebook(const Bundle& b, std::string_view name,
                                   const TensorData::Codebook& cb) {
  profile::Stopwatch dequant_clock;
  VEMO_TRY(values, bundle::dequantize(cb));
  if (profile::LOAD_ON) profile::LOAD.dequant_ms += dequant_clock.elapsed_ms();

  if (rotation_applied(cb.hadamard)) {
    const std::uint64_t k = cb.shape[0];
    const std::uint64_t n = cb.shape[1];
    std::uint64_t kn = 0;
    // An overflowing K * N can never equal the number of values we hold.
    if (!mul_ok(k, n, kn) || kn != values.size()) {
      return fail(ErrorKind::ShapeMismatch,
                  cat("dequant ", name, " len ", values.size(), " != shape ", k, "*", n));
    }
    std::optional<std::int64_t> seed = b.hadamard_seed;
    if (!seed) seed = entry_seed(cb.hadamard);
    if (k > 1) {
      std::optional<std::uint64_t> useed;
      if (seed) useed = static_cast<std::uint64_t>(*seed);  // the 64 bits, unchanged
      profile::Stopwatch unrotate_clock;
      Status st;
      try {
        st = ops::hadamard_blocked_rows(values, k, n, useed, /*signs_after=*/true);
      } catch (const std::bad_alloc&) {
        return fail(ErrorKind::ShapeMismatch, cat("un-rotation of ", name, " cannot be allocated"));
      }
      if (!st) return std::unexpected(std::move(st.error()));
      profile::load_profile_add_unrotate(unrotate_clock.elapsed_ms());
    }
  }
  VEMO_TRY(shared, bundle::detail::share(std::move(values), "dequantised values"));
  return LoadedWeight{std::nullopt, std::move(shared)};
}

}  // namespace

Result<LoadedWeight> Bundle::weight_loaded(std::string_view name) const {
  const auto it = tensors.find(std::string(name));
  if (it == tensors.end()) return fail(ErrorKind::Format, cat("missing tensor ", name));
  // The table's array is never written, so sharing it is a copy nobody can
  // tell apart, and costs no second copy of the model.
  if (const auto* raw = it->second.raw()) return LoadedWeight{std::nullopt, raw->data};
  return load_codebook(*this, name, *it->second.codebook());
}

Result<LoadedWeight> Bundle::weight_loaded_any(std::span<const std::string> names) const {
  for (const std::string& name : names) {
    auto w = weight_loaded(name);
    if (w) return w;
    if (w.error().kind != ErrorKind::Format) return w;
  }
  std::string tried;
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) tried += ", ";
    tried += names[i];
  }
  return fail(ErrorKind::Format, cat("missing tensor (tried ", tried, ")"));
}

namespace bundle {
namespace {

Result<std::vector<float>> dequantize_group(const TensorData::Codebook& cb) {
  if (cb.codebook_shape.size() != 2)
    return fail(ErrorKind::ShapeMismatch, "group codebook must be 2D");
  const std::uint64_t g = cb.codebook_shape[0];
  const std::uint64_t n = cb.shape[1];
  std::uint64_t count = 0;
  if (!mul_ok(g, cb.group_size, count) || !mul_ok(count, n, count)) {
    return fail(ErrorKind::ShapeMismatch,
                cat("group codebook size ", g, "*", cb.group_size, "*", n, " overflows"));
  }
  std::uint64_t kn = 0;
  if (!mul_ok(cb.shape[0], n, kn)) {
    return fail(ErrorKind::ShapeMismatch,
                cat("codebook shape ", cb.shape[0], "*", n, " overflows"));
  }
  VEMO_TRY(idx, pack::unpack_indices(cb.packed_indices, count, cb.bits));
  const std::uint64_t l = std::uint64_t{1} << cb.bits;
  try {
    return ops::dequant_lookup_group(idx, cb.codebooks, g, cb.group_size, n, l, cb.shape[0]);
  } catch (const std::bad_alloc&) {
    return fail(ErrorKind::ShapeMismatch,
                cat("dequantised values of ", count, " values cannot be allocated"));
  }
}

Result<std::vector<float>> dequantize_channel(const TensorData::Codebook& cb) {
  if (cb.codebook_shape.size() != 3)
    return fail(ErrorKind::ShapeMismatch, "channel codebook must be 3D");
  const std::uint64_t q = cb.codebook_shape[0];
  const std::uint64_t n = cb.shape[1];
  const std::uint64_t gs = cb.group_size;
  std::uint64_t count = 0;
  if (!mul_ok(q, gs, count) || !mul_ok(count, n, count)) {
    return fail(ErrorKind::ShapeMismatch,
                cat("channel codebook size ", q, "*", gs, "*", n, " overflows"));
  }
  std::uint64_t kn = 0;
  if (!mul_ok(cb.shape[0], n, kn)) {
    return fail(ErrorKind::ShapeMismatch,
                cat("codebook shape ", cb.shape[0], "*", n, " overflows"));
  }
  VEMO_TRY(idx, pack::unpack_indices(cb.packed_indices, count, cb.bits));
  const std::uint64_t l = std::uint64_t{1} << cb.bits;
  // The loader makes Q * N * L the codebook count; a hand-built tensor that
  // breaks this must not read past the codebooks.
  std::uint64_t qnl = 0;
  if (!mul_ok(q, n, qnl) || !mul_ok(qnl, l, qnl) || qnl > cb.codebooks.size()) {
    return fail(ErrorKind::Quant, "dequant codebook length mismatch");
  }
  const std::uint64_t keep = std::min(kn, count);
  VEMO_TRY(out, detail::alloc_vector<float>(keep, "dequantised values"));
  // p runs in ascending order over block o, row u, column c; only the kept
  // prefix is written since the rest would be dropped.
  const float* books = cb.codebooks.data();
  // Gather offsets within one block are 32-bit.
  const bool gather = cpu::has_avx2_fma() && n * l <= static_cast<std::uint64_t>(INT32_MAX);
  std::uint64_t p = 0;
  for (std::uint64_t o = 0; o < q && p < keep; ++o) {
    const float* block = books + o * n * l;
    for (std::uint64_t u = 0; u < gs && p < keep; ++u) {
      const std::uint64_t cols = std::min(n, keep - p);
      if (gather) {
        detail::channel_row_avx2(block, idx.data() + p, out.data() + p, cols, l);
        p += cols;
      } else {
        for (std::uint64_t c = 0; c < cols; ++c, ++p) out[p] = block[c * l + idx[p]];
      }
    }
  }
  return out;
}

}  // namespace

Result<std::vector<float>> dequantize(const TensorData::Codebook& tensor) {
  if (tensor.codebook_share == "group") return dequantize_group(tensor);
  return dequantize_channel(tensor);
}

}  // namespace bundle
}  // namespace vemo
