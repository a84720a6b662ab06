// GPU back end: dense matrix products through the CUDA runtime and cuBLAS, both
// opened at run time by file name (never linked), so the library loads and runs
// on machines without them. Every failure here is an Unsupported error except
// the two shape checks of CudaContext::linear.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "error/error.h"

namespace vemo::cuda_rt {

// Our own declarations of the few C entry points we call (status 0 = success).
// Enumerations of the C interface are passed as int.
using CudaMallocFn = std::int32_t (*)(void** dev_ptr, std::size_t bytes);
using CudaFreeFn = std::int32_t (*)(void* dev_ptr);
using CudaMemcpyFn = std::int32_t (*)(void* dst, const void* src, std::size_t bytes,
                                      std::int32_t kind);
using CudaGetErrorStringFn = const char* (*)(std::int32_t status);
using CudaGetDeviceCountFn = std::int32_t (*)(std::int32_t* count);
using CublasCreateFn = std::int32_t (*)(void** handle);
using CublasDestroyFn = std::int32_t (*)(void* handle);
using CublasSgemmFn = std::int32_t (*)(void* handle, std::int32_t transa, std::int32_t transb,
                                       std::int32_t m, std::int32_t n, std::int32_t k,
                                       const float* alpha, const float* a, std::int32_t lda,
                                       const float* b, std::int32_t ldb, const float* beta,
                                       float* c, std::int32_t ldc);

inline constexpr std::int32_t kMemcpyHostToDevice = 1;
inline constexpr std::int32_t kMemcpyDeviceToHost = 2;

// Library file names, tried in order and handed to the loader without a folder.
inline constexpr std::array<const char*, 4> CUDART_CANDIDATES = {
    "libcudart.so.12", "libcudart.so", "nvcudart.dll", "libcudart.dylib"};
inline constexpr std::array<const char*, 4> CUBLAS_CANDIDATES = {
    "libcublas.so.12", "libcublas.so", "cublas64_12.dll", "libcublas.dylib"};

// An open dynamic library (RTLD_LAZY | RTLD_LOCAL). Move-only; closes itself
// when dropped unless close() ran first, so callers can fix the close order.
class Library {
 public:
  Library() = default;
  explicit Library(void* handle) : handle_(handle) {}
  Library(Library&& other) noexcept : handle_(other.handle_) { other.handle_ = nullptr; }
  Library& operator=(Library&& other) noexcept;
  Library(const Library&) = delete;
  Library& operator=(const Library&) = delete;
  ~Library() { close(); }

  void close();
  void* handle() const { return handle_; }

  // Clears the loader's error text, then looks `name` up. Failure: Unsupported
  // whose message is the loader's text alone; a name that resolves to a null
  // address without a loader text is refused with a fixed text.
  Result<void*> symbol(const char* name) const;

 private:
  void* handle_ = nullptr;
};

// Opens the first name of `names` that loads. When none does: Unsupported
// "dlopen: {name}: {loader text}" for the last name only.
Result<Library> open_first(std::span<const char* const, 4> names);

// The Unsupported error of a failed runtime call: "{what}: {error string}", or
// "{what} cuda status={status}" when the runtime gives no string.
EngineError cuda_err(CudaGetErrorStringFn get_error_string, std::int32_t status,
                     std::string_view what);

// Device probe: opens and closes both libraries, needs at least one device and
// the cuBLAS create entry point. Returns the GPU name from nvidia-smi, else
// "{count} device(s)". Errors: Unsupported.
Result<std::string> device_info();

// First line of `nvidia-smi --query-gpu=name --format=csv,noheader`, trimmed;
// nothing when the tool cannot start, fails, or prints only white space. The
// tool inherits the environment, reads the null device, and starts with no
// blocked signals and the default SIGPIPE action.
std::optional<std::string> nvidia_smi_name();

}  // namespace vemo::cuda_rt

namespace vemo {

// The GPU context of one session: both libraries, one cuBLAS handle and the
// device copies of the weight matrices, keyed by host address. The host arrays
// must stay alive, in place and unchanged while the context exists. Driven by
// one thread at a time; the mutex guards the map only and is never held across
// a CUDA or cuBLAS call.
class CudaContext {
 public:
  // Opens both libraries, resolves the entry points and creates the handle.
  // Errors: Unsupported.
  static Result<std::unique_ptr<CudaContext>> create();

  CudaContext(const CudaContext&) = delete;
  CudaContext& operator=(const CudaContext&) = delete;
  // Frees every device buffer, destroys the handle, closes both libraries.
  ~CudaContext();

  // Copies w to the device unless a copy of the same address and length is
  // cached; an empty w records nothing. Errors: Unsupported.
  Status upload(std::span<const float> w) const;

  // [rows][out_f] = x [rows][in_f] times w [out_f][in_f] transposed, one cuBLAS
  // single-precision product; w is uploaded first when not cached.
  // Errors: ShapeMismatch (shapes), Unsupported (sizes of 2^31 or more, CUDA).
  Result<std::vector<float>> linear(std::span<const float> x, std::span<const float> w,
                                    std::size_t out_f, std::size_t in_f) const;

 private:
  struct DeviceWeight {
    float* device = nullptr;  // [count]
    std::uint64_t count = 0;
  };

  CudaContext() = default;

  cuda_rt::CudaMallocFn cuda_malloc = nullptr;
  cuda_rt::CudaFreeFn cuda_free = nullptr;
  cuda_rt::CudaMemcpyFn cuda_memcpy = nullptr;
  cuda_rt::CudaGetErrorStringFn cuda_get_error_string = nullptr;
  cuda_rt::CublasSgemmFn cublas_sgemm = nullptr;
  cuda_rt::Library cudart;
  cuda_rt::Library cublas;
  void* handle = nullptr;
  mutable std::mutex weights_mutex;
  mutable std::unordered_map<std::uintptr_t, DeviceWeight> weights;
};

}  // namespace vemo
