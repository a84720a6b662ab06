/* Replacement cuBLAS for tests. Sgemm follows the column-major contract for
 * any transpose and leading dimension, checks every operand against the live
 * buffers of the runtime replacement, and sums each element in order from +0.0
 * with separately rounded products, so a product of one row equals the
 * processor's scalar linear layer bit for bit. */
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "fake_cuda.h"

enum { kMaxHandles = 64, kInvalidValue = 7, kExecutionFailed = 13 };

/* Handles come from a static pool: a variant without the destroy entry point
 * must not leave heap memory behind when it is unloaded. */
static struct {
  int live;
  int serial;
} g_handles[kMaxHandles];
__attribute__((unused)) static int g_next_handle = 1;

int fake_cublas_live_handles(void) {
  int n = 0;
  for (int i = 0; i < kMaxHandles; ++i) n += g_handles[i].live;
  return n;
}

static int handle_index(const void* h) {
  for (int i = 0; i < kMaxHandles; ++i) {
    if ((const void*)&g_handles[i] == h && g_handles[i].live) return i;
  }
  return -1;
}

#ifndef FAKE_OMIT_cublasCreate_v2
FAKE_EXPORT int cublasCreate_v2(void** handle) {
  const int st = fake_cuda_injected("cublasCreate_v2");
  char line[96];
  if (st != 0) {
    snprintf(line, sizeof line, "cublasCreate_v2 => %d", st);
    fake_cuda_event(line);
    return st;
  }
  const char* null_handle = getenv("FAKE_CUBLAS_NULL_HANDLE");
  if (null_handle != NULL && strcmp(null_handle, "1") == 0) {
    fake_cuda_event("cublasCreate_v2 null");
    return 0;
  }
  for (int i = 0; i < kMaxHandles; ++i) {
    if (!g_handles[i].live) {
      g_handles[i].live = 1;
      g_handles[i].serial = g_next_handle++;
      *handle = &g_handles[i];
      snprintf(line, sizeof line, "cublasCreate_v2 H%d", g_handles[i].serial);
      fake_cuda_event(line);
      return 0;
    }
  }
  return 3; /* allocation failed */
}
#endif

#ifndef FAKE_OMIT_cublasDestroy_v2
FAKE_EXPORT int cublasDestroy_v2(void* handle) {
  const int i = handle_index(handle);
  if (i < 0) {
    fake_cuda_event("cublasDestroy_v2 unknown");
    return 1;
  }
  char line[64];
  snprintf(line, sizeof line, "cublasDestroy_v2 H%d", g_handles[i].serial);
  fake_cuda_event(line);
  g_handles[i].live = 0;
  return 0;
}
#endif

/* Floats spanned by a column-major operand of `rows` x `cols` with leading
 * dimension ld; 0 when it is empty. */
__attribute__((unused)) static size_t span_floats(int rows, int cols, int ld) {
  if (rows == 0 || cols == 0) return 0;
  return (size_t)ld * (size_t)(cols - 1) + (size_t)rows;
}

__attribute__((unused)) static int max1(int v) { return v > 1 ? v : 1; }

#ifndef FAKE_OMIT_cublasSgemm_v2
FAKE_EXPORT int cublasSgemm_v2(void* handle, int transa, int transb, int m, int n, int k,
                               const float* alpha, const float* a, int lda, const float* b,
                               int ldb, const float* beta, float* c, int ldc) {
  char line[160];
  const int st = fake_cuda_injected("cublasSgemm_v2");
  if (st != 0) {
    snprintf(line, sizeof line, "cublasSgemm_v2 => %d", st);
    fake_cuda_event(line);
    return st;
  }
  snprintf(line, sizeof line, "cublasSgemm_v2 %c %c m=%d n=%d k=%d lda=%d ldb=%d ldc=%d",
           transa == 0 ? 'N' : 'T', transb == 0 ? 'N' : 'T', m, n, k, lda, ldb, ldc);
  fake_cuda_event(line);
  if (handle_index(handle) < 0) return 1; /* not initialised */
  if (transa < 0 || transa > 2 || transb < 0 || transb > 2 || m < 0 || n < 0 || k < 0) {
    return kInvalidValue;
  }
  const int ta = transa != 0;
  const int tb = transb != 0;
  /* op(A) is m x k, op(B) is k x n, C is m x n. */
  const int a_rows = ta ? k : m, a_cols = ta ? m : k;
  const int b_rows = tb ? n : k, b_cols = tb ? k : n;
  if (lda < max1(a_rows) || ldb < max1(b_rows) || ldc < max1(m)) return kInvalidValue;
  if (m == 0 || n == 0) return 0;
  if (alpha == NULL || beta == NULL || fake_cuda_device_serial(alpha, sizeof(float)) != 0 ||
      fake_cuda_device_serial(beta, sizeof(float)) != 0) {
    return kInvalidValue; /* host pointer mode: scalars live on the host */
  }
  const size_t a_len = span_floats(a_rows, a_cols, lda);
  const size_t b_len = span_floats(b_rows, b_cols, ldb);
  const size_t c_len = span_floats(m, n, ldc);
  if ((a_len != 0 && fake_cuda_device_serial(a, a_len * sizeof(float)) == 0) ||
      (b_len != 0 && fake_cuda_device_serial(b, b_len * sizeof(float)) == 0) ||
      fake_cuda_device_serial(c, c_len * sizeof(float)) == 0) {
    return kExecutionFailed;
  }
  for (int col = 0; col < n; ++col) {
    for (int row = 0; row < m; ++row) {
      float s = 0.0f;
      for (int i = 0; i < k; ++i) {
        const float av = ta ? a[i + (size_t)row * lda] : a[row + (size_t)i * lda];
        const float bv = tb ? b[col + (size_t)i * ldb] : b[i + (size_t)col * ldb];
        const float p = av * bv;
        s = s + p;
      }
      float* out = &c[row + (size_t)col * ldc];
      const float scaled = *alpha * s;
      /* beta 0 means C is not read, as in the real library. */
      *out = *beta == 0.0f ? scaled : scaled + *beta * *out;
    }
  }
  return 0;
}
#endif
