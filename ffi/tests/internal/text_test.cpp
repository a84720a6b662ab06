// Reply text made valid UTF-8 and handed on, the last-error slot's handling
// of messages that hold a NUL, and the exports' last-resort catch.
#include <gtest/gtest.h>

#include <functional>
#include <new>
#include <stdexcept>
#include <string>
#include <vector>

#include "lib.h"

namespace vemo::ffi {
namespace {

#define R "\xef\xbf\xbd"  // U+FFFD

// One U+FFFD per maximal invalid subpart, and one for a character cut off at
// the end; valid characters pass unchanged.
TEST(ValidUtf8, ReplacesEachMaximalInvalidSubpart) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"", ""},
      {"plain", "plain"},
      {"\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80\xf4\x8f\xbf\xbf",
       "\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80\xf4\x8f\xbf\xbf"},
      {"\xe0\xa0\x80\xef\xbf\xbf\xf0\x90\x80\x80", "\xe0\xa0\x80\xef\xbf\xbf\xf0\x90\x80\x80"},
      {"\xff", R},
      {"a\xff"
       "b",
       "a" R "b"},
      {"\x80\x80", R R},                    // lone continuation bytes
      {"\xc0\xaf", R R},                    // overlong: C0 never starts a character
      {"\xe0\x80\xaf", R R R},              // overlong, 3 bytes
      {"\xe0\x9f\xbf", R R R},              // U+07FF in 3 bytes
      {"\xf0\x8f\xbf\xbf", R R R R},        // U+FFFF in 4 bytes
      {"\xed\xa0\x80", R R R},              // surrogate
      {"\xf4\x90\x80\x80", R R R R},        // above U+10FFFF
      {"\xf8\x88\x80\x80\x80", R R R R R},  // a 5-byte form
      {"\xe2\x82(", R "("},                 // cut in the middle: one subpart
      {"\xf0\x9f\x98(", R "("},
      {"\xf0\x9f(\x80", R "(" R},
      {"\xc3", R},  // cut at the end
      {"ok\xf0\x9f\x98", "ok" R},
      {"\xf0\x9f\x98\xf0\x9f\x98\x80", R "\xf0\x9f\x98\x80"},
  };
  for (const Case& c : cases) EXPECT_EQ(to_valid_utf8(c.in), c.out) << c.in;
}

TEST(ValidUtf8, KeepsNulAndControls) {
  const std::string s("a\0\x01\x7f", 4);
  EXPECT_EQ(to_valid_utf8(s), s);
}

TEST(ErrorSlot, NulMessageIsStoredAsError) {
  set_error(std::string_view("bad\0tail", 8));
  ASSERT_NE(last_error(), nullptr);
  EXPECT_STREQ(last_error(), "error");
  set_error("");
  ASSERT_NE(last_error(), nullptr);
  EXPECT_STREQ(last_error(), "");
  clear_error();
  EXPECT_EQ(last_error(), nullptr);
}

#undef R

// The last resort of every export: whatever the body throws becomes a failed
// call with a message, on a slot emptied first.
TEST(Guarded, ExceptionsBecomeMessages) {
  struct Case {
    std::function<int()> body;
    const char* message;
  } cases[] = {
      {[]() -> int { throw std::bad_alloc(); }, "out of memory"},
      {[]() -> int { throw std::length_error("vector too long"); },
       "internal error: vector too long"},
      {[]() -> int { throw std::runtime_error("bad \xff byte"); },
       "internal error: bad \xef\xbf\xbd byte"},
      {[]() -> int { throw 42; }, "internal error: unknown exception"},
  };
  for (const Case& c : cases) {
    set_error("stale");
    EXPECT_EQ(guarded(c.body, -7), -7);
    ASSERT_NE(last_error(), nullptr);
    EXPECT_STREQ(last_error(), c.message);
  }
  set_error("stale");
  EXPECT_EQ(guarded([] { return 3; }, -1), 3);
  EXPECT_EQ(last_error(), nullptr);
}

struct Delivered {
  std::vector<std::string> texts;
};

std::string result(const std::string& escaped, int tokens) {
  return "{\"cloud_handoff\":false,\"error\":null,\"function_calls\":[],\"response\":\"" + escaped +
         "\",\"segments\":[],\"success\":true,\"total_tokens\":" + std::to_string(tokens) + "}";
}

void keep_and_fail(const char* text, void* user) {
  static_cast<Delivered*>(user)->texts.emplace_back(text);
  set_error("left by an export the callback called");
}

// The end of every completion: the callback and the result see the same
// mended reply, and what the callback left in the slot is gone.
TEST(DeliverReply, MendedReplyToCallbackAndResult) {
  const std::string fffd = "\xef\xbf\xbd";
  struct Case {
    std::string text;
    std::string reply;    // as the callback gets it
    std::string escaped;  // as the result carries it
    bool called;
  } cases[] = {
      {"H\xc3x", "H" + fffd + "x", "H" + fffd + "x", true},  // invalid inside
      {"ok\xf0\x9f\x98", "ok" + fffd, "ok" + fffd, true},    // cut at the end
      {"\xe2\x82\xac\"", "\xe2\x82\xac\"", "\xe2\x82\xac\\\"", true},
      {std::string("a\0\xff", 3), "", "a\\u0000" + fffd, false},  // a NUL: no callback
  };
  for (const Case& c : cases) {
    clear_error();
    Delivered seen;
    char out[256];
    EXPECT_EQ(deliver_reply(Generation{{7, 8, 9}, c.text}, out, sizeof out, keep_and_fail, &seen),
              0);
    EXPECT_EQ(seen.texts, c.called ? std::vector<std::string>{c.reply} : std::vector<std::string>{})
        << c.escaped;
    EXPECT_EQ(last_error(), nullptr) << c.escaped;
    EXPECT_EQ(std::string(out), result(c.escaped, 3));
  }
  // A buffer too small: the callback has had the reply, the call fails.
  Delivered seen;
  char tiny[4] = {'#', '#', '#', '#'};
  EXPECT_EQ(deliver_reply(Generation{{7}, "\xc3"}, tiny, sizeof tiny, keep_and_fail, &seen), -1);
  EXPECT_EQ(seen.texts, std::vector<std::string>{fffd});
  ASSERT_NE(last_error(), nullptr);
  EXPECT_EQ(std::string(last_error()), "output buffer too small: need " +
                                           std::to_string(result(fffd, 1).size() + 1) + ", have 4");
  EXPECT_EQ(std::string(tiny, 4), "####");
}

}  // namespace
}  // namespace vemo::ffi
