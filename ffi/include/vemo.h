/* vemo: run small transformer language models locally through seven C calls.
 *
 * Every text argument is a NUL-terminated UTF-8 string. Results are compact
 * JSON texts written into a buffer that the caller owns (the buffer protocol):
 * on success the text and a terminating NUL are written at the start of `out`
 * and the rest of the buffer is left untouched; when `out` is NULL or
 * `out_len` is 0 the call fails with "null output buffer"; when the text and
 * its NUL do not fit, the call fails with "output buffer too small: need N,
 * have M" and nothing is written. Calls returning int return 0 on success and
 * -1 on failure; vemo_last_error then tells why.
 *
 * Threading: every call runs on the caller's thread. A handle must not be used
 * by two threads at once; different handles may be used on different threads
 * at the same time. The last error is kept per thread. */
#ifndef VEMO_H
#define VEMO_H

#include <stddef.h>
#include <stdint.h>

#if defined(__GNUC__)
#define VEMO_API __attribute__((visibility("default")))
#else
#define VEMO_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* A loaded model. Opaque: obtained from vemo_model_init, released with
 * vemo_model_destroy. */
typedef struct VemoModel VemoModel;

/* Receives the whole reply of vemo_complete_stream once, with the caller's
 * `user_data`. `text` is valid only during the call; it must not be freed. */
typedef void (*VemoStreamCallback)(const char* text, void* user_data);

/* Loads the model bundle in directory `path` (config.json, weight.bin,
 * optional tokenizer.json). Returns a handle that the caller frees with
 * vemo_model_destroy, or NULL with the last error set. */
VEMO_API VemoModel* vemo_model_init(const char* path);

/* Frees the handle and everything the model holds; NULL does nothing. The
 * handle must not be used afterwards, nor be destroyed while another call on
 * it runs. */
VEMO_API void vemo_model_destroy(VemoModel* model);

/* The error text of the last failed call on this thread, or NULL when the
 * last call succeeded. The text belongs to the library: it stays valid until
 * the next vemo_ call on this thread (other than vemo_last_error) or the end
 * of the thread; do not free or modify it. */
VEMO_API const char* vemo_last_error(void);

/* Chat completion. `messages_json`: a JSON array of {"role", "content"};
 * `options_json` (may be NULL): {"max_tokens", "temperature"}; `tools_json`
 * (may be NULL or empty): a JSON array or null, checked but not used. Writes
 * {"cloud_handoff":false,"error":null,"function_calls":[],"response":"...",
 * "segments":[],"success":true,"total_tokens":N} by the buffer protocol. */
VEMO_API int vemo_complete(VemoModel* model, const char* messages_json, const char* options_json,
                           const char* tools_json, char* out, size_t out_len);

/* As vemo_complete; in addition `on_text` (may be NULL) is called once, on
 * this thread, with the whole reply before anything is written to `out` (not
 * at all when the reply holds a NUL byte). The callback must not use the same
 * handle. */
VEMO_API int vemo_complete_stream(VemoModel* model, const char* messages_json,
                                  const char* options_json, const char* tools_json, char* out,
                                  size_t out_len, VemoStreamCallback on_text, void* user_data);

/* Embedding of a text: the input is plain text, or JSON giving it as a string,
 * as {"input": "..."} or as {"input": ["...", ...]} (first element). Writes
 * {"data":[{"embedding":[...],"index":0,"object":"embedding"}],"object":"list"}
 * by the buffer protocol. */
VEMO_API int vemo_embed(VemoModel* model, const char* input, char* out, size_t out_len);

/* Placeholder transcription of `pcm_len` bytes of 16-bit little-endian PCM
 * (the library does not keep the pointer). `reserved` is never read. Writes
 * {"segments":[],"text":"..."} by the buffer protocol. */
VEMO_API int vemo_transcribe(VemoModel* model, const uint8_t* pcm, size_t pcm_len,
                             const void* reserved, char* out, size_t out_len);

#ifdef __cplusplus
}
#endif

#endif /* VEMO_H */
