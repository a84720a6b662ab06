/*
 * Checks EngineError's text (the kind's prefix, a colon and the message as given), the numbers of
 * the kinds, conversion from IoError, the cat helper's number formatting, and the wrap-checking
 * mul_ok and add_ok.
 */
#include "error/error.h"

#include <cerrno>
#include <cmath>
#include <cstring>

#include <gtest/gtest.h>

namespace vemo {
namespace {

TEST(EngineError, DisplayTemplatesPerKind) {
  struct Case {
    ErrorKind kind;
    const char* want;
  };
  const Case cases[] = {
      {ErrorKind::Io, "io: m"},
      {ErrorKind::Format, "format: m"},
      {ErrorKind::ShapeMismatch, "shape mismatch: m"},
      {ErrorKind::Quant, "quant: m"},
      {ErrorKind::UnsupportedFamily, "unsupported family: m"},
      {ErrorKind::Cloud, "cloud: m"},
      {ErrorKind::InvalidParam, "invalid param: m"},
      {ErrorKind::Unsupported, "unsupported: m"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(EngineError(c.kind, "m").fmt(), c.want);
  }
  // The numeric values are pinned too, so reordering ErrorKind fails here.
  EXPECT_EQ(static_cast<int>(ErrorKind::Unsupported), 7);
  EXPECT_EQ(static_cast<int>(ErrorKind::Cloud), 5);
}

TEST(EngineError, EmptyMessageShowsPrefixOnly) {
  EXPECT_EQ(EngineError(ErrorKind::Io, "").fmt(), "io: ");
}

TEST(EngineError, MessageWrittenUnchanged) {
  const EngineError inner{ErrorKind::Unsupported, "x {} y"};
  // Braces in the message stay as written, and fmt of a wrapped error nests the inner prefix.
  const EngineError outer{ErrorKind::Unsupported, cat("wrap: ", inner.fmt(), " {}")};
  EXPECT_EQ(outer.fmt(), "unsupported: wrap: unsupported: x {} y {}");
}

TEST(EngineError, FromOsErrorNumber) {
  const EngineError e = EngineError::from(IoError::from_errno(ENOENT));
  EXPECT_EQ(e.kind, ErrorKind::Io);
  // The strerror text, then the errno in parentheses: 2 for ENOENT.
  EXPECT_EQ(e.message, std::string(std::strerror(ENOENT)) + " (os error 2)");
  // rfind from position 0 returns 0 only when the text starts with the prefix.
  EXPECT_EQ(e.fmt().rfind("io: ", 0), 0u);
}

TEST(EngineError, FromIoErrorWithOwnText) {
  const EngineError e = EngineError::from(IoError::custom("stream did not contain valid UTF-8"));
  EXPECT_EQ(e.fmt(), "io: stream did not contain valid UTF-8");
}

TEST(Cat, FormatsNumbersAndTexts) {
  EXPECT_EQ(cat("a", 1, " ", std::uint64_t{18446744073709551615ull}, " ", -3), "a1 18446744073709551615 -3");
  // Floats print in shortest plain decimal with no exponent: 1.0f as 1, 1e-6f as 0.000001.
  EXPECT_EQ(cat(1.0f, " ", 0.5f, " ", 1e-6f, " ", 0.1f), "1 0.5 0.000001 0.1");
  // NaN is spelled NaN, while infinity is lower-case inf.
  EXPECT_EQ(cat(std::nanf(""), " ", -INFINITY), "NaN -inf");
  EXPECT_EQ(cat(std::string_view("sv"), std::string("s")), "svs");
}

TEST(CheckedSizes, ProductsAndSumsReportWrapAround) {
  constexpr std::uint64_t kMax = ~std::uint64_t{0};
  struct Case {
    std::uint64_t a, b;
    bool mul_fits;
    std::uint64_t mul;
    bool add_fits;
    std::uint64_t add;
  };
  // For example 2^32 * 2^32 is 2^64, one past kMax, so that product fails, while kMax * 1 fits and
  // kMax + 1 wraps.
  const Case cases[] = {
      {0, kMax, true, 0, true, kMax},
      {3, 7, true, 21, true, 10},
      {std::uint64_t{1} << 32, std::uint64_t{1} << 31, true, std::uint64_t{1} << 63, true,
       (std::uint64_t{1} << 32) + (std::uint64_t{1} << 31)},
      {std::uint64_t{1} << 32, std::uint64_t{1} << 32, false, 0, true, std::uint64_t{1} << 33},
      {std::uint64_t{1} << 63, 2, false, 0, true, (std::uint64_t{1} << 63) + 2},
      {kMax, 1, true, kMax, false, 0},
      {kMax, kMax, false, 0, false, 0},
  };
  for (const Case& c : cases) {
    std::uint64_t m = 0, s = 0;
    EXPECT_EQ(mul_ok(c.a, c.b, m), c.mul_fits) << c.a << " * " << c.b;
    // The output is compared only when the operation fits; nothing is asserted about it after a
    // wrap.
    if (c.mul_fits) {
      EXPECT_EQ(m, c.mul);
    }
    EXPECT_EQ(add_ok(c.a, c.b, s), c.add_fits) << c.a << " + " << c.b;
    if (c.add_fits) {
      EXPECT_EQ(s, c.add);
    }
  }
}

}  // namespace
}  // namespace vemo
