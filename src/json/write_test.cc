#include "json/write.h"

#include <cmath>
#include <limits>
#include <string>

#include <gtest/gtest.h>

namespace tessgate::json {
namespace {

std::string str(std::string_view s) {
  std::string out;
  appendString(out, s);
  return out;
}

std::string dbl(double d) {
  std::string out;
  EXPECT_TRUE(appendDouble(out, d));
  return out;
}

TEST(AppendString, Escapes) {
  struct Case {
    std::string in;
    const char* out;
  };
  const Case cases[] = {
      {"", R"("")"},
      {"plain", R"("plain")"},
      {"q\"b\\", R"("q\"b\\")"},
      {"\b\t\n\f\r", R"("\b\t\n\f\r")"},
      {std::string("\x00\x01\x1b\x1f", 4), R"("\u0000\u0001\u001b\u001f")"},
      {"<a>&", R"("\u003ca\u003e\u0026")"},
      {"\x7f", "\"\x7f\""},
      {"\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80", "\"\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80\""},
      {"\xe2\x80\xa8\xe2\x80\xa9", R"("\u2028\u2029")"},
      {"\xff", R"("\ufffd")"},
      {"\xc3", R"("\ufffd")"},                     // truncated sequence
      {"\xe2\x82", R"("\ufffd\ufffd")"},            // one per byte
      {"\xc0\xaf", R"("\ufffd\ufffd")"},            // overlong
      {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},  // encoded surrogate
      {"\xf4\x90\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")"},  // above U+10FFFF
      {"a\xffz", R"("a\ufffdz")"},
  };
  for (const Case& c : cases) EXPECT_EQ(str(c.in), c.out) << c.out;
}

TEST(AppendDouble, ShortestInStatedNotation) {
  struct Case {
    double in;
    const char* out;
  };
  const Case cases[] = {
      {1, "1"},
      {1.5, "1.5"},
      {-0.0, "-0"},
      {0, "0"},
      {1e20, "100000000000000000000"},
      {1e21, "1e+21"},
      {1e-6, "0.000001"},
      {1e-7, "1e-7"},
      {1.5e-7, "1.5e-7"},
      {12345678901234567890.0, "12345678901234567000"},
      {75, "75"},
      {-900, "-900"},
      {200.0 / 3.0, "66.66666666666667"},
      {-1150, "-1150"},
      {123.456, "123.456"},
      {0.1, "0.1"},
      {std::numeric_limits<double>::max(), "1.7976931348623157e+308"},
      {std::numeric_limits<double>::denorm_min(), "5e-324"},
      {-1.25e30, "-1.25e+30"},
  };
  for (const Case& c : cases) EXPECT_EQ(dbl(c.in), c.out) << c.out;
}

TEST(AppendDouble, RefusesNonFinite) {
  std::string out = "x";
  EXPECT_FALSE(appendDouble(out, std::nan("")));
  EXPECT_FALSE(appendDouble(out, std::numeric_limits<double>::infinity()));
  EXPECT_EQ(out, "x");
}

TEST(AppendInt, PlainDecimal) {
  std::string out;
  appendInt(out, -32700);
  out += ',';
  appendInt(out, std::numeric_limits<int64_t>::min());
  EXPECT_EQ(out, "-32700,-9223372036854775808");
}

}  // namespace
}  // namespace tessgate::json
