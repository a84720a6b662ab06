/* Test-only replacements of the CUDA runtime and cuBLAS that work on host
 * memory. Knobs are environment variables read at call time:
 *   FAKE_CUDA_DEVICES       device count reported (default 1)
 *   FAKE_CUDA_FAIL          "name:nth:status": the nth call of `name` since the
 *                           last fake_cuda_reset() returns `status`
 *   FAKE_CUDA_ERROR_STRING  text returned by cudaGetErrorString; "(null)" for null
 *   FAKE_CUBLAS_NULL_HANDLE "1": cublasCreate_v2 succeeds without a handle
 * Build with FAKE_OMIT_<name> to leave one entry point out, and the runtime
 * with FAKE_OMIT_cudaFree FAKE_NULL_cudaFree to export cudaFree as address 0. */
#ifndef VEMO_FAKE_CUDA_H
#define VEMO_FAKE_CUDA_H

#include <stddef.h>

#define FAKE_EXPORT __attribute__((visibility("default")))

#ifdef __cplusplus
extern "C" {
#endif

/* Exported by the runtime replacement; the cuBLAS one calls them too. */
FAKE_EXPORT void fake_cuda_reset(void);
FAKE_EXPORT const char* fake_cuda_log(void);
FAKE_EXPORT int fake_cuda_live(void);
FAKE_EXPORT void fake_cuda_event(const char* text);
FAKE_EXPORT int fake_cuda_injected(const char* name);
FAKE_EXPORT int fake_cuda_device_serial(const void* p, size_t bytes);

/* Exported by the cuBLAS replacement. */
FAKE_EXPORT int fake_cublas_live_handles(void);

#ifdef __cplusplus
}
#endif

#endif
