// Reply text made valid UTF-8, the last-error slot's handling of messages
// that hold a NUL, and the exports' last-resort catch.
#include <gtest/gtest.h>

#include <functional>
#include <new>
#include <stdexcept>
#include <string>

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
      {"\xff", R},
      {"a\xff"
       "b",
       "a" R "b"},
      {"\x80\x80", R R},                    // lone continuation bytes
      {"\xc0\xaf", R R},                    // overlong: C0 never starts a character
      {"\xe0\x80\xaf", R R R},              // overlong, 3 bytes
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

}  // namespace
}  // namespace vemo::ffi

namespace vemo::ffi {
namespace {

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

}  // namespace
}  // namespace vemo::ffi
