// Several hosts' threads at once, each with its own handle: the threads share
// nothing but the library (and its worker pool), and every result and every
// last error stays exact. Run under ThreadSanitizer by the tsan preset.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "capi.h"

namespace vemo::capi_test {
namespace {

TEST(Threads, EightHandlesCompletingAndEmbeddingAtOnce) {
  constexpr int kThreads = 8;
  constexpr int kRounds = 4;
  // Wide enough that the output-head product is split over the worker pool.
  constexpr std::uint64_t kHidden = 64;
  std::vector<std::unique_ptr<TempDir>> dirs;
  for (int t = 0; t < kThreads; ++t) {
    Chain chain = t % 2 == 0 ? tokenizer_chain('H', kTurnEnd) : plain_chain(5, std::nullopt);
    chain.hidden = kHidden;
    dirs.push_back(std::make_unique<TempDir>(write_chain(chain)));
  }
  std::string zeros;
  for (std::uint64_t k = 1; k < kHidden; ++k) zeros += ",0.0";
  const std::string embedding = embedding_json("1.0" + zeros);

  std::atomic<int> failures{0};
  std::atomic<int> ready{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      const std::string expected =
          t % 2 == 0 ? completion_json("H", 1) : completion_json("<5><5><5><5>", 4);
      VemoModel* m = vemo_model_init(dirs[t]->path().c_str());
      // Start the calls together; a thread whose load failed counts as ready
      // too, so the others are not left waiting for it.
      ++ready;
      if (m == nullptr) {
        ++failures;
        return;
      }
      while (ready.load() < kThreads) std::this_thread::yield();
      std::vector<char> buf(1 << 14);
      for (int round = 0; round < kRounds; ++round) {
        bool ok =
            vemo_complete(m, kHello, R"({"max_tokens":4})", nullptr, buf.data(), buf.size()) == 0 &&
            expected == buf.data() && vemo_last_error() == nullptr;
        ok = ok && vemo_embed(m, "a", buf.data(), buf.size()) == 0 && embedding == buf.data();
        // A failure here is seen on this thread only.
        ok = ok && vemo_embed(m, "", buf.data(), buf.size()) == -1 &&
             last_error() == "empty embedding input";
        if (!ok) ++failures;
      }
      vemo_model_destroy(m);
      if (vemo_last_error() != nullptr) ++failures;
    });
  }
  for (std::thread& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
}

}  // namespace
}  // namespace vemo::capi_test
