// Chat completions through the C interface: result JSON, options and tools,
// the streaming callback, and replies that are not plain text.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "capi.h"

namespace vemo::capi_test {
namespace {

std::string repeat(const std::string& s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

TEST(Complete, WholeReplyWithAndWithoutTokenizer) {
  struct Case {
    Chain chain;
    std::string result;
  } cases[] = {
      // With the tokenizer: 'H', then "<turn|>", which stops and is not counted.
      {tokenizer_chain('H', kTurnEnd), completion_json("H", 1)},
      // Without: a placeholder per id; id 0 stops.
      {plain_chain(5, 0), completion_json("<5>", 1)},
      // A stop at the very first step: nothing generated.
      {tokenizer_chain(kTurnEnd, std::nullopt), completion_json("", 0)},
      {plain_chain(0, std::nullopt), completion_json("", 0)},
      // A reply that needs an escape.
      {tokenizer_chain('"', kTurnEnd), completion_json("\\\"", 1)},
  };
  for (const Case& c : cases) {
    TempDir dir = write_chain(c.chain);
    Model m(dir);
    for (const char* messages : {kHello, "[]", R"([{"role":7,"content":["x"]},"bare"])"}) {
      const Out out = complete(m, messages);
      EXPECT_EQ(out.rc, 0) << last_error().value_or("");
      EXPECT_EQ(out.text, c.result) << messages;
      EXPECT_EQ(last_error(), std::nullopt);
    }
  }
}

// Options that are not a JSON integer from 1 up give the default of 16 tokens;
// unreadable options are never an error. Tools are checked, not used.
TEST(Complete, OptionsAndTools) {
  TempDir dir = write_chain(tokenizer_chain('H', std::nullopt));  // never stops
  Model m(dir);
  struct Case {
    const char* options;
    const char* tools;
    int tokens;
  } cases[] = {
      {nullptr, nullptr, 16},
      {R"({"max_tokens":3})", nullptr, 3},
      {R"({"max_tokens":1,"temperature":0.7})", "[]", 1},
      {R"({"max_tokens":0})", "null", 16},
      {R"({"max_tokens":-3})", "", 16},
      {R"({"max_tokens":2.0})", R"([{"type":"function"}])", 16},
      {R"({"max_tokens":"4"})", nullptr, 16},
      {R"({"temperature":"hot"})", nullptr, 16},
      {"not json", nullptr, 16},
      {"", nullptr, 16},
      {R"([{"max_tokens":3}])", nullptr, 16},
      {R"({"max_tokens":40})", " [ ] ", 40},
  };
  for (const Case& c : cases) {
    const Out out = complete(m, kHello, c.options, c.tools);
    EXPECT_EQ(out.rc, 0) << last_error().value_or("");
    EXPECT_EQ(out.text, completion_json(repeat("H", c.tokens), c.tokens))
        << (c.options ? c.options : "(null)");
  }
}

struct Seen {
  std::vector<std::string> texts;
  std::vector<void*> users;
  const char* out = nullptr;
  std::vector<bool> out_untouched;
};

void record(const char* text, void* user) {
  auto* seen = static_cast<Seen*>(user);
  seen->texts.emplace_back(text);
  seen->users.push_back(user);
  seen->out_untouched.push_back(seen->out[0] == '#');
}

TEST(Complete, StreamCallsBackOnceBeforeWriting) {
  TempDir dir = write_chain(tokenizer_chain('H', std::nullopt));
  Model m(dir);
  const std::string result = completion_json("HHH", 3);
  const char* options = R"({"max_tokens":3})";

  std::vector<char> buf(256, '#');
  Seen seen;
  seen.out = buf.data();
  ASSERT_EQ(
      vemo_complete_stream(m, kHello, options, nullptr, buf.data(), buf.size(), record, &seen), 0);
  EXPECT_EQ(std::string(buf.data()), result);
  EXPECT_EQ(seen.texts, std::vector<std::string>{"HHH"});
  EXPECT_EQ(seen.users, std::vector<void*>{&seen});
  EXPECT_EQ(seen.out_untouched, std::vector<bool>{true});

  // Without a callback it is vemo_complete.
  std::vector<char> plain(256, '#');
  ASSERT_EQ(vemo_complete_stream(m, kHello, options, nullptr, plain.data(), plain.size(), nullptr,
                                 nullptr),
            0);
  EXPECT_EQ(std::string(plain.data()), result);
  EXPECT_EQ(complete(m, kHello, options).text, result);

  // A buffer that is too small: the callback has had the reply all the same.
  Seen small;
  std::vector<char> tiny(8, '#');
  small.out = tiny.data();
  EXPECT_EQ(
      vemo_complete_stream(m, kHello, options, nullptr, tiny.data(), tiny.size(), record, &small),
      -1);
  EXPECT_EQ(last_error(), too_small(result, 8));
  EXPECT_EQ(small.texts, std::vector<std::string>{"HHH"});
  EXPECT_EQ(std::string(tiny.data(), tiny.size()), std::string(8, '#'));
}

// A callback that calls another export on the same thread leaves that call's
// failure in the slot; the completion itself succeeded and must say so.
TEST(Complete, CallbackFailureDoesNotLeakIntoTheResult) {
  TempDir dir = write_chain(Chain{});
  Model m(dir);
  struct Inside {
    std::string error_in_callback;
  } inside;
  char out[512];
  auto callback = [](const char*, void* user) {
    char tmp[64];
    vemo_embed(nullptr, "x", tmp, sizeof tmp);
    static_cast<Inside*>(user)->error_in_callback = vemo_last_error();
  };
  ASSERT_EQ(vemo_complete_stream(m, kHello, nullptr, nullptr, out, sizeof out, callback, &inside),
            0);
  EXPECT_EQ(inside.error_in_callback, "null model");
  EXPECT_EQ(vemo_last_error(), nullptr);
  EXPECT_EQ(std::string(out), completion_json("H", 1));
}

// A failed call leaves the model usable.
TEST(Complete, FailureLeavesTheModelUsable) {
  TempDir dir = write_chain(Chain{});
  Model m(dir);
  EXPECT_EQ(complete(m, kHello, nullptr, "{}").rc, -1);
  EXPECT_EQ(complete(m, "[", nullptr, nullptr).rc, -1);
  const Out out = complete(m, kHello);
  EXPECT_EQ(out.rc, 0);
  EXPECT_EQ(out.text, completion_json("H", 1));
}

// An engine failure is reported by its display text, and the model stays
// usable for other calls.
TEST(Complete, GenerationFailureGivesTheEngineMessage) {
  Chain chain = plain_chain(5, 0);
  chain.config_vocab = 9;  // one row more than the embedding holds
  TempDir dir = write_chain(chain);
  Model m(dir);
  const Out out = complete(m, kHello);
  EXPECT_EQ(out.rc, -1);
  EXPECT_EQ(out.text, "");
  EXPECT_EQ(last_error(),
            "shape mismatch: embedding length 64 not compatible with vocab=9 hidden=8");
  const Out t1 = transcribe(m, {1, 0});
  EXPECT_EQ(t1.rc, 0);
  EXPECT_EQ(t1.text, transcription_json("t1"));
}

// An engine failure of an embedding is reported by its display text too, and
// the model stays usable.
TEST(Complete, EmbeddingFailureGivesTheEngineMessage) {
  Chain chain = plain_chain(5, 0);
  chain.config_vocab = 100;  // "a" is id 97, past the table's 8 rows
  TempDir dir = write_chain(chain);
  Model m(dir);
  const Out out = embed(m, "a");
  EXPECT_EQ(out.rc, -1);
  EXPECT_EQ(last_error(),
            "format: embedding row 97 of token 97 lies beyond the 8 rows of the table");
  EXPECT_EQ(transcribe(m, {1, 0}).text, transcription_json("t1"));
}

// A reply holding a NUL cannot be passed as a C string: the callback is
// skipped, and the JSON text carries the character escaped.
TEST(Complete, ReplyWithNulSkipsTheCallback) {
  Chain chain = tokenizer_chain(0, kTurnEnd);  // byte token <0x00>
  TempDir dir = write_chain(chain);
  Model m(dir);
  Seen seen;
  std::vector<char> buf(512, '#');
  seen.out = buf.data();
  ASSERT_EQ(
      vemo_complete_stream(m, kHello, nullptr, nullptr, buf.data(), buf.size(), record, &seen), 0);
  EXPECT_TRUE(seen.texts.empty());
  EXPECT_EQ(std::string(buf.data()), completion_json("\\u0000", 1));
}

}  // namespace
}  // namespace vemo::capi_test
