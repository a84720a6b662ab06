// The example host, run as a new user would run it, on a bundle whose reply
// is known: its output must show the reply, the result, the timing and the
// embedding.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <string>

#include "capi.h"

namespace vemo::capi_test {
namespace {

TEST(ExampleHost, ShowsReplyResultTimingAndEmbedding) {
  TempDir dir = write_chain(Chain{});
  const auto [out, status] =
      run_command(std::string("'") + VEMO_EXAMPLE_FILE + "' '" + dir.path().string() + "'");
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << out;
  for (const std::string& line : {
           std::string("  bundle   : ") + dir.path().string() + "\n",
           std::string("  reply    : H\n"),
           "  result   : " + completion_json("H", 1) + "\n",
           std::string("  timing   : 1 generated token, "),
           std::string("  length   : 8 values\n"),
           std::string("  first    : 1.000000 0.000000 0.000000 0.000000 ...\n"),
           std::string("Done: the model is freed.\n"),
       }) {
    EXPECT_NE(out.find(line), std::string::npos) << "missing: " << line << "\nin:\n" << out;
  }
}

TEST(ExampleHost, ReportsALoadFailure) {
  TempDir empty;
  const auto [out, status] =
      run_command(std::string("'") + VEMO_EXAMPLE_FILE + "' '" + empty.path().string() + "' 2>&1");
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << out;
  EXPECT_NE(
      out.find("loading the model failed: format: missing config.json in " + empty.path().string()),
      std::string::npos)
      << out;
}

}  // namespace
}  // namespace vemo::capi_test
