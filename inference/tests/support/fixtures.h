// The shared test data folder (real tokenizer files and their reference
// results) and the one rule for tests that need it: a missing fixture skips
// the test with a message, except under CI=true, where it fails, so a CI run
// cannot pass without having run them.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string_view>

#ifndef VEMO_FIXTURES_DIR
#error "VEMO_FIXTURES_DIR must name the shared fixtures folder"
#endif

namespace vemo::test {

inline std::filesystem::path fixtures_dir() {
  return VEMO_FIXTURES_DIR;
}

// True when a missing fixture must fail the test instead of skipping it.
inline bool fixtures_required() {
  const char* ci = std::getenv("CI");
  return ci != nullptr && std::string_view(ci) == "true";
}

}  // namespace vemo::test

// Ends the running test when `where` does not exist: a failure when fixtures
// are required, a skip otherwise. Use it in the test body (it returns).
#define VEMO_REQUIRE_FIXTURE(where)                                                     \
  do {                                                                                  \
    const std::filesystem::path vemo_fixture_path_ = (where);                           \
    if (!std::filesystem::exists(vemo_fixture_path_)) {                                 \
      if (::vemo::test::fixtures_required()) {                                          \
        FAIL() << "fixture missing (required because CI=true): " << vemo_fixture_path_; \
      }                                                                                 \
      GTEST_SKIP() << "fixture missing: " << vemo_fixture_path_;                        \
    }                                                                                   \
  } while (false)
