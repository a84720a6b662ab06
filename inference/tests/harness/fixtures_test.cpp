// The rule for tests whose shared fixtures are missing: a skip on a
// developer's machine, a failure in a CI run.
#include "support/fixtures.h"

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

namespace vemo {
namespace {

// Sets CI (or unsets it, for nullptr) for one scope.
class ScopedCi {
 public:
  explicit ScopedCi(const char* value) {
    if (const char* old = std::getenv("CI")) old_ = old;
    if (value != nullptr) {
      setenv("CI", value, 1);
    } else {
      unsetenv("CI");
    }
  }
  ~ScopedCi() {
    if (old_) {
      setenv("CI", old_->c_str(), 1);
    } else {
      unsetenv("CI");
    }
  }
  ScopedCi(const ScopedCi&) = delete;
  ScopedCi& operator=(const ScopedCi&) = delete;

 private:
  std::optional<std::string> old_;
};

TEST(FixtureRule, RequiredOnlyWhenCiIsTrue) {
  struct Case {
    const char* ci;
    bool want;
  };
  const Case cases[] = {{nullptr, false}, {"true", true}, {"false", false}, {"", false}};
  for (const Case& c : cases) {
    ScopedCi ci(c.ci);
    EXPECT_EQ(test::fixtures_required(), c.want) << (c.ci ? c.ci : "(unset)");
  }
}

void require_missing() {
  VEMO_REQUIRE_FIXTURE(test::fixtures_dir() / "no such fixture");
}

TEST(FixtureRule, MissingFixtureFailsInCi) {
  const ScopedCi ci("true");
  EXPECT_FATAL_FAILURE(require_missing(), "fixture missing (required because CI=true)");
}

TEST(FixtureRule, PresentFixtureLetsTheTestRun) {
  const ScopedCi ci("true");
  VEMO_REQUIRE_FIXTURE(std::filesystem::temp_directory_path());
  EXPECT_FALSE(::testing::Test::IsSkipped());
}

}  // namespace
}  // namespace vemo
