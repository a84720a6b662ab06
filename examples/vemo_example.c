/* A first program against libvemo: opens a model bundle, asks for one chat
 * completion (the reply arrives through the streaming callback), computes one
 * embedding, and frees the model.
 *
 *   vemo_example <bundle directory>
 */
#define _POSIX_C_SOURCE 200809L

#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include "vemo.h"

/* Results are JSON texts written into a buffer we own; this one is roomy
 * enough for a reply or an embedding of a few thousand values. */
#define OUT_SIZE (1u << 20)

static double now_ms(void) {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return (double)ts.tv_sec * 1000.0 + (double)ts.tv_nsec / 1e6;
}

static int fail(const char* what) {
  const char* err = vemo_last_error();
  fprintf(stderr, "%s failed: %s\n", what, err != NULL ? err : "(no message)");
  return 1;
}

/* Called once with the whole reply, before vemo_complete_stream returns. */
static void on_reply(const char* text, void* user_data) {
  (void)user_data;
  printf("  reply    : %s\n", text);
}

/* The integer after "key": in a result text, or -1. */
static long json_int(const char* json, const char* key) {
  const char* at = strstr(json, key);
  if (at == NULL) return -1;
  return strtol(at + strlen(key), NULL, 10);
}

int main(int argc, char** argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: %s <bundle directory>\n", argv[0]);
    return 2;
  }
  const char* bundle = argv[1];
  char* out = malloc(OUT_SIZE);
  if (out == NULL) return 1;

  printf("vemo example\n");
  printf("  bundle   : %s\n\n", bundle);

  double t0 = now_ms();
  VemoModel* model = vemo_model_init(bundle);
  if (model == NULL) {
    free(out);
    return fail("loading the model");
  }
  printf("Model loaded in %.1f ms.\n\n", now_ms() - t0);

  /* Chat completion: messages as a JSON array, options as a JSON object. */
  const char* messages =
      "[{\"role\":\"system\",\"content\":\"You are a helpful assistant.\"},"
      "{\"role\":\"user\",\"content\":\"Say hello in one short sentence.\"}]";
  const char* options = "{\"max_tokens\":16}";
  printf("Chat completion\n");
  printf("  prompt   : Say hello in one short sentence.\n");
  t0 = now_ms();
  if (vemo_complete_stream(model, messages, options, NULL, out, OUT_SIZE, on_reply, NULL) != 0) {
    vemo_model_destroy(model);
    free(out);
    return fail("the completion");
  }
  const double complete_ms = now_ms() - t0;
  const long tokens = json_int(out, "\"total_tokens\":");
  printf("  result   : %s\n", out);
  if (tokens > 0) {
    printf("  timing   : %ld generated token%s, %.2f ms per token (prompt included)\n", tokens,
           tokens == 1 ? "" : "s", complete_ms / (double)tokens);
  } else {
    printf("  timing   : no token generated (%.2f ms)\n", complete_ms);
  }

  /* Embedding: plain text in, {"data":[{"embedding":[...]}]} out. */
  const char* text = "The quick brown fox jumps over the lazy dog.";
  printf("\nEmbedding\n");
  printf("  input    : %s\n", text);
  if (vemo_embed(model, text, out, OUT_SIZE) != 0) {
    vemo_model_destroy(model);
    free(out);
    return fail("the embedding");
  }
  /* Walk the "embedding" array: numbers, or null for a non-finite value. */
  const char* p = strchr(out, '[');
  p = p != NULL ? strchr(p + 1, '[') : NULL;
  size_t count = 0;
  double first[4];
  while (p != NULL && *p != ']') {
    ++p;
    if (strncmp(p, "null", 4) == 0) {
      if (count < 4) first[count] = NAN;
      p += 4;
    } else {
      char* end = NULL;
      const double v = strtod(p, &end);
      if (end == p) break; /* the empty array */
      if (count < 4) first[count] = v;
      p = end;
    }
    ++count;
  }
  printf("  length   : %zu values\n", count);
  printf("  first    :");
  for (size_t i = 0; i < count && i < 4; ++i) printf(" %.6f", first[i]);
  printf("%s\n", count > 4 ? " ..." : "");

  vemo_model_destroy(model);
  free(out);
  printf("\nDone: the model is freed.\n");
  return 0;
}
