// Bodies of the seven exports. Each clears the thread's last error first,
// checks its arguments in parameter order, lets the Session do the work and
// writes the result by the buffer protocol. Every body is noexcept and ends in
// a catch-all, so no exception ever crosses into the host.
#include <cstring>
#include <filesystem>
#include <new>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "lib.h"

namespace vemo::ffi {
namespace {

using nlohmann::json;

// Stores the message in this thread's slot and returns -1, so each int-returning body can report a
// failure in a single return statement.
int fail_with(std::string_view message) noexcept {
  set_error(message);
  return -1;
}

}  // namespace

// Rethrows the exception currently being handled to sort it by type, so it may only be called from
// inside a catch handler, as guarded does.
void report_exception() noexcept {
  try {
    throw;
  } catch (const std::bad_alloc&) {
    set_error("out of memory");
  } catch (const std::exception& ex) {
    // Building the message allocates and may itself throw, so an inner catch falls back to the
    // fixed text; what() may hold bytes that are not UTF-8, hence the conversion before storing.
    try {
      set_error(to_valid_utf8(cat("internal error: ", ex.what())));
    } catch (...) {
      set_error("out of memory");
    }
  } catch (...) {
    set_error("internal error: unknown exception");
  }
}

// Every array element yields one turn, so the turn count equals the array length: [1,
// {"role":"system"}] gives ("user", "") then ("system", "").
std::vector<ChatTurn> read_turns(const json& messages) {
  std::vector<ChatTurn> turns;
  turns.reserve(messages.size());
  for (const json& m : messages) {
    ChatTurn turn{"user", ""};
    if (m.is_object()) {
      if (auto it = m.find("role"); it != m.end() && it->is_string()) {
        turn.role = it->get_ref<const std::string&>();
      }
      if (auto it = m.find("content"); it != m.end() && it->is_string()) {
        turn.content = it->get_ref<const std::string&>();
      }
    }
    turns.push_back(std::move(turn));
  }
  return turns;
}

// Unlike the messages, options that fail to parse are not an error: they give the defaults. A
// max_tokens of 0, -3 or 2.5 keeps the default, because 0 is skipped and negative or fractional
// numbers are not stored as unsigned.
GenerateParams read_options(std::string_view text) {
  GenerateParams params;
  auto options = parse_json(text);
  if (!options || !options->is_object()) return params;
  if (auto it = options->find("max_tokens"); it != options->end() && it->is_number_unsigned()) {
    const auto n = it->get<std::uint64_t>();
    if (n != 0) params.max_tokens = n;
  }
  if (auto it = options->find("temperature"); it != options->end() && it->is_number()) {
    params.temperature = static_cast<float>(it->get<double>());
  }
  return params;
}

// Text that is not JSON is embedded verbatim: hello gives "hello". Text that is JSON of another
// kind gives the empty text: 42 parses as a number, returns {}, and embed then fails with "empty
// embedding input".
std::string select_embedding_text(std::string_view input) {
  auto value = parse_json(input);
  if (!value) return std::string(input);
  if (value->is_string()) return value->get<std::string>();
  if (value->is_object()) {
    if (auto it = value->find("input"); it != value->end()) {
      if (it->is_string()) return it->get<std::string>();
      if (it->is_array() && !it->empty() && it->front().is_string()) {
        return it->front().get<std::string>();
      }
    }
  }
  return {};
}

// `reply` has already been made valid UTF-8 by deliver_reply; total_tokens is the number of tokens
// in the Generation, not a count of bytes.
std::string completion_json(const Generation& gen, std::string_view reply) {
  std::string out = R"({"cloud_handoff":false,"error":null,"function_calls":[],"response":)";
  append_json_string(out, reply);
  out += R"(,"segments":[],"success":true,"total_tokens":)";
  out += std::to_string(gen.tokens.size());
  out += '}';
  return out;
}

// Non-finite values come out as null through append_json_number, which the example program's array
// walk expects.
std::string embedding_json(std::span<const float> v) {
  std::string out = R"({"data":[{"embedding":[)";
  for (std::size_t i = 0; i < v.size(); ++i) {
    if (i > 0) out += ',';
    append_json_number(out, static_cast<double>(v[i]));
  }
  out += R"(],"index":0,"object":"embedding"}],"object":"list"})";
  return out;
}

std::string transcription_json(std::string_view text) {
  std::string out = R"({"segments":[],"text":)";
  append_json_string(out, text);
  out += '}';
  return out;
}

// out_len is at least 1 past the first check, so out_len - 1 cannot wrap, and the test avoids
// computing text.size() + 1. With out_len 5, a 4-byte text fits; a 5-byte text fails with "need 6,
// have 5".
int write_out(char* out, std::size_t out_len, std::string_view text) noexcept {
  if (out == nullptr || out_len == 0) return fail_with("null output buffer");
  if (out_len - 1 < text.size()) {
    try {
      return fail_with(cat("output buffer too small: need ", text.size() + 1, ", have ", out_len));
    } catch (...) {
      return fail_with("out of memory");
    }
  }
  std::memcpy(out, text.data(), text.size());
  out[text.size()] = '\0';
  return 0;
}

VemoModel* model_init(const char* path) noexcept {
  return guarded(
      [&]() -> VemoModel* {
        // The path is checked as UTF-8 before use and then copied, since the borrowed view is only
        // valid during the call.
        auto text = cstr_to_str(path);
        if (!text) {
          set_error(text.error());
          return nullptr;
        }
        SessionBuilder builder = SessionBuilder::create();
        builder.path = std::filesystem::path(std::string(*text));
        auto session = std::move(builder).build();
        if (!session) {
          set_error(session.error().fmt());
          return nullptr;
        }
        return new VemoModel{std::move(*session)};
      },
      static_cast<VemoModel*>(nullptr));
}

// Not wrapped in guarded: it clears the slot itself, so vemo_last_error returns NULL afterwards;
// deleting nullptr does nothing.
void model_destroy(VemoModel* model) noexcept {
  clear_error();
  delete model;
}

int complete_inner(VemoModel* model, const char* messages_json, const char* options_json,
                   const char* tools_json, char* out, std::size_t out_len,
                   VemoStreamCallback on_text, void* user_data) noexcept {
  return guarded(
      [&] {
        // Arguments are checked in parameter order, so the first bad one decides the message; a
        // NULL options or tools string is allowed and simply skipped.
        if (model == nullptr) return fail_with("null model");
        auto messages_text = cstr_to_str(messages_json);
        if (!messages_text) return fail_with(messages_text.error());
        std::optional<std::string_view> options_text, tools_text;
        if (options_json != nullptr) {
          auto t = cstr_to_str(options_json);
          if (!t) return fail_with(t.error());
          options_text = *t;
        }
        if (tools_json != nullptr) {
          auto t = cstr_to_str(tools_json);
          if (!t) return fail_with(t.error());
          tools_text = *t;
        }

        // JSON parsing starts only after every C string has passed the UTF-8 check, so invalid
        // UTF-8 in options is reported before a syntax error in messages.
        auto messages = parse_json(*messages_text);
        if (!messages) return fail_with(messages.error());
        if (!messages->is_array()) return fail_with("messages must be a JSON array");
        const std::vector<ChatTurn> turns = read_turns(*messages);

        // Tools are checked for shape only; nothing reads them further.
        if (tools_text && !tools_text->empty()) {
          auto tools = parse_json(*tools_text);
          if (!tools) return fail_with(tools.error());
          if (!tools->is_array() && !tools->is_null()) {
            return fail_with("tools must be a JSON array or null");
          }
        }
        const GenerateParams params = options_text ? read_options(*options_text) : GenerateParams{};

        Session& session = model->session;
        // The turns are encoded into prompt token ids, and generation runs on those; a generation
        // failure is stored in its formatted form.
        const std::vector<std::uint32_t> prompt = session.encode_chat(turns);
        auto gen = session.generate(prompt, params);
        if (!gen) return fail_with(gen.error().fmt());
        return deliver_reply(*gen, out, out_len, on_text, user_data);
      },
      -1);
}

// This function is not noexcept itself; it relies on being called inside complete_inner's guarded
// body for exception handling.
int deliver_reply(const Generation& gen, char* out, std::size_t out_len, VemoStreamCallback on_text,
                  void* user_data) {
  // A tokenizer piece that is not UTF-8 must reach neither the host nor the
  // JSON text as broken UTF-8.
  const std::string reply = to_valid_utf8(gen.text);
  // A reply holding a NUL would be cut short as a C string, so the callback is skipped; the JSON
  // still carries the full reply with the NUL escaped. The callback runs before write_out, so it
  // still fires when the buffer later proves too small.
  if (on_text != nullptr && reply.find('\0') == std::string::npos) {
    on_text(reply.c_str(), user_data);
    // The callback may itself have called an export on this thread and left
    // a message in the slot; this call has not failed.
    clear_error();
  }
  return write_out(out, out_len, completion_json(gen, reply));
}

int embed(VemoModel* model, const char* input, char* out, std::size_t out_len) noexcept {
  return guarded(
      [&] {
        if (model == nullptr) return fail_with("null model");
        auto input_text = cstr_to_str(input);
        if (!input_text) return fail_with(input_text.error());
        const std::string text = select_embedding_text(*input_text);
        // An empty selection fails here, before the session is used.
        if (text.empty()) return fail_with("empty embedding input");
        auto vec = model->session.embed_text(text);
        if (!vec) return fail_with(vec.error().fmt());
        return write_out(out, out_len, embedding_json(*vec));
      },
      -1);
}

int transcribe(VemoModel* model, const std::uint8_t* pcm, std::size_t pcm_len, char* out,
               std::size_t out_len) noexcept {
  return guarded(
      [&] {
        if (model == nullptr) return fail_with("null model");
        // A zero length is refused even with a non-null pointer.
        if (pcm == nullptr || pcm_len == 0) return fail_with("empty pcm");
        auto text = model->session.transcribe_pcm16le(std::span<const std::uint8_t>(pcm, pcm_len));
        if (!text) return fail_with(text.error().fmt());
        return write_out(out, out_len, transcription_json(*text));
      },
      -1);
}

}  // namespace vemo::ffi
