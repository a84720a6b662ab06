// The session's layer primitives: the product dispatch with its run timings,
// the family norm, residual adds, rotary embedding, the value norm, and the
// decode state with the build-time check of its size.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "ops/hadamard.h"
#include "ops/linear.h"
#include "ops/norm.h"
#include "session/hand_session.h"
#include "session/session.h"
#include "session/tiny_bundles.h"

namespace vemo {
namespace {

namespace hand = test::hand;

using hand::bits;
using hand::mat;
using hand::seeded;

using hand::expect_same;

// Layer ops of which the decode-state tests read only the sizes.
ShortConvOp conv(std::uint64_t kernel_len) {
  // Only the kernel length is set; the three weight members stay empty because decode-state sizing
  // reads the kernel length and the session's hidden size, never the weights.
  return ShortConvOp{{}, {}, {}, kernel_len};
}

// Gives keys and values the same head count and the same width, so each expected state size below
// depends only on heads, width and kernel length.
GatedDeltaNetOp delta(std::uint64_t heads, std::uint64_t width, std::uint64_t kernel_len) {
  GatedDeltaNetOp op;
  op.n_k_heads = op.n_v_heads = heads;
  op.dk = op.dv = width;
  op.kernel_len = kernel_len;
  return op;
}

// ---- Session::wmm ----------------------------------------------------------

TEST(SessionWmm, PlainMatrixRunsTheProcessorLayer) {
  // A bare session has no layers, and here no CUDA context, so wmm's dispatch is the only thing
  // under test.
  Session s = hand::bare_session();
  const MatWeight w = mat(seeded(5 * 8, 11));
  const std::vector<float> x = seeded(3 * 8, 12);  // three rows
  // Output width 5, input width 8. The three rows of x give 3 × 5 = 15 outputs. They must match
  // the processor linear layer bit for bit, not just approximately.
  auto y = s.wmm(w, x, 5, 8, MatmulKind::Mixer);
  ASSERT_TRUE(y.has_value()) << y.error().fmt();
  EXPECT_EQ(bits(*y), bits(ops::linear_cpu(x, *w.data, 5, 8).value()));
}

// A rotated matrix is multiplied by the rotated-domain layer with its seed, on
// the processor, also in CUDA mode and without any context.
TEST(SessionWmm, RotatedMatrixGoesThroughTheHadamardLayerInEveryMode) {
  const std::vector<float> x = seeded(2 * 8, 21);
  const std::vector<float> data = seeded(6 * 8, 22);
  const std::uint64_t seed = 0x5EEDu;
  // This is the expected product from the rotated-domain layer with the matrix's own seed,
  // computed before any session exists.
  const std::vector<float> want = ops::hdm_linear(x, data, 6, 8, seed).value();
  // The rotation must matter, or the comparison below would prove nothing.
  ASSERT_NE(bits(want), bits(ops::linear_cpu(x, data, 6, 8).value()));
  // A different seed must give different bits, which proves wmm passes the matrix's seed on rather
  // than some fixed value.
  ASSERT_NE(bits(want), bits(ops::hdm_linear(x, data, 6, 8, seed + 1).value()));

  // In CUDA mode the bare session still has no context. A plain matrix fails for that reason in
  // the next test, yet the rotated matrix must succeed here, so the rotated path runs before the
  // CUDA test and never needs a context.
  for (const bool cuda_mode : {false, true}) {
    Session s = hand::bare_session();
    s.use_cuda = cuda_mode;
    auto y = s.wmm(mat(data, seed), x, 6, 8, MatmulKind::Ffn);
    ASSERT_TRUE(y.has_value()) << "cuda mode " << cuda_mode << ": " << y.error().fmt();
    EXPECT_EQ(bits(*y), bits(want)) << "cuda mode " << cuda_mode;
  }
}

// Profiling is on in every case, so each failure also shows that a failed product leaves the run
// timings at zero.
TEST(SessionWmm, FailuresByMessage) {
  struct Case {
    const char* label;
    bool use_cuda;
    std::optional<std::uint64_t> rotation;
    std::size_t x_len;
    ErrorKind kind;
    std::string message;
  };
  // Every case has an x that does not fit in_f = 8, so a computed product
  // would fail with the linear layer's message: the CUDA test comes first.
  const Case cases[] = {
      {"cuda mode without a context", true, std::nullopt, 7, ErrorKind::Unsupported,
       "compute=cuda but CudaContext missing"},
      {"processor layer", false, std::nullopt, 7, ErrorKind::ShapeMismatch,
       "linear x len 7 not divisible by in_f 8"},
      {"rotated layer, also in cuda mode", true, 3u, 7, ErrorKind::ShapeMismatch,
       "linear x len 7 not divisible by in_f 8"},
  };
  // The third case fails on shape in CUDA mode. It shows that a rotated matrix skips the
  // missing-context test, while the first case shows that a plain matrix meets that test before
  // its shape is checked.
  for (const auto& c : cases) {
    Session s = hand::bare_session();
    s.use_cuda = c.use_cuda;
    s.profiling = true;
    auto y =
        s.wmm(mat(seeded(4 * 8, 31), c.rotation), seeded(c.x_len, 32), 4, 8, MatmulKind::Mixer);
    ASSERT_FALSE(y.has_value()) << c.label;
    EXPECT_EQ(y.error().kind, c.kind) << c.label;
    EXPECT_EQ(y.error().message, c.message) << c.label;
    expect_same(s.timings, RunProfile{}, c.label);  // a failed product adds nothing
  }
}

// Each kind is run with profiling off and on. Each run has two products on a fresh session, so the
// totals can be compared after one and after two.
TEST(SessionWmm, TimingsOnlyInTheKindsFieldAndOnlyWithProfiling) {
  // Large enough that one product takes measurable time.
  const std::uint64_t n = 384;
  const MatWeight w = mat(seeded(n * n, 41));
  const std::vector<float> x = seeded(4 * n, 42);
  struct Case {
    MatmulKind kind;
    const char* label;
    // This is a pointer to the RunProfile member that should receive the time of this kind.
    double RunProfile::*field;  // null: never timed
  };
  const Case kinds[] = {{MatmulKind::Mixer, "Mixer", &RunProfile::mixer_matmul_ms},
                        {MatmulKind::Ffn, "Ffn", &RunProfile::ffn_matmul_ms},
                        {MatmulKind::LmHead, "LmHead", &RunProfile::head_matmul_ms},
                        {MatmulKind::Untimed, "Untimed", nullptr}};
  for (const auto& c : kinds) {
    for (const bool profiling : {false, true}) {
      Session s = hand::bare_session();
      s.profiling = profiling;
      const std::string label = std::string(c.label) + (profiling ? " profiled" : " unprofiled");
      ASSERT_TRUE(s.wmm(w, x, n, n, c.kind).has_value()) << label;
      const RunProfile once = s.timings;
      ASSERT_TRUE(s.wmm(w, x, n, n, c.kind).has_value()) << label;
      const RunProfile twice = s.timings;
      // A default RunProfile has every field at 0. Only the timed field, if any, is copied in
      // below, so expect_same also shows that no other field moved.
      RunProfile want;  // every other field stays 0
      if (profiling && c.field != nullptr) {
        EXPECT_GT(once.*c.field, 0.0) << label;
        // Times add up across calls rather than being overwritten, so the second total must be
        // larger than the first.
        EXPECT_GT(twice.*c.field, once.*c.field) << label << ": times add up";
        want.*c.field = twice.*c.field;
      }
      // With profiling off, or for Untimed, nothing is written, so the profile must still equal
      // the default.
      expect_same(twice, want, label);
    }
  }
}

// ---- Session::norm and Session::add_normed_residual ---------------------------

TEST(SessionNorm, FamilyFormRowByRow) {
  const std::vector<float> x = seeded(3 * 8, 51, 2.0f);
  const std::vector<float> w = seeded(8, 52);
  for (const bool gemma : {false, true}) {
    Session s = hand::bare_session();
    s.gemma_norm = gemma;
    // The flag alone picks the form: the (1 + w) Gemma norm or the plain RMS norm, each with
    // epsilon 1e-6 as the expected values use.
    auto y = s.norm(x, w);
    ASSERT_TRUE(y.has_value());
    const auto want = gemma ? ops::rms_norm_gemma(x, w, 1e-6f) : ops::rms_norm(x, w, 1e-6f);
    EXPECT_EQ(bits(*y), bits(*want)) << "gemma " << gemma;
    // A weight of 5 does not divide the 24 inputs. The error message names whichever norm the flag
    // chose.
    auto bad = s.norm(x, seeded(5, 53));
    ASSERT_FALSE(bad.has_value());
    EXPECT_EQ(bad.error().kind, ErrorKind::ShapeMismatch);
    EXPECT_EQ(bad.error().message, gemma ? "rms_norm_gemma: x length must be multiple of weight len"
                                         : "rms_norm: x length must be multiple of weight len");
  }
}

TEST(AddNormedResidual, SumsNormsAndFailures) {
  struct Case {
    const char* label;
    bool gemma;
    std::vector<float> x, delta;
    std::optional<std::vector<float>> norm;
    // When set, add_normed_residual must fail with this message and leave x unchanged.
    std::optional<std::string> error;  // the x given comes back unchanged
  };
  const std::vector<float> x4 = seeded(4, 61, 3.0f);
  const std::vector<float> d4 = seeded(4, 62, 3.0f);
  const std::vector<float> n4 = seeded(4, 63);
  const std::vector<float> x8 = seeded(8, 64, 3.0f);  // two rows for a norm of width 4
  const std::vector<float> d8 = seeded(8, 65, 3.0f);
  // Both empty cases succeed, because a length of 0 is a multiple of the norm width 4. In the
  // fifth case, lengths 5 and 4 with a norm still give the residual length error, so the length
  // test runs before the norm's divisibility test.
  const Case cases[] = {
      {"empty", false, {}, {}, std::nullopt, std::nullopt},
      {"empty with a norm", false, {}, {}, n4, std::nullopt},
      {"plain sum", false, x4, d4, std::nullopt, std::nullopt},
      {"plain norm", false, x8, d8, n4, std::nullopt},
      {"gemma norm", true, x8, d8, n4, std::nullopt},
      {"lengths 4 and 5", false, x4, seeded(5, 66), std::nullopt, "residual length mismatch"},
      {"lengths 5 and 4 with a norm", false, seeded(5, 67), d4, n4, "residual length mismatch"},
      {"norm that does not divide", false, x4, d4, seeded(3, 68),
       "rms_norm: x length must be multiple of weight len"},
      {"gemma norm that does not divide", true, x4, d4, seeded(3, 68),
       "rms_norm_gemma: x length must be multiple of weight len"},
  };
  for (const auto& c : cases) {
    Session s = hand::bare_session();
    s.gemma_norm = c.gemma;
    std::vector<float> x = c.x;
    // opt_span turns the optional vector into the optional span that the method takes. With no
    // norm, delta is added as it is.
    const Status st = s.add_normed_residual(x, c.delta, opt_span(c.norm));
    if (c.error) {
      ASSERT_FALSE(st.has_value()) << c.label;
      EXPECT_EQ(st.error().kind, ErrorKind::ShapeMismatch) << c.label;
      EXPECT_EQ(st.error().message, *c.error) << c.label;
      EXPECT_EQ(bits(x), bits(c.x)) << c.label << ": x unchanged";
      continue;
    }
    ASSERT_TRUE(st.has_value()) << c.label << ": " << st.error().fmt();
    std::vector<float> add = c.delta;
    // Only delta is normalised, never x. The family flag again chooses between the (1 + w) form
    // and the plain form.
    if (c.norm) {
      add = c.gemma ? ops::rms_norm_gemma(c.delta, *c.norm, 1e-6f).value()
                    : ops::rms_norm(c.delta, *c.norm, 1e-6f).value();
    }
    std::vector<float> want = c.x;
    // The sum is done element by element in the order x + add, so the bits match the method's
    // result exactly.
    for (std::size_t i = 0; i < want.size(); ++i) want[i] = want[i] + add[i];
    EXPECT_EQ(bits(x), bits(want)) << c.label;
  }
}

// ---- Session::apply_rope --------------------------------------------------------

TEST(ApplyRope, PartialChoosesTheProportionalOperator) {
  const std::vector<float> x = seeded(3 * 8, 71);  // three heads of 8
  const std::uint64_t pos = 9;
  const float base = 500.0f;

  // The same three heads are rotated three ways: with no factor, with factor 1.0, and with factor
  // 0.25.
  std::vector<float> full = x, one = x, quarter = x;
  ASSERT_TRUE(Session::apply_rope(full, 8, pos, base, std::nullopt).has_value());
  ASSERT_TRUE(Session::apply_rope(one, 8, pos, base, 1.0f).has_value());
  ASSERT_TRUE(Session::apply_rope(quarter, 8, pos, base, 0.25f).has_value());

  std::vector<float> want_full = x, want_quarter = x;
  ASSERT_TRUE(ops::rope_half(want_full, 8, pos, base).has_value());
  ASSERT_TRUE(ops::rope_half_proportional(want_quarter, 8, pos, 0.25f, base).has_value());
  EXPECT_EQ(bits(full), bits(want_full));
  // A factor of 1.0 must give bits identical to passing no factor at all.
  EXPECT_EQ(bits(one), bits(full)) << "a factor of 1.0 rotates as without one";
  EXPECT_EQ(bits(quarter), bits(want_quarter));
  // The quarter factor must change the result. Otherwise matching rope_half_proportional would not
  // show which operator was chosen.
  EXPECT_NE(bits(quarter), bits(full));
}

TEST(ApplyRope, OperatorErrorsLeaveXUnchanged) {
  struct Case {
    std::uint64_t head_dim;
    std::optional<float> partial;
    std::string message;
  };
  // The first two cases name rope_half and the last two name rope_half_proportional, which shows
  // how the factor picks the operator. In case two, 8 does not divide 12. In case four, head width
  // 4 divides 12, so only the factor of 1.5, outside [0, 1], fails. All four report ShapeMismatch.
  const Case cases[] = {
      {3, std::nullopt, "rope_half head_dim must be positive even"},
      {8, std::nullopt, "rope_half x len not divisible by head_dim"},
      {3, 0.5f, "rope_half_proportional head_dim must be positive even"},
      {4, 1.5f, "rope_half_proportional factor must be in [0, 1]"},
  };
  for (const auto& c : cases) {
    const std::vector<float> x = seeded(12, 72);
    std::vector<float> y = x;
    const Status st = Session::apply_rope(y, c.head_dim, 3, 10000.0f, c.partial);
    ASSERT_FALSE(st.has_value()) << c.message;
    EXPECT_EQ(st.error().kind, ErrorKind::ShapeMismatch);
    EXPECT_EQ(st.error().message, c.message);
    EXPECT_EQ(bits(y), bits(x)) << c.message;
  }
}

// ---- Session::apply_v_norm -------------------------------------------------------

TEST(ApplyVNorm, WeightUnitAndPassThrough) {
  // Head width 4 leaves two rows of two heads, so a norm is computed over each of the four groups
  // of 4.
  const std::vector<float> v = seeded(2 * 2 * 4, 81, 3.0f);  // two rows of two heads of 4
  const std::vector<float> w = hand::norm_weight(4, 82);
  const std::vector<float> ones(4, 1.0f);
  struct Case {
    const char* label;
    bool gemma4, gemma_norm;
    bool with_weight;
    std::vector<float> want;
  };
  const std::vector<float> by_weight = ops::rms_norm(v, w, 1e-6f).value();
  const std::vector<float> unit = ops::rms_norm(v, ones, 1e-6f).value();
  // The weighted value norm always uses the plain rms_norm, even for a family whose other norms
  // are (1 + w).
  const Case cases[] = {
      // Always the plain form, whatever the family's norm form.
      {"weight, plain family", false, false, true, by_weight},
      {"weight, (1+w) family", false, true, true, by_weight},
      {"weight on Gemma-4", true, false, true, by_weight},
      {"no weight, Gemma-4: unit RMS per head", true, false, false, unit},
      {"no weight, other families: unchanged", false, true, false, v},
  };
  for (const auto& c : cases) {
    Session s = hand::bare_session();
    s.is_gemma4 = c.gemma4;
    s.gemma_norm = c.gemma_norm;
    // The last argument is the head width. Without a weight, only Gemma-4 normalises, as if with a
    // weight of ones.
    auto r = s.apply_v_norm(v, c.with_weight ? OptSpan(w) : std::nullopt, 4);
    ASSERT_TRUE(r.has_value()) << c.label << ": " << r.error().fmt();
    EXPECT_EQ(bits(*r), bits(c.want)) << c.label;
  }
  // Both asserts make sure the three expected results differ, so each case really shows which
  // branch ran.
  ASSERT_NE(bits(unit), bits(v));
  ASSERT_NE(bits(unit), bits(by_weight));
}

TEST(ApplyVNorm, FailuresByMessage) {
  Session s = hand::bare_session();
  s.is_gemma4 = true;
  const std::vector<float> w128(128, 1.0f);
  // A 128-long weight against head width 256 is refused by the value norm's own length test.
  auto wrong = s.apply_v_norm(seeded(256, 83), OptSpan(w128), 256);
  ASSERT_FALSE(wrong.has_value());
  EXPECT_EQ(wrong.error().kind, ErrorKind::ShapeMismatch);
  EXPECT_EQ(wrong.error().message, "v_norm len 128 != head_dim 256");

  // With no weight and head width 0 on Gemma-4, the error is rms_norm's divisibility message, not
  // a value-norm message.
  auto zero = s.apply_v_norm(seeded(8, 84), std::nullopt, 0);
  ASSERT_FALSE(zero.has_value());
  EXPECT_EQ(zero.error().kind, ErrorKind::ShapeMismatch);
  EXPECT_EQ(zero.error().message, "rms_norm: x length must be multiple of weight len");

  // Without the Gemma-4 unit norm nothing is tested: the values come back.
  s.is_gemma4 = false;
  const std::vector<float> v = seeded(8, 85);
  auto same = s.apply_v_norm(v, std::nullopt, 0);
  ASSERT_TRUE(same.has_value());
  EXPECT_EQ(bits(*same), bits(v));
}

// ---- Session::fresh_decode_state ------------------------------------------------

TEST(FreshDecodeState, AttentionOnlyModelHasCachesAndNothingElse) {
  // Three sliding-attention layers, each with a dense FFN, so no layer has recurrent state.
  const hand::Geometry g;
  Session s = hand::bare_session(g);
  for (int i = 0; i < 3; ++i) {
    hand::add_layer(
        s, hand::layer_shell(g, 100 + i, hand::attention_op(g, AttnKind::Sliding, 200 + i, i == 0),
                             hand::dense_ffn(g, 300)));
  }
  // Every per-layer vector has one entry per layer. Caches start empty, recurrent states are
  // absent, and no producer is recorded for either attention kind.
  const DecodeState st = s.fresh_decode_state();
  EXPECT_EQ(st.position, 0u);
  ASSERT_EQ(st.k_cache.size(), 3u);
  ASSERT_EQ(st.v_cache.size(), 3u);
  ASSERT_EQ(st.conv_state.size(), 3u);
  ASSERT_EQ(st.delta_state.size(), 3u);
  for (int i = 0; i < 3; ++i) {
    EXPECT_TRUE(st.k_cache[i].empty()) << i;
    EXPECT_TRUE(st.v_cache[i].empty()) << i;
    EXPECT_FALSE(st.conv_state[i].has_value()) << i;
    EXPECT_FALSE(st.delta_state[i].has_value()) << i;
  }
  EXPECT_FALSE(st.producer(AttnKind::Sliding).has_value());
  EXPECT_FALSE(st.producer(AttnKind::Full).has_value());
}

TEST(FreshDecodeState, RecurrentLayersGetZeroStatesOfTheirSizes) {
  // Full-size layers: the state only reads the sizes, never the weights.
  const hand::Geometry g{.h = 1024};
  // The session is built with the default geometry and only config.hidden_size is raised to 1024.
  // The expected sizes below come from that config value; the layer shells are built with g, where
  // h is also 1024.
  Session s = hand::bare_session(hand::Geometry{});
  s.config.hidden_size = 1024;
  const LayerOp ops_[] = {conv(3), delta(16, 128, 4), AttentionOp{}, conv(1),
                          conv(0), delta(2, 4, 1),    delta(2, 4, 0)};
  for (const auto& op : ops_)
    hand::add_layer(s, hand::layer_shell(g, 1, op, hand::dense_ffn({}, 2)));
  const DecodeState st = s.fresh_decode_state();
  struct Want {
    std::optional<std::size_t> conv, delta;
  };
  // With hidden 1024, conv(3) needs (3 − 1) × 1024 = 2048 floats. delta(16, 128, 4) needs a
  // convolution state of 3 × (2 × 16 × 128 + 16 × 128) = 18432 floats and a recurrent state of 16
  // × 128 × 128 = 262144 floats. Kernel lengths 1 and 0 both give a present state of size 0, and
  // delta(2, 4, ·) gives a recurrent state of 2 × 4 × 4 = 32 floats.
  const Want want[] = {{2048, std::nullopt},
                       {18432, 262144},
                       {std::nullopt, std::nullopt},
                       {0, std::nullopt},
                       {0, std::nullopt},
                       {0, 32},
                       {0, 32}};
  ASSERT_EQ(st.conv_state.size(), std::size(want));
  ASSERT_EQ(st.delta_state.size(), std::size(want));
  EXPECT_EQ(st.k_cache.size(), std::size(want));
  for (std::size_t i = 0; i < std::size(want); ++i) {
    const auto check = [&](const std::optional<std::vector<float>>& got,
                           std::optional<std::size_t> size, const char* what) {
      ASSERT_EQ(got.has_value(), size.has_value()) << what << " of layer " << i;
      if (!size) return;
      EXPECT_EQ(got->size(), *size) << what << " of layer " << i;
      // Each present state must be all zeros, not merely the right size.
      EXPECT_EQ(*got, std::vector<float>(*size, 0.0f)) << what << " of layer " << i;
    };
    check(st.conv_state[i], want[i].conv, "conv state");
    check(st.delta_state[i], want[i].delta, "delta state");
  }
  EXPECT_EQ(st.position, 0u);
}

// ---- session::check_decode_state ------------------------------------------------

TEST(CheckDecodeState, OverflowsAndMemoryLimit) {
  // Builds weights that hold only layers. check_decode_state gets the hidden size and the memory
  // limit as separate arguments.
  const auto model = [](std::vector<LayerOp> ops_) {
    ModelWeights w;
    for (auto& op : ops_) {
      w.layers.push_back(
          hand::layer_shell(hand::Geometry{}, 1, std::move(op), hand::dense_ffn({}, 2)));
    }
    return w;
  };
  // A limit of max bytes means the memory test can never fail, so the overflow cases fail on
  // arithmetic alone.
  const std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
  struct Case {
    const char* label;
    std::vector<LayerOp> ops_;
    std::uint64_t hidden, memory;
    std::optional<std::string> error;
  };
  // hidden 4, kernel 3: 8 floats, 32 bytes per convolution layer. One head of
  // width 2, kernel 2: 6 + 4 floats, 40 bytes.
  const std::vector<Case> cases = {
      {"two conv layers, exactly the memory",
       {conv(3), AttentionOp{}, conv(3)},
       4,
       64,
       std::nullopt},
      {"two conv layers, one byte short",
       {conv(3), AttentionOp{}, conv(3)},
       4,
       63,
       "layer 2 decode state needs 64 bytes in all, more than the 63 bytes of this machine"},
      {"first layer alone too large",
       {conv(3), conv(3)},
       4,
       31,
       "layer 0 decode state needs 32 bytes in all, more than the 31 bytes of this machine"},
      {"delta layer counts both states", {delta(1, 2, 2)}, 4, 40, std::nullopt},
      {"delta layer one byte short",
       {delta(1, 2, 2)},
       4,
       39,
       "layer 0 decode state needs 40 bytes in all, more than the 39 bytes of this machine"},
      {"attention layers need nothing", {AttentionOp{}, AttentionOp{}}, 4, 0, std::nullopt},
      {"recurrent state overflows",
       {AttentionOp{}, delta(1, std::uint64_t{1} << 32, 1)},
       4,
       max,
       "layer 1 decode state size overflows"},
      {"convolution floats overflow",
       {conv((std::uint64_t{1} << 62) + 1)},
       8,
       max,
       "layer 0 decode state size overflows"},
      {"bytes overflow",
       {conv((std::uint64_t{1} << 61) + 1)},
       2,
       max,
       "layer 0 decode state size overflows"},
      {"total overflows",
       {conv((std::uint64_t{1} << 60) + 1), conv((std::uint64_t{1} << 60) + 1)},
       2,
       max,
       "layer 1 decode state size overflows"},
  };
  for (const auto& c : cases) {
    const Status st = session::check_decode_state(model(c.ops_), c.hidden, c.memory);
    if (!c.error) {
      EXPECT_TRUE(st.has_value()) << c.label << ": " << st.error().fmt();
      continue;
    }
    ASSERT_FALSE(st.has_value()) << c.label;
    EXPECT_EQ(st.error().kind, ErrorKind::ShapeMismatch) << c.label;
    EXPECT_EQ(st.error().message, *c.error) << c.label;
  }
}

// A Gated DeltaNet layer of one head over hidden size 1 whose key width is
// 2^18: its recurrent state would take 2^36 floats. The tensors are stored as
// halves to keep the bundle small.
TEST(SessionBuilder, RefusesADecodeStateBeyondThisMachine) {
  const test::LoadRecordGuard guard;
  // That is 2^36 floats at 4 bytes each. Kernel length 1 gives a convolution state of 0 floats, so
  // this is the whole total.
  const std::uint64_t huge_bytes = std::uint64_t{1} << 38;
  const std::uint64_t memory = session::physical_memory_bytes();
  // The test can only fail the build on a machine with less memory than the state needs, so it is
  // skipped otherwise.
  if (memory >= huge_bytes) GTEST_SKIP() << "this machine could hold the state";

  test::TinyBundle tb;
  tb.model = test::base_model(1);
  tb.model["hidden_size"] = 1;
  tb.model["num_attention_heads"] = 1;
  tb.model["layer_types"] = {"linear_attention"};
  const std::string p = "model.layers.0.";
  tb.t(p + "input_layernorm.weight", 1).t(p + "post_attention_layernorm.weight", 1);
  tb.t(p + "linear_attn.in_proj_ba.weight", 2)
      .t(p + "linear_attn.A_log", 1)
      .t(p + "linear_attn.dt_bias", 1);
  tb.t(p + "mlp.gate_proj.weight", 2)
      .t(p + "mlp.up_proj.weight", 2)
      .t(p + "mlp.down_proj.weight", 2);
  tb.t("model.embed_tokens.weight", 4).t("lm_head.weight", 4).t("model.norm.weight", 1);
  testing::BundleWriter w = tb.writer();
  // The three projections are sized from this width over hidden size 1. Writing them as halves
  // keeps the bundle at a few megabytes, while the state it implies is 2^38 bytes.
  const std::uint64_t value_dim = std::uint64_t{1} << 18;
  const std::vector<float> qkvz(4 * value_dim, 0.25f);
  const std::vector<float> conv1d(3 * value_dim, 0.5f);  // kernel length 1
  const std::vector<float> out(value_dim, 0.125f);
  w.add_f16(p + "linear_attn.in_proj_qkvz.weight", {4 * value_dim, 1}, qkvz);
  w.add_f16(p + "linear_attn.conv1d.weight", {3 * value_dim, 1}, conv1d);
  w.add_f16(p + "linear_attn.out_proj.weight", {1, value_dim}, out);
  testing::TempDir dir = w.write();

  // The session builder must refuse while opening, before any state is allocated.
  auto s = test::open_session(dir.path(), "lfm/lfm2-1.2b");
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error().kind, ErrorKind::ShapeMismatch);
  // The expected message is built from this machine's measured memory, so it matches on any
  // machine that does not skip.
  EXPECT_EQ(s.error().message, "layer 0 decode state needs " + std::to_string(huge_bytes) +
                                   " bytes in all, more than the " + std::to_string(memory) +
                                   " bytes of this machine");
}

}  // namespace
}  // namespace vemo
