// The C interface's JSON pieces on their own: number layout, string escapes,
// the request reader's messages, and the readers of options, turns and
// embedding input.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "lib.h"

namespace vemo::ffi {
namespace {

// Appending to an empty string makes the result exactly the text that append_json_number writes
// for v.
std::string number(double v) {
  std::string out;
  append_json_number(out, v);
  return out;
}

TEST(JsonNumber, LayoutByDecimalExponent) {
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    double value;
    const char* text;
  } cases[] = {
      {0.0, "0.0"},
      {-0.0, "-0.0"},
      {1.0, "1.0"},
      {250.0, "250.0"},
      {-2.75, "-2.75"},
      {0.1, "0.1"},
      {100.5, "100.5"},
      {1234.5678, "1234.5678"},
      // e = -5 is the last plain exponent; zeros after "0." number -e-1.
      {1.2e-5, "0.000012"},
      {1e-5, "0.00001"},
      {-1.23456e-5, "-0.0000123456"},
      {0.001, "0.001"},
      {1e-6, "1e-6"},
      {1.5e-6, "1.5e-6"},
      {-2.5e-7, "-2.5e-7"},
      // e = 15 is the last plain exponent; integral values get ".0".
      {1e15, "1000000000000000.0"},
      {1.5e15, "1500000000000000.0"},
      {999999999999999.9, "999999999999999.9"},
      {9007199254740993.0, "9007199254740992.0"},
      {1e16, "1e+16"},
      {1.5e16, "1.5e+16"},
      {-1.5e16, "-1.5e+16"},
      {123456789012345680000.0, "1.2345678901234568e+20"},
      {1e100, "1e+100"},
      {5e-324, "5e-324"},
      {std::numeric_limits<double>::max(), "1.7976931348623157e+308"},
      {std::nan(""), "null"},
      {-std::nan(""), "null"},
      {inf, "null"},
      {-inf, "null"},
  };
  // Streaming the expected text names the failing case.
  for (const Case& c : cases) EXPECT_EQ(number(c.value), c.text) << c.text;
}

// The embedding writes 32-bit values widened to 64 bits: the digits are those
// of the widened value.
TEST(JsonNumber, WidenedSinglePrecisionValues) {
  struct Case {
    float value;
    const char* text;
  } cases[] = {
      {0.1f, "0.10000000149011612"},
      {1.2e-5f, "0.000012000000424450263"},
      {7e-6f, "7.000000096013537e-6"},
      {1e-6f, "9.999999974752427e-7"},
      {1e15f, "999999986991104.0"},
      {1e16f, "1.0000000272564224e+16"},
      {1.5e16f, "1.5000000408846336e+16"},
      {123456789012345680000.0f, "1.2345678955701443e+20"},
      {16777217.0f, "16777216.0"},
      {std::numeric_limits<float>::denorm_min(), "1.401298464324817e-45"},
      {std::numeric_limits<float>::max(), "3.4028234663852886e+38"},
      {-std::numeric_limits<float>::min(), "-1.1754943508222875e-38"},
  };
  // The cast to double is exact, so the expected digits are the shortest ones for the widened
  // double and not for the float: 0.1f becomes 0.10000000149011612.
  for (const Case& c : cases) EXPECT_EQ(number(static_cast<double>(c.value)), c.text) << c.text;
}

// Every finite value reads back as itself (a sweep over exponents and digits).
TEST(JsonNumber, ReadsBackExactly) {
  // Exponents step by 7 from -320, which is in the subnormal range; the last one reached is 303,
  // since 308 is not on the step. The isfinite check skips any product that overflows.
  for (int e = -320; e <= 308; e += 7) {
    for (double m : {1.0, 1.25, 3.0000000000000004, 7.123456789012345, 9.999999999999998}) {
      const double v = m * std::pow(10.0, e);
      if (!std::isfinite(v)) continue;
      const std::string text = number(v);
      // strtod reading the text back to the very same double is the round-trip property under
      // test.
      EXPECT_EQ(std::strtod(text.c_str(), nullptr), v) << text;
    }
  }
}

// The solidus, DEL and multi-byte UTF-8 characters are expected verbatim; only the quote and the
// backslash get a backslash.
TEST(JsonString, EscapesOnlyQuoteBackslashAndControls) {
  std::string out;
  append_json_string(out, "a\"b\\c/d\x7f\xc3\xa9\xe2\x82\xac");
  EXPECT_EQ(out, "\"a\\\"b\\\\c/d\x7f\xc3\xa9\xe2\x82\xac\"");

  // Every control character below 0x20, in order.
  std::string controls;
  // Of these controls, backspace, tab, line feed, form feed and carriage return take short
  // escapes, and the rest take a u escape with four lowercase hex digits.
  for (int c = 0; c < 0x20; ++c) controls += static_cast<char>(c);
  out.clear();
  append_json_string(out, controls);
  EXPECT_EQ(out,
            "\"\\u0000\\u0001\\u0002\\u0003\\u0004\\u0005\\u0006\\u0007\\b\\t\\n\\u000b\\f\\r"
            "\\u000e\\u000f\\u0010\\u0011\\u0012\\u0013\\u0014\\u0015\\u0016\\u0017\\u0018"
            "\\u0019\\u001a\\u001b\\u001c\\u001d\\u001e\\u001f\"");
}

TEST(JsonString, ResultTexts) {
  // completion_json takes the reply text as its own argument, so the Generation's text does not
  // appear; total_tokens counts its token list, here 2. Keys come out in alphabetical order.
  Generation gen{{5, 6}, "ignored"};
  EXPECT_EQ(completion_json(gen, "Hi \"there\"\n"),
            "{\"cloud_handoff\":false,\"error\":null,\"function_calls\":[],\"response\":"
            "\"Hi \\\"there\\\"\\n\",\"segments\":[],\"success\":true,\"total_tokens\":2}");
  EXPECT_EQ(
      embedding_json({}),
      "{\"data\":[{\"embedding\":[],\"index\":0,\"object\":\"embedding\"}],\"object\":\"list\"}");
  // Negative zero keeps its sign and infinity becomes null inside the array.
  const float v[] = {0.5f, -0.0f, std::numeric_limits<float>::infinity()};
  EXPECT_EQ(embedding_json(v),
            "{\"data\":[{\"embedding\":[0.5,-0.0,null],\"index\":0,\"object\":\"embedding\"}],"
            "\"object\":\"list\"}");
  EXPECT_EQ(transcription_json("t1 t2"), "{\"segments\":[],\"text\":\"t1 t2\"}");
}

// Reader failures: the library's description, then our position form.
TEST(JsonReader, MessagesNamePosition) {
  struct Case {
    const char* text;
    const char* message;
  } cases[] = {
      {"[1,",
       "syntax error while parsing value - unexpected end of input; expected '[', '{', or a "
       "literal at line 1 column 3"},
      {"[1,\n  2,\n  tru]",
       "syntax error while parsing value - invalid literal at line 3 column 6"},
      // Only a line feed starts a line; a carriage return is one more byte.
      {"[1,\r\n  2,\r  tru]",
       "syntax error while parsing value - invalid literal at line 2 column 11"},
      {"{\"a\" 1}",
       "syntax error while parsing object separator - unexpected number literal; expected ':' at "
       "line 1 column 6"},
      {"",
       "syntax error while parsing value - unexpected end of input; expected '[', '{', or a "
       "literal at line 1 column 0"},
      {"[] x", "trailing characters at line 1 column 4"},
      {"[]\n\n  {}", "trailing characters at line 3 column 3"},
      {"12x", "trailing characters at line 1 column 3"},
      {"\"a\"\"b\"", "trailing characters at line 1 column 4"},
      {"[1e400]", "number overflow parsing '1e400' at line 1 column 6"},
  };
  for (const Case& c : cases) {
    auto r = parse_json(c.text);
    ASSERT_FALSE(r.has_value()) << c.text;
    EXPECT_EQ(r.error(), c.message) << c.text;
  }
}

TEST(JsonReader, ValuesWithSurroundingWhitespace) {
  // Leading and trailing spaces, tabs and CR LF are accepted, and each value must match what
  // nlohmann::json::parse gives for the same text.
  for (const char* text : {" 12 ", "\t[1, 2]\n", "\"x\"\r\n", "true", "null ", "-0.5"}) {
    auto r = parse_json(text);
    ASSERT_TRUE(r.has_value()) << text << ": " << r.error();
    EXPECT_EQ(*r, nlohmann::json::parse(text)) << text;
  }
}

// Nesting far deeper than any request needs neither fails nor exhausts the stack.
TEST(JsonReader, DeepNesting) {
  // 200000 nested arrays open and then close; the parse is expected to succeed.
  const std::size_t depth = 200000;
  const std::string text = std::string(depth, '[') + std::string(depth, ']');
  auto r = parse_json(text);
  ASSERT_TRUE(r.has_value());
  EXPECT_TRUE(r->is_array());
}

// Defaults are max_tokens 16 and temperature 0. max_tokens takes only an integer from 1 to 2^64-1;
// zero, negatives, 2.0, strings and 2^64 keep 16. Text that is not a single JSON object, including
// an object followed by trailing characters, keeps both defaults.
TEST(RequestReaders, Options) {
  struct Case {
    const char* text;
    std::uint64_t max_tokens;
    float temperature;
  } cases[] = {
      {"{\"max_tokens\":3}", 3, 0.0f},
      {"{\"max_tokens\":0}", 16, 0.0f},
      {"{\"max_tokens\":-3}", 16, 0.0f},
      {"{\"max_tokens\":2.0}", 16, 0.0f},
      {"{\"max_tokens\":\"5\"}", 16, 0.0f},
      {"{\"max_tokens\":18446744073709551615}", 18446744073709551615ull, 0.0f},
      {"{\"max_tokens\":18446744073709551616}", 16, 0.0f},
      {"{\"temperature\":1}", 16, 1.0f},
      {"{\"temperature\":0.1}", 16, 0.1f},
      {"{\"temperature\":-2.5,\"max_tokens\":7}", 7, -2.5f},
      {"{\"temperature\":\"hot\"}", 16, 0.0f},
      {"{\"temperature\":1e300}", 16, std::numeric_limits<float>::infinity()},
      {"not json", 16, 0.0f},
      {"[{\"max_tokens\":3}]", 16, 0.0f},
      {"{\"max_tokens\":3} x", 16, 0.0f},
      {"", 16, 0.0f},
  };
  for (const Case& c : cases) {
    const GenerateParams p = read_options(c.text);
    EXPECT_EQ(p.max_tokens, c.max_tokens) << c.text;
    // Floats compare exactly: 0.1 from the JSON must narrow to the same float as 0.1f, and 1e300
    // narrows to infinity.
    EXPECT_EQ(p.temperature, c.temperature) << c.text;
  }
}

TEST(RequestReaders, Turns) {
  // A missing or non-string role reads as user, and a missing or non-string content reads as
  // empty. A bare string element also yields a user turn with empty content, an empty role string
  // stays empty, and extra keys are ignored.
  const auto messages = nlohmann::json::parse(
      R"([{"role":"system","content":"be brief"},{"role":7,"content":["x"]},"bare",
          {"role":"","content":"c"},{"content":"only content"},{"role":"assistant"},
          {"role":"model","content":"m","extra":1}])");
  const std::vector<ChatTurn> turns = read_turns(messages);
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"system", "be brief"},   {"user", ""},      {"user", ""},  {"", "c"},
      {"user", "only content"}, {"assistant", ""}, {"model", "m"}};
  // Every element yields exactly one turn, in order.
  ASSERT_EQ(turns.size(), expected.size());
  for (std::size_t i = 0; i < turns.size(); ++i) {
    EXPECT_EQ(turns[i].role, expected[i].first) << i;
    EXPECT_EQ(turns[i].content, expected[i].second) << i;
  }
  EXPECT_TRUE(read_turns(nlohmann::json::array()).empty());
}

// Input that parses as a JSON string gives its decoded text. An object gives its input string, or
// the first element of an input array when that element is a string, and other JSON values give
// empty text. Input that is not JSON, like the spaces or the object followed by trailing text, is
// used verbatim.
TEST(RequestReaders, EmbeddingInput) {
  struct Case {
    const char* input;
    const char* text;
  } cases[] = {
      {"plain sentence", "plain sentence"},
      {"   ", "   "},
      {"\"quoted \\\"text\\\"\"", "quoted \"text\""},
      {"{\"input\":\"a\"}", "a"},
      {"{\"input\":[\"a\",\"b\"]}", "a"},
      {"{\"input\":[1,\"a\"]}", ""},
      {"{\"input\":[]}", ""},
      {"{\"input\":5}", ""},
      {"{\"text\":\"a\"}", ""},
      {"[\"a\"]", ""},
      {"42", ""},
      {"true", ""},
      {"null", ""},
      {"{\"input\":\"a\"} trailing", "{\"input\":\"a\"} trailing"},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(select_embedding_text(c.input), c.text) << c.input;
}

}  // namespace
}  // namespace vemo::ffi
