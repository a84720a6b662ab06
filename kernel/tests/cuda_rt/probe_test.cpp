/*
 * Checks how nvidia_smi_name and device_info behave against a fake tool whose behaviour each case
 * picks through FAKE_NVIDIA_SMI_MODE, set with ScopedEnv for one case at a time. PATH is pointed
 * at an empty directory to make the tool unfindable, and FAKE_CUDA_DEVICES sets the count that
 * device_info falls back to. Tests that run the fake first assert fakes_on_loader_path, so they
 * only pass when run through ctest.
 */
#include <pthread.h>

#include <csignal>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "cuda_rt/cuda_rt.h"
#include "cuda_rt/fake_cuda_env.h"

namespace vemo::cuda_rt {
namespace {

using test::ScopedEnv;

TEST(NvidiaSmiName, FirstLineOfASuccessfulRun) {
  ASSERT_TRUE(test::fakes_on_loader_path()) << "run through ctest";
  struct Case {
    const char* mode;
    std::optional<std::string> want;
  };
  // Modes with no name expect nullopt, including one that printed a name and then failed, so a
  // name counts only from a successful exit.
  const Case cases[] = {
      {"name", "Fake GPU 9000"},
      {"crlf", "Fake GPU A"},
      {"args", "2|--query-gpu=name|--format=csv,noheader"},
      {"stdin", "stdin=/dev/null"},
      {"fds", "pipe fds=1"},  // the read end is closed on exec
      {"flood-stdout", "Fake GPU Flood"},  // more than a pipe holds
      {"flood-stderr", "Fake GPU Quiet"},  // standard error cannot block the child
      {"nothing", std::nullopt},
      {"blank", std::nullopt},
      {"fail", std::nullopt},  // printed a name, then exited with status 3
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    ScopedEnv mode("FAKE_NVIDIA_SMI_MODE", c.mode);
    EXPECT_EQ(nvidia_smi_name(), c.want);
  }
}

// Counts this process's open descriptors by listing /proc/self/fd; the listing's own descriptor is
// counted both times, so the two counts compare evenly.
std::size_t open_descriptors() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    ++n;
  }
  return n;
}

TEST(NvidiaSmiName, LeavesNoDescriptorOpen) {
  ASSERT_TRUE(test::fakes_on_loader_path()) << "run through ctest";
  test::EmptyDir no_tool;
  ASSERT_FALSE(no_tool.path().empty());
  // Taken before any run, so a pipe end left open by a success, a failed exit, empty output, a
  // flood or a tool not found would raise the final count.
  const std::size_t before = open_descriptors();
  for (const char* mode : {"name", "fail", "nothing", "flood-stdout"}) {
    ScopedEnv smi("FAKE_NVIDIA_SMI_MODE", mode);
    (void)nvidia_smi_name();
  }
  {
    ScopedEnv path("PATH", no_tool.path().c_str());
    EXPECT_EQ(nvidia_smi_name(), std::nullopt);
  }
  EXPECT_EQ(open_descriptors(), before);
}

TEST(NvidiaSmiName, MissingToolGivesNothing) {
  // The mode would give a name, so nullopt can only come from the tool not being found on the
  // empty PATH.
  ScopedEnv mode("FAKE_NVIDIA_SMI_MODE", "name");
  test::EmptyDir no_tool;
  ASSERT_FALSE(no_tool.path().empty());
  ScopedEnv path("PATH", no_tool.path().c_str());
  EXPECT_EQ(nvidia_smi_name(), std::nullopt);
}

TEST(NvidiaSmiName, ToolStartsWithSignalsUnblockedAndDefaultPipeSignal) {
  ASSERT_TRUE(test::fakes_on_loader_path()) << "run through ctest";
  ScopedEnv mode("FAKE_NVIDIA_SMI_MODE", "signals");
  // The loading thread blocks two signals and ignores SIGPIPE and SIGUSR2, as
  // a host may; only the ignored SIGUSR2 may reach the tool, which shows that
  // the tool reports the state it was started with.
  sigset_t block;
  sigset_t old_mask;
  sigemptyset(&block);
  sigaddset(&block, SIGUSR1);
  sigaddset(&block, SIGTERM);
  ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &block, &old_mask), 0);
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  struct sigaction old_pipe {};
  struct sigaction old_usr2 {};
  sigaction(SIGPIPE, &ignore, &old_pipe);
  sigaction(SIGUSR2, &ignore, &old_usr2);
  const auto got = nvidia_smi_name();
  // Restored in reverse order and before any ASSERT, which returns early and would leave this
  // thread blocking and ignoring the signals.
  sigaction(SIGUSR2, &old_usr2, nullptr);
  sigaction(SIGPIPE, &old_pipe, nullptr);
  pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);

  ASSERT_TRUE(got.has_value());
  unsigned long long blocked = 0;
  unsigned long long ignored = 0;
  ASSERT_EQ(std::sscanf(got->c_str(), "blk=%llx ign=%llx", &blocked, &ignored), 2) << *got;
  // The tool's masks put signal n at bit n - 1, so signal 1 is bit 0.
  const auto bit = [](int sig) { return 1ULL << (sig - 1); };
  EXPECT_EQ(blocked & (bit(SIGUSR1) | bit(SIGTERM)), 0u) << *got;
  // SIGPIPE must be back at its default in the tool, while SIGUSR2, ignored across exec, stays
  // ignored.
  EXPECT_EQ(ignored & bit(SIGPIPE), 0u) << *got;
  EXPECT_NE(ignored & bit(SIGUSR2), 0u) << *got;
}

TEST(DeviceInfo, NamesTheDeviceOrCountsDevices) {
  ASSERT_TRUE(test::fakes_on_loader_path()) << "run through ctest";
  test::EmptyDir no_tool;
  ASSERT_FALSE(no_tool.path().empty());
  struct Case {
    const char* devices;
    const char* smi_mode;
    bool tool_on_path;
    const char* want;
  };
  // A name from the tool is the answer; with no name, a failed run or no tool on PATH, the text is
  // the FAKE_CUDA_DEVICES count, e.g. 3 devices and a blank name give "3 device(s)".
  const Case cases[] = {
      {"1", "name", true, "Fake GPU 9000"},
      {"2", "crlf", true, "Fake GPU A"},
      {"1", "nothing", true, "1 device(s)"},
      {"3", "blank", true, "3 device(s)"},
      {"2", "fail", true, "2 device(s)"},
      {"1", "name", false, "1 device(s)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    ScopedEnv devices("FAKE_CUDA_DEVICES", c.devices);
    ScopedEnv mode("FAKE_NVIDIA_SMI_MODE", c.smi_mode);
    std::optional<ScopedEnv> path;
    // PATH is overridden only in the case without the tool; the optional ends with the iteration.
    if (!c.tool_on_path) path.emplace("PATH", no_tool.path().c_str());
    auto text = device_info();
    ASSERT_TRUE(text) << text.error().fmt();
    EXPECT_EQ(*text, c.want);
    // The probe only looks: both libraries are closed again.
    EXPECT_FALSE(test::loaded_now("libcublas.so.12"));
    EXPECT_FALSE(test::loaded_now("libcudart.so.12"));
  }
}

}  // namespace
}  // namespace vemo::cuda_rt
