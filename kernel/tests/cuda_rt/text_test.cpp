#include "cuda_rt/text.h"

#include <optional>
#include <string>

#include <gtest/gtest.h>

namespace vemo::cuda_rt::detail {
namespace {

const std::string kFffd = "\xEF\xBF\xBD";

TEST(Utf8Lossy, EachMaximalBadSubsequenceBecomesOneReplacement) {
  struct Case {
    std::string in, want;
  };
  const Case cases[] = {
      {"", ""},
      {"plain", "plain"},
      {"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80", "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80"},
      {"a\xFF" "b", "a" + kFffd + "b"},
      {"\x80\x80", kFffd + kFffd},                      // lone continuation bytes
      {"\xE2\x82" "A", kFffd + "A"},                    // truncated, one replacement
      {"\xE2\x82", kFffd},                              // truncated at the end
      {"\xC0\xAF", kFffd + kFffd},                      // overlong lead
      {"\xED\xA0\x80", kFffd + kFffd + kFffd},          // surrogate
      {"\xF4\x90\x80\x80", kFffd + kFffd + kFffd + kFffd},  // above U+10FFFF
      {"\xF0\x9F\x98" "x", kFffd + "x"},
  };
  for (const Case& c : cases) EXPECT_EQ(utf8_lossy(c.in), c.want) << c.in;
}

TEST(SmiFirstName, FirstLineTrimmed) {
  struct Case {
    std::string out;
    std::optional<std::string> want;
  };
  const Case cases[] = {
      {"Fake GPU\n", "Fake GPU"},
      {"Fake GPU A\r\nFake GPU B\r\n", "Fake GPU A"},
      {"A\rB\n", "A\rB"},  // only a line feed ends the line
      {"  Fake GPU  ", "Fake GPU"},
      {"\xE3\x80\x80\xC2\xA0Name\xE2\x80\x83\t\r\n", "Name"},  // Unicode spaces
      {"Na\xFFme\n", "Na" + kFffd + "me"},
      {"\xFF\n", kFffd},  // a replacement character is not white space
      {"", std::nullopt},
      {"\n", std::nullopt},
      {" \t\r\nSecond line\n", std::nullopt},  // only the first line counts
      {"\xE2\x80\xA8\xC2\x85", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(smi_first_name(c.out), c.want) << c.out;
}

}  // namespace
}  // namespace vemo::cuda_rt::detail
