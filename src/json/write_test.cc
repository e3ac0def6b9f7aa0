/*
 * Pins the exact text the JSON writer produces for strings, doubles, integers and whole values.
 * Most tests run a table of inputs and expected literals through a small helper that writes into a
 * fresh string. Others append to a string that already has content, to show that it survives, or
 * build a very deep value to exercise writing and destruction without recursion.
 */
#include "json/write.h"

#include <cmath>
#include <cstring>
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

// Only for finite input: a refusal by appendDouble fails the calling test here.
std::string dbl(double d) {
  std::string out;
  EXPECT_TRUE(appendDouble(out, d));
  return out;
}

TEST(AppendString, Escapes) {
  struct Case {
    // A std::string rather than a C string, so the case with a zero byte can state its length of 4
    // and not end at that byte.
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
  for (const Case& c : cases) {
    EXPECT_EQ(str(c.in), c.out) << c.out;
    EXPECT_EQ(escapedLength(c.in), str(c.in).size()) << c.out;
    // Long inputs go through the buffered path many times over; repeated,
    // every case must come out as its own escape repeated.
    std::string longIn, longOut = "\"";
    const std::string inner(c.out + 1, std::strlen(c.out) - 2);
    // Repeating is a fair check because no case's last bytes join its first ones into a valid
    // sequence: C3 followed by C3 is still two bad bytes.
    for (int k = 0; k < 3000; ++k) {
      longIn += c.in;
      longOut += inner;
    }
    longOut += '"';
    EXPECT_EQ(str(longIn), longOut) << c.out;
    EXPECT_EQ(escapedLength(longIn), longOut.size()) << c.out;
  }
}

TEST(AppendString, AppendsToWhatIsThere) {
  std::string out = "{\"k\":";
  // The 4096-byte buffer in appendString is flushed after 682 six-byte escapes (4092 bytes), so
  // this input crosses several flushes.
  appendString(out, std::string(5000, '\x01') + "<");
  // 5 bytes already there, 2 quotation marks and 5001 escapes of 6 bytes.
  EXPECT_EQ(out.size(), 5 + 2 + 6 * 5001);
  EXPECT_EQ(out.substr(0, 12), "{\"k\":\"\\u0001");
  // The last escape and the closing quotation mark, which prove that the final partly filled
  // buffer was written out, and in order.
  EXPECT_EQ(out.substr(out.size() - 7), "\\u003c\"");
}

TEST(AppendDouble, ShortestInStatedNotation) {
  struct Case {
    double in;
    const char* out;
  };
  // 1e20 and 1e21, like 1e-6 and 1e-7, sit on either side of a change of notation.
  // 12345678901234567890.0 has 17 shortest digits and exponent 19, so 19 - 16 = 3 zeros are
  // appended.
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
  // A refusal must leave earlier output untouched, since appendValue writes null in its place.
  EXPECT_EQ(out, "x");
}

TEST(AppendValue, CompactWithSortedKeys) {
  struct Case {
    Value in;
    const char* out;
  };
  // Map entries are listed out of order on purpose: "\n" (byte 0x0A) must come out before "a", and
  // "y" before "z".
  const Case cases[] = {
      {Value(), "null"},
      {nullptr, "null"},
      {true, "true"},
      {false, "false"},
      {1.5, "1.5"},
      {std::nan(""), "null"},
      {"a<b", R"("a\u003cb")"},
      {Value::List{}, "[]"},
      {Value::Map{}, "{}"},
      {Value::List{1, "x", Value::List{Value::List{}}, Value::Map{{"k", nullptr}}},
       R"([1,"x",[[]],{"k":null}])"},
      {Value::Map{{"b", Value::List{1, true}}, {"a", ""}, {"\n", Value::Map{{"z", 0}, {"y", -0.0}}}},
       R"({"\n":{"y":-0,"z":0},"a":"","b":[1,true]})"},
  };
  for (const Case& c : cases) EXPECT_EQ(encode(c.in), c.out) << c.out;
}

// An echoed id can be nested as deep as the reader allows; writing and
// dropping it must not recurse once per level.
TEST(AppendValue, DeepNestingUsesNoRecursion) {
  constexpr int kDepth = 100000;
  Value v = "leaf";
  for (int i = 0; i < kDepth; ++i) {
    // Not through initializer lists: those would copy, and copies recurse.
    if (i % 2 == 0) {
      Value::List l;
      l.push_back(std::move(v));
      v = Value(std::move(l));
    } else {
      Value::Map m;
      m.emplace("k", std::move(v));
      v = Value(std::move(m));
    }
  }
  std::string want;
  // The wrapper added last is the outermost, so openers count down and closers count up. The text
  // starts with a map, as kDepth - 1 is odd, and the closer next to the leaf is a list's.
  for (int i = kDepth - 1; i >= 0; --i) want += i % 2 == 0 ? "[" : "{\"k\":";
  want += "\"leaf\"";
  for (int i = 0; i < kDepth; ++i) want += i % 2 == 0 ? "]" : "}";
  // Leaving the scope after this destroys `v`, which puts the destructor through the same depth.
  EXPECT_EQ(encode(v), want);
}

TEST(AppendInt, PlainDecimal) {
  std::string out;
  appendInt(out, -32700);
  out += ',';
  // The longest output, 20 characters. This value has no positive counterpart in int64_t, so
  // negating it before formatting would overflow.
  appendInt(out, std::numeric_limits<int64_t>::min());
  EXPECT_EQ(out, "-32700,-9223372036854775808");
}

}  // namespace
}  // namespace tessgate::json
