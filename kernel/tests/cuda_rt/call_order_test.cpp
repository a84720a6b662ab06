// Order of the dynamic-loader calls of the GPU back end and the device probe.
// This binary is linked with --wrap for dlopen, dlsym, dlerror and dlclose, so
// every such call, ours included, passes through the recorders below.
#include <dlfcn.h>
#include <link.h>

#include <array>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "compute/compute.h"
#include "cuda_rt/cuda_rt.h"
#include "cuda_rt/fake_cuda_env.h"

extern "C" {
void* __real_dlopen(const char* name, int flags);
void* __real_dlsym(void* handle, const char* name);
char* __real_dlerror();
int __real_dlclose(void* handle);
}

namespace vemo::test {
namespace {

// One recording at a time; lines also go to `sink` when set, so they interleave
// with the replacement libraries' own call log.
struct Recorder {
  std::mutex mutex;
  bool on = false;
  std::vector<std::string> lines;
  void (*sink)(const char*) = nullptr;

  void add(std::string line) {
    std::lock_guard<std::mutex> lock(mutex);
    if (!on) return;
    if (sink != nullptr) sink(line.c_str());
    lines.push_back(std::move(line));
  }
};

Recorder& recorder() {
  static Recorder r;
  return r;
}

std::string base_name(const char* path) {
  const std::string p = path != nullptr ? path : "";
  const auto slash = p.rfind('/');
  return slash == std::string::npos ? p : p.substr(slash + 1);
}

}  // namespace
}  // namespace vemo::test

extern "C" {

void* __wrap_dlopen(const char* name, int flags) {
  vemo::test::recorder().add(
      vemo::cat("dlopen ", name != nullptr ? name : "(null)",
                flags == (RTLD_LAZY | RTLD_LOCAL) ? "" : vemo::cat(" flags=", flags)));
  return __real_dlopen(name, flags);
}

void* __wrap_dlsym(void* handle, const char* name) {
  vemo::test::recorder().add(vemo::cat("dlsym ", name));
  return __real_dlsym(handle, name);
}

char* __wrap_dlerror() {
  vemo::test::recorder().add("dlerror");
  return __real_dlerror();
}

int __wrap_dlclose(void* handle) {
  link_map* map = nullptr;
  std::string name = "(unknown)";
  if (dlinfo(handle, RTLD_DI_LINKMAP, &map) == 0 && map != nullptr) {
    name = vemo::test::base_name(map->l_name);
  }
  vemo::test::recorder().add("dlclose " + name);
  return __real_dlclose(handle);
}

}  // extern "C"

namespace vemo::test {
namespace {

using Log = std::vector<std::string>;

// Records the loader calls of one scope.
class Recording {
 public:
  explicit Recording(void (*sink)(const char*) = nullptr) {
    Recorder& r = recorder();
    std::lock_guard<std::mutex> lock(r.mutex);
    r.lines.clear();
    r.sink = sink;
    r.on = true;
  }
  ~Recording() { stop(); }
  Recording(const Recording&) = delete;
  Recording& operator=(const Recording&) = delete;

  Log stop() {
    Recorder& r = recorder();
    std::lock_guard<std::mutex> lock(r.mutex);
    r.on = false;
    r.sink = nullptr;
    return r.lines;
  }
};

// The lines without the error-text reads.
Log without_dlerror(const Log& log) {
  Log out;
  for (const std::string& line : log) {
    if (line != "dlerror") out.push_back(line);
  }
  return out;
}

// Every symbol lookup is preceded by a read that clears a stale error text,
// and followed by one that tells whether it failed.
void expect_each_lookup_between_error_reads(const Log& log) {
  for (std::size_t i = 0; i < log.size(); ++i) {
    if (!log[i].starts_with("dlsym ")) continue;
    SCOPED_TRACE(log[i]);
    ASSERT_GT(i, 0u);
    EXPECT_EQ(log[i - 1], "dlerror");
    ASSERT_LT(i + 1, log.size());
    EXPECT_EQ(log[i + 1], "dlerror");
  }
}

TEST(LoaderCalls, OpenFirstTriesEachNameLazilyInOrder) {
  const std::array<const char*, 4> names = {"vemo_a.so", "vemo_b.so", "vemo_c.so", "vemo_d.so"};
  Recording rec;
  auto lib = cuda_rt::open_first(names);
  const Log log = rec.stop();
  ASSERT_FALSE(lib);
  EXPECT_EQ(without_dlerror(log),
            (Log{"dlopen vemo_a.so", "dlopen vemo_b.so", "dlopen vemo_c.so", "dlopen vemo_d.so"}));
}

TEST(LoaderCalls, ContextLifetime) {
  ASSERT_TRUE(fakes_on_loader_path()) << "run through ctest";
  FakeCuda fake;
  ASSERT_TRUE(fake.ok()) << fake.error();
  std::unique_ptr<CudaContext> ctx;
  {
    Recording rec;
    auto made = CudaContext::create();
    const Log log = rec.stop();
    ASSERT_TRUE(made) << made.error().fmt();
    ctx = std::move(*made);
    expect_each_lookup_between_error_reads(log);
    EXPECT_EQ(without_dlerror(log),
              (Log{"dlopen libcudart.so.12", "dlopen libcublas.so.12", "dlsym cudaMalloc",
                   "dlsym cudaFree", "dlsym cudaMemcpy", "dlsym cudaGetErrorString",
                   "dlsym cublasCreate_v2", "dlsym cublasSgemm_v2"}));
  }
  const std::vector<float> w = {1.0f, 2.0f, 3.0f};
  ASSERT_TRUE(ctx->upload(w));
  fake.reset();

  // Buffers first, then the destroy entry point is looked up and called, then
  // the runtime is closed before cuBLAS.
  ASSERT_NE(fake.event_fn(), nullptr);
  {
    Recording rec(fake.event_fn());
    ctx.reset();
  }
  EXPECT_EQ(fake.log(), (Log{"cudaFree #1", "dlerror", "dlsym cublasDestroy_v2", "dlerror",
                             "cublasDestroy_v2 H1", "dlclose libcudart.so.12",
                             "dlclose libcublas.so.12"}));
}

TEST(LoaderCalls, FailedBuildClosesCublasThenRuntime) {
  ASSERT_TRUE(fakes_on_loader_path()) << "run through ctest";
  struct Case {
    const char* variant;  // folder of a variant library, or nullptr
    const char* fail;     // FAKE_CUDA_FAIL, or nullptr
    Log tail;             // the last lookups and the closes
  };
  const Case cases[] = {
      {"no_cudaMalloc/libcudart.so.12", nullptr,
       {"dlsym cudaMalloc", "dlclose libcublas.so.12", "dlclose libcudart.so.12"}},
      {"no_cublasSgemm_v2/libcublas.so.12", nullptr,
       {"dlsym cublasSgemm_v2", "dlclose libcublas.so.12", "dlclose libcudart.so.12"}},
      {nullptr, "cublasCreate_v2:1:3",
       {"dlsym cublasSgemm_v2", "dlclose libcublas.so.12", "dlclose libcudart.so.12"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tail.front());
    std::optional<Preload> variant;
    if (c.variant != nullptr) {
      variant.emplace(cat(fake_dir(), "/", c.variant));
      ASSERT_TRUE(variant->ok()) << variant->error();
    }
    std::optional<ScopedEnv> fail;
    if (c.fail != nullptr) fail.emplace("FAKE_CUDA_FAIL", c.fail);
    Recording rec;
    auto ctx = CudaContext::create();
    const Log log = without_dlerror(rec.stop());
    ASSERT_FALSE(ctx);
    ASSERT_GE(log.size(), c.tail.size());
    EXPECT_EQ(Log(log.end() - static_cast<std::ptrdiff_t>(c.tail.size()), log.end()), c.tail);
    // No handle is destroyed on a failed build.
    for (const std::string& line : log) EXPECT_NE(line, "dlsym cublasDestroy_v2");
  }
}

TEST(LoaderCalls, ProbeClosesCublasThenRuntimeOnEveryPath) {
  ASSERT_TRUE(fakes_on_loader_path()) << "run through ctest";
  EmptyDir no_tool;
  ASSERT_FALSE(no_tool.path().empty());
  ScopedEnv path("PATH", no_tool.path().c_str());
  struct Case {
    const char* devices;
    bool ok;
    Log log;
  };
  const Case cases[] = {
      {"1", true,
       {"dlopen libcudart.so.12", "dlopen libcublas.so.12", "dlsym cudaGetDeviceCount",
        "dlsym cublasCreate_v2", "dlclose libcublas.so.12", "dlclose libcudart.so.12"}},
      {"0", false,
       {"dlopen libcudart.so.12", "dlopen libcublas.so.12", "dlsym cudaGetDeviceCount",
        "dlclose libcublas.so.12", "dlclose libcudart.so.12"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.devices);
    FakeCuda fake;
    ASSERT_TRUE(fake.ok()) << fake.error();
    ScopedEnv devices("FAKE_CUDA_DEVICES", c.devices);
    Recording rec;
    auto info = cuda_rt::device_info();
    const Log log = rec.stop();
    EXPECT_EQ(info.has_value(), c.ok);
    expect_each_lookup_between_error_reads(log);
    EXPECT_EQ(without_dlerror(log), c.log);
    // The cuBLAS create entry point is only looked up, never called.
    EXPECT_EQ(fake.live_handles(), 0);
    for (const std::string& line : fake.log()) EXPECT_FALSE(line.starts_with("cublasCreate_v2"));
  }
}

TEST(LoaderCalls, CpuModeTouchesNoLibrary) {
  Recording rec;
  auto choice = compute::resolve_compute(compute::ComputeMode::Cpu);
  const Log log = rec.stop();
  ASSERT_TRUE(choice);
  EXPECT_EQ(log, Log{});
}

}  // namespace
}  // namespace vemo::test
