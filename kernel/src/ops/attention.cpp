#include "ops/attention.h"

#include <immintrin.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <limits>
#include <memory>
#include <tuple>

#include "ops/cpu.h"
#include "ops/exp.h"
#include "ops/parallel.h"

namespace vemo::ops {
namespace {

std::unexpected<EngineError> out_len_error(std::uint64_t got, std::uint64_t want) {
  return fail(ErrorKind::ShapeMismatch, cat("attention output buffer len ", got, " != ", want));
}

Status check_heads(std::uint64_t n_heads, std::uint64_t n_kv, std::uint64_t head_dim) {
  if (n_kv == 0 || n_heads == 0 || head_dim == 0 || n_heads % n_kv != 0) {
    return fail(ErrorKind::ShapeMismatch, "attention invalid head configuration");
  }
  return {};
}

// Rows [skip, T) of the first T rows, where a non-zero window keeps the last ones.
std::uint64_t window_skip(std::uint64_t t_rows, std::optional<std::uint64_t> window) {
  if (!window || *window == 0 || t_rows <= *window) return 0;
  return t_rows - *window;
}

}  // namespace

Result<std::pair<std::span<const float>, std::span<const float>>> kv_sliding_view(
    std::span<const float> k, std::span<const float> v, std::uint64_t width,
    std::optional<std::uint64_t> window) {
  if (k.size() != v.size() || width == 0 || k.size() % width != 0) {
    return fail(ErrorKind::ShapeMismatch, "sliding kv view shape");
  }
  const std::uint64_t from = window_skip(k.size() / width, window) * width;
  return std::pair{k.subspan(from), v.subspan(from)};
}

namespace detail {

// The reference order, split into phases that keep it: per head, in-order scores,
// a NaN-skipping maximum, expf, a left-to-right sum, weights times the
// reciprocal, and value rows added in order.
void scores_scalar(const RowArgs& a, std::uint64_t t0, std::uint64_t t1, std::uint64_t j0,
                   std::uint64_t j1) {
  const std::uint64_t kv_w = a.n_kv * a.head_dim, hd = a.head_dim;
  for (std::uint64_t h = j0 * a.group; h < j1 * a.group; ++h) {
    const float* qh = a.q + h * hd;
    const float* kh = a.k + (h / a.group) * hd;
    float* ph = a.scores(h);
    for (std::uint64_t t = t0; t < t1; ++t) {
      const float* kr = kh + t * kv_w;
      float s = 0.0f;
      for (std::uint64_t i = 0; i < hd; ++i) s = s + qh[i] * kr[i];
      ph[t] = s * a.scale;
    }
  }
}

void weights(const RowArgs& a, std::uint64_t t_rows, std::uint64_t h0, std::uint64_t h1) {
  for (std::uint64_t h = h0; h < h1; ++h) {
    float* ph = a.scores(h);
    float m = -std::numeric_limits<float>::infinity();
    for (std::uint64_t t = 0; t < t_rows; ++t) {
      if (ph[t] > m) m = ph[t];
    }
    for (std::uint64_t t = 0; t < t_rows; ++t) ph[t] = ph[t] - m;
    exp_into({ph, t_rows}, {ph, t_rows});
    float sum = 0.0f;
    for (std::uint64_t t = 0; t < t_rows; ++t) sum = sum + ph[t];
    const float f = sum > 0.0f ? 1.0f / sum : 0.0f;
    for (std::uint64_t t = 0; t < t_rows; ++t) ph[t] = ph[t] * f;
  }
}

void values_block_scalar(const RowArgs& a, std::uint64_t t0, std::uint64_t t1, std::uint64_t j,
                         std::uint64_t i0, std::uint64_t i1, std::span<const float>) {
  const std::uint64_t kv_w = a.n_kv * a.head_dim, hd = a.head_dim;
  for (std::uint64_t h = j * a.group; h < (j + 1) * a.group; ++h) {
    const float* ph = a.scores(h);
    const float* vh = a.v + j * hd;
    float* oh = a.out + h * hd;
    for (std::uint64_t t = t0; t < t1; ++t) {
      const float* vr = vh + t * kv_w;
      for (std::uint64_t i = i0; i < i1; ++i) oh[i] = oh[i] + vr[i] * ph[t];
    }
  }
}

void values_scalar(const RowArgs& a, std::uint64_t t_rows, std::uint64_t j0, std::uint64_t j1) {
  for (std::uint64_t j = j0; j < j1; ++j) values_block_scalar(a, 0, t_rows, j, 0, a.head_dim, {});
}

}  // namespace detail

namespace {
std::atomic<std::uint64_t> g_stall_at{UINT64_MAX};
}  // namespace

void detail::stall_value_wave_at(std::uint64_t block) {
  g_stall_at.store(block, std::memory_order_relaxed);
}

namespace {

struct Heads {
  std::uint64_t n_kv, group, head_dim, m;  // m = n_heads * head_dim
};

// The chosen processor path, with the vector path's transpose scratch.
class Path {
 public:
  Path(bool avx2, std::uint64_t head_dim)
      : avx2_(avx2), kt_(avx2 ? head_dim * detail::kKeyBlockRows : 0) {}

  void scores(const detail::RowArgs& a, std::uint64_t t0, std::uint64_t t1, std::uint64_t j0,
              std::uint64_t j1) {
    if (avx2_) {
      detail::scores_avx2(a, t0, t1, j0, j1, kt_.data());
    } else {
      detail::scores_scalar(a, t0, t1, j0, j1);
    }
  }
  void values(const detail::RowArgs& a, std::uint64_t t_rows, std::uint64_t j0,
              std::uint64_t j1) const {
    if (avx2_) {
      detail::values_avx2(a, t_rows, j0, j1);
    } else {
      detail::values_scalar(a, t_rows, j0, j1);
    }
  }
  void values_block(const detail::RowArgs& a, std::uint64_t t0, std::uint64_t t1, std::uint64_t j,
                    std::uint64_t i0, std::uint64_t i1, std::span<const float> ahead = {}) const {
    if (avx2_) {
      detail::values_block_avx2(a, t0, t1, j, i0, i1, ahead);
    } else {
      detail::values_block_scalar(a, t0, t1, j, i0, i1, ahead);
    }
  }

 private:
  bool avx2_;
  std::vector<float> kt_;
};

// All three phases of one query row for key/value heads [j0, j1) on one thread.
// The scores' scratch, sized for the largest row to come, serves every row.
class RowRunner {
 public:
  RowRunner(const Heads& hs, bool avx2, float scale, std::uint64_t scratch)
      : hs_(hs), scale_(scale), path_(avx2, hs.head_dim), p_(scratch) {}

  // k and v: the first cache row the query row sees; t_rows rows from there.
  void run(const float* q_row, const float* k, const float* v, std::uint64_t t_rows,
           std::uint64_t j0, std::uint64_t j1, float* out_row) {
    if (t_rows == 0) return;
    const std::uint64_t need = (j1 - j0) * hs_.group * t_rows;
    if (p_.size() < need) p_.resize(need);
    const detail::RowArgs a{q_row,  k,        v,         out_row,      p_.data(), j0 * hs_.group,
                            t_rows, hs_.n_kv, hs_.group, hs_.head_dim, scale_};
    path_.scores(a, 0, t_rows, j0, j1);
    detail::weights(a, t_rows, j0 * hs_.group, j1 * hs_.group);
    path_.values(a, t_rows, j0, j1);
  }

 private:
  Heads hs_;
  float scale_;
  Path path_;
  std::vector<float> p_;
};

// Cache rows seen, summed over query rows, times n_heads * head_dim, saturating.
void add_work(std::uint64_t& work, std::uint64_t rows, const Heads& hs) {
  std::uint64_t w = 0;
  if (!mul_ok(rows, hs.m, w) || !add_ok(work, w, work)) work = UINT64_MAX;
}

// The n_kv key/value heads in `chunks` runs as even as may be.
struct HeadChunks {
  std::uint64_t n_kv, chunks;
  std::uint64_t begin(std::uint64_t c) const { return c * n_kv / chunks; }
  std::uint64_t end(std::uint64_t c) const { return (c + 1) * n_kv / chunks; }
};

std::uint64_t ceil_div(std::uint64_t a, std::uint64_t b) {
  return a / b + (a % b != 0);
}

std::uint64_t pool_threads() {
  return static_cast<std::uint64_t>(std::max(1, parallel::concurrency()));
}

// Query rows per work item of the multi-row form on the scalar path.
constexpr std::uint64_t kRowBlock = 16;

// Fewer query rows than this leave most vector lanes idle: below it the vector
// paths take one row at a time, lanes across cache rows (measured on both).
constexpr std::uint64_t kMinLaneRows = 5;

// A count that the threads of one call raise and wait for. A waiter spins
// while the wait is likely short, then sleeps, so that on a busy machine it
// does not hold a processor that the threads it waits for may need.
struct alignas(64) Progress {
  std::atomic<std::uint64_t> n{0};

  void add_one() {
    n.fetch_add(1, std::memory_order_acq_rel);
    n.notify_all();
  }
  void wait_for(std::uint64_t v) const {
    if (n.load(std::memory_order_acquire) >= v) return;
    const auto t0 = std::chrono::steady_clock::now();
    do {
      for (int i = 0; i < 64; ++i) {
        if (n.load(std::memory_order_acquire) >= v) return;
        _mm_pause();
      }
    } while (std::chrono::steady_clock::now() - t0 < kSpin);
    for (std::uint64_t seen = n.load(std::memory_order_acquire); seen < v;
         seen = n.load(std::memory_order_acquire)) {
      n.wait(seen, std::memory_order_acquire);
    }
  }

  // Longer than the last of a stage's work items usually takes.
  static constexpr std::chrono::microseconds kSpin{100};
};

// Work items handed out in order, one at a time.
struct alignas(64) Tickets {
  std::atomic<std::uint64_t> next{0};
  std::uint64_t take() { return next.fetch_add(1, std::memory_order_relaxed); }
};

// One slice of the output: the value blocks whose rows it has summed (in
// order: blocks [0, next)), and whether a thread is adding the next one. The
// lock and the stall flag of PooledRow are sequentially consistent: a thread
// that finds a slice locked after raising the flag counts on the holder
// seeing the flag once it unlocks.
struct alignas(64) Slice {
  std::atomic<std::uint64_t> next{0};
  std::atomic<bool> busy{false};

  bool try_lock() { return !busy.load() && !busy.exchange(true); }
  void unlock() { busy.store(false); }
};

// Asks for s to be brought to this core's L2 ahead of use.
void prefetch_span(std::span<const float> s) {
  const auto end = reinterpret_cast<std::uintptr_t>(s.data() + s.size());
  for (auto at = reinterpret_cast<std::uintptr_t>(s.data()) & ~std::uintptr_t{63}; at < end;
       at += 64)
    _mm_prefetch(reinterpret_cast<const char*>(at), _MM_HINT_T1);
}

// One query row against a long cache on the pool. Every thread that joins
// takes work in order from shared tickets, stage after stage:
//   1. scores of blocks of cache rows;
//   2. once all scores are in, the weights of one query head at a time;
//   3. once all weights are in, the value sums. Each output value is one
//      running sum over the cache rows in order. The output is cut into
//      slices (a run of values of one key/value head); blocks of cache rows
//      are taken in order, and a block's thread adds the block to each slice
//      once the previous block's thread has (a wave). Threads thus read whole
//      cache rows, near each other, as memory serves best. A wave stalls when
//      one of its threads loses its processor; a thread that has waited far
//      longer than a slice takes ends the wave, and the slices are then
//      finished one at a time, each by one thread through its remaining rows.
// Every element is computed as on one thread. A thread only waits for work
// that has been taken, by a thread that is doing it, so any number of threads
// (one included) finishes.
class PooledRow {
 public:
  PooledRow(const detail::RowArgs& a, bool avx2, std::uint64_t n_heads, std::uint64_t threads)
      : a_(a),
        avx2_(avx2),
        n_heads_(n_heads),
        t_rows_(a.p_stride),
        score_blocks_(ceil_div(t_rows_, detail::kScoreBlockRows)),
        value_blocks_(ceil_div(t_rows_, detail::kValueBlockRows)),
        cols_(slice_cols(a.n_kv, a.head_dim, threads)),
        per_head_(ceil_div(a.head_dim, cols_)),
        n_slices_(a.n_kv * per_head_),
        stall_at_(g_stall_at.load(std::memory_order_relaxed)),
        slices_(std::make_unique<Slice[]>(n_slices_)) {}

  void join() {
    joined_.take();
    {
      Path path(avx2_, a_.head_dim);
      for (std::uint64_t b = score_tickets_.take(); b < score_blocks_; b = score_tickets_.take()) {
        const std::uint64_t t0 = b * detail::kScoreBlockRows;
        path.scores(a_, t0, std::min(t_rows_, t0 + detail::kScoreBlockRows), 0, a_.n_kv);
        scores_done_.add_one();
      }
    }
    // The first value block is taken now, so that its rows arrive while the
    // other threads finish their scores and the weights are made.
    std::uint64_t vb = value_tickets_.take();
    if (vb < value_blocks_) prefetch_span(block_rows(vb, 0, 1));
    scores_done_.wait_for(score_blocks_);
    for (std::uint64_t h = head_tickets_.take(); h < n_heads_; h = head_tickets_.take()) {
      detail::weights(a_, t_rows_, h, h + 1);
      weights_done_.add_one();
    }
    if (vb >= value_blocks_) return;
    weights_done_.wait_for(n_heads_);
    const Path path(avx2_, 0);
    for (; vb < value_blocks_; vb = value_tickets_.take()) {
      if (!wave_block(path, vb)) break;
    }
    if (stalled_.load()) finish_slices(path);
  }

 private:
  // Far longer than a slice of a block takes, shorter than a time slice of the
  // operating system's scheduler.
  static constexpr std::chrono::microseconds kStall{200};
  // Value blocks that a slice finished alone asks for ahead of use.
  static constexpr std::uint64_t kSliceAhead = 2;

  // The widest slices (in values of a head, at most kValueSliceCols) that
  // still give each thread some two slices of a block to pass along: fewer
  // would leave threads of the wave waiting.
  static std::uint64_t slice_cols(std::uint64_t n_kv, std::uint64_t head_dim,
                                  std::uint64_t threads) {
    std::uint64_t cols = detail::kValueSliceCols;
    while (cols > 32 && n_kv * ceil_div(head_dim, cols) < 2 * threads) cols /= 2;
    return cols;
  }

  std::uint64_t kv_w() const { return a_.n_kv * a_.head_dim; }
  std::uint64_t row0(std::uint64_t vb) const {
    return std::min(t_rows_, vb * detail::kValueBlockRows);
  }

  // Part `part` of `parts` of value block vb's rows (empty past the last block).
  std::span<const float> block_rows(std::uint64_t vb, std::uint64_t part,
                                    std::uint64_t parts) const {
    const std::uint64_t t0 = row0(vb), n = row0(vb + 1) - t0;
    return {a_.v + (t0 + n * part / parts) * kv_w(), a_.v + (t0 + n * (part + 1) / parts) * kv_w()};
  }

  // Value rows of block vb added to slice c, whose sums have reached the block.
  void add_block(const Path& path, std::uint64_t vb, std::uint64_t c,
                 std::span<const float> ahead) const {
    const std::uint64_t j = c / per_head_, i0 = c % per_head_ * cols_;
    path.values_block(a_, row0(vb), row0(vb + 1), j, i0, std::min(a_.head_dim, i0 + cols_), ahead);
  }

  // Block vb added to every slice, each in turn once the previous block is in.
  // The block this thread most likely takes next (as many blocks on as there
  // are threads) is asked for meanwhile, a part per slice. False when the wave
  // has stalled, leaving the rest of the block to finish_slices.
  bool wave_block(const Path& path, std::uint64_t vb) {
    if (vb == stall_at_) stall();
    const std::uint64_t next = vb + joined_.next.load(std::memory_order_relaxed);
    for (std::uint64_t c = 0; c < n_slices_; ++c) {
      Slice& s = slices_[c];
      if (!lock_at(s, vb)) return false;
      if (s.next.load(std::memory_order_relaxed) == vb) {
        add_block(path, vb, c, block_rows(next, c, n_slices_));
        s.next.store(vb + 1, std::memory_order_release);
      }
      s.unlock();
    }
    return true;
  }

  void stall() { stalled_.store(true); }

  // Waits until slice s has summed the blocks before vb and is free, and
  // locks it; false once the wave has stalled, here or elsewhere.
  bool lock_at(Slice& s, std::uint64_t vb) {
    const auto t0 = std::chrono::steady_clock::now();
    for (;;) {
      for (int i = 0; i < 64; ++i) {
        if (stalled_.load()) return false;
        if (s.next.load(std::memory_order_acquire) >= vb && s.try_lock()) return true;
        _mm_pause();
      }
      if (std::chrono::steady_clock::now() - t0 > kStall) {
        stall();
        return false;
      }
    }
  }

  // After a stall: every slice that no thread holds is taken through all its
  // remaining blocks. A slice held by another thread is left to it: a holder
  // never waits, and comes here itself once it lets go.
  void finish_slices(const Path& path) {
    for (std::uint64_t c = 0; c < n_slices_; ++c) {
      Slice& s = slices_[c];
      if (s.next.load(std::memory_order_acquire) >= value_blocks_ || !s.try_lock()) continue;
      for (std::uint64_t vb = s.next.load(std::memory_order_relaxed); vb < value_blocks_; ++vb) {
        prefetch_slice(vb + kSliceAhead, c);
        add_block(path, vb, c, {});
        s.next.store(vb + 1, std::memory_order_release);
      }
      s.unlock();
    }
  }

  // Slice c's values of the rows of value block vb asked for ahead of use.
  void prefetch_slice(std::uint64_t vb, std::uint64_t c) const {
    const std::uint64_t j = c / per_head_, i0 = c % per_head_ * cols_;
    const std::uint64_t i1 = std::min(a_.head_dim, i0 + cols_);
    for (std::uint64_t t = row0(vb); t < row0(vb + 1); ++t) {
      const float* row = a_.v + t * kv_w() + j * a_.head_dim;
      prefetch_span({row + i0, row + i1});
    }
  }

  detail::RowArgs a_;
  bool avx2_;
  std::uint64_t n_heads_, t_rows_, score_blocks_, value_blocks_, cols_, per_head_, n_slices_;
  std::uint64_t stall_at_;  // a value block whose thread stalls the wave (tests)
  Tickets joined_, score_tickets_, head_tickets_, value_tickets_;
  Progress scores_done_, weights_done_;
  std::atomic<bool> stalled_{false};
  std::unique_ptr<Slice[]> slices_;
};

}  // namespace

Result<std::vector<float>> attention_with_scale(std::span<const float> q, std::span<const float> k,
                                                std::span<const float> v, std::uint64_t n_heads,
                                                std::uint64_t n_kv, std::uint64_t head_dim,
                                                float scale) {
  VEMO_TRY_STATUS(check_heads(n_heads, n_kv, head_dim));
  std::uint64_t m = 0;
  if (!mul_ok(n_heads, head_dim, m) || q.size() != m) {
    return fail(ErrorKind::ShapeMismatch, "attention q shape");
  }
  std::uint64_t kv_w = 0;
  if (!mul_ok(n_kv, head_dim, kv_w) || k.size() != v.size() || k.size() % kv_w != 0) {
    return fail(ErrorKind::ShapeMismatch, "attention kv cache shape");
  }
  std::vector<float> out(m, 0.0f);
  const std::uint64_t t_rows = k.size() / kv_w;
  if (t_rows == 0) return out;
  const Heads hs{n_kv, n_heads / n_kv, head_dim, m};
  const bool avx2 = cpu::has_avx2_fma();
  std::uint64_t work = 0;
  add_work(work, t_rows, hs);
  const std::uint64_t threads = pool_threads();
  if (work < detail::kParallelWork || threads == 1) {
    RowRunner(hs, avx2, scale, n_heads * t_rows)
        .run(q.data(), k.data(), v.data(), t_rows, 0, n_kv, out.data());
    return out;
  }
  const auto p = std::make_unique_for_overwrite<float[]>(n_heads * t_rows);
  const detail::RowArgs a{q.data(), k.data(), v.data(), out.data(), p.get(), 0,
                          t_rows,   n_kv,     hs.group, head_dim,   scale};
  PooledRow row(a, avx2, n_heads, threads);
  parallel::for_each_range(threads, 1, [&](std::uint64_t, std::uint64_t) { row.join(); });
  return out;
}

Result<std::vector<float>> attention_causal_with_scale(
    std::span<const float> q, std::span<const float> k, std::span<const float> v,
    std::uint64_t n_heads, std::uint64_t n_kv, std::uint64_t head_dim,
    std::optional<std::uint64_t> window, float scale) {
  std::vector<float> out(q.size());
  VEMO_TRY_STATUS(
      attention_causal_with_scale_into(q, k, v, n_heads, n_kv, head_dim, window, scale, out));
  return out;
}

Status attention_causal_with_scale_into(std::span<const float> q, std::span<const float> k,
                                        std::span<const float> v, std::uint64_t n_heads,
                                        std::uint64_t n_kv, std::uint64_t head_dim,
                                        std::optional<std::uint64_t> window, float scale,
                                        std::span<float> out) {
  std::uint64_t m = 0;
  if (!mul_ok(n_heads, head_dim, m) || m == 0 || q.size() % m != 0) {
    return fail(ErrorKind::ShapeMismatch, "attention_causal q shape");
  }
  const std::uint64_t rows = q.size() / m;
  std::uint64_t kv_w = 0;
  if (rows == 1) {
    // An overflowing width cannot describe any cache: the view's own test fails.
    if (!mul_ok(n_kv, head_dim, kv_w))
      return fail(ErrorKind::ShapeMismatch, "sliding kv view shape");
    VEMO_TRY(view, kv_sliding_view(k, v, kv_w, window));
    VEMO_TRY(row, attention_with_scale(q, view.first, view.second, n_heads, n_kv, head_dim, scale));
    if (out.size() != row.size()) return out_len_error(out.size(), row.size());
    std::copy(row.begin(), row.end(), out.begin());
    return {};
  }
  if (rows == 0) {
    if (!out.empty()) return out_len_error(out.size(), 0);
    return {};
  }
  // A single row's call would report these; testing them here keeps the row count
  // defined (no division by a zero width) and never reads values past the end of v.
  // Once they pass no row can fail, so the rows need no error path.
  VEMO_TRY_STATUS(check_heads(n_heads, n_kv, head_dim));
  kv_w = n_kv * head_dim;  // n_kv <= n_heads, so no larger than m
  const std::uint64_t t_rows = k.size() / kv_w;
  if (v.size() < t_rows * kv_w) return fail(ErrorKind::ShapeMismatch, "attention kv cache shape");
  if (out.size() != q.size()) return out_len_error(out.size(), q.size());
  // The lane blocks write every value of a non-empty cache; an empty one gives zeros.
  if (t_rows == 0) {
    std::fill(out.begin(), out.end(), 0.0f);
    return {};
  }

  const Heads hs{n_kv, n_heads / n_kv, head_dim, m};
  const bool causal = rows == t_rows;
  // Cache rows [from, to) seen by query row i.
  auto seen = [&](std::uint64_t i) {
    const std::uint64_t to = causal ? i + 1 : t_rows;
    return std::pair{window_skip(to, window), to};
  };
  std::uint64_t work = 0;
  for (std::uint64_t i = 0; i < rows && work < detail::kParallelWork; ++i) {
    const auto [from, to] = seen(i);
    add_work(work, to - from, hs);
  }
  const std::uint64_t threads = pool_threads();
  const bool pooled = work >= detail::kParallelWork && threads > 1;
  const std::uint64_t max_seen = t_rows - window_skip(t_rows, window);
  const bool avx512 = cpu::has_avx512f(), avx2 = cpu::has_avx2_fma();
  if (avx2 && rows >= kMinLaneRows) {
    // One query row per vector lane; items of a run of lane blocks by one
    // key/value head. Row s of a causal call costs s + 1 cache rows, so items
    // are taken from both ends of the rows in turn, which keeps the ranges of
    // items that the pool hands out of similar cost.
    const std::uint64_t width = avx512 ? detail::kLanesAvx512 : detail::kLanesAvx2;
    const std::uint64_t blocks = ceil_div(rows, width);
    // The longest runs that still leave some eight items per thread: every
    // item packs the key and value rows it sees once more.
    const std::uint64_t run_blocks = std::clamp<std::uint64_t>(
        blocks * n_kv / (8 * (pooled ? threads : 1)), 1, detail::kMaxRunBlocks);
    const std::uint64_t run_rows = width * run_blocks;
    const std::uint64_t runs = ceil_div(rows, run_rows);
    const std::uint64_t max_span = std::min(t_rows, max_seen + run_rows - 1);
    auto items = [&](std::uint64_t i0, std::uint64_t i1) {
      const auto scratch = std::make_unique_for_overwrite<float[]>(
          detail::lane_scratch(width, hs.group, head_dim, max_span));
      std::vector<std::uint32_t> masks(max_span);
      std::uint64_t from[detail::kLanesAvx512 * detail::kMaxRunBlocks];
      std::uint64_t to[detail::kLanesAvx512 * detail::kMaxRunBlocks];
      for (std::uint64_t it = i0; it < i1; ++it) {
        const std::uint64_t o = it / n_kv, j = it % n_kv;
        const std::uint64_t r0 = (o % 2 == 0 ? o / 2 : runs - 1 - o / 2) * run_rows;
        const std::uint64_t n = std::min(run_rows, rows - r0);
        for (std::uint64_t r = 0; r < ceil_div(n, width) * width; ++r)
          std::tie(from[r], to[r]) = seen(r0 + std::min(r, n - 1));
        const detail::LaneRun b{.q = q.data() + r0 * m,
                                .k = k.data(),
                                .v = v.data(),
                                .out = out.data() + r0 * m,
                                .rows = n,
                                .j = j,
                                .group = hs.group,
                                .head_dim = head_dim,
                                .n_kv = n_kv,
                                .m = m,
                                .scale = scale,
                                .from = from,
                                .to = to,
                                .scratch = scratch.get(),
                                .masks = masks.data()};
        if (avx512) {
          detail::lane_run_avx512(b);
        } else {
          detail::lane_run_avx2(b);
        }
      }
    };
    if (pooled) {
      parallel::for_each_range(runs * n_kv, 1, items);
    } else {
      items(0, runs * n_kv);
    }
    return {};
  }
  // The rows below add their value sums onto the output, from +0.0.
  std::fill(out.begin(), out.end(), 0.0f);
  const std::uint64_t block_rows = pooled ? kRowBlock : rows;
  const std::uint64_t blocks = ceil_div(rows, block_rows);
  // Each item runs whole rows; heads are split too only when there are too few
  // row blocks to keep every thread busy while the longest rows finish.
  const std::uint64_t wanted = 4 * threads;
  const HeadChunks chunks{n_kv,
                          pooled && blocks < wanted ? std::min(n_kv, ceil_div(wanted, blocks)) : 1};
  const std::uint64_t widest = ceil_div(n_kv, chunks.chunks);
  // Item b * chunks + c: head run c of the rows of block b, row after row.
  auto items = [&](std::uint64_t i0, std::uint64_t i1) {
    RowRunner runner(hs, avx2, scale, widest * hs.group * max_seen);
    for (std::uint64_t it = i0; it < i1; ++it) {
      const std::uint64_t c = it % chunks.chunks, r0 = it / chunks.chunks * block_rows;
      const std::uint64_t r1 = std::min(rows, r0 + block_rows);
      for (std::uint64_t i = r0; i < r1; ++i) {
        const auto [from, to] = seen(i);
        runner.run(q.data() + i * m, k.data() + from * kv_w, v.data() + from * kv_w, to - from,
                   chunks.begin(c), chunks.end(c), out.data() + i * m);
      }
    }
  };
  if (pooled) {
    parallel::for_each_range(blocks * chunks.chunks, 1, items);
  } else {
    items(0, 1);
  }
  return {};
}

}  // namespace vemo::ops
