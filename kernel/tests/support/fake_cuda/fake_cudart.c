/* Replacement CUDA runtime for tests: "device" buffers are host memory that the
 * replacement tracks, so tests can count live buffers and check every pointer
 * handed back to it. State lives in static arrays: the library is unloaded
 * between tests and must leave nothing allocated behind. */
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "fake_cuda.h"

/* kLogBytes bounds the event log including its terminating NUL; kMaxCounters bounds how many
   distinct names fake_cuda_injected can count. */
enum { kMaxBuffers = 4096, kLogBytes = 1 << 16, kMaxCounters = 32 };

/* A NULL p marks a free slot; serial numbers buffers in order of allocation and shows up in the
   log as #serial. */
typedef struct {
  void* p;
  size_t bytes;
  int serial;
} Buffer;

static Buffer g_buffers[kMaxBuffers];
/* Serials start at 1 so that 0 can mean "no live buffer" in fake_cuda_device_serial. */
static int g_next_serial = 1;
static char g_log[kLogBytes];
static size_t g_log_len = 0;
/* An empty name marks an unused counter; calls counts calls of that name since the last reset. */
static struct {
  char name[48];
  int calls;
} g_counters[kMaxCounters];

/* Lets a test see whether anything loaded the runtime at all. */
__attribute__((constructor)) static void note_load(void) {
  /* Only runs when FAKE_CUDA_LOAD_LOG names a file; the file is opened for appending, so each load
     adds one line. */
  const char* path = getenv("FAKE_CUDA_LOAD_LOG");
  if (path == NULL) return;
  FILE* f = fopen(path, "a");
  if (f == NULL) return;
  fputs("libcudart\n", f);
  fclose(f);
}

void fake_cuda_event(const char* text) {
  size_t n = strlen(text);
  /* The 2 leaves room for the newline and the NUL; a full log aborts rather than dropping events. */
  if (g_log_len + n + 2 > kLogBytes) abort();
  memcpy(g_log + g_log_len, text, n);
  g_log_len += n;
  g_log[g_log_len++] = '\n';
  g_log[g_log_len] = '\0';
}

/* fmt must take two long long values; callers with a single %lld pass an unused second argument. */
static void logf_event(const char* fmt, long long a, long long b) {
  char line[160];
  snprintf(line, sizeof line, fmt, a, b);
  fake_cuda_event(line);
}

/* Log and counters are cleared but live buffers stay, so serials restart just above the highest
   live one: live serials 3 and 5 make the next buffer 6. */
void fake_cuda_reset(void) {
  g_log_len = 0;
  g_log[0] = '\0';
  memset(g_counters, 0, sizeof g_counters);
  g_next_serial = 1;
  for (int i = 0; i < kMaxBuffers; ++i) {
    if (g_buffers[i].p != NULL && g_buffers[i].serial >= g_next_serial) {
      g_next_serial = g_buffers[i].serial + 1;
    }
  }
}

const char* fake_cuda_log(void) { return g_log; }

int fake_cuda_live(void) {
  int n = 0;
  for (int i = 0; i < kMaxBuffers; ++i) n += g_buffers[i].p != NULL;
  return n;
}

int fake_cuda_injected(const char* name) {
  int* calls = NULL;
  for (int i = 0; i < kMaxCounters; ++i) {
    /* Slots fill in order, so the first empty slot means the name has not been seen yet and is
       claimed for it; more than 32 names abort. */
    if (strcmp(g_counters[i].name, name) == 0 || g_counters[i].name[0] == '\0') {
      if (g_counters[i].name[0] == '\0') snprintf(g_counters[i].name, sizeof g_counters[i].name, "%s", name);
      calls = &g_counters[i].calls;
      break;
    }
  }
  if (calls == NULL) abort();
  ++*calls;
  const char* spec = getenv("FAKE_CUDA_FAIL");
  if (spec == NULL) return 0;
  const char* colon = strchr(spec, ':');
  if (colon == NULL) return 0;
  /* The length test stops a prefix from matching: a spec naming "cuda" does not fail calls of
     "cudaMalloc". */
  if ((size_t)(colon - spec) != strlen(name) || strncmp(spec, name, (size_t)(colon - spec)) != 0) {
    return 0;
  }
  int nth = 0, status = 0;
  if (sscanf(colon + 1, "%d:%d", &nth, &status) != 2) abort();
  /* Only the nth call fails; the calls before and after it return 0. */
  return *calls == nth ? status : 0;
}

/* Only a buffer's start address matches here, unlike fake_cuda_device_serial, which also accepts
   pointers inside a buffer. */
__attribute__((unused)) static Buffer* find_buffer(const void* p) {
  for (int i = 0; i < kMaxBuffers; ++i) {
    if (g_buffers[i].p != NULL && g_buffers[i].p == p) return &g_buffers[i];
  }
  return NULL;
}

/* Serial of the live buffer that holds [p, p + bytes), or 0. */
int fake_cuda_device_serial(const void* p, size_t bytes) {
  const uintptr_t a = (uintptr_t)p;
  for (int i = 0; i < kMaxBuffers; ++i) {
    const uintptr_t b = (uintptr_t)g_buffers[i].p;
    /* The test uses subtractions so that no sum can wrap: for a 16-byte buffer, p 12 bytes in
       holds 4 bytes but not 8, and its end address holds 0 bytes. */
    if (g_buffers[i].p != NULL && a >= b && a - b <= g_buffers[i].bytes &&
        bytes <= g_buffers[i].bytes - (a - b)) {
      return g_buffers[i].serial;
    }
  }
  return 0;
}

#ifndef FAKE_OMIT_cudaMalloc
FAKE_EXPORT int cudaMalloc(void** dev_ptr, size_t bytes) {
  const int st = fake_cuda_injected("cudaMalloc");
  if (st != 0) {
    logf_event("cudaMalloc %lld => %lld", (long long)bytes, st);
    return st;
  }
  for (int i = 0; i < kMaxBuffers; ++i) {
    if (g_buffers[i].p == NULL) {
      /* A zero-byte buffer still gets its own address, as on a device. */
      g_buffers[i].p = malloc(bytes == 0 ? 1 : bytes);
      /* A failed host allocation leaves the slot free, since p stays NULL, and logs nothing. */
      if (g_buffers[i].p == NULL) return 2;
      g_buffers[i].bytes = bytes;
      g_buffers[i].serial = g_next_serial++;
      *dev_ptr = g_buffers[i].p;
      logf_event("cudaMalloc #%lld %lld", g_buffers[i].serial, (long long)bytes);
      return 0;
    }
  }
  return 2;
}
#endif

#ifdef FAKE_NULL_cudaFree
/* Exported as an absolute symbol of value 0: the loader finds it, reports no
 * error, and gives a null address. */
__asm__(".globl cudaFree\n.set cudaFree, 0\n");
#endif

#ifndef FAKE_OMIT_cudaFree
/* cudaFree does not go through fake_cuda_injected, so FAKE_CUDA_FAIL cannot make it fail; a
   pointer that is not a buffer's start, including one already freed, returns 1. */
FAKE_EXPORT int cudaFree(void* dev_ptr) {
  if (dev_ptr == NULL) {
    fake_cuda_event("cudaFree null");
    return 0;
  }
  Buffer* b = find_buffer(dev_ptr);
  if (b == NULL) {
    fake_cuda_event("cudaFree unknown");
    return 1;
  }
  logf_event("cudaFree #%lld", b->serial, 0);
  free(b->p);
  b->p = NULL;
  return 0;
}
#endif

#ifndef FAKE_OMIT_cudaMemcpy
FAKE_EXPORT int cudaMemcpy(void* dst, const void* src, size_t bytes, int kind) {
  const int st = fake_cuda_injected("cudaMemcpy");
  if (st != 0) {
    logf_event("cudaMemcpy %lld => %lld", kind, st);
    return st;
  }
  /* Kind 1 copies host to device and kind 2 device to host; the device side must lie wholly in a
     live buffer and the host side's first byte must not be in any. */
  if (kind == 1) {
    const int serial = fake_cuda_device_serial(dst, bytes);
    if (serial == 0 || fake_cuda_device_serial(src, 1) != 0) return 1;
    if (bytes != 0) memcpy(dst, src, bytes);
    logf_event("cudaMemcpy H2D #%lld %lld", serial, (long long)bytes);
    return 0;
  }
  if (kind == 2) {
    const int serial = fake_cuda_device_serial(src, bytes);
    if (serial == 0 || fake_cuda_device_serial(dst, 1) != 0) return 1;
    if (bytes != 0) memcpy(dst, src, bytes);
    logf_event("cudaMemcpy D2H #%lld %lld", serial, (long long)bytes);
    return 0;
  }
  /* Every other kind, including device to device, is rejected with 21 before any copy. */
  return 21; /* invalid direction */
}
#endif

#ifndef FAKE_OMIT_cudaGetErrorString
FAKE_EXPORT const char* cudaGetErrorString(int status) {
  /* The text lives in one static buffer, so each call overwrites what an earlier call returned. */
  static char text[64];
  const char* forced = getenv("FAKE_CUDA_ERROR_STRING");
  if (forced != NULL) return strcmp(forced, "(null)") == 0 ? NULL : forced;
  snprintf(text, sizeof text, "fake cuda error %d", status);
  return text;
}
#endif

#ifndef FAKE_OMIT_cudaGetDeviceCount
FAKE_EXPORT int cudaGetDeviceCount(int* count) {
  const int st = fake_cuda_injected("cudaGetDeviceCount");
  if (st != 0) return st;
  const char* n = getenv("FAKE_CUDA_DEVICES");
  *count = n != NULL ? atoi(n) : 1;
  return 0;
}
#endif
