#include "ops/attention.h"

#include <gtest/gtest.h>
#include <math.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "ops/cpu.h"
#include "support/float_checks.h"

namespace vemo {
namespace {

using testing::NanMatch;
using testing::random_floats;
using testing::run_on;

// Any NaN matches any NaN: the two paths may carry different NaN payloads,
// which no caller can tell apart.
void expect_same_bits(const std::vector<float>& got, const std::vector<float>& want,
                      const std::string& what) {
  testing::expect_same_bits(got, want, what, NanMatch::AnyNan);
}

using Vec = std::vector<float>;

// The plain reference: per head, in-order scores times the scale, the largest
// non-NaN score, expf, an in-order sum, weights times its reciprocal, value rows
// added in row order.
Vec ref_attention(const Vec& q, const Vec& k, const Vec& v, std::size_t n_heads, std::size_t n_kv,
                  std::size_t head_dim, float scale) {
  const std::size_t kv_w = n_kv * head_dim;
  const std::size_t t_rows = k.size() / kv_w;
  const std::size_t group = n_heads / n_kv;
  Vec out(n_heads * head_dim, 0.0f);
  for (std::size_t h = 0; h < n_heads; ++h) {
    const std::size_t j = h / group;
    Vec s(t_rows);
    for (std::size_t t = 0; t < t_rows; ++t) {
      float acc = 0.0f;
      for (std::size_t i = 0; i < head_dim; ++i) {
        acc = acc + q[h * head_dim + i] * k[t * kv_w + j * head_dim + i];
      }
      s[t] = acc * scale;
    }
    float m = -INFINITY;
    for (float x : s) {
      if (!std::isnan(x) && x > m) m = x;
    }
    Vec e(t_rows);
    float sum = 0.0f;
    for (std::size_t t = 0; t < t_rows; ++t) {
      e[t] = expf(s[t] - m);
      sum = sum + e[t];
    }
    const float f = sum > 0.0f ? 1.0f / sum : 0.0f;
    for (std::size_t t = 0; t < t_rows; ++t) {
      const float p = e[t] * f;
      for (std::size_t i = 0; i < head_dim; ++i) {
        float& o = out[h * head_dim + i];
        o = o + v[t * kv_w + j * head_dim + i] * p;
      }
    }
  }
  return out;
}

// Rows [from, to) of a cache.
Vec rows_of(const Vec& c, std::size_t kv_w, std::size_t from, std::size_t to) {
  return Vec(c.begin() + static_cast<std::ptrdiff_t>(from * kv_w),
             c.begin() + static_cast<std::ptrdiff_t>(to * kv_w));
}

// Runs `body` on every processor path this machine has: AVX-512 and AVX2 when
// present, then the scalar path.
void on_each_path(const std::function<void(const std::string&)>& body) {
  if (cpu::has_avx512f()) body("avx512");
  cpu::force_avx2(true);
  if (cpu::has_avx2_fma()) body("avx2");
  cpu::force_avx2(false);
  cpu::force_scalar(true);
  body("scalar");
  cpu::force_scalar(false);
}

// Cache rows [from, to) seen by query row i of S rows over T cache rows.
std::pair<std::size_t, std::size_t> seen_rows(std::size_t i, std::size_t s_rows, std::size_t t_rows,
                                              std::optional<std::uint64_t> window) {
  const std::size_t to = s_rows == t_rows ? i + 1 : t_rows;
  const std::size_t w = window.value_or(0);
  return {w != 0 && to > w ? to - w : 0, to};
}

// The multi-row form, row by row through the plain reference.
Vec ref_rows(const Vec& q, const Vec& k, const Vec& v, std::size_t n_heads, std::size_t n_kv,
             std::size_t head_dim, std::optional<std::uint64_t> window, float scale) {
  const std::size_t kv_w = n_kv * head_dim, m = n_heads * head_dim;
  const std::size_t s_rows = q.size() / m, t_rows = k.size() / kv_w;
  Vec want;
  for (std::size_t i = 0; i < s_rows; ++i) {
    const auto [from, to] = seen_rows(i, s_rows, t_rows, window);
    const Vec row = ref_attention(Vec(q.begin() + static_cast<std::ptrdiff_t>(i * m),
                                      q.begin() + static_cast<std::ptrdiff_t>((i + 1) * m)),
                                  rows_of(k, kv_w, from, to), rows_of(v, kv_w, from, to), n_heads,
                                  n_kv, head_dim, scale);
    want.insert(want.end(), row.begin(), row.end());
  }
  return want;
}

Vec attend(const Vec& q, const Vec& k, const Vec& v, std::uint64_t n_heads, std::uint64_t n_kv,
           std::uint64_t head_dim, float scale) {
  auto r = ops::attention_with_scale(q, k, v, n_heads, n_kv, head_dim, scale);
  EXPECT_TRUE(r.has_value()) << r.error().fmt();
  return r ? *r : Vec{};
}

TEST(Attention, Errors) {
  struct Case {
    const char* name;
    std::function<std::optional<EngineError>()> call;
    const char* message;
  };
  auto err = [](const auto& r) -> std::optional<EngineError> {
    if (r) return std::nullopt;
    return r.error();
  };
  const Vec q4(4), q6(6), q8(8), c4(4), c8(8), c6(6), c12(12), c3(3), none;
  constexpr std::uint64_t k2p32 = std::uint64_t{1} << 32;
  const Case cases[] = {
      {"view unequal lengths", [&] { return err(ops::kv_sliding_view(c8, c4, 4, {})); },
       "sliding kv view shape"},
      {"view width 0", [&] { return err(ops::kv_sliding_view(c4, c4, 0, {})); },
       "sliding kv view shape"},
      {"view partial row", [&] { return err(ops::kv_sliding_view(c6, c6, 4, 2)); },
       "sliding kv view shape"},
      {"n_kv 0", [&] { return err(ops::attention_with_scale(q4, c4, c4, 1, 0, 4, 1.0f)); },
       "attention invalid head configuration"},
      {"n_heads 0", [&] { return err(ops::attention_with_scale(none, c4, c4, 0, 1, 4, 1.0f)); },
       "attention invalid head configuration"},
      {"head_dim 0",
       [&] { return err(ops::attention_with_scale(none, none, none, 1, 1, 0, 1.0f)); },
       "attention invalid head configuration"},
      {"6 heads over 4", [&] { return err(ops::attention_with_scale(q6, c4, c4, 6, 4, 1, 1.0f)); },
       "attention invalid head configuration"},
      {"heads before q", [&] { return err(ops::attention_with_scale(q8, c3, c4, 6, 4, 1, 1.0f)); },
       "attention invalid head configuration"},
      {"q length", [&] { return err(ops::attention_with_scale(q6, c8, c8, 2, 1, 4, 1.0f)); },
       "attention q shape"},
      {"q before caches", [&] { return err(ops::attention_with_scale(q6, c8, c4, 2, 1, 4, 1.0f)); },
       "attention q shape"},
      // 2^32 * 2^32 wraps to 0, which an unchecked product would match to an empty q.
      {"q product overflows",
       [&] { return err(ops::attention_with_scale(none, none, none, k2p32, 1, k2p32, 1.0f)); },
       "attention q shape"},
      {"k and v unequal",
       [&] { return err(ops::attention_with_scale(q8, c8, c12, 2, 1, 4, 1.0f)); },
       "attention kv cache shape"},
      {"partial cache row",
       [&] { return err(ops::attention_with_scale(q8, c6, c6, 2, 1, 4, 1.0f)); },
       "attention kv cache shape"},
      {"causal q not whole rows",
       [&] { return err(ops::attention_causal_with_scale(q6, c3, c4, 1, 1, 4, {}, 1.0f)); },
       "attention_causal q shape"},
      {"causal zero row width",
       [&] { return err(ops::attention_causal_with_scale(none, c4, c4, 0, 1, 4, {}, 1.0f)); },
       "attention_causal q shape"},
      // (2^32 + 1) * 2^32 wraps to 2^32, of which an empty q would be a whole number of rows.
      {"causal row width overflows",
       [&] {
         return err(
             ops::attention_causal_with_scale(none, none, none, k2p32 + 1, 1, k2p32, {}, 1.0f));
       },
       "attention_causal q shape"},
      {"one row, n_kv 0",
       [&] { return err(ops::attention_causal_with_scale(q4, c4, c4, 1, 0, 4, {}, 1.0f)); },
       "sliding kv view shape"},
      {"one row, caches unequal",
       [&] { return err(ops::attention_causal_with_scale(q4, c8, c4, 1, 1, 4, {}, 1.0f)); },
       "sliding kv view shape"},
      // (2^62 + 1) * 4 wraps to 4: the caches would look like one row of a valid width.
      {"one row, kv width overflows",
       [&] {
         return err(ops::attention_causal_with_scale(q4, c4, c4, 1, (std::uint64_t{1} << 62) + 1, 4,
                                                     {}, 1.0f));
       },
       "sliding kv view shape"},
      {"one row, 6 heads over 4",
       [&] { return err(ops::attention_causal_with_scale(q6, c4, c4, 6, 4, 1, {}, 1.0f)); },
       "attention invalid head configuration"},
      {"rows, 6 heads over 4",
       [&] { return err(ops::attention_causal_with_scale(c12, c8, c8, 6, 4, 1, {}, 1.0f)); },
       "attention invalid head configuration"},
      {"rows, n_kv 0",
       [&] { return err(ops::attention_causal_with_scale(q8, c8, c8, 1, 0, 4, {}, 1.0f)); },
       "attention invalid head configuration"},
      // Two rows of width 4 in k but one in v: the second visible row has no values.
      {"rows, v shorter than visible keys",
       [&] { return err(ops::attention_causal_with_scale(q8, c8, c4, 1, 1, 4, {}, 1.0f)); },
       "attention kv cache shape"},
      {"rows, v shorter under a window",
       [&] { return err(ops::attention_causal_with_scale(q8, c8, c4, 1, 1, 4, 1, 1.0f)); },
       "attention kv cache shape"},
      // The output buffer is tested last, after every shape.
      {"into, rows, short output",
       [&] {
         Vec out(7);
         return err(ops::attention_causal_with_scale_into(q8, c8, c8, 1, 1, 4, {}, 1.0f, out));
       },
       "attention output buffer len 7 != 8"},
      {"into, rows, shapes before the output",
       [&] {
         Vec out(7);
         return err(ops::attention_causal_with_scale_into(q8, c8, c4, 1, 1, 4, {}, 1.0f, out));
       },
       "attention kv cache shape"},
      {"into, rows, long output",
       [&] {
         Vec out(9);
         return err(ops::attention_causal_with_scale_into(q8, c8, c8, 1, 1, 4, {}, 1.0f, out));
       },
       "attention output buffer len 9 != 8"},
      {"into, no rows, an output all the same",
       [&] {
         Vec out(3);
         return err(ops::attention_causal_with_scale_into(none, c8, c8, 1, 1, 4, {}, 1.0f, out));
       },
       "attention output buffer len 3 != 0"},
      {"into, one row, long output",
       [&] {
         Vec out(5);
         return err(ops::attention_causal_with_scale_into(q4, c8, c8, 1, 1, 4, {}, 1.0f, out));
       },
       "attention output buffer len 5 != 4"},
  };
  for (const Case& c : cases) {
    const std::optional<EngineError> e = c.call();
    ASSERT_TRUE(e.has_value()) << c.name;
    EXPECT_EQ(e->kind, ErrorKind::ShapeMismatch) << c.name;
    EXPECT_EQ(e->message, c.message) << c.name;
  }
}

TEST(Attention, AcceptedOddShapes) {
  const Vec q8(8), c8 = random_floats(8, 1), c12 = random_floats(12, 2), c10 = random_floats(10, 3);
  // No query row: nothing further is tested, whatever the caches.
  auto none = ops::attention_causal_with_scale(Vec{}, c8, Vec{}, 6, 0, 4, {}, 1.0f);
  ASSERT_TRUE(none.has_value()) << none.error().fmt();
  EXPECT_TRUE(none->empty());
  // Several rows: a partial last key row and values past the visible rows are ignored.
  auto extra = ops::attention_causal_with_scale(q8, c10, c12, 1, 1, 4, {}, 1.0f);
  ASSERT_TRUE(extra.has_value()) << extra.error().fmt();
  const Vec k2 = rows_of(c10, 4, 0, 2), v2 = rows_of(c12, 4, 0, 2);
  Vec want = ref_attention(Vec(q8.begin(), q8.begin() + 4), rows_of(k2, 4, 0, 1),
                           rows_of(v2, 4, 0, 1), 1, 1, 4, 1.0f);
  const Vec row1 = ref_attention(Vec(q8.begin() + 4, q8.end()), k2, v2, 1, 1, 4, 1.0f);
  want.insert(want.end(), row1.begin(), row1.end());
  expect_same_bits(*extra, want, "causal with spare cache");
}

TEST(Attention, SlidingView) {
  const Vec k = random_floats(10 * 3, 4), v = random_floats(10 * 3, 5);
  struct Case {
    std::size_t rows;
    std::optional<std::uint64_t> window;
    std::size_t first_row;
  };
  const Case cases[] = {
      {10, 4, 6}, {3, 4, 0}, {10, 0, 0}, {10, std::nullopt, 0}, {10, 10, 0}, {10, 1, 9}, {0, 4, 0},
  };
  for (const Case& c : cases) {
    const std::span<const float> kc(k.data(), c.rows * 3), vc(v.data(), c.rows * 3);
    auto r = ops::kv_sliding_view(kc, vc, 3, c.window);
    ASSERT_TRUE(r.has_value()) << r.error().fmt();
    EXPECT_EQ(r->first.data(), k.data() + c.first_row * 3) << c.rows;
    EXPECT_EQ(r->second.data(), v.data() + c.first_row * 3) << c.rows;
    EXPECT_EQ(r->first.size(), (c.rows - c.first_row) * 3) << c.rows;
    EXPECT_EQ(r->second.size(), (c.rows - c.first_row) * 3) << c.rows;
  }
}

// Shapes straddle the 32-row blocks and 8-value groups of the vector path, with
// odd and even head groups.
TEST(Attention, MatchesReferenceBits) {
  struct Case {
    std::size_t n_heads, n_kv, head_dim, t_rows;
    float scale;
  };
  const Case cases[] = {
      {1, 1, 1, 1, 1.0f},          {2, 1, 3, 5, 0.5f},
      {8, 2, 17, 33, 0.25f},       {4, 4, 8, 32, 1.0f},
      {6, 2, 33, 65, 0.17677669f}, {3, 1, 9, 31, 1.0f},
      {5, 5, 40, 64, 0.3f},        {16, 8, 128, 101, 0.0883883476f},
      {2, 2, 7, 96, 2.0f},         {1, 1, 64, 0, 1.0f},
  };
  std::uint32_t seed = 10;
  for (const Case& c : cases) {
    const std::size_t kv_w = c.n_kv * c.head_dim;
    // Wide values so that many weights underflow and the maximum matters.
    const Vec q = random_floats(c.n_heads * c.head_dim, seed++, -3.0f, 3.0f);
    const Vec k = random_floats(c.t_rows * kv_w, seed++, -3.0f, 3.0f);
    const Vec v = random_floats(c.t_rows * kv_w, seed++);
    const Vec want = ref_attention(q, k, v, c.n_heads, c.n_kv, c.head_dim, c.scale);
    on_each_path([&](const std::string& path) {
      const Vec got = attend(q, k, v, c.n_heads, c.n_kv, c.head_dim, c.scale);
      expect_same_bits(got, want,
                       path + " heads " + std::to_string(c.n_heads) + "/" + std::to_string(c.n_kv) +
                           " dim " + std::to_string(c.head_dim) + " rows " +
                           std::to_string(c.t_rows));
    });
  }
}

TEST(Attention, NonFiniteScores) {
  // Two heads over one kv head, 40 rows (a full vector block and a tail). Row 35
  // holds +inf and -inf key values: head 0 adds +inf and -inf terms (a NaN
  // score); head 1 adds two +inf terms, so its maximum is +inf and inf - inf
  // makes that row's exponential NaN. Both heads come out NaN throughout.
  // A second case puts NaN only in the values of one row.
  const std::size_t hd = 4, rows = 40;
  Vec q = {1, 2, 3, 4, 0.5f, -1, 0.25f, 2};
  Vec k = random_floats(rows * hd, 30), v = random_floats(rows * hd, 31);
  k[35 * hd + 0] = INFINITY;
  k[35 * hd + 1] = -INFINITY;
  const Vec want = ref_attention(q, k, v, 2, 1, hd, 1.0f);
  for (float x : want) EXPECT_TRUE(std::isnan(x));
  Vec v_nan = random_floats(rows * hd, 32);
  v_nan[3 * hd + 2] = NAN;
  const Vec k_fin = random_floats(rows * hd, 33);
  const Vec want_v = ref_attention(q, k_fin, v_nan, 2, 1, hd, 1.0f);
  on_each_path([&](const std::string& path) {
    expect_same_bits(attend(q, k, v, 2, 1, hd, 1.0f), want, path + " nan score");
    const Vec got = attend(q, k_fin, v_nan, 2, 1, hd, 1.0f);
    expect_same_bits(got, want_v, path + " nan value");
    // Only the value column that holds the NaN is lost.
    for (std::size_t h = 0; h < 2; ++h) {
      for (std::size_t i = 0; i < hd; ++i) EXPECT_EQ(std::isnan(got[h * hd + i]), i == 2);
    }
  });
  // A -inf score among finite ones weighs nothing (expf(-inf) = 0): the head
  // stays finite. Both heads meet it in row 1.
  {
    const Vec qi = {1, 1, 1, 1, 0.5f, -0.25f, 2, 1};
    Vec ki = random_floats(3 * hd, 36);
    ki[1 * hd + 0] = -INFINITY;
    const Vec vi = random_floats(3 * hd, 37);
    const Vec want_i = ref_attention(qi, ki, vi, 2, 1, hd, 1.0f);
    for (float x : want_i) EXPECT_TRUE(std::isfinite(x));
    on_each_path([&](const std::string& path) {
      expect_same_bits(attend(qi, ki, vi, 2, 1, hd, 1.0f), want_i, path + " -inf score");
    });
  }
  // One NaN score among finite ones: that head only is NaN throughout.
  const Vec q1 = {NAN, 0, 0, 0, 1, 1, 1, 1};
  const Vec k1 = random_floats(3 * 2 * hd, 34), v1 = random_floats(3 * 2 * hd, 35);
  on_each_path([&](const std::string& path) {
    const Vec got = attend(q1, k1, v1, 2, 2, hd, 1.0f);
    for (std::size_t i = 0; i < hd; ++i) EXPECT_TRUE(std::isnan(got[i])) << path;
    for (std::size_t i = hd; i < 2 * hd; ++i) EXPECT_FALSE(std::isnan(got[i])) << path;
    expect_same_bits(got, ref_attention(q1, k1, v1, 2, 2, hd, 1.0f), path + " one nan head");
  });
}

TEST(Attention, OneRowCacheCopiesItsValueHead) {
  // Eight query heads over two kv heads: heads 0-3 read kv head 0, 4-7 kv head 1.
  const std::size_t hd = 3;
  const Vec q = random_floats(8 * hd, 40);
  const Vec k = random_floats(2 * hd, 41);
  // The weight is exactly 1.0 and the sum starts from +0.0, so a -0.0 value
  // comes out as +0.0.
  const Vec v = {1, -0.0f, 3, -4, -5, -6};
  on_each_path([&](const std::string& path) {
    const Vec got = attend(q, k, v, 8, 2, hd, 0.5f);
    for (std::size_t h = 0; h < 8; ++h) {
      for (std::size_t i = 0; i < hd; ++i) {
        const float want = 0.0f + v[(h / 4) * hd + i];
        EXPECT_EQ(std::bit_cast<std::uint32_t>(got[h * hd + i]), std::bit_cast<std::uint32_t>(want))
            << path << " head " << h << " value " << i;
      }
    }
  });
}

TEST(Attention, EmptyCacheGivesZeros) {
  on_each_path([&](const std::string& path) {
    const Vec got = attend(Vec(6, 1.0f), Vec{}, Vec{}, 3, 1, 2, 1.0f);
    expect_same_bits(got, Vec(6, 0.0f), path);
    auto rows = ops::attention_causal_with_scale(Vec(12, 1.0f), Vec{}, Vec{}, 3, 1, 2, 2, 1.0f);
    ASSERT_TRUE(rows.has_value()) << rows.error().fmt();
    expect_same_bits(*rows, Vec(12, 0.0f), path + " two rows");
    // A reused buffer is overwritten with the zeros.
    Vec into(12, std::nanf(""));
    ASSERT_TRUE(
        ops::attention_causal_with_scale_into(Vec(12, 1.0f), Vec{}, Vec{}, 3, 1, 2, 2, 1.0f, into)
            .has_value());
    expect_same_bits(into, Vec(12, 0.0f), path + " two rows into a used buffer");
  });
}

// Each case: S query rows over T cache rows, and the cache rows [from, to) that
// each query row must see.
TEST(Attention, CausalRowsSeeTheirRows) {
  struct Case {
    std::size_t s_rows, t_rows;
    std::optional<std::uint64_t> window;
    std::vector<std::pair<std::size_t, std::size_t>> seen;
  };
  const std::vector<Case> cases = {
      {3, 3, std::nullopt, {{0, 1}, {0, 2}, {0, 3}}},
      {3, 3, 2, {{0, 1}, {0, 2}, {1, 3}}},
      {3, 3, 0, {{0, 1}, {0, 2}, {0, 3}}},
      {3, 3, 1, {{0, 1}, {1, 2}, {2, 3}}},
      {2, 5, 5, {{0, 5}, {0, 5}}},
      {2, 5, std::nullopt, {{0, 5}, {0, 5}}},
      {2, 5, 3, {{2, 5}, {2, 5}}},
      {1, 5, std::nullopt, {{0, 5}}},
      {1, 5, 2, {{3, 5}}},
      {1, 5, 9, {{0, 5}}},
      {40, 40, 33, {}},  // filled below: a causal run long enough for the vector blocks
  };
  const std::size_t n_heads = 4, n_kv = 2, hd = 9, kv_w = n_kv * hd, m = n_heads * hd;
  std::uint32_t seed = 50;
  for (Case c : cases) {
    if (c.seen.empty()) {
      for (std::size_t i = 0; i < c.s_rows; ++i) {
        c.seen.push_back({i + 1 > *c.window ? i + 1 - *c.window : 0, i + 1});
      }
    }
    const Vec q = random_floats(c.s_rows * m, seed++, -2.0f, 2.0f);
    const Vec k = random_floats(c.t_rows * kv_w, seed++, -2.0f, 2.0f);
    const Vec v = random_floats(c.t_rows * kv_w, seed++);
    Vec want;
    for (std::size_t i = 0; i < c.s_rows; ++i) {
      const Vec row = ref_attention(Vec(q.begin() + static_cast<std::ptrdiff_t>(i * m),
                                        q.begin() + static_cast<std::ptrdiff_t>((i + 1) * m)),
                                    rows_of(k, kv_w, c.seen[i].first, c.seen[i].second),
                                    rows_of(v, kv_w, c.seen[i].first, c.seen[i].second), n_heads,
                                    n_kv, hd, 0.33f);
      want.insert(want.end(), row.begin(), row.end());
    }
    on_each_path([&](const std::string& path) {
      auto got = ops::attention_causal_with_scale(q, k, v, n_heads, n_kv, hd, c.window, 0.33f);
      ASSERT_TRUE(got.has_value()) << got.error().fmt();
      expect_same_bits(*got, want,
                       path + " S " + std::to_string(c.s_rows) + " T " + std::to_string(c.t_rows));
    });
  }
}

// Row counts on both sides of the lane blocks (8 and 16 rows) and of the
// fewest rows that go through the lanes (5), head widths off the vector width
// and the register tiles, odd and even head groups, windows narrower than a
// block and wider, causal caches and longer ones. The larger calls go to the pool.
TEST(Attention, RowsMatchReferenceBits) {
  const std::size_t row_counts[] = {2, 4, 5, 15, 16, 17, 33, 100, 300, 1};
  const std::size_t head_dims[] = {1, 7, 8, 9, 16, 33, 128};
  const std::size_t groups[] = {1, 2, 4};
  const std::optional<std::uint64_t> windows[] = {std::nullopt, 1, 5, 37};
  const std::size_t n_kv = 2;
  std::uint32_t seed = 1000;
  for (const std::size_t s_rows : row_counts) {
    for (const std::size_t hd : head_dims) {
      for (const std::size_t group : groups) {
        for (const std::optional<std::uint64_t> window : windows) {
          for (const bool causal : {true, false}) {
            const std::size_t t_rows = causal ? s_rows : s_rows + 29;
            const std::size_t n_heads = group * n_kv, kv_w = n_kv * hd;
            const Vec q = random_floats(s_rows * n_heads * hd, seed++, -2.0f, 2.0f);
            const Vec k = random_floats(t_rows * kv_w, seed++, -2.0f, 2.0f);
            const Vec v = random_floats(t_rows * kv_w, seed++);
            const float scale = 0.3f;
            const Vec want = ref_rows(q, k, v, n_heads, n_kv, hd, window, scale);
            const std::string what = "S " + std::to_string(s_rows) + " T " +
                                     std::to_string(t_rows) + " dim " + std::to_string(hd) +
                                     " group " + std::to_string(group) + " window " +
                                     std::to_string(window.value_or(0));
            on_each_path([&](const std::string& path) {
              auto got =
                  ops::attention_causal_with_scale(q, k, v, n_heads, n_kv, hd, window, scale);
              ASSERT_TRUE(got.has_value()) << got.error().fmt();
              expect_same_bits(*got, want, path + " " + what);
              // A reused buffer: every value is overwritten, whatever it held.
              Vec into(q.size(), std::nanf(""));
              ASSERT_TRUE(ops::attention_causal_with_scale_into(q, k, v, n_heads, n_kv, hd, window,
                                                                scale, into)
                              .has_value());
              expect_same_bits(into, want, path + " into a used buffer, " + what);
            });
          }
        }
      }
    }
  }
}

// Lanes of one block see different cache rows: the rows a lane must not see
// (the later rows of a causal call, the rows before a window) may hold
// infinities and NaN, which must not reach it, while the lanes that do see
// them get the reference's NaN.
TEST(Attention, UnseenRowsNeverLeak) {
  const std::size_t n_heads = 4, n_kv = 2, hd = 9, kv_w = n_kv * hd, m = n_heads * hd;
  for (const std::optional<std::uint64_t> window : {std::optional<std::uint64_t>{}, {6}}) {
    const std::size_t rows = 40;
    const Vec q = random_floats(rows * m, 70, -2.0f, 2.0f);
    Vec k = random_floats(rows * kv_w, 71, -2.0f, 2.0f);
    Vec v = random_floats(rows * kv_w, 72);
    // Row 20: +inf in a key of head 0 and NaN in a value of head 1; row 21: -inf
    // in a value of head 0.
    k[20 * kv_w + 3] = INFINITY;
    v[20 * kv_w + hd + 4] = NAN;
    v[21 * kv_w + 2] = -INFINITY;
    const Vec want = ref_rows(q, k, v, n_heads, n_kv, hd, window, 0.5f);
    for (std::size_t i = 0; i < rows; ++i) {
      const auto [from, to] = seen_rows(i, rows, rows, window);
      const bool sees = from <= 20 && 20 < to;
      for (std::size_t e = 0; e < m; ++e) {
        if (!sees && !(from <= 21 && 21 < to)) {
          EXPECT_TRUE(std::isfinite(want[i * m + e])) << i;
        }
      }
      // Head 2 reads the NaN value of kv head 1 at index 4.
      EXPECT_EQ(std::isnan(want[i * m + 2 * hd + 4]), sees) << i;
    }
    on_each_path([&](const std::string& path) {
      auto got = ops::attention_causal_with_scale(q, k, v, n_heads, n_kv, hd, window, 0.5f);
      ASSERT_TRUE(got.has_value()) << got.error().fmt();
      expect_same_bits(*got, want, path + " window " + std::to_string(window.value_or(0)));
    });
  }
}

// Runs `call` on the default pool and inside arenas of one and of three threads
// (the second splits eight key/value heads unevenly), on every processor path,
// and checks each result against `want`.
void expect_same_on_every_pool(const std::function<Result<Vec>()>& call, const Vec& want,
                               const std::string& what) {
  on_each_path([&](const std::string& path) {
    for (int threads : {0, 1, 3}) {
      const Result<Vec> got = run_on(threads, call);
      ASSERT_TRUE(got.has_value()) << got.error().fmt();
      expect_same_bits(*got, want, what + " " + path + " threads " + std::to_string(threads));
    }
  });
}

// Long enough caches to go to the pool; grouped heads, head widths off the
// vector width and cache lengths off the 32-row blocks.
TEST(Attention, PoolGivesTheReferenceBits) {
  struct Case {
    std::size_t n_heads, n_kv, head_dim, t_rows;
  };
  constexpr std::size_t kRows = ops::detail::kValueBlockRows;
  static_assert(ops::detail::kScoreBlockRows == kRows, "the cases below straddle both");
  const Case cases[] = {
      {16, 8, 128, 161},
      {8, 4, 36, 1000},
      {8, 2, 20, 1700},
      {12, 3, 44, 523},
      {6, 6, 45, 1000},
      // One key/value head: a single run of slices passed from block to block.
      {4, 1, 33, 2100},
      // Few cache rows: short row blocks and a tail.
      {64, 8, 64, 70},
      // A decoded token of a small model at and around the blocks of score
      // and value rows: one block, one row more, and around two and three.
      {16, 8, 128, kRows},
      {16, 8, 128, kRows + 1},
      {16, 8, 128, 2 * kRows - 1},
      {16, 8, 128, 2 * kRows},
      {16, 8, 128, 3 * kRows + 1},
      // Head widths around the widest slice (whole slices and a slice of one
      // value), two slices per head, and more slices than key/value heads.
      {8, 4, 129, 150},
      {8, 4, 127, 150},
      {4, 2, 256, 150},
      {3, 1, 300, 160},
      // Odd groups: a query head left over after the pairs.
      {15, 5, 64, 200},
  };
  std::uint32_t seed = 200;
  for (const Case& c : cases) {
    const std::string what = "heads " + std::to_string(c.n_heads) + "/" + std::to_string(c.n_kv) +
                             " dim " + std::to_string(c.head_dim) + " rows " +
                             std::to_string(c.t_rows);
    ASSERT_GE(c.t_rows * c.n_heads * c.head_dim, ops::detail::kParallelWork) << what;
    const std::size_t kv_w = c.n_kv * c.head_dim;
    const Vec q = random_floats(c.n_heads * c.head_dim, seed++, -2.0f, 2.0f);
    const Vec k = random_floats(c.t_rows * kv_w, seed++, -2.0f, 2.0f);
    const Vec v = random_floats(c.t_rows * kv_w, seed++);
    const Vec want = ref_attention(q, k, v, c.n_heads, c.n_kv, c.head_dim, 0.2f);
    expect_same_on_every_pool(
        [&] { return ops::attention_with_scale(q, k, v, c.n_heads, c.n_kv, c.head_dim, 0.2f); },
        want, what);
  }
}

// The value sums of the pooled one-row form pass each slice of the output
// from block to block (a wave); a thread that waits too long for its
// predecessor ends the wave, and each slice's remaining blocks are then added
// by one thread. Stalls forced at the first blocks and further on, with
// slices of the output in every state, give the reference bits all the same.
TEST(Attention, StalledValueWaveGivesTheReferenceBits) {
  struct Case {
    std::size_t n_heads, n_kv, head_dim, t_rows;
    std::uint64_t stall_at;
  };
  const std::size_t rows = 10 * ops::detail::kValueBlockRows + 5;
  const Case cases[] = {
      {16, 8, 128, rows, 0}, {16, 8, 128, rows, 1},  {16, 8, 128, rows, 4},
      {16, 8, 128, rows, 9}, {16, 8, 128, rows, 10}, {6, 1, 100, rows, 3},
  };
  std::uint32_t seed = 400;
  for (const Case& c : cases) {
    const std::string what = "heads " + std::to_string(c.n_heads) + "/" + std::to_string(c.n_kv) +
                             " dim " + std::to_string(c.head_dim) + " stall at block " +
                             std::to_string(c.stall_at);
    const std::size_t kv_w = c.n_kv * c.head_dim;
    const Vec q = random_floats(c.n_heads * c.head_dim, seed++, -2.0f, 2.0f);
    const Vec k = random_floats(c.t_rows * kv_w, seed++, -2.0f, 2.0f);
    const Vec v = random_floats(c.t_rows * kv_w, seed++);
    const Vec want = ref_attention(q, k, v, c.n_heads, c.n_kv, c.head_dim, 0.2f);
    ops::detail::stall_value_wave_at(c.stall_at);
    expect_same_on_every_pool(
        [&] { return ops::attention_with_scale(q, k, v, c.n_heads, c.n_kv, c.head_dim, 0.2f); },
        want, what);
    ops::detail::stall_value_wave_at(UINT64_MAX);
  }
}

// Threads of the pooled one-row form hand work to each other; a call repeated
// many times on the whole pool and on three threads gives the same bits
// every time, whatever order the threads happen to run in. Non-finite keys
// and values (a NaN score, an infinite one, a NaN value) ride along.
TEST(Attention, PooledRowIsStableAcrossCalls) {
  const std::size_t n_heads = 16, n_kv = 8, hd = 128, rows = 700, kv_w = n_kv * hd;
  const Vec q = random_floats(n_heads * hd, 500, -2.0f, 2.0f);
  Vec k = random_floats(rows * kv_w, 501, -2.0f, 2.0f);
  Vec v = random_floats(rows * kv_w, 502);
  k[300 * kv_w + 0] = NAN;                // heads 0 and 1: a NaN score in row 300
  k[450 * kv_w + 2 * hd + 7] = INFINITY;  // heads 4 and 5: an infinite score
  v[600 * kv_w + 5 * hd + 64] = NAN;      // heads 10 and 11: one NaN value
  const Vec want = ref_attention(q, k, v, n_heads, n_kv, hd, 0.0883883476f);
  EXPECT_TRUE(std::isnan(want[0]));             // the NaN score spoils heads 0 and 1
  EXPECT_TRUE(std::isnan(want[10 * hd + 64]));  // the NaN value, in heads 10 and 11 only
  EXPECT_FALSE(std::isnan(want[10 * hd + 63]));
  EXPECT_FALSE(std::isnan(want[2 * hd]));
  auto call = [&] { return ops::attention_with_scale(q, k, v, n_heads, n_kv, hd, 0.0883883476f); };
  for (int threads : {0, 3}) {
    for (int i = 0; i < 100; ++i) {
      const Result<Vec> got = run_on(threads, call);
      ASSERT_TRUE(got.has_value()) << got.error().fmt();
      expect_same_bits(*got, want,
                       "call " + std::to_string(i) + " threads " + std::to_string(threads));
      if (::testing::Test::HasFailure()) return;
    }
  }
}

// Each row of the pooled multi-row form equals the reference over the rows it sees.
TEST(Attention, PoolGivesTheReferenceBitsForRows) {
  struct Case {
    std::size_t n_heads, n_kv, head_dim, s_rows, t_rows;
    std::optional<std::uint64_t> window;
  };
  const Case cases[] = {
      {4, 2, 36, 300, 300, std::nullopt},  // causal, blocks of rows only
      {8, 2, 20, 200, 200, 37},            // causal under a sliding window
      {8, 4, 12, 5, 701, std::nullopt},    // few rows: the heads are split too
      {8, 4, 12, 5, 701, 600},
      {6, 3, 9, 2, 5000, std::nullopt},
      {16, 8, 128, 300, 300, std::nullopt},  // the shape of a prompt of a small model
      {16, 4, 64, 257, 257, 1},              // each row sees its own cache row only
  };
  std::uint32_t seed = 300;
  for (const Case& c : cases) {
    const std::string what = "S " + std::to_string(c.s_rows) + " T " + std::to_string(c.t_rows) +
                             " window " + std::to_string(c.window.value_or(0));
    const std::size_t kv_w = c.n_kv * c.head_dim, m = c.n_heads * c.head_dim;
    const Vec q = random_floats(c.s_rows * m, seed++, -2.0f, 2.0f);
    const Vec k = random_floats(c.t_rows * kv_w, seed++, -2.0f, 2.0f);
    const Vec v = random_floats(c.t_rows * kv_w, seed++);
    std::uint64_t work = 0;
    for (std::size_t i = 0; i < c.s_rows; ++i) {
      const auto [from, to] = seen_rows(i, c.s_rows, c.t_rows, c.window);
      work += (to - from) * m;
    }
    ASSERT_GE(work, ops::detail::kParallelWork) << what;
    const Vec want = ref_rows(q, k, v, c.n_heads, c.n_kv, c.head_dim, c.window, 0.3f);
    expect_same_on_every_pool(
        [&] {
          return ops::attention_causal_with_scale(q, k, v, c.n_heads, c.n_kv, c.head_dim, c.window,
                                                  0.3f);
        },
        want, what);
  }
}

}  // namespace
}  // namespace vemo
