// The failure rows of every export, by exact message and in the order the
// checks run; UTF-8 text arguments; the output-buffer protocol; the last-error
// slot per thread.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "capi.h"

namespace vemo::capi_test {
namespace {

struct Row {
  const char* what;
  std::function<int()> call;
  std::string message;
};

// Runs each row on a fresh slot holding a stale message, so a row that
// forgot to clear the slot or to set it shows.
void check_rows(const std::vector<Row>& rows) {
  for (const Row& r : rows) {
    vemo_embed(nullptr, "x", nullptr, 0);  // leaves "null model" in the slot
    EXPECT_EQ(r.call(), -1) << r.what;
    EXPECT_EQ(last_error(), r.message) << r.what;
  }
}

class Exports : public ::testing::Test {
 protected:
  TempDir dir_ = write_chain(Chain{});
  Model model_{dir_};
  char buf_[4096] = {};
};

TEST_F(Exports, CompletionFailuresInOrderOfChecks) {
  VemoModel* m = model_;
  char* out = buf_;
  const std::size_t n = sizeof buf_;
  const char* ok = kHello;
  for (const bool stream : {false, true}) {
    int calls = 0;
    auto complete = [&](VemoModel* model, const char* messages, const char* options,
                        const char* tools, char* o, std::size_t len) {
      if (!stream) return vemo_complete(model, messages, options, tools, o, len);
      return vemo_complete_stream(
          model, messages, options, tools, o, len,
          [](const char*, void* user) { ++*static_cast<int*>(user); }, &calls);
    };
    auto row = [&](const char* what, const char* messages, const char* options, const char* tools,
                   const std::string& message, VemoModel* model = nullptr, char* o = nullptr,
                   std::size_t len = 0) {
      return Row{what, [=, &complete] { return complete(model, messages, options, tools, o, len); },
                 message};
    };
    const std::string json_error =
        "syntax error while parsing value - unexpected end of input; expected '[', '{', or a "
        "literal at line 1 column 3";
    check_rows({
        row("null model first", nullptr, "\xff", "\xff", "null model"),
        row("null messages", nullptr, "\xff", "{", "null string", m, out, n),
        row("messages utf-8 before options", "[\xff]", "\xff", nullptr,
            "invalid utf-8 sequence of 1 bytes from index 1", m, out, n),
        row("options utf-8 before tools", ok, "{\"a\":\"\xe2\x82", "\xff",
            "incomplete utf-8 byte sequence from index 6", m, out, n),
        row("tools utf-8 before the messages JSON", "[", nullptr, "\xc3(",
            "invalid utf-8 sequence of 1 bytes from index 0", m, out, n),
        row("messages JSON before tools", "[1,", nullptr, "{}", json_error, m, out, n),
        row("messages an object", "{\"role\":\"user\"}", nullptr, "{}",
            "messages must be a JSON array", m, out, n),
        row("messages null", "null", nullptr, "{}", "messages must be a JSON array", m, out, n),
        row("messages a string", "\"[]\"", nullptr, "{}", "messages must be a JSON array", m, out,
            n),
        row("messages a number", " 7 ", nullptr, "{}", "messages must be a JSON array", m, out, n),
        row("tools JSON", ok, nullptr, "[1,", json_error, m, out, n),
        row("tools an object", ok, nullptr, "{}", "tools must be a JSON array or null", m, out, n),
        row("tools a string", ok, nullptr, "\"[]\"", "tools must be a JSON array or null", m, out,
            n),
        row("tools checked before the buffer", ok, nullptr, "7",
            "tools must be a JSON array or null", m, nullptr, 0),
        row("null buffer", ok, "not json", "[]", "null output buffer", m, nullptr, n),
        row("empty buffer", ok, nullptr, "null", "null output buffer", m, out, 0),
        row("small buffer", ok, nullptr, nullptr, too_small(completion_json("H", 1), 111), m, out,
            111),
    });
    // The buffer is looked at only once the reply exists: the three buffer
    // rows, and no other, got as far as the callback.
    EXPECT_EQ(calls, stream ? 3 : 0);
  }
}

TEST_F(Exports, EmbeddingAndTranscriptionFailuresInOrderOfChecks) {
  VemoModel* m = model_;
  char* out = buf_;
  const std::size_t n = sizeof buf_;
  const std::uint8_t pcm[4] = {1, 0, 0xFF, 0xFF};
  // Ordinary rows of the chain's embedding are (1, 0, ..., 0).
  const std::string embedding = embedding_json("1.0,0.0,0.0,0.0,0.0,0.0,0.0,0.0");
  ASSERT_EQ(vemo_embed(m, "a", out, n), 0);
  ASSERT_EQ(std::string(out), embedding);
  auto embed = [](VemoModel* model, const char* input, char* o, std::size_t len) {
    return [=] { return vemo_embed(model, input, o, len); };
  };
  auto transcribe = [](VemoModel* model, const std::uint8_t* p, std::size_t p_len, char* o,
                       std::size_t len) {
    return [=] { return vemo_transcribe(model, p, p_len, nullptr, o, len); };
  };
  check_rows({
      {"embed: null model first", embed(nullptr, nullptr, nullptr, 0), "null model"},
      {"embed: null input", embed(m, nullptr, nullptr, 0), "null string"},
      {"embed: bad utf-8", embed(m, "ok \xed\xa0\x80", out, n),
       "invalid utf-8 sequence of 1 bytes from index 3"},
      {"embed: empty text", embed(m, "", out, n), "empty embedding input"},
      {"embed: nothing selected, before the buffer", embed(m, "{\"text\":\"a\"}", nullptr, 0),
       "empty embedding input"},
      {"embed: empty selected string", embed(m, "\"\"", out, n), "empty embedding input"},
      {"embed: null buffer", embed(m, "a", nullptr, n), "null output buffer"},
      {"embed: empty buffer", embed(m, "a", out, 0), "null output buffer"},
      {"embed: small buffer", embed(m, "a", out, 20), too_small(embedding, 20)},
      {"transcribe: null model first", transcribe(nullptr, nullptr, 0, nullptr, 0), "null model"},
      {"transcribe: null pcm", transcribe(m, nullptr, 4, out, n), "empty pcm"},
      {"transcribe: no bytes", transcribe(m, pcm, 0, out, n), "empty pcm"},
      {"transcribe: one byte, before the buffer", transcribe(m, pcm, 1, nullptr, 0),
       "invalid param: pcm too short"},
      {"transcribe: odd count", transcribe(m, pcm, 3, out, n), "format: pcm16 length must be even"},
      {"transcribe: null buffer", transcribe(m, pcm, 4, nullptr, n), "null output buffer"},
      {"transcribe: empty buffer", transcribe(m, pcm, 4, out, 0), "null output buffer"},
      {"transcribe: small buffer", transcribe(m, pcm, 4, out, 10),
       too_small(transcription_json("t1 t1"), 10)},
  });
}

TEST(ModelInit, Failures) {
  TempDir empty;
  // A tokenizer.json whose decoder type holds a NUL: the load message would
  // carry it, so it is stored as "error".
  TempDir nul_tokenizer = write_chain(Chain{});
  testing::write_text(nul_tokenizer.path() / "tokenizer.json",
                      testing::byte_tokenizer_json({}, {{"type", std::string("x\0y", 3)}}));
  const std::string empty_dir = empty.path().string();
  const std::string nul_dir = nul_tokenizer.path().string();
  check_rows({
      {"null path", [] { return vemo_model_init(nullptr) == nullptr ? -1 : 0; }, "null string"},
      {"path with 0xFF", [] { return vemo_model_init("/tmp/\xff") == nullptr ? -1 : 0; },
       "invalid utf-8 sequence of 1 bytes from index 5"},
      {"build fails", [&] { return vemo_model_init(empty_dir.c_str()) == nullptr ? -1 : 0; },
       "format: missing config.json in " + empty_dir},
      // An empty text is still a path: the build fails on it, not for want of one.
      {"empty path", [] { return vemo_model_init("") == nullptr ? -1 : 0; },
       "format: missing config.json in "},
      {"message with a NUL", [&] { return vemo_model_init(nul_dir.c_str()) == nullptr ? -1 : 0; },
       "error"},
  });
}

// The UTF-8 check of text arguments, through the bundle path: the length of an
// invalid sequence is the maximal subpart a standard decoder reports; a
// sequence cut off by the end of the text is incomplete.
TEST(ModelInit, Utf8Messages) {
  struct Case {
    const char* text;
    const char* message;  // nullptr: valid UTF-8 (the build then fails on the path)
  } cases[] = {
      {"\xff", "invalid utf-8 sequence of 1 bytes from index 0"},
      {"ab\x80", "invalid utf-8 sequence of 1 bytes from index 2"},  // lone continuation
      {"\xc3\xa9\xbf", "invalid utf-8 sequence of 1 bytes from index 2"},
      {"\xc0\xaf", "invalid utf-8 sequence of 1 bytes from index 0"},  // overlong, 2 bytes
      {"\xc1\xbf", "invalid utf-8 sequence of 1 bytes from index 0"},
      {"\xe0\x80\xaf", "invalid utf-8 sequence of 1 bytes from index 0"},      // overlong, 3 bytes
      {"\xf0\x80\x80\x80", "invalid utf-8 sequence of 1 bytes from index 0"},  // overlong, 4
      {"\xe0\x9f\xbf", "invalid utf-8 sequence of 1 bytes from index 0"},      // U+07FF in 3
      {"\xf0\x8f\xbf\xbf", "invalid utf-8 sequence of 1 bytes from index 0"},  // U+FFFF in 4
      {"\xed\xa0\x80", "invalid utf-8 sequence of 1 bytes from index 0"},      // surrogate D800
      {"x\xed\xbf\xbf", "invalid utf-8 sequence of 1 bytes from index 1"},     // surrogate DFFF
      {"\xf4\x90\x80\x80", "invalid utf-8 sequence of 1 bytes from index 0"},  // > U+10FFFF
      {"\xf5\x80\x80\x80", "invalid utf-8 sequence of 1 bytes from index 0"},
      {"\xc3(", "invalid utf-8 sequence of 1 bytes from index 0"},
      {"\xe2\x82(", "invalid utf-8 sequence of 2 bytes from index 0"},  // cut in the middle
      {"\xf0\x9f(", "invalid utf-8 sequence of 2 bytes from index 0"},
      {"\xf0\x9f\x98(", "invalid utf-8 sequence of 3 bytes from index 0"},
      {"\xe2\x82\xac\xf0\x9f\x98\x80\xf0\x9f\x98\xc3\xa9",
       "invalid utf-8 sequence of 3 bytes from index 7"},
      {"\xc3", "incomplete utf-8 byte sequence from index 0"},  // cut at the end
      {"\xe2\x82", "incomplete utf-8 byte sequence from index 0"},
      {"a\xf0\x9f\x98", "incomplete utf-8 byte sequence from index 1"},
      {"\xc3\xa9\xe2", "incomplete utf-8 byte sequence from index 2"},
      {"\xed\x9f\xbf", nullptr},      // U+D7FF, just below the surrogates
      {"\xee\x80\x80", nullptr},      // U+E000, just above them
      {"\xf4\x8f\xbf\xbf", nullptr},  // U+10FFFF
      {"\xef\xbf\xbf", nullptr},      // U+FFFF, the last 3-byte form
      {"\xf0\x90\x80\x80", nullptr},  // U+10000, the first 4-byte form
      {"\x7f\xc2\x80\xdf\xbf\xe0\xa0\x80", nullptr},
  };
  for (const Case& c : cases) {
    const std::string path = std::string("/nonexistent-vemo-bundle/") + c.text;
    const std::size_t prefix = std::strlen("/nonexistent-vemo-bundle/");
    EXPECT_EQ(vemo_model_init(path.c_str()), nullptr);
    const std::string err = last_error().value_or("(none)");
    if (c.message == nullptr) {
      EXPECT_EQ(err, "format: missing config.json in " + path) << c.text;
      continue;
    }
    // The index counts from the start of the whole text.
    std::string expected = c.message;
    const std::size_t at = expected.rfind(' ') + 1;
    expected = expected.substr(0, at) + std::to_string(std::stoul(expected.substr(at)) + prefix);
    EXPECT_EQ(err, expected) << c.text;
  }
}

// With a result of n bytes: n+1 fits exactly, n does not, 0 is no buffer. A
// success writes n+1 bytes and nothing more; a failure writes nothing.
TEST_F(Exports, BufferProtocol) {
  const std::vector<std::uint8_t> pcm = {1, 0, 0xFF, 0xFF};
  const std::string result = transcription_json("t1 t1");
  const std::size_t n = result.size();
  struct Case {
    std::size_t len;
    int rc;
    std::optional<std::string> error;
  } cases[] = {
      {n + 1, 0, std::nullopt},       // exactly enough
      {n + 5, 0, std::nullopt},       // more than enough
      {n, -1, too_small(result, n)},  // one byte short
      {1, -1, too_small(result, 1)},  // one byte
      {0, -1, "null output buffer"},
  };
  for (const Case& c : cases) {
    std::vector<char> buf(n + 8, '#');
    EXPECT_EQ(vemo_transcribe(model_, pcm.data(), pcm.size(), nullptr, buf.data(), c.len), c.rc);
    EXPECT_EQ(last_error(), c.error) << c.len;
    std::string expected(n + 8, '#');
    if (c.rc == 0) expected.replace(0, n + 1, result + '\0');
    EXPECT_EQ(std::string(buf.data(), buf.size()), expected) << c.len;
  }
  EXPECT_EQ(vemo_transcribe(model_, pcm.data(), pcm.size(), nullptr, nullptr, 100), -1);
  EXPECT_EQ(last_error(), "null output buffer");
}

// Every export but vemo_last_error empties the slot on entry, so a success
// never reports the message of an earlier failure.
TEST_F(Exports, EverySuccessLeavesTheSlotEmpty) {
  const std::uint8_t pcm[2] = {1, 0};
  const std::string dir = dir_.path().string();
  VemoModel* loaded = nullptr;
  const std::vector<std::pair<const char*, std::function<bool()>>> calls = {
      {"vemo_model_init", [&] { return (loaded = vemo_model_init(dir.c_str())) != nullptr; }},
      {"vemo_model_destroy", [&] { return vemo_model_destroy(loaded), true; }},
      {"vemo_model_destroy(NULL)", [] { return vemo_model_destroy(nullptr), true; }},
      {"vemo_complete",
       [&] { return vemo_complete(model_, kHello, nullptr, nullptr, buf_, sizeof buf_) == 0; }},
      {"vemo_complete_stream",
       [&] {
         return vemo_complete_stream(
                    model_, kHello, nullptr, nullptr, buf_, sizeof buf_, [](const char*, void*) {},
                    nullptr) == 0;
       }},
      {"vemo_embed", [&] { return vemo_embed(model_, "a", buf_, sizeof buf_) == 0; }},
      {"vemo_transcribe",
       [&] { return vemo_transcribe(model_, pcm, 2, nullptr, buf_, sizeof buf_) == 0; }},
  };
  for (const auto& [name, call] : calls) {
    EXPECT_EQ(vemo_transcribe(nullptr, pcm, 2, nullptr, buf_, sizeof buf_), -1);
    ASSERT_EQ(last_error(), "null model");
    EXPECT_TRUE(call()) << name << ": " << last_error().value_or("");
    EXPECT_EQ(vemo_last_error(), nullptr) << name;
  }
}

TEST_F(Exports, LastErrorSlot) {
  // A success clears a stored message; so does destroying NULL.
  EXPECT_EQ(vemo_embed(nullptr, "a", buf_, sizeof buf_), -1);
  EXPECT_EQ(vemo_embed(model_, "a", buf_, sizeof buf_), 0);
  EXPECT_EQ(vemo_last_error(), nullptr);
  EXPECT_EQ(vemo_embed(nullptr, "a", buf_, sizeof buf_), -1);
  vemo_model_destroy(nullptr);
  EXPECT_EQ(vemo_last_error(), nullptr);

  // Two failures keep the second; reading does not clear, and gives the same
  // pointer until the next call.
  EXPECT_EQ(vemo_embed(nullptr, "a", buf_, sizeof buf_), -1);
  EXPECT_EQ(vemo_embed(model_, "", buf_, sizeof buf_), -1);
  const char* first = vemo_last_error();
  const char* second = vemo_last_error();
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first, second);
  EXPECT_STREQ(first, "empty embedding input");

  // Another thread starts empty, and its failures stay its own.
  std::optional<std::string> seen_at_start, seen_after;
  std::thread other([&] {
    seen_at_start = last_error();
    vemo_transcribe(nullptr, nullptr, 0, nullptr, nullptr, 0);
    seen_after = last_error();
  });
  other.join();
  EXPECT_EQ(seen_at_start, std::nullopt);
  EXPECT_EQ(seen_after, "null model");
  EXPECT_EQ(vemo_last_error(), first);
  EXPECT_STREQ(vemo_last_error(), "empty embedding input");

  // A failure on this thread is not seen by a thread that succeeds meanwhile.
  std::optional<std::string> after_success = "unset";
  std::thread ok([&] {
    char out[256];
    vemo_transcribe(nullptr, nullptr, 0, nullptr, nullptr, 0);
    const std::uint8_t pcm[2] = {0, 0};
    vemo_transcribe(model_, pcm, 2, nullptr, out, sizeof out);
    after_success = last_error();
  });
  ok.join();
  EXPECT_EQ(after_success, std::nullopt);
  EXPECT_STREQ(vemo_last_error(), "empty embedding input");
}

}  // namespace
}  // namespace vemo::capi_test
