// The C interface's text inputs through the exported functions, on a tiny
// fixture bundle (fuzz/ffi_bundle, written by make_seeds) whose replies are
// always two tokens long. Input: [flags][len][messages][len][options]
// [len][tools][len][embedding input][pcm bytes...]. Flags: bit 0 options NULL,
// bit 1 tools NULL, bit 2 streamed, bit 3 an output buffer of the size that
// bits 4-7 choose. Checked on every call: a result code of 0 leaves no last
// error and writes valid compact JSON; -1 always leaves a message.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <sanitizer/lsan_interface.h>
#include <string>
#include <vector>

#include "fuzz_input.h"
#include "vemo.h"

namespace {

VemoModel* g_model = nullptr;

void require(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "contract broken: %s\n", what);
    std::abort();
  }
}

// A result code and the slot agree, and a success wrote one JSON value.
void check(int rc, const char* out) {
  require(rc == 0 || rc == -1, "result code is 0 or -1");
  const char* err = vemo_last_error();
  if (rc == 0) {
    require(err == nullptr, "no last error after a success");
    require(nlohmann::json::accept(out), "a success writes valid JSON");
  } else {
    require(err != nullptr && err[0] != '\0', "a failure leaves a message");
  }
}

// Calls another export from inside the callback: its failure must not leak
// into the completion's own result.
// The callback fails another call on its thread (the handle is busy, so none
// is given): the completion must still report its own outcome.
void on_text(const char* text, void*) {
  require(text != nullptr, "callback text");
  char small[1];
  (void)vemo_embed(nullptr, nullptr, small, sizeof small);
}

}  // namespace

// The model loads once, before any input. Its load probes for CUDA, and the
// machine's CUDA libraries keep memory after they are closed, from code that
// is gone by the time a leak report could name it: the load is left out of
// leak checking (the test suite checks it against replacement libraries).
extern "C" int LLVMFuzzerInitialize(int*, char***) {
  __lsan_disable();
  g_model = vemo_model_init(VEMO_FUZZ_BUNDLE);
  __lsan_enable();
  if (g_model == nullptr) {
    std::fprintf(stderr, "cannot load %s: %s\n", VEMO_FUZZ_BUNDLE, vemo_last_error());
    std::abort();
  }
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  vemo::fuzz::Parts in(data, size);
  const std::uint8_t flags = in.byte();
  const std::string messages(in.next());
  const std::string options(in.next());
  const std::string tools(in.next());
  const std::string input(in.next());
  const std::string_view pcm = in.rest();

  std::vector<char> out((flags & 8) ? (flags >> 4) * 16 + 1 : 65536);
  const char* opt = (flags & 1) ? nullptr : options.c_str();
  const char* tls = (flags & 2) ? nullptr : tools.c_str();
  int rc = 0;
  if (flags & 4) {
    rc = vemo_complete_stream(g_model, messages.c_str(), opt, tls, out.data(), out.size(), on_text,
                              nullptr);
  } else {
    rc = vemo_complete(g_model, messages.c_str(), opt, tls, out.data(), out.size());
  }
  check(rc, out.data());
  check(vemo_embed(g_model, input.c_str(), out.data(), out.size()), out.data());
  check(vemo_transcribe(g_model, reinterpret_cast<const std::uint8_t*>(pcm.data()), pcm.size(),
                        nullptr, out.data(), out.size()),
        out.data());
  return 0;
}
