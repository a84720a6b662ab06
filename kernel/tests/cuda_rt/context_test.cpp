#include <algorithm>
#include <bit>
#include <cstdint>
#include <limits>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cuda_rt/cuda_rt.h"
#include "cuda_rt/fake_cuda_env.h"
#include "ops/linear.h"

namespace vemo {
namespace {

using test::FakeCuda;
using test::Preload;
using test::ScopedEnv;
using Log = std::vector<std::string>;

std::vector<float> random_floats(std::size_t n, std::uint32_t seed) {
  std::mt19937 gen(seed);
  std::uniform_real_distribution<float> dist(-2.0f, 2.0f);
  std::vector<float> v(n);
  for (float& f : v) f = dist(gen) * (gen() % 3 == 0 ? 1e-3f : 1.0f);
  return v;
}

// y[r][o] = sum over i in order from +0.0 of w[o][i] * x[r][i], each product
// rounded on its own.
std::vector<float> reference(const std::vector<float>& x, const std::vector<float>& w,
                             std::size_t out_f, std::size_t in_f) {
  const std::size_t rows = x.size() / in_f;
  std::vector<float> y(rows * out_f);
  for (std::size_t r = 0; r < rows; ++r) {
    for (std::size_t o = 0; o < out_f; ++o) {
      float s = 0.0f;
      for (std::size_t i = 0; i < in_f; ++i) {
        const float p = w[o * in_f + i] * x[r * in_f + i];
        s = s + p;
      }
      y[r * out_f + o] = s;
    }
  }
  return y;
}

std::vector<std::uint32_t> bits(const std::vector<float>& v) {
  std::vector<std::uint32_t> out;
  for (float f : v) out.push_back(std::bit_cast<std::uint32_t>(f));
  return out;
}

std::string sgemm_line(std::size_t out_f, std::size_t rows, std::size_t in_f) {
  return cat("cublasSgemm_v2 T N m=", out_f, " n=", rows, " k=", in_f, " lda=", in_f,
             " ldb=", in_f, " ldc=", out_f);
}

class CudaContextTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(test::fakes_on_loader_path())
        << "run through ctest: the replacement libraries must be on LD_LIBRARY_PATH";
    ASSERT_TRUE(fake_.ok()) << fake_.error();
    auto ctx = CudaContext::create();
    ASSERT_TRUE(ctx) << ctx.error().fmt();
    ctx_ = std::move(*ctx);
    fake_.reset();
  }

  FakeCuda fake_;
  std::unique_ptr<CudaContext> ctx_;
};

TEST_F(CudaContextTest, LinearMatchesScalarReferenceBitForBit) {
  struct Shape {
    std::size_t rows, out_f, in_f;
  };
  const Shape shapes[] = {{1, 1, 1}, {1, 5, 7}, {1, 3, 33}, {3, 4, 9},
                          {2, 1, 16}, {4, 6, 17}, {5, 2, 8}};
  std::uint32_t seed = 1;
  // Cached copies are known by host address: every weight stays alive while
  // the context exists, so no later weight can reuse a freed address.
  std::vector<std::vector<float>> weights;
  for (const Shape& s : shapes) {
    SCOPED_TRACE(cat("rows=", s.rows, " out_f=", s.out_f, " in_f=", s.in_f));
    const auto x = random_floats(s.rows * s.in_f, seed++);
    const auto& w = weights.emplace_back(random_floats(s.out_f * s.in_f, seed++));
    fake_.reset();
    auto y = ctx_->linear(x, w, s.out_f, s.in_f);
    ASSERT_TRUE(y) << y.error().fmt();
    EXPECT_EQ(bits(*y), bits(reference(x, w, s.out_f, s.in_f)));
    auto cpu = ops::linear(x, w, s.out_f, s.in_f);
    ASSERT_TRUE(cpu);
    EXPECT_EQ(bits(*y), bits(*cpu));
    const Log log = fake_.log();
    EXPECT_NE(std::find(log.begin(), log.end(), sgemm_line(s.out_f, s.rows, s.in_f)), log.end());
  }
}

TEST_F(CudaContextTest, LinearCallOrderAndReleases) {
  const auto x = random_floats(2 * 3, 7);   // rows 2, in_f 3
  const auto w = random_floats(4 * 3, 8);   // out_f 4
  auto y = ctx_->linear(x, w, 4, 3);
  ASSERT_TRUE(y) << y.error().fmt();
  EXPECT_EQ(fake_.log(), (Log{
                             "cudaMalloc #1 48",      // weight, uploaded on first use
                             "cudaMemcpy H2D #1 48",
                             "cudaMalloc #2 24",      // x
                             "cudaMalloc #3 32",      // y
                             "cudaMemcpy H2D #2 24",
                             sgemm_line(4, 2, 3),
                             "cudaMemcpy D2H #3 32",
                             "cudaFree #2",
                             "cudaFree #3",
                         }));
  EXPECT_EQ(fake_.live_buffers(), 1);

  // The second call finds the weight cached.
  fake_.reset();
  auto again = ctx_->linear(x, w, 4, 3);
  ASSERT_TRUE(again);
  EXPECT_EQ(bits(*again), bits(*y));
  EXPECT_EQ(fake_.log(), (Log{"cudaMalloc #2 24", "cudaMalloc #3 32", "cudaMemcpy H2D #2 24",
                              sgemm_line(4, 2, 3), "cudaMemcpy D2H #3 32", "cudaFree #2",
                              "cudaFree #3"}));
}

TEST_F(CudaContextTest, UploadCachesByAddressAndLength) {
  const auto w = random_floats(12, 3);
  ASSERT_TRUE(ctx_->upload(w));
  ASSERT_TRUE(ctx_->upload(w));
  EXPECT_EQ(fake_.log(), (Log{"cudaMalloc #1 48", "cudaMemcpy H2D #1 48"}));

  // Another length under the same address copies again and frees the old copy.
  fake_.reset();
  ASSERT_TRUE(ctx_->upload(std::span<const float>(w.data(), 6)));
  EXPECT_EQ(fake_.log(), (Log{"cudaMalloc #2 24", "cudaMemcpy H2D #2 24", "cudaFree #1"}));
  EXPECT_EQ(fake_.live_buffers(), 1);

  // A product over the shorter matrix uses that copy as it stands.
  fake_.reset();
  const std::vector<float> x = {1.0f, 2.0f, 3.0f};
  auto y = ctx_->linear(x, std::span<const float>(w.data(), 6), 2, 3);
  ASSERT_TRUE(y);
  EXPECT_EQ(bits(*y), bits(reference(x, {w.begin(), w.begin() + 6}, 2, 3)));
  for (const std::string& line : fake_.log()) EXPECT_NE(line, "cudaMemcpy H2D #2 24");
  EXPECT_EQ(fake_.live_buffers(), 1);
}

TEST_F(CudaContextTest, EmptyWeightIsNeverRecorded) {
  ASSERT_TRUE(ctx_->upload({}));
  EXPECT_EQ(fake_.log(), Log{});
  EXPECT_EQ(fake_.live_buffers(), 0);

  // out_f 0: both shape checks pass, nothing was recorded for the empty weight.
  const std::vector<float> x = {1.0f, 2.0f, 3.0f, 4.0f, 5.0f, 6.0f};
  auto y = ctx_->linear(x, {}, 0, 3);
  ASSERT_FALSE(y);
  EXPECT_EQ(y.error().kind, ErrorKind::Unsupported);
  EXPECT_EQ(y.error().message, "cuda weight not uploaded");
  EXPECT_EQ(fake_.log(), Log{});
}

TEST_F(CudaContextTest, WeightLookupFailures) {
  // out_f 0 makes an empty weight, which upload never records. An empty span
  // at the address of an uploaded array meets that array's entry, whose
  // count differs.
  const auto uploaded = random_floats(6, 5);
  ASSERT_TRUE(ctx_->upload(uploaded));
  const std::vector<float> elsewhere(4, 1.0f);
  struct Case {
    const float* w_data;
    const char* want;
  };
  const Case cases[] = {
      {nullptr, "cuda weight not uploaded"},
      {elsewhere.data(), "cuda weight not uploaded"},
      {uploaded.data(), "cuda weight size drift"},
  };
  const std::vector<float> x = {1.0f, 2.0f, 3.0f, 4.0f, 5.0f, 6.0f};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    fake_.reset();
    auto y = ctx_->linear(x, std::span<const float>(c.w_data, 0), 0, 3);
    ASSERT_FALSE(y);
    EXPECT_EQ(y.error().kind, ErrorKind::Unsupported);
    EXPECT_EQ(y.error().message, c.want);
    EXPECT_EQ(fake_.log(), Log{});
    EXPECT_EQ(fake_.live_buffers(), 1);
  }
  // The entry is untouched: a product over the uploaded array copies nothing.
  fake_.reset();
  auto y = ctx_->linear(std::span(x.data(), 3), uploaded, 2, 3);
  ASSERT_TRUE(y) << y.error().fmt();
  EXPECT_EQ(bits(*y), bits(reference({x.begin(), x.begin() + 3}, uploaded, 2, 3)));
  for (const std::string& line : fake_.log()) EXPECT_NE(line, "cudaMemcpy H2D #1 24");
}

TEST_F(CudaContextTest, EmptyInputRunsWithZeroRows) {
  const auto w = random_floats(6, 4);
  auto y = ctx_->linear({}, w, 2, 3);
  ASSERT_TRUE(y) << y.error().fmt();
  EXPECT_TRUE(y->empty());
  EXPECT_EQ(fake_.log(), (Log{"cudaMalloc #1 24", "cudaMemcpy H2D #1 24", "cudaMalloc #2 0",
                              "cudaMalloc #3 0", "cudaMemcpy H2D #2 0", sgemm_line(2, 0, 3),
                              "cudaMemcpy D2H #3 0", "cudaFree #2", "cudaFree #3"}));
  EXPECT_EQ(fake_.live_buffers(), 1);
}

TEST_F(CudaContextTest, ShapeErrorsComeFirst) {
  struct Case {
    std::size_t x_len, w_len, out_f, in_f;
    const char* want;
  };
  const Case cases[] = {
      {6, 5, 3, 0, "cuda linear x"},  // in_f 0, before w is looked at
      {0, 0, 0, 0, "cuda linear x"},
      {7, 5, 2, 3, "cuda linear x"},  // x first, although w is wrong too
      {6, 5, 2, 3, "cuda linear w"},
      {6, 7, 2, 3, "cuda linear w"},
      {3, 0, std::numeric_limits<std::size_t>::max(), 3, "cuda linear w"},  // product overflows
  };
  const std::vector<float> data(16, 1.0f);
  for (const Case& c : cases) {
    SCOPED_TRACE(cat("x=", c.x_len, " w=", c.w_len, " out_f=", c.out_f, " in_f=", c.in_f));
    auto y = ctx_->linear(std::span(data.data(), c.x_len), std::span(data.data(), c.w_len),
                          c.out_f, c.in_f);
    ASSERT_FALSE(y);
    EXPECT_EQ(y.error().kind, ErrorKind::ShapeMismatch);
    EXPECT_EQ(y.error().message, c.want);
  }
  EXPECT_EQ(fake_.log(), Log{});
}

// cuBLAS takes out_f, rows and in_f as 32-bit signed integers: 2^31 - 1 is
// the largest each may be. At that size the call goes on to the device, where
// an injected allocation failure ends it; at 2^31 it is refused before any
// CUDA call.
//
// The spans claim far more than the four floats they point at. That is safe
// only because nothing reads a span before the refused allocation: the checks
// look at lengths alone, a weight's bytes are read only by its copy (after its
// own cudaMalloc) and x's only by its copy (after the cudaMalloc of x and y).
// In the rows case w is one real float, which is uploaded and read.
TEST_F(CudaContextTest, SizesUpToInt32MaxReachTheDevice) {
  constexpr std::size_t max = std::numeric_limits<std::int32_t>::max();
  constexpr std::size_t big = std::size_t{1} << 31;
  const std::string too_big = "cuda linear sizes exceed the 32-bit range of cuBLAS: ";
  // 2^31 - 1 floats of w or of x: the byte count asked of the device.
  const std::string max_refused = "cudaMalloc 8589934588 => 2";
  const Log w_then_x_refused = {"cudaMalloc #1 4", "cudaMemcpy H2D #1 4", max_refused};
  struct Case {
    std::size_t x_len, w_len, out_f, in_f;
    const char* fail;  // FAKE_CUDA_FAIL, nullptr = none
    std::string want;
    Log log;
  };
  const Case cases[] = {
      {1, max, max, 1, "cudaMalloc:1:2", "cudaMalloc: fake cuda error 2", {max_refused}},
      {max, max, 1, max, "cudaMalloc:1:2", "cudaMalloc: fake cuda error 2", {max_refused}},
      {max, 1, 1, 1, "cudaMalloc:2:2", "cudaMalloc x: fake cuda error 2", w_then_x_refused},
      {1, big, big, 1, nullptr, too_big + "out_f=2147483648 rows=1 in_f=1", {}},
      {big, 1, 1, 1, nullptr, too_big + "out_f=1 rows=2147483648 in_f=1", {}},
      {big, big, 1, big, nullptr, too_big + "out_f=1 rows=1 in_f=2147483648", {}},
  };
  const std::vector<float> data(4, 1.0f);
  for (const Case& c : cases) {
    SCOPED_TRACE(cat("x=", c.x_len, " w=", c.w_len, " out_f=", c.out_f, " in_f=", c.in_f));
    ScopedEnv fail("FAKE_CUDA_FAIL", c.fail);
    fake_.reset();
    auto y = ctx_->linear(std::span(data.data(), c.x_len), std::span(data.data(), c.w_len),
                          c.out_f, c.in_f);
    ASSERT_FALSE(y);
    EXPECT_EQ(y.error().kind, ErrorKind::Unsupported);
    EXPECT_EQ(y.error().message, c.want);
    EXPECT_EQ(fake_.log(), c.log);
  }
  // Only the one real float of the rows case stays on the device.
  EXPECT_EQ(fake_.live_buffers(), 1);
}

TEST_F(CudaContextTest, FailedCallsReportAndRelease) {
  enum class Op { Upload, Linear, LinearFresh };
  struct Case {
    Op op;
    const char* fail;          // FAKE_CUDA_FAIL
    const char* error_string;  // FAKE_CUDA_ERROR_STRING, nullptr = the replacement's own
    const char* want;
    Log log;
  };
  // Linear: the weight (buffer #1) was uploaded before; x is #2, y is #3.
  const Case cases[] = {
      {Op::Upload, "cudaMalloc:1:2", nullptr, "cudaMalloc: fake cuda error 2",
       {"cudaMalloc 24 => 2"}},
      {Op::Upload, "cudaMalloc:1:2", "(null)", "cudaMalloc cuda status=2", {"cudaMalloc 24 => 2"}},
      {Op::Upload, "cudaMemcpy:1:-3", nullptr, "cudaMemcpy H2D: fake cuda error -3",
       {"cudaMalloc #1 24", "cudaMemcpy 1 => -3", "cudaFree #1"}},
      {Op::Upload, "cudaMemcpy:1:-3", "(null)", "cudaMemcpy H2D cuda status=-3",
       {"cudaMalloc #1 24", "cudaMemcpy 1 => -3", "cudaFree #1"}},
      {Op::LinearFresh, "cudaMalloc:1:2", nullptr, "cudaMalloc: fake cuda error 2",
       {"cudaMalloc 24 => 2"}},
      {Op::Linear, "cudaMalloc:1:2", nullptr, "cudaMalloc x: fake cuda error 2",
       {"cudaMalloc 12 => 2"}},
      {Op::Linear, "cudaMalloc:1:2", "(null)", "cudaMalloc x cuda status=2",
       {"cudaMalloc 12 => 2"}},
      {Op::Linear, "cudaMalloc:2:2", nullptr, "cudaMalloc y: fake cuda error 2",
       {"cudaMalloc #2 12", "cudaMalloc 8 => 2", "cudaFree #2"}},
      {Op::Linear, "cudaMemcpy:1:4", nullptr, "cudaMemcpy x: fake cuda error 4",
       {"cudaMalloc #2 12", "cudaMalloc #3 8", "cudaMemcpy 1 => 4", "cudaFree #2",
        "cudaFree #3"}},
      {Op::Linear, "cublasSgemm_v2:1:13", nullptr, "cublasSgemm_v2 status=13",
       {"cudaMalloc #2 12", "cudaMalloc #3 8", "cudaMemcpy H2D #2 12", "cublasSgemm_v2 => 13",
        "cudaFree #2", "cudaFree #3"}},
      {Op::Linear, "cublasSgemm_v2:1:-1", nullptr, "cublasSgemm_v2 status=-1",
       {"cudaMalloc #2 12", "cudaMalloc #3 8", "cudaMemcpy H2D #2 12", "cublasSgemm_v2 => -1",
        "cudaFree #2", "cudaFree #3"}},
      {Op::Linear, "cudaMemcpy:2:5", nullptr, "cudaMemcpy y: fake cuda error 5",
       {"cudaMalloc #2 12", "cudaMalloc #3 8", "cudaMemcpy H2D #2 12", sgemm_line(2, 1, 3),
        "cudaMemcpy 2 => 5", "cudaFree #2", "cudaFree #3"}},
      {Op::Linear, "cudaMemcpy:2:5", "(null)", "cudaMemcpy y cuda status=5",
       {"cudaMalloc #2 12", "cudaMalloc #3 8", "cudaMemcpy H2D #2 12", sgemm_line(2, 1, 3),
        "cudaMemcpy 2 => 5", "cudaFree #2", "cudaFree #3"}},
      {Op::Linear, "cudaMemcpy:2:5", "bad \xff text", "cudaMemcpy y: bad \xEF\xBF\xBD text",
       {"cudaMalloc #2 12", "cudaMalloc #3 8", "cudaMemcpy H2D #2 12", sgemm_line(2, 1, 3),
        "cudaMemcpy 2 => 5", "cudaFree #2", "cudaFree #3"}},
  };
  const std::vector<float> x = {0.5f, -1.0f, 2.0f};
  for (const Case& c : cases) {
    SCOPED_TRACE(cat(c.fail, " ", c.want));
    SetUp();  // fresh context
    if (HasFatalFailure()) return;
    const std::vector<float> w = {1.0f, 2.0f, 3.0f, 4.0f, 5.0f, 6.0f};  // out_f 2, in_f 3
    if (c.op == Op::Linear) {
      ASSERT_TRUE(ctx_->upload(w));
      fake_.reset();
    }
    const int live_before = fake_.live_buffers();
    {
      ScopedEnv fail("FAKE_CUDA_FAIL", c.fail);
      ScopedEnv text("FAKE_CUDA_ERROR_STRING", c.error_string);
      std::optional<EngineError> err;
      if (c.op == Op::Upload) {
        if (auto st = ctx_->upload(w); !st) err = st.error();
      } else {
        if (auto y = ctx_->linear(x, w, 2, 3); !y) err = y.error();
      }
      ASSERT_TRUE(err.has_value());
      EXPECT_EQ(err->kind, ErrorKind::Unsupported);
      EXPECT_EQ(err->message, c.want);
    }
    EXPECT_EQ(fake_.log(), c.log);
    EXPECT_EQ(fake_.live_buffers(), live_before);

    // The map is as it was: the context still works, and a weight uploaded
    // before is not copied again.
    fake_.reset();
    auto y = ctx_->linear(x, w, 2, 3);
    ASSERT_TRUE(y) << y.error().fmt();
    EXPECT_EQ(bits(*y), bits(reference(x, w, 2, 3)));
    const Log log = fake_.log();
    const auto w_copies = std::count_if(log.begin(), log.end(), [](const std::string& line) {
      return line.starts_with("cudaMemcpy H2D #") && line.ends_with(" 24");
    });
    EXPECT_EQ(w_copies, c.op == Op::Linear ? 0 : 1);
    ctx_.reset();
  }
}

TEST_F(CudaContextTest, DestructionReleasesBuffersThenHandle) {
  const auto a = random_floats(8, 1);
  const auto b = random_floats(4, 2);
  const auto x = random_floats(4, 3);
  ASSERT_TRUE(ctx_->upload(a));
  ASSERT_TRUE(ctx_->upload(b));
  ASSERT_TRUE(ctx_->linear(x, a, 2, 4));
  EXPECT_EQ(fake_.live_buffers(), 2);
  EXPECT_EQ(fake_.live_handles(), 1);
  fake_.reset();
  ctx_.reset();
  const Log log = fake_.log();
  ASSERT_EQ(log.size(), 3u);
  // Map order is unspecified; the handle goes after every buffer.
  EXPECT_EQ((std::set<std::string>{log[0], log[1]}),
            (std::set<std::string>{"cudaFree #1", "cudaFree #2"}));
  EXPECT_EQ(log[2].rfind("cublasDestroy_v2 H", 0), 0u) << log[2];
  EXPECT_EQ(fake_.live_buffers(), 0);
  EXPECT_EQ(fake_.live_handles(), 0);
}

TEST(CudaContextCreate, HandleFailuresReportStatusAndCloseLibraries) {
  ASSERT_TRUE(test::fakes_on_loader_path());
  struct Case {
    const char* knob;
    const char* value;
    const char* want;
  };
  const Case cases[] = {
      {"FAKE_CUDA_FAIL", "cublasCreate_v2:1:1", "cublasCreate_v2 status=1"},
      {"FAKE_CUDA_FAIL", "cublasCreate_v2:1:-7", "cublasCreate_v2 status=-7"},
      {"FAKE_CUBLAS_NULL_HANDLE", "1", "cublasCreate_v2 status=0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    ScopedEnv knob(c.knob, c.value);
    auto ctx = CudaContext::create();
    ASSERT_FALSE(ctx);
    EXPECT_EQ(ctx.error().kind, ErrorKind::Unsupported);
    EXPECT_EQ(ctx.error().message, c.want);
    EXPECT_FALSE(test::loaded_now("libcublas.so.12"));
    EXPECT_FALSE(test::loaded_now("libcudart.so.12"));
  }
}

TEST(CudaContextCreate, LibrariesClosedAfterDestruction) {
  ASSERT_TRUE(test::fakes_on_loader_path());
  {
    auto ctx = CudaContext::create();
    ASSERT_TRUE(ctx) << ctx.error().fmt();
    EXPECT_TRUE(test::loaded_now("libcudart.so.12"));
    EXPECT_TRUE(test::loaded_now("libcublas.so.12"));
  }
  EXPECT_FALSE(test::loaded_now("libcublas.so.12"));
  EXPECT_FALSE(test::loaded_now("libcudart.so.12"));
}

TEST(CudaContextCreate, MissingEntryPointReportsLoaderTextAlone) {
  ASSERT_TRUE(test::fakes_on_loader_path());
  struct Case {
    const char* library;
    const char* symbol;
  };
  const Case cases[] = {
      {"libcudart.so.12", "cudaMalloc"},      {"libcudart.so.12", "cudaFree"},
      {"libcudart.so.12", "cudaMemcpy"},      {"libcudart.so.12", "cudaGetErrorString"},
      {"libcublas.so.12", "cublasCreate_v2"}, {"libcublas.so.12", "cublasSgemm_v2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.symbol);
    const std::string path = cat(test::fake_dir(), "/no_", c.symbol, "/", c.library);
    {
      Preload variant(path);
      ASSERT_TRUE(variant.ok()) << variant.error();
      auto ctx = CudaContext::create();
      ASSERT_FALSE(ctx);
      EXPECT_EQ(ctx.error().kind, ErrorKind::Unsupported);
      EXPECT_EQ(ctx.error().message, cat(path, ": undefined symbol: ", c.symbol));
    }
    EXPECT_FALSE(test::loaded_now("libcublas.so.12"));
    EXPECT_FALSE(test::loaded_now("libcudart.so.12"));
  }
}

TEST(CudaContextCreate, EntryPointAtNullAddressIsRefused) {
  ASSERT_TRUE(test::fakes_on_loader_path());
  const std::string path = test::fake_dir() + "/null_cudaFree/libcudart.so.12";
  {
    Preload variant(path);
    ASSERT_TRUE(variant.ok()) << variant.error();
    auto ctx = CudaContext::create();
    ASSERT_FALSE(ctx);
    EXPECT_EQ(ctx.error().kind, ErrorKind::Unsupported);
    EXPECT_EQ(ctx.error().message, "dlsym failed, but the system reported no error");
  }
  EXPECT_FALSE(test::loaded_now("libcublas.so.12"));
  EXPECT_FALSE(test::loaded_now("libcudart.so.12"));
}

TEST(CudaContextCreate, MissingDestroyIsSkippedAtRelease) {
  ASSERT_TRUE(test::fakes_on_loader_path());
  Preload variant(test::fake_dir() + "/no_cublasDestroy_v2/libcublas.so.12");
  ASSERT_TRUE(variant.ok()) << variant.error();
  Preload cudart(test::fake_dir() + "/libcudart.so.12");
  ASSERT_TRUE(cudart.ok()) << cudart.error();
  {
    auto ctx = CudaContext::create();
    ASSERT_TRUE(ctx) << ctx.error().fmt();
    const std::vector<float> w = {1.0f, 2.0f};
    ASSERT_TRUE((*ctx)->upload(w));
  }
  EXPECT_EQ(cudart.fn<int (*)()>("fake_cuda_live")(), 0);
  // Nothing could destroy the handle; the release went on without an error.
  EXPECT_EQ(variant.fn<int (*)()>("fake_cublas_live_handles")(), 1);
}

}  // namespace
}  // namespace vemo
