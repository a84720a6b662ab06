// Timing records: the per-thread load record and switch, and the millisecond
// formula.
#include "profile/profile.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <thread>

namespace vemo::profile {
namespace {

bool same(const LoadProfile& a, const LoadProfile& b) {
  return a.bundle_ms == b.bundle_ms && a.dequant_ms == b.dequant_ms &&
         a.unrotate_ms == b.unrotate_ms && a.materialize_ms == b.materialize_ms &&
         a.cuda_upload_ms == b.cuda_upload_ms;
}

// Runs on a fresh thread so that no other test's values are seen.
template <class F>
void on_new_thread(F f) {
  std::thread t(f);
  t.join();
}

TEST(ProfileTest, ThreadStartsZeroedAndSwitchedOff) {
  on_new_thread([] {
    EXPECT_FALSE(LOAD_ON);
    EXPECT_TRUE(same(load_profile_take(), LoadProfile{}));
    EXPECT_EQ(load_profile_take().bundle_ms, 0.0);
  });
}

TEST(ProfileTest, SettersIgnoreTheSwitchAdderFollowsIt) {
  on_new_thread([] {
    LOAD_ON = false;
    load_profile_add_unrotate(5.0);
    load_profile_set_materialize(2.5);
    load_profile_set_cuda_upload(1.25);
    LoadProfile off = load_profile_take();
    EXPECT_EQ(off.unrotate_ms, 0.0);
    EXPECT_EQ(off.materialize_ms, 2.5);
    EXPECT_EQ(off.cuda_upload_ms, 1.25);

    LOAD_ON = true;
    load_profile_add_unrotate(0.5);
    load_profile_add_unrotate(0.25);
    load_profile_set_materialize(7.0);  // stored, not added
    LoadProfile on = load_profile_take();
    EXPECT_EQ(on.unrotate_ms, 0.75);
    EXPECT_EQ(on.materialize_ms, 7.0);
    EXPECT_EQ(on.dequant_ms, 0.0);
    EXPECT_EQ(on.bundle_ms, 0.0);
    // Taking a copy does not reset.
    EXPECT_TRUE(same(load_profile_take(), on));
  });
}

TEST(ProfileTest, RecordsArePerThread) {
  on_new_thread([] {
    LOAD_ON = true;
    LOAD.bundle_ms = 3.0;
    load_profile_add_unrotate(1.0);
    on_new_thread([] {
      EXPECT_FALSE(LOAD_ON);
      load_profile_add_unrotate(9.0);
      load_profile_set_materialize(9.0);
      EXPECT_EQ(load_profile_take().materialize_ms, 9.0);
    });
    const LoadProfile mine = load_profile_take();
    EXPECT_EQ(mine.bundle_ms, 3.0);
    EXPECT_EQ(mine.unrotate_ms, 1.0);
    EXPECT_EQ(mine.materialize_ms, 0.0);
  });
}

// (secs + nanos / 1e9) * 1000, in that order, bit for bit.
TEST(ProfileTest, MillisecondsFollowTheFormula) {
  struct Case {
    std::uint64_t secs;
    std::uint32_t nanos;
  };
  const Case cases[] = {{0, 0},
                        {0, 1},
                        {0, 999'999'999},
                        {1, 1},
                        {1, 500'000'000},
                        {3, 123'456'789},
                        {12, 345'678'901},
                        {86'400, 7},
                        {1ull << 53, 999'999'999}};
  for (const Case& c : cases) {
    const double want = (static_cast<double>(c.secs) + static_cast<double>(c.nanos) / 1e9) * 1000.0;
    EXPECT_EQ(millis(c.secs, c.nanos), want) << c.secs << " s " << c.nanos << " ns";
    // A clock duration is split into whole seconds and nanoseconds first (1 s
    // + 1 ns gives a different double than counting nanoseconds / 1e6).
    if (c.secs < 1'000'000'000) {
      const auto d = std::chrono::seconds(c.secs) + std::chrono::nanoseconds(c.nanos);
      EXPECT_EQ(millis(std::chrono::duration_cast<std::chrono::steady_clock::duration>(d)), want)
          << c.secs << " s " << c.nanos << " ns as a duration";
    }
  }
  // The order matters: these differ from secs * 1000 + nanos / 1e6.
  bool some_differ = false;
  for (const Case& c : cases) {
    const double other = static_cast<double>(c.secs) * 1000.0 + static_cast<double>(c.nanos) / 1e6;
    some_differ |= other != millis(c.secs, c.nanos);
  }
  EXPECT_TRUE(some_differ);
}

TEST(ProfileTest, StopwatchMeasuresElapsedTime) {
  Stopwatch sw;
  std::this_thread::sleep_for(std::chrono::milliseconds(2));
  const double ms = sw.elapsed_ms();
  EXPECT_GE(ms, 2.0);
  EXPECT_LT(ms, 10'000.0);
}

TEST(ProfileTest, RecordsStartAtZero) {
  const RunProfile r;
  for (double v :
       {r.prefill_ms, r.decode_ms, r.mixer_matmul_ms, r.ffn_matmul_ms, r.head_matmul_ms}) {
    EXPECT_EQ(v, 0.0);
  }
  const EngineProfile p;
  EXPECT_FALSE(p.run.has_value());
  EXPECT_TRUE(same(p.load, LoadProfile{}));
}

}  // namespace
}  // namespace vemo::profile
