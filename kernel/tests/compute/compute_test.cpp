/*
 * Tests how resolve_compute chooses between the CPU and the GPU back end, and what labels and
 * errors it reports. The tests drive replacement CUDA libraries through FAKE_* environment
 * variables, which ScopedEnv sets for one scope. Cpu mode must load nothing. Auto falls back to
 * the CPU when the probe fails, while other mode bytes turn that failure into an Unsupported error
 * behind kCudaWrap. Two tests rerun this binary under the dynamic loader with a chosen folder as
 * its only library path, and the NoCudaChild tests check the errors seen inside that child.
 */
#include "compute/compute.h"

#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <span>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "cuda_rt/cuda_rt.h"
#include "cuda_rt/fake_cuda_env.h"
#include "ops/cpu.h"

namespace vemo::compute {
namespace {

using test::Preload;
using test::ScopedEnv;

// This is the text resolve_compute puts before the probe's formatted error when CUDA is demanded;
// the tests compare against it verbatim.
constexpr const char* kCudaWrap = "compute=cuda requested but CUDA/cuBLAS is unavailable: ";

// The CPU label depends on feature detection, so tests compare against this function rather than
// fixed text; they then pass on machines with and without AVX2/FMA.
std::string expected_cpu_label() {
  return cat("cpu simd=", cpu::has_avx2_fma() ? "avx2" : "scalar");
}

// The process id keeps concurrent runs of this binary from sharing a log file.
std::string temp_path(const char* stem) {
  return (std::filesystem::temp_directory_path() / cat(stem, "_", getpid())).string();
}

TEST(CpuSimdLabel, FollowsFeatureDetection) {
  EXPECT_EQ(cpu_simd_label(), cpu::has_avx2_fma() ? "avx2" : "scalar");
  // Scalar mode is switched off again before any ASSERT can return early, so later tests do not
  // inherit it.
  cpu::force_scalar(true);
  EXPECT_EQ(cpu_simd_label(), "scalar");
  auto choice = resolve_compute(ComputeMode::Cpu);
  cpu::force_scalar(false);
  ASSERT_TRUE(choice);
  EXPECT_FALSE(choice->use_cuda);
  EXPECT_EQ(choice->label, "cpu simd=scalar");
}

TEST(ResolveCompute, CpuModeNeverProbes) {
  ASSERT_TRUE(test::fakes_on_loader_path()) << "run through ctest";
  const std::string loads = temp_path("vemo_cuda_loads");
  const std::string calls = temp_path("vemo_smi_calls");
  // Leftovers from an earlier run are removed, so that the files' absence proves Cpu mode started
  // no probe.
  std::filesystem::remove(loads);
  std::filesystem::remove(calls);
  ScopedEnv load_log("FAKE_CUDA_LOAD_LOG", loads.c_str());
  ScopedEnv call_log("FAKE_NVIDIA_SMI_CALLS", calls.c_str());
  // The "name" mode makes the later Auto probe report a device name, giving the label "cuda Fake
  // GPU 9000".
  ScopedEnv mode("FAKE_NVIDIA_SMI_MODE", "name");

  auto choice = resolve_compute(ComputeMode::Cpu);
  ASSERT_TRUE(choice);
  EXPECT_FALSE(choice->use_cuda);
  EXPECT_EQ(choice->label, expected_cpu_label());
  EXPECT_FALSE(std::filesystem::exists(loads));
  EXPECT_FALSE(std::filesystem::exists(calls));

  // The same logs do record a probe, so their absence above means something.
  auto probed = resolve_compute(ComputeMode::Auto);
  ASSERT_TRUE(probed);
  EXPECT_TRUE(probed->use_cuda);
  EXPECT_EQ(probed->label, "cuda Fake GPU 9000");
  EXPECT_TRUE(std::filesystem::exists(loads));
  EXPECT_TRUE(std::filesystem::exists(calls));
  std::filesystem::remove(loads);
  std::filesystem::remove(calls);
}

TEST(ResolveCompute, LabelOfAWorkingDevice) {
  ASSERT_TRUE(test::fakes_on_loader_path()) << "run through ctest";
  struct Case {
    const char* devices;
    const char* smi_mode;
    const char* want;
  };
  // The label takes the query tool's first line. When the tool prints nothing or fails, the label
  // gives the device count instead.
  const Case cases[] = {
      {"1", "name", "cuda Fake GPU 9000"},
      {"3", "crlf", "cuda Fake GPU A"},  // first line, carriage return trimmed
      {"1", "nothing", "cuda 1 device(s)"},
      {"4", "fail", "cuda 4 device(s)"},
  };
  for (const Case& c : cases) {
    ScopedEnv devices("FAKE_CUDA_DEVICES", c.devices);
    ScopedEnv smi("FAKE_NVIDIA_SMI_MODE", c.smi_mode);
    // Byte 1 is the CPU mode (see EveryModeByte). The bytes 0, 2 and 255 all try CUDA, so with a
    // working device each must give the same label.
    for (int b : {0, 2, 255}) {
      SCOPED_TRACE(cat(c.smi_mode, " mode ", b));
      auto choice = resolve_compute(static_cast<ComputeMode>(b));
      ASSERT_TRUE(choice) << choice.error().fmt();
      EXPECT_TRUE(choice->use_cuda);
      EXPECT_EQ(choice->label, c.want);
    }
  }
}

TEST(ResolveCompute, EveryModeByte) {
  ASSERT_TRUE(test::fakes_on_loader_path()) << "run through ctest";
  // Without the query tool the sweep starts no process; its label is tested
  // with the tool elsewhere.
  test::EmptyDir no_tool;
  // The sweep needs a real empty folder to put on PATH; an empty string would not hide the tool.
  ASSERT_FALSE(no_tool.path().empty());
  ScopedEnv path("PATH", no_tool.path().c_str());
  // Held open, the libraries are not loaded afresh by each of the 512 probes.
  test::FakeCuda fake;
  ASSERT_TRUE(fake.ok()) << fake.error();
  for (int b = 0; b <= 255; ++b) {
    SCOPED_TRACE(b);
    const auto m = static_cast<ComputeMode>(b);
    {
      auto choice = resolve_compute(m);
      ASSERT_TRUE(choice) << choice.error().fmt();
      // With one device, only byte 1 picks the CPU; every other byte uses CUDA.
      EXPECT_EQ(choice->use_cuda, b != 1);
      EXPECT_EQ(choice->label, b == 1 ? expected_cpu_label() : "cuda 1 device(s)");
    }
    {
      ScopedEnv devices("FAKE_CUDA_DEVICES", "0");
      auto choice = resolve_compute(m);
      // With zero devices, bytes 0 and 1 end on the CPU, while every byte from 2 up demands CUDA
      // and fails.
      if (b <= 1) {
        ASSERT_TRUE(choice);
        EXPECT_FALSE(choice->use_cuda);
        EXPECT_EQ(choice->label, expected_cpu_label());
      } else {
        ASSERT_FALSE(choice);
        EXPECT_EQ(choice.error().kind, ErrorKind::Unsupported);
        // fmt prefixes the kind, and the probe's own formatted error is nested after kCudaWrap, so
        // "unsupported: " appears twice.
        EXPECT_EQ(choice.error().fmt(),
                  "unsupported: compute=cuda requested but CUDA/cuBLAS is unavailable: "
                  "unsupported: cudaGetDeviceCount status=0 count=0");
      }
    }
  }
}

TEST(ResolveCompute, ProbeFailures) {
  ASSERT_TRUE(test::fakes_on_loader_path()) << "run through ctest";
  const std::string dir = test::fake_dir();
  struct Case {
    const char* knob;
    const char* value;
    std::string preload;  // a variant library loaded first, or empty
    std::string want;
  };
  // The cases cover a zero or negative device count, a failing status, and variant libraries that
  // lack one entry point. want is the probe's own message, without a kind prefix.
  const Case cases[] = {
      {"FAKE_CUDA_DEVICES", "0", "", "cudaGetDeviceCount status=0 count=0"},
      {"FAKE_CUDA_DEVICES", "-2", "", "cudaGetDeviceCount status=0 count=-2"},
      {"FAKE_CUDA_FAIL", "cudaGetDeviceCount:1:35", "", "cudaGetDeviceCount status=35 count=0"},
      {"FAKE_CUDA_FAIL", "cudaGetDeviceCount:1:-1", "", "cudaGetDeviceCount status=-1 count=0"},
      {nullptr, nullptr, dir + "/no_cudaGetDeviceCount/libcudart.so.12",
       dir + "/no_cudaGetDeviceCount/libcudart.so.12: undefined symbol: cudaGetDeviceCount"},
      {nullptr, nullptr, dir + "/no_cublasCreate_v2/libcublas.so.12",
       dir + "/no_cublasCreate_v2/libcublas.so.12: undefined symbol: cublasCreate_v2"},
  };
  ScopedEnv smi("FAKE_NVIDIA_SMI_MODE", "name");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    {
      std::optional<ScopedEnv> knob;
      // The knob and the variant live only in this inner scope, so they are gone before the
      // loaded-library checks below.
      if (c.knob != nullptr) knob.emplace(c.knob, c.value);
      std::optional<Preload> variant;
      if (!c.preload.empty()) {
        variant.emplace(c.preload);
        ASSERT_TRUE(variant->ok()) << variant->error();
      }
      auto probe = cuda_rt::device_info();
      ASSERT_FALSE(probe);
      EXPECT_EQ(probe.error().kind, ErrorKind::Unsupported);
      EXPECT_EQ(probe.error().message, c.want);

      auto auto_choice = resolve_compute(ComputeMode::Auto);
      ASSERT_TRUE(auto_choice);
      EXPECT_FALSE(auto_choice->use_cuda);
      EXPECT_EQ(auto_choice->label, expected_cpu_label());

      // 2 and 255 are the lowest and highest bytes that demand CUDA.
      for (int b : {2, 255}) {
        auto cuda = resolve_compute(static_cast<ComputeMode>(b));
        ASSERT_FALSE(cuda);
        EXPECT_EQ(cuda.error().kind, ErrorKind::Unsupported);
        EXPECT_EQ(cuda.error().message, cat(kCudaWrap, "unsupported: ", c.want));
      }
    }
    // Whether the probe fails or the variant scope ends, neither library may stay loaded.
    EXPECT_FALSE(test::loaded_now("libcublas.so.12"));
    EXPECT_FALSE(test::loaded_now("libcudart.so.12"));
  }
}

// Runs this test binary again through the dynamic loader with its cache off
// and only `lib_dir` on the library path, so no CUDA library is found unless
// that folder holds one. The child runs the NoCudaChild tests selected by
// VEMO_NO_CUDA_CHILD and must pass all of them without skipping; CTest does
// not list them, as they only mean something in such a child.
void run_child(const std::string& lib_dir, const char* scenario, int want_tests) {
  // The path to the x86-64 loader is fixed; without it the test is skipped rather than failed.
  const char* loader = "/lib64/ld-linux-x86-64.so.2";
  if (!std::filesystem::exists(loader)) GTEST_SKIP() << "no " << loader;
  char exe[PATH_MAX];
  // readlink adds no terminator, hence the room left for one and the explicit '\0'.
  const ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
  ASSERT_GT(n, 0);
  exe[n] = '\0';
  const std::string out = temp_path("vemo_no_cuda_child");
  // Paths are single-quoted for the shell, and the child's combined output goes to a file that is
  // read back below.
  const std::string cmd = cat("VEMO_NO_CUDA_CHILD=", scenario, " ", loader,
                              " --inhibit-cache --library-path '", lib_dir, "' '", exe,
                              "' '--gtest_filter=NoCudaChild.*' > '", out, "' 2>&1");
  const int rc = std::system(cmd.c_str());
  std::ifstream in(out);
  std::stringstream text;
  text << in.rdbuf();
  std::filesystem::remove(out);
  EXPECT_EQ(rc, 0) << text.str();
  // Matching the exact pass count catches a child that ran fewer tests than expected. Any skip
  // also fails, since NoCudaChild tests skip outside a child.
  EXPECT_NE(text.str().find(cat("[  PASSED  ] ", want_tests, " test")), std::string::npos)
      << text.str();
  EXPECT_EQ(text.str().find("SKIPPED"), std::string::npos) << text.str();
}

// Only an exact match counts, so one scenario name never enables the tests of another.
bool in_child(const char* scenario) {
  const char* s = std::getenv("VEMO_NO_CUDA_CHILD");
  return s != nullptr && std::string(s) == scenario;
}

// With its cache off the loader still searches its default folders; a CUDA
// library installed in one of them would be found there.
std::optional<std::string> in_default_folder(std::span<const char* const, 4> names) {
  for (const char* dir : {"/lib/x86_64-linux-gnu", "/usr/lib/x86_64-linux-gnu", "/lib64",
                          "/usr/lib64", "/lib", "/usr/lib"}) {
    for (const char* name : names) {
      const std::filesystem::path p = std::filesystem::path(dir) / name;
      if (std::filesystem::exists(p)) return p.string();
    }
  }
  return std::nullopt;
}

TEST(NoCudaLibraries, MachineWithoutTheRuntime) {
  // An installed runtime would be found by the child even with no folder given, so the scenario
  // cannot be built here.
  if (auto found = in_default_folder(cuda_rt::CUDART_CANDIDATES)) {
    GTEST_SKIP() << *found << " is in a default folder of the loader";
  }
  test::EmptyDir no_libs;
  ASSERT_FALSE(no_libs.path().empty());
  // 2 is the number of NoCudaChild tests, which each scenario must pass.
  run_child(no_libs.path(), "none", 2);
}

TEST(NoCudaLibraries, MachineWithoutCublas) {
  if (auto found = in_default_folder(cuda_rt::CUBLAS_CANDIDATES)) {
    GTEST_SKIP() << *found << " is in a default folder of the loader";
  }
  // That folder holds only a runtime library, so the child fails at cuBLAS.
  run_child(test::fake_dir() + "/runtime_only", "runtime_only", 2);
}

TEST(NoCudaChild, NoCandidateOfEitherTable) {
  if (!in_child("none") && !in_child("runtime_only")) GTEST_SKIP() << "runs in a child only";
  // The text names the runtime when no library is present and cuBLAS when only the runtime is.
  const std::string want =
      in_child("none")
          ? "dlopen: libcudart.dylib: libcudart.dylib: cannot open shared object file: No such "
            "file or directory"
          : "dlopen: libcublas.dylib: libcublas.dylib: cannot open shared object file: No such "
            "file or directory";
  auto ctx = CudaContext::create();
  ASSERT_FALSE(ctx);
  EXPECT_EQ(ctx.error().kind, ErrorKind::Unsupported);
  EXPECT_EQ(ctx.error().message, want);
  // In runtime_only the runtime was opened, then closed on the failure; it must not stay loaded.
  EXPECT_FALSE(test::loaded_now("libcudart.so.12"));

  auto probe = cuda_rt::device_info();
  ASSERT_FALSE(probe);
  EXPECT_EQ(probe.error().kind, ErrorKind::Unsupported);
  EXPECT_EQ(probe.error().message, want);
  EXPECT_FALSE(test::loaded_now("libcudart.so.12"));
}

TEST(NoCudaChild, AutoFallsBackCudaFails) {
  if (!in_child("none") && !in_child("runtime_only")) GTEST_SKIP() << "runs in a child only";
  const char* table_tail = in_child("none") ? "libcudart.dylib" : "libcublas.dylib";
  auto choice = resolve_compute(ComputeMode::Auto);
  ASSERT_TRUE(choice);
  EXPECT_FALSE(choice->use_cuda);
  EXPECT_EQ(choice->label, expected_cpu_label());
  auto cuda = resolve_compute(ComputeMode::Cuda);
  ASSERT_FALSE(cuda);
  EXPECT_EQ(cuda.error().fmt(),
            cat("unsupported: ", kCudaWrap, "unsupported: dlopen: ", table_tail, ": ", table_tail,
                ": cannot open shared object file: No such file or directory"));
}

// Against whatever CUDA libraries the machine has (registered separately,
// without the replacements on the loader's path).
TEST(RealCuda, ProbeOfInstalledLibraries) {
  if (test::fakes_on_loader_path()) GTEST_SKIP() << "replacement libraries are on the loader path";
  // A machine without the runtime is a case of its own, not a reason to skip.
  std::optional<std::string> no_runtime;
  {
    // The runtime is opened on its own to learn whether the machine has one. It is closed again
    // when lib leaves this scope.
    auto lib = cuda_rt::open_first(cuda_rt::CUDART_CANDIDATES);
    if (!lib) no_runtime = lib.error().message;
  }
  auto probe = cuda_rt::device_info();
  auto auto_choice = resolve_compute(ComputeMode::Auto);
  auto cuda = resolve_compute(ComputeMode::Cuda);
  ASSERT_TRUE(auto_choice);
  // Without a runtime, the probe must fail with the same message that open_first gave.
  if (no_runtime) {
    ASSERT_FALSE(probe);
    EXPECT_EQ(probe.error().message, *no_runtime);
  }
  if (probe) {
    EXPECT_TRUE(auto_choice->use_cuda);
    EXPECT_EQ(auto_choice->label, "cuda " + *probe);
    ASSERT_TRUE(cuda);
    EXPECT_EQ(cuda->label, "cuda " + *probe);
    return;
  }
  std::cout << "probe: " << probe.error().fmt() << "\n";
  EXPECT_EQ(probe.error().kind, ErrorKind::Unsupported);
  EXPECT_FALSE(auto_choice->use_cuda);
  EXPECT_EQ(auto_choice->label, expected_cpu_label());
  ASSERT_FALSE(cuda);
  EXPECT_EQ(cuda.error().kind, ErrorKind::Unsupported);
  // The CUDA error is kCudaWrap followed by the probe's whole formatted error, kind included.
  EXPECT_EQ(cuda.error().message, kCudaWrap + probe.error().fmt());
}

}  // namespace
}  // namespace vemo::compute
