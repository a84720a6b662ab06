// Translation unit of libvemo.so itself: the components arrive as static
// libraries whose symbols the link hides, so the seven C exports are defined
// here, with the default visibility that vemo.h gives them. They only forward;
// keeping this file free of other code keeps anything else from being exported.
#include "lib.h"

extern "C" {

VemoModel* vemo_model_init(const char* path) {
  return vemo::ffi::model_init(path);
}

void vemo_model_destroy(VemoModel* model) {
  vemo::ffi::model_destroy(model);
}

const char* vemo_last_error(void) {
  return vemo::ffi::last_error();
}

int vemo_complete(VemoModel* model, const char* messages_json, const char* options_json,
                  const char* tools_json, char* out, size_t out_len) {
  return vemo::ffi::complete_inner(model, messages_json, options_json, tools_json, out, out_len,
                                   nullptr, nullptr);
}

int vemo_complete_stream(VemoModel* model, const char* messages_json, const char* options_json,
                         const char* tools_json, char* out, size_t out_len,
                         VemoStreamCallback on_text, void* user_data) {
  return vemo::ffi::complete_inner(model, messages_json, options_json, tools_json, out, out_len,
                                   on_text, user_data);
}

int vemo_embed(VemoModel* model, const char* input, char* out, size_t out_len) {
  return vemo::ffi::embed(model, input, out, out_len);
}

int vemo_transcribe(VemoModel* model, const uint8_t* pcm, size_t pcm_len, const void* reserved,
                    char* out, size_t out_len) {
  (void)reserved;  // part of the signature, never read
  return vemo::ffi::transcribe(model, pcm, pcm_len, out, out_len);
}

}  // extern "C"
