/*
 * Implements CudaContext. create opens the runtime and cuBLAS, resolves the entry points, makes
 * one cuBLAS handle and hands both libraries to the context. linear checks shapes and calls
 * upload, which caches the weight matrix on the device under its host address. It then allocates
 * device buffers for x and y on each call, runs one single-precision product and copies y back.
 * upload, linear and the destructor share the weight map under weights_mutex; the destructor frees
 * the cached buffers before it destroys the handle and closes the libraries.
 */
#include <climits>
#include <utility>

#include "cuda_rt/cuda_rt.h"

namespace vemo {
namespace {

// cuBLAS takes its sizes and leading dimensions as 32-bit signed integers.
constexpr std::uint64_t kMaxCublasDim = static_cast<std::uint64_t>(INT32_MAX);

// Resolves name in lib and casts the address to the function-pointer type Fn; errors from
// Library::symbol pass through unchanged.
template <class Fn>
Result<Fn> lookup(const cuda_rt::Library& lib, const char* name) {
  VEMO_TRY(sym, lib.symbol(name));
  return reinterpret_cast<Fn>(sym);
}

}  // namespace

Result<std::unique_ptr<CudaContext>> CudaContext::create() {
  VEMO_TRY(cudart, cuda_rt::open_first(cuda_rt::CUDART_CANDIDATES));
  VEMO_TRY(cublas, cuda_rt::open_first(cuda_rt::CUBLAS_CANDIDATES));

  // Past this point every failure closes cuBLAS first, then the runtime.
  auto close_both = [&](EngineError err) -> Result<std::unique_ptr<CudaContext>> {
    cublas.close();
    cudart.close();
    return std::unexpected(std::move(err));
  };

  auto malloc_fn = lookup<cuda_rt::CudaMallocFn>(cudart, "cudaMalloc");
  if (!malloc_fn) return close_both(std::move(malloc_fn.error()));
  auto free_fn = lookup<cuda_rt::CudaFreeFn>(cudart, "cudaFree");
  if (!free_fn) return close_both(std::move(free_fn.error()));
  auto memcpy_fn = lookup<cuda_rt::CudaMemcpyFn>(cudart, "cudaMemcpy");
  if (!memcpy_fn) return close_both(std::move(memcpy_fn.error()));
  auto error_string_fn = lookup<cuda_rt::CudaGetErrorStringFn>(cudart, "cudaGetErrorString");
  if (!error_string_fn) return close_both(std::move(error_string_fn.error()));
  auto create_fn = lookup<cuda_rt::CublasCreateFn>(cublas, "cublasCreate_v2");
  if (!create_fn) return close_both(std::move(create_fn.error()));
  auto sgemm_fn = lookup<cuda_rt::CublasSgemmFn>(cublas, "cublasSgemm_v2");
  if (!sgemm_fn) return close_both(std::move(sgemm_fn.error()));

  void* handle = nullptr;
  // A zero status with a null handle is refused too, because every later sgemm call passes this
  // handle.
  const std::int32_t status = (*create_fn)(&handle);
  if (status != 0 || handle == nullptr) {
    return close_both(EngineError{ErrorKind::Unsupported, cat("cublasCreate_v2 status=", status)});
  }

  // The constructor is private, so this is the only place a context is built, and only after all
  // entry points resolved and the handle exists.
  std::unique_ptr<CudaContext> ctx(new CudaContext());
  ctx->cuda_malloc = *malloc_fn;
  ctx->cuda_free = *free_fn;
  ctx->cuda_memcpy = *memcpy_fn;
  ctx->cuda_get_error_string = *error_string_fn;
  ctx->cublas_sgemm = *sgemm_fn;
  // Moving the libraries leaves the locals empty, so their destructors close nothing when create
  // returns.
  ctx->cudart = std::move(cudart);
  ctx->cublas = std::move(cublas);
  ctx->handle = handle;
  return ctx;
}

CudaContext::~CudaContext() {
  {
    std::lock_guard<std::mutex> lock(weights_mutex);
    // Cached device buffers are freed first, while the runtime library is still open.
    for (const auto& entry : weights) cuda_free(entry.second.device);
    weights.clear();
  }
  // cublasDestroy_v2 is looked up here rather than stored; when it cannot be resolved, destruction
  // of the handle is skipped and closing goes on.
  if (auto destroy = lookup<cuda_rt::CublasDestroyFn>(cublas, "cublasDestroy_v2");
      destroy && handle != nullptr) {
    (*destroy)(handle);
  }
  cudart.close();
  cublas.close();
}

Status CudaContext::upload(std::span<const float> w) const {
  // An empty span returns before the map is touched, so no zero-byte allocation is made and no key
  // is recorded.
  if (w.empty()) return {};
  // The key is the host address alone. A cached entry at the same address with another length is
  // replaced below: a 12-float entry met by an 8-float span gets a new 32-byte buffer, and the old
  // buffer is freed.
  const auto key = reinterpret_cast<std::uintptr_t>(w.data());
  const std::uint64_t count = w.size();
  {
    std::lock_guard<std::mutex> lock(weights_mutex);
    const auto it = weights.find(key);
    if (it != weights.end() && it->second.count == count) return {};
  }

  // The lock is released here, so the allocation and the copy run without the mutex held.
  void* device = nullptr;
  if (const std::int32_t st = cuda_malloc(&device, w.size_bytes()); st != 0) {
    return std::unexpected(cuda_rt::cuda_err(cuda_get_error_string, st, "cudaMalloc"));
  }
  if (const std::int32_t st =
          cuda_memcpy(device, w.data(), w.size_bytes(), cuda_rt::kMemcpyHostToDevice);
      st != 0) {
    // The new buffer is released, so a failed copy leaves nothing allocated and the cache
    // unchanged.
    cuda_free(device);
    return std::unexpected(cuda_rt::cuda_err(cuda_get_error_string, st, "cudaMemcpy H2D"));
  }

  // Only the swap of the pointer happens under the lock; the replaced buffer is freed after the
  // lock is released.
  float* replaced = nullptr;
  {
    std::lock_guard<std::mutex> lock(weights_mutex);
    auto [it, inserted] = weights.try_emplace(key, DeviceWeight{static_cast<float*>(device), count});
    if (!inserted) {
      replaced = it->second.device;
      it->second = DeviceWeight{static_cast<float*>(device), count};
    }
  }
  if (replaced != nullptr) cuda_free(replaced);
  return {};
}

Result<std::vector<float>> CudaContext::linear(std::span<const float> x, std::span<const float> w,
                                               std::size_t out_f, std::size_t in_f) const {
  // A zero in_f is refused before the modulo, which would divide by zero; x must hold whole rows
  // of in_f values.
  if (in_f == 0 || x.size() % in_f != 0) return fail(ErrorKind::ShapeMismatch, "cuda linear x");
  std::uint64_t w_len = 0;
  // w must hold exactly out_f times in_f values, with the product computed through mul_ok.
  if (!mul_ok(out_f, in_f, w_len) || w_len != w.size()) {
    return fail(ErrorKind::ShapeMismatch, "cuda linear w");
  }
  // For example, x of 6 floats with in_f 3 gives 2 rows.
  const std::size_t rows = x.size() / in_f;
  // Each dimension must fit the casts to int32 below, or the sizes passed to cuBLAS would be
  // truncated.
  if (out_f > kMaxCublasDim || rows > kMaxCublasDim || in_f > kMaxCublasDim) {
    return fail(ErrorKind::Unsupported,
                cat("cuda linear sizes exceed the 32-bit range of cuBLAS: out_f=", out_f,
                    " rows=", rows, " in_f=", in_f));
  }

  VEMO_TRY_STATUS(upload(w));

  const float* dw = nullptr;
  {
    std::lock_guard<std::mutex> lock(weights_mutex);
    // The map is read again because upload released the lock, and the cached length is checked
    // once more against w.
    const auto it = weights.find(reinterpret_cast<std::uintptr_t>(w.data()));
    if (it == weights.end()) return fail(ErrorKind::Unsupported, "cuda weight not uploaded");
    if (it->second.count != w.size()) return fail(ErrorKind::Unsupported, "cuda weight size drift");
    dw = it->second.device;
  }

  const std::size_t y_len = rows * out_f;  // both below 2^31: no overflow
  void* dx = nullptr;
  if (const std::int32_t st = cuda_malloc(&dx, x.size_bytes()); st != 0) {
    return std::unexpected(cuda_rt::cuda_err(cuda_get_error_string, st, "cudaMalloc x"));
  }
  void* dy = nullptr;
  if (const std::int32_t st = cuda_malloc(&dy, y_len * sizeof(float)); st != 0) {
    cuda_free(dx);
    return std::unexpected(cuda_rt::cuda_err(cuda_get_error_string, st, "cudaMalloc y"));
  }
  if (const std::int32_t st =
          cuda_memcpy(dx, x.data(), x.size_bytes(), cuda_rt::kMemcpyHostToDevice);
      st != 0) {
    cuda_free(dx);
    cuda_free(dy);
    return std::unexpected(cuda_rt::cuda_err(cuda_get_error_string, st, "cudaMemcpy x"));
  }

  // Column-major C (out_f x rows) = A^T B with A = w seen as in_f x out_f and
  // B = x seen as in_f x rows: row-major y[r][o] = sum_i w[o][i] * x[r][i].
  const float alpha = 1.0f;
  const float beta = 0.0f;
  // With out_f 4, rows 2 and in_f 3: w is read column-major as 3x4 with lda 3 and transposed to
  // 4x3, x is read as 3x2 with ldb 3, and y is written as 4x2 with ldc 4, which is row-major 2x4.
  const auto m = static_cast<std::int32_t>(out_f);
  const auto n = static_cast<std::int32_t>(rows);
  const auto k = static_cast<std::int32_t>(in_f);
  // These are the cuBLAS operation values for transpose and no transpose, passed as plain ints.
  const std::int32_t transpose = 1;
  const std::int32_t no_transpose = 0;
  if (const std::int32_t st =
          cublas_sgemm(handle, transpose, no_transpose, m, n, k, &alpha, dw, k,
                       static_cast<const float*>(dx), k, &beta, static_cast<float*>(dy), m);
      st != 0) {
    cuda_free(dx);
    cuda_free(dy);
    return fail(ErrorKind::Unsupported, cat("cublasSgemm_v2 status=", st));
  }

  // y is zero-filled and then fully overwritten by the copy from the device.
  std::vector<float> y(y_len, 0.0f);
  const std::int32_t st =
      cuda_memcpy(y.data(), dy, y_len * sizeof(float), cuda_rt::kMemcpyDeviceToHost);
  // Both per-call buffers are freed whether or not the copy back succeeded; the cached weight
  // stays on the device.
  cuda_free(dx);
  cuda_free(dy);
  if (st != 0) return std::unexpected(cuda_rt::cuda_err(cuda_get_error_string, st, "cudaMemcpy y"));
  return y;
}

}  // namespace vemo
