/*
 * Tests the library loader and the CUDA error formatter. open_first tries candidate names in order
 * and stops at the first that loads, reporting only the last failure. A symbol lookup fails with
 * the loader's own text. cuda_err takes its message from an error-text function, or falls back to
 * the numeric status when that function gives no text. Some cases load the replacement runtime
 * from the fake directory.
 */
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "cuda_rt/cuda_rt.h"
#include "cuda_rt/fake_cuda_env.h"

namespace vemo::cuda_rt {
namespace {

// Checked entry by entry, so the search order is fixed: the versioned soname first, then the
// unversioned one, then the names used on other platforms.
TEST(OpenFirst, CandidateTables) {
  EXPECT_STREQ(CUDART_CANDIDATES[0], "libcudart.so.12");
  EXPECT_STREQ(CUDART_CANDIDATES[1], "libcudart.so");
  EXPECT_STREQ(CUDART_CANDIDATES[2], "nvcudart.dll");
  EXPECT_STREQ(CUDART_CANDIDATES[3], "libcudart.dylib");
  EXPECT_STREQ(CUBLAS_CANDIDATES[0], "libcublas.so.12");
  EXPECT_STREQ(CUBLAS_CANDIDATES[1], "libcublas.so");
  EXPECT_STREQ(CUBLAS_CANDIDATES[2], "cublas64_12.dll");
  EXPECT_STREQ(CUBLAS_CANDIDATES[3], "libcublas.dylib");
}

TEST(OpenFirst, OnlyTheLastFailureIsReported) {
  // A file that exists but is no library: the loader's own text comes through.
  const std::string junk = (std::filesystem::temp_directory_path() /
                            cat("vemo_not_a_library_", getpid(), ".so"))
                               .string();
  {
    // Plain text makes the file exist and open, but the loader refuses it as a library.
    std::FILE* f = std::fopen(junk.c_str(), "w");
    ASSERT_NE(f, nullptr);
    for (int i = 0; i < 8; ++i) std::fputs("this text is not a shared library\n", f);
    std::fclose(f);
  }
  struct Case {
    std::array<const char*, 4> names;
    std::string want;
  };
  // In the second case the junk file fails first, yet only the missing last name is reported. In
  // the third the junk file is last, so its loader text comes through.
  const Case cases[] = {
      {{"vemo_a.so", "vemo_b.so", "vemo_c.so", "vemo_d.so"},
       "dlopen: vemo_d.so: vemo_d.so: cannot open shared object file: No such file or directory"},
      {{junk.c_str(), "vemo_b.so", "vemo_c.so", "vemo_d.so"},
       "dlopen: vemo_d.so: vemo_d.so: cannot open shared object file: No such file or directory"},
      {{"vemo_a.so", "vemo_b.so", "vemo_c.so", junk.c_str()},
       junk + ": " + junk + ": invalid ELF header"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    auto lib = open_first(c.names);
    ASSERT_FALSE(lib);
    EXPECT_EQ(lib.error().kind, ErrorKind::Unsupported);
    // Each message has the form "dlopen: <name>: <loader text>", and the loader text itself begins
    // with the name. Wants that do not already start with the prefix get it added here.
    EXPECT_EQ(lib.error().message, c.want.starts_with("dlopen: ") ? c.want : "dlopen: " + c.want);
  }
  std::filesystem::remove(junk);
}

TEST(OpenFirst, FirstLoadableNameWinsAndLaterOnesAreNotTried) {
  const std::string cudart = test::fake_dir() + "/libcudart.so.12";
  const std::string cublas = test::fake_dir() + "/libcublas.so.12";
  // The second name is the first one that loads, so the cuBLAS path after it must never be opened.
  const std::array<const char*, 4> names = {"vemo_missing.so", cudart.c_str(), cublas.c_str(),
                                            "vemo_missing2.so"};
  {
    auto lib = open_first(names);
    ASSERT_TRUE(lib) << lib.error().fmt();
    EXPECT_TRUE(lib->symbol("cudaMalloc"));
    // The cuBLAS replacement needs the runtime, so it loaded only if tried.
    EXPECT_FALSE(test::loaded_now(cublas.c_str()));
  }
  // Nothing else in this test holds the runtime open, so destroying lib unloads it.
  EXPECT_FALSE(test::loaded_now(cudart.c_str()));
}

TEST(OpenFirst, MissingSymbolGivesLoaderTextAlone) {
  const std::string cudart = test::fake_dir() + "/libcudart.so.12";
  const std::array<const char*, 4> names = {cudart.c_str(), "a", "b", "c"};
  auto lib = open_first(names);
  ASSERT_TRUE(lib) << lib.error().fmt();
  // A stale failure text from an earlier loader call must not leak into a
  // later successful lookup.
  ASSERT_EQ(dlopen("vemo_missing.so", RTLD_LAZY), nullptr);
  EXPECT_TRUE(lib->symbol("cudaFree"));
  auto missing = lib->symbol("cudaNoSuchEntry");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, ErrorKind::Unsupported);
  EXPECT_EQ(missing.error().message, cudart + ": undefined symbol: cudaNoSuchEntry");
}

// Text source passed to cuda_err. Status 2 gives plain text, 3 gives text containing an invalid
// UTF-8 byte, and any other status gives null.
const char* error_text(std::int32_t status) {
  switch (status) {
    case 2: return "out of memory";
    case 3: return "bad \xC3\x28 byte";
    default: return nullptr;
  }
}

TEST(CudaErr, MessagesWithAndWithoutText) {
  struct Case {
    std::int32_t status;
    const char* what;
    const char* want;
  };
  // Status 3's invalid byte becomes U+FFFD and the '(' after it is kept. A null text gives "<what>
  // cuda status=N", with no colon.
  const Case cases[] = {
      {2, "cudaMalloc", "cudaMalloc: out of memory"},
      {3, "cudaMemcpy y", "cudaMemcpy y: bad \xEF\xBF\xBD( byte"},
      {9, "cudaMemcpy H2D", "cudaMemcpy H2D cuda status=9"},
      {-4, "cudaMalloc x", "cudaMalloc x cuda status=-4"},
  };
  for (const Case& c : cases) {
    const EngineError e = cuda_err(error_text, c.status, c.what);
    EXPECT_EQ(e.kind, ErrorKind::Unsupported);
    EXPECT_EQ(e.message, c.want);
  }
}

}  // namespace
}  // namespace vemo::cuda_rt
