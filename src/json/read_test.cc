/*
 * Checks the grammar check alone and then full reading, which runs that same check before it
 * decodes anything. The syntax tests look at acceptance and at the exact message for the first
 * fault. The reading tests cover nesting depth, string decoding, numbers and maps; except for
 * strings, which are compared as raw bytes, successful results are compared through encode, so
 * those rows also fix how a value is echoed.
 */
#include "json/read.h"

#include <string>

#include <gtest/gtest.h>

#include "json/write.h"

namespace tessgate::json {
namespace {

// Repeats open, then puts inner once, then repeats close: depth 2 with [ and 7 and ] gives [[7]].
// A close of several bytes must already stand in closing order, as }] does for an open that starts
// a list and then a map.
std::string nested(int depth, std::string_view open, std::string_view inner,
                   std::string_view close) {
  std::string s;
  for (int i = 0; i < depth; ++i) s += open;
  s += inner;
  for (int i = 0; i < depth; ++i) s += close;
  return s;
}

// Grammar is looser than decoding: 1e400 passes here though readValue refuses it, and so does an
// unpaired surrogate escape. Byte 0x7f is allowed because only bytes below 0x20 count as control
// bytes in a string.
TEST(CheckSyntax, AcceptsExactlyOneValue) {
  const char* cases[] = {
      "null",
      " \t\r\n{}\r\n\t ",
      "[]",
      R"({"a":[{"b":null}],"c":true,"d":false})",
      "[0,-0,0.5,-1.25e+3,1E-5,1e400,12345678901234567890]",
      R"("\"\\\/\b\f\n\r\t\u00e9\uD83D")",
      "\"\xff\xfe\"",  // invalid UTF-8 is a decoding matter, not a syntax error
      "\"\x7f\"",
      R"({"a" : 1 , "b" : [ 1 , 2 ] })",
  };
  for (const char* text : cases) EXPECT_TRUE(checkSyntax(text)) << text;
}

// The message depends on where the scan stands. In 01 the number ends after the 0, so the 1 is a
// byte after a complete value. After a comma a list expects a value but a map expects a key, so
// [1,] and {"a":1,} fail with different words. Text that merely stops short reports the end of
// input.
TEST(CheckSyntax, RejectsWithFirstFault) {
  struct Case {
    // A std::string with an explicit length can carry a zero byte, where a C string would end
    // early. The length 4 in those rows counts both quotation marks, the a and the control byte.
    std::string text;
    const char* message;
  };
  const Case cases[] = {
      {"", "unexpected end of JSON input"},
      {" \t\r", "unexpected end of JSON input"},
      {"{", "unexpected end of JSON input"},
      {"\"open", "unexpected end of JSON input"},
      {"-", "unexpected end of JSON input"},
      {"{} {}", "invalid character '{' after top-level value"},
      {"1 2", "invalid character '2' after top-level value"},
      {"{}x", "invalid character 'x' after top-level value"},
      {"01", "invalid character '1' after top-level value"},
      {"[1]]", "invalid character ']' after top-level value"},
      {"+1", "invalid character '+' looking for beginning of value"},
      {".5", "invalid character '.' looking for beginning of value"},
      {"NaN", "invalid character 'N' looking for beginning of value"},
      {"'a'", "invalid character '\\x27' looking for beginning of value"},
      {"\v1", "invalid character '\\x0b' looking for beginning of value"},
      {"\f{}", "invalid character '\\x0c' looking for beginning of value"},
      {"[1,]", "invalid character ']' looking for beginning of value"},
      {"1.", "unexpected end of JSON input"},
      {"1.e3", "invalid character 'e' after decimal point in numeric literal"},
      {"1e+", "unexpected end of JSON input"},
      {"1ex", "invalid character 'x' in exponent of numeric literal"},
      {"-a", "invalid character 'a' in numeric literal"},
      {"0x10", "invalid character 'x' after top-level value"},
      {"nul", "unexpected end of JSON input"},
      {"nulL", "invalid character 'L' in literal null (expecting 'l')"},
      {"tru e", "invalid character ' ' in literal true (expecting 'e')"},
      {R"({"a":1,})", "invalid character '}' looking for beginning of object key string"},
      {R"({1:2})", "invalid character '1' looking for beginning of object key string"},
      {R"({"a" 1})", "invalid character '1' after object key"},
      {R"({"a":1 "b":2})", "invalid character '\"' after object key:value pair"},
      {"[1 2]", "invalid character '2' after array element"},
      {R"("\x")", "invalid character 'x' in string escape code"},
      {R"("\u12g4")", "invalid character 'g' in \\u hexadecimal character escape"},
      {std::string("\"a\x01\"", 4), "invalid character '\\x01' in string literal"},
      {std::string("\"a\0\"", 4), "invalid character '\\x00' in string literal"},
      {"\"a\nb\"", "invalid character '\\x0a' in string literal"},
  };
  for (const Case& c : cases) {
    Status st = checkSyntax(c.text);
    ASSERT_FALSE(st) << c.text;
    EXPECT_EQ(st.error().message, c.message) << c.text;
  }
}

// The bound is 10000 open lists and maps; values that deep must read, echo
// and be destroyed without the call stack growing with the depth.
TEST(ReadValue, NestingUpToTheBound) {
  struct Case {
    std::string_view open, inner, close;
  };
  const Case shapes[] = {{"[", "7", "]"}, {"{\"k\":", "\"v\"", "}"}, {"[{\"a\":", "0", "}]"}};
  for (const Case& shape : shapes) {
    // The third shape opens two levels per repetition, so 5000 repetitions reach the bound of
    // 10000. The comparison repeats the literal from the table; if only one of them is changed,
    // the text meant to fit becomes 20000 levels deep.
    const int perLevel = shape.open == "[{\"a\":" ? 2 : 1;
    const std::string deepest = nested(kMaxDepth / perLevel, shape.open, shape.inner, shape.close);
    Result<Value> v = readValue(deepest);
    ASSERT_TRUE(v) << v.error().message;
    // The text comes back unchanged because the shapes are already compact and use numbers and
    // strings in the encoder's own form.
    EXPECT_EQ(encode(*v), deepest);

    // One more repetition gives 10001 levels, or 10002 for the paired shape. The syntax check
    // refuses it before any value is built.
    const std::string tooDeep = nested(kMaxDepth / perLevel + 1, shape.open, shape.inner,
                                       shape.close);
    Result<Value> over = readValue(tooDeep);
    ASSERT_FALSE(over);
    EXPECT_EQ(over.error().message, "exceeded max depth");
  }
}

// The pair d83d de00 gives 0x10000 + (0x3d << 10) + 0x200 = 0x1f600, four bytes in UTF-8. An
// invalid byte is replaced singly and reading resumes at the next one, so a broken sequence of
// three bytes yields three replacements.
TEST(ReadValue, DecodesStrings) {
  struct Case {
    std::string text;
    std::string want;
  };
  const std::string fffd = "\xef\xbf\xbd";
  const Case cases[] = {
      {R"("plain")", "plain"},
      {R"("\"\\\/\b\f\n\r\t")", "\"\\/\b\f\n\r\t"},
      {R"("\u0041\u00e9\u20AC")", "A\xc3\xa9\xe2\x82\xac"},
      {R"("\u0000")", std::string(1, '\0')},
      {R"("\ud83d\ude00")", "\xf0\x9f\x98\x80"},              // a pair
      {R"("\ud83d")", fffd},                                     // high alone
      {R"("\ud83dx")", fffd + "x"},                              // high, then a plain byte
      {R"("\ud83d\u0041")", fffd + "A"},                         // high, then no low escape
      {R"("\ude00\ud83d")", fffd + fffd},                        // low first
      {R"("\ud83d\ud83d\ude00")", fffd + "\xf0\x9f\x98\x80"},    // second high pairs
      {"\"\xf0\x9f\x98\x80\xc3\xa9\"", "\xf0\x9f\x98\x80\xc3\xa9"},  // valid UTF-8 kept
      {"\"a\xffz\"", "a" + fffd + "z"},
      {"\"\xe2\x82\"", fffd + fffd},         // truncated: one per byte
      {"\"\xc0\xaf\"", fffd + fffd},         // overlong
      {"\"\xed\xa0\x80\"", fffd + fffd + fffd},  // encoded surrogate
      {"\"\xf4\x90\x80\x80\"", fffd + fffd + fffd + fffd},  // above U+10FFFF
      // Runs longer than one 16-byte block, with the special byte late.
      {"\"0123456789abcdefghij\\n\"", "0123456789abcdefghij\n"},
      {"\"0123456789abcdefghij\xff\"", "0123456789abcdefghij" + fffd},
  };
  for (const Case& c : cases) {
    Result<Value> v = readValue(c.text);
    ASSERT_TRUE(v) << c.text << ": " << v.error().message;
    // string() gives a pointer that is dereferenced next, so null must stop the test first.
    ASSERT_NE(v->string(), nullptr) << c.text;
    EXPECT_EQ(*v->string(), c.want) << c.text;
  }
}

// The echo is the shortest text that reads back as the same double, so 4.9e-324 comes out as
// 5e-324. Underflow is recognised by the decimal exponent of the first nonzero digit: 1e-400 has
// it at -400 and becomes zero, keeping its sign. The long fraction must reach the same verdict
// from its leading zeros alone, without an exponent.
TEST(ReadValue, NumbersBecomeDoublesEchoedShortest) {
  struct Case {
    const char* text;
    const char* echoed;
  };
  const Case cases[] = {
      {"7", "7"},
      {"1.0", "1"},
      {"1e0", "1"},
      {"10E-1", "1"},
      {"-0", "-0"},
      {"12345678901234567890", "12345678901234567000"},
      {"9007199254740993", "9007199254740992"},  // 2^53 + 1 rounds to even
      {"1e21", "1e+21"},
      {"1e20", "100000000000000000000"},
      {"0.0000001", "1e-7"},
      {"1.7976931348623157e308", "1.7976931348623157e+308"},
      {"4.9e-324", "5e-324"},
      {"1e-400", "0"},  // underflow rounds to zero; it is no error
      {"-1e-400", "-0"},
      {"0.00000000000000000000000000000000000000000000000000000000000000000000000000000000"
       "0000000000000000000000000000000000000000000000000000000000000000000000000000000000"
       "0000000000000000000000000000000000000000000000000000000000000000000000000000000000"
       "0000000000000000000000000000000000000000000000000000000000000000000000000000000000"
       "00000000000000000001",
       "0"},
  };
  for (const Case& c : cases) {
    Result<Value> v = readValue(c.text);
    ASSERT_TRUE(v) << c.text << ": " << v.error().message;
    EXPECT_EQ(encode(*v), c.echoed) << c.text;
  }
}

// In the row with 0.001 the first nonzero digit is at exponent -3, and the huge written exponent
// saturates near ten thousand million instead of overflowing its integer, so the sum stays
// positive and the number counts as too large.
TEST(ReadValue, NumberBeyondDoubleRangeFails) {
  const std::string cases[] = {
      "1e400",
      "-1e400",
      "1.8e308",
      "1" + std::string(400, '0'),
      "0.001e99999999999999999999",
      "[1,{\"a\":1e400}]",
  };
  for (const std::string& text : cases) {
    Result<Value> v = readValue(text);
    ASSERT_FALSE(v) << text;
    // Only the fixed phrase is sought, because the message also quotes the number, cut after 40
    // characters.
    EXPECT_NE(v.error().message.find("out of the range of a double"), std::string::npos)
        << v.error().message;
  }
}

// The second b replaces the first entirely, even though its value is of another kind. The empty
// key sorts before the others, and the blanks of the input are not kept.
TEST(ReadValue, MapsSortKeysAndKeepTheLastDuplicate) {
  Result<Value> v = readValue(R"( {"b":1, "a":"<", "b":{"z":[true,false,null],"y":{}}, "":[]} )");
  ASSERT_TRUE(v) << v.error().message;
  EXPECT_EQ(encode(*v), R"({"":[],"a":"\u003c","b":{"y":{},"z":[true,false,null]}})");
}

}  // namespace
}  // namespace tessgate::json
