#include "json/message.h"

#include <string>

#include <gtest/gtest.h>

#include "json/fold.h"
#include "json/write.h"

namespace tessgate::json {
namespace {

// Equal strings may differ in byte length: the Kelvin sign takes three bytes and k takes one. A
// comparison that rejects unequal sizes up front would therefore fail here. Folding maps one
// character to one character, which is why sharp s does not equal ss.
TEST(EqualFold, SimpleCaseFolding) {
  struct Case {
    const char* a;
    const char* b;
    bool equal;
  };
  const Case cases[] = {
      {"method", "method", true},
      {"METHOD", "method", true},
      {"mEtHoD", "method", true},
      {"\xe2\x84\xaa", "k", true},   // Kelvin sign
      {"\xe2\x84\xaa", "K", true},
      {"\xc5\xbf", "s", true},       // long s
      {"param\xc5\xbf", "params", true},
      {"\xcf\x82", "\xce\xa3", true},  // final sigma and capital sigma
      {"\xc3\x89", "\xc3\xa9", true},  // E and e with acute
      {"\xe1\xba\x9e", "\xc3\x9f", true},  // capital sharp s folds onto sharp s
      {"\xc3\x9f", "ss", false},           // full folding only
      {"\xc4\xb1", "i", false},            // dotless i folds only under Turkic rules
      {"\xc4\xb0", "i", false},            // nor does capital dotted I
      {"methods", "method", false},
      {"metho", "method", false},
      {"meth\xffod", "meth\xfeod", true},  // both bytes invalid: U+FFFD each
      {"", "", true},
      {"id", "ID", true},
      {"1d", "id", false},
  };
  for (const Case& c : cases) {
    // Both orders are checked because the relation must be symmetric even when the two sides have
    // different lengths.
    EXPECT_EQ(equalFold(c.a, c.b), c.equal) << c.a << " ~ " << c.b;
    EXPECT_EQ(equalFold(c.b, c.a), c.equal) << c.b << " ~ " << c.a;
  }
}

// An empty jsonrpc or method stands for both a missing key and a null one. Only params tells them
// apart: empty when missing, the text null when the value is null.
struct RequestCase {
  const char* line;
  const char* jsonrpc;
  const char* id;  // encoded, or nullptr for absent
  const char* method;
  const char* params;
};

// The id is decoded and params is not, so the same number fares differently: 1e400 is kept as
// bytes in params, skipped under an unknown key, and an error as an id. The id
// 12345678901234567890 becomes the nearest double, whose shortest digits 12345678901234567 are
// padded with zeros to 12345678901234567000.
TEST(ReadRequest, Fields) {
  const RequestCase cases[] = {
      {R"({"jsonrpc":"2.0","id":7,"method":"initialize"})", "2.0", "7", "initialize", ""},
      {R"({"id":"s","method":"m"})", "", R"("s")", "m", ""},
      {R"({"id":null,"method":"m"})", "", nullptr, "m", ""},
      {R"({"id":1.0})", "", "1", "", ""},
      {R"({"id":1e0})", "", "1", "", ""},
      {R"({"id":12345678901234567890})", "", "12345678901234567000", "", ""},
      {R"({"id":1e21})", "", "1e+21", "", ""},
      {R"({"id":0.0000001})", "", "1e-7", "", ""},
      {R"({"id":{"z":1,"a":"<"}})", "", R"({"a":"\u003c","z":1})", "", ""},
      {R"({"id":[1,"x",false]})", "", R"([1,"x",false])", "", ""},
      {"null", "", nullptr, "", ""},
      {" \t{}\r", "", nullptr, "", ""},
      {R"({"jsonrpc":null,"method":null,"params":null})", "", nullptr, "", "null"},
      {R"({"jsonrpc":"1.0","method":"m"})", "1.0", nullptr, "m", ""},
      // Keys in any letter case, and escaped, reach their fields.
      {R"({"METHOD":"x","Id":3,"JsonRpc":"2.0","PARAMS":[]})", "2.0", "3", "x", "[]"},
      {R"({"\u006dethod":"x"})", "", nullptr, "x", ""},
      {R"({"param\u017f":1,"j\u017fonrpc":"k"})", "k", nullptr, "", "1"},
      {R"({"\u0131d":5,"\u0130D":6})", "", nullptr, "", ""},  // no simple fold to "id"
      // An exact key wins over a folded one wherever it stands; otherwise the
      // later key wins.
      {R"({"method":"a","METHOD":"b"})", "", nullptr, "a", ""},
      {R"({"METHOD":"b","method":"a"})", "", nullptr, "a", ""},
      {R"({"method":"a","method":"b"})", "", nullptr, "b", ""},
      {R"({"Method":"a","METHOD":"b"})", "", nullptr, "b", ""},
      {R"({"id":5,"id":null})", "", nullptr, "", ""},
      {R"({"params":1,"Params":2})", "", nullptr, "", "1"},
      // Params keeps the value's bytes exactly, undecoded, numbers included.
      {R"({"params" : {"a" : [1, 2.50, "\u003c\"}"]} , "method":"m"})", "", nullptr, "m",
       R"({"a" : [1, 2.50, "\u003c\"}"]})"},
      {R"({"params":"s\\"})", "", nullptr, "", R"("s\\")"},
      {R"({"params":1e400})", "", nullptr, "", "1e400"},
      {R"({"params":-0.50E+1})", "", nullptr, "", "-0.50E+1"},
      {"{\"params\":\"\xff\"}", "", nullptr, "", "\"\xff\""},
      // Unknown keys are skipped whatever they hold.
      {R"({"x":[1,{"y":1e400}],"method":"m","result":{"z":"w"}})", "", nullptr, "m", ""},
  };
  for (const RequestCase& c : cases) {
    Result<MCPRequest> r = readRequest(c.line);
    // The checks below reach into the record, which exists only on success, so a failed read has
    // to end the test here.
    ASSERT_TRUE(r) << c.line << ": " << r.error().message;
    EXPECT_EQ(r->JSONRPC, c.jsonrpc) << c.line;
    // JSON null and a missing id both leave the value absent. The null pointer must be caught
    // before the comparison, as comparing a string with a null char pointer is undefined.
    if (c.id == nullptr) {
      EXPECT_TRUE(r->ID.isAbsent()) << c.line;
    } else {
      EXPECT_EQ(encode(r->ID), c.id) << c.line;
    }
    EXPECT_EQ(r->Method, c.method) << c.line;
    EXPECT_EQ(r->Params, c.params) << c.line;
  }
}

// A type message gives the kind found, then the field under its own name and the kind it needs, so
// a bad METHOD is reported as method. In the last row the number for method is also a fault, but
// the syntax check runs over the whole line first and its message is the one returned.
TEST(ReadRequest, FailsOnSyntaxTypeAndRange) {
  struct Case {
    const char* line;
    const char* message;
  };
  const Case cases[] = {
      {"", "unexpected end of JSON input"},
      {"\r", "unexpected end of JSON input"},
      {R"([{"jsonrpc":"2.0","id":1,"method":"initialize"}])",
       "cannot read array into request (object)"},
      {R"("initialize")", "cannot read string into request (object)"},
      {"5", "cannot read number into request (object)"},
      {"true", "cannot read boolean into request (object)"},
      {R"({"id":9,"method":5})", "cannot read number into method (string)"},
      {R"({"method":{}})", "cannot read object into method (string)"},
      {R"({"jsonrpc":2})", "cannot read number into jsonrpc (string)"},
      {R"({"METHOD":[]})", "cannot read array into method (string)"},
      // A losing duplicate must still have the right type.
      {R"({"method":"a","Method":true})", "cannot read boolean into method (string)"},
      {R"({"id":1e400,"method":"m"})", "number out of the range of a double: 1e400"},
      {R"({"method":"a"} {"method":"b"})", "invalid character '{' after top-level value"},
      // The syntax of the whole line is checked before any field is taken.
      {R"({"method":5,"x":})", "invalid character '}' looking for beginning of value"},
  };
  for (const Case& c : cases) {
    Result<MCPRequest> r = readRequest(c.line);
    // error() may be called only on a failed result, hence the assertion before it.
    ASSERT_FALSE(r) << c.line;
    EXPECT_EQ(r.error().message, c.message) << c.line;
  }
}

// Folding applies to name and arguments themselves, not to the keys inside arguments: code and
// Code stay separate entries, and Code is written first because its capital has the lower byte
// value.
TEST(ReadToolCallParams, NameAndArguments) {
  struct Case {
    const char* params;
    const char* name;
    const char* arguments;  // encoded, or nullptr for absent
  };
  const Case cases[] = {
      {R"({"name":"execute_code","arguments":{"code":"ls","timeout":2.9,"Code":1}})",
       "execute_code", R"({"Code":1,"code":"ls","timeout":2.9})"},
      {R"({"NAME":"x","ARGUMENTS":null})", "x", nullptr},
      {R"({"Name":"x","Arguments":{"a":{"b":[]}},"other":5})", "x", R"({"a":{"b":[]}})"},
      {R"({"name":"execute_code"})", "execute_code", nullptr},
      {R"({"arguments":{}})", "", "{}"},
      {R"({"arguments":{"k":1},"arguments":{"k":2}})", "", R"({"k":2})"},
      {R"({"arguments":{"k":1},"Arguments":{"k":2}})", "", R"({"k":1})"},
      {R"({"arguments":{"k":1,"k":"last"}})", "", R"({"k":"last"})"},
      {"null", "", nullptr},
      {"{}", "", nullptr},
      {R"({"name":null})", "", nullptr},
  };
  for (const Case& c : cases) {
    Result<ToolCallParams> p = readToolCallParams(c.params);
    ASSERT_TRUE(p) << c.params << ": " << p.error().message;
    EXPECT_EQ(p->Name, c.name) << c.params;
    // An absent map differs from an empty one: missing or null arguments give no map, while {}
    // gives a map without entries, encoded as {}.
    if (c.arguments == nullptr) {
      EXPECT_FALSE(p->Arguments.has_value()) << c.params;
    } else {
      ASSERT_TRUE(p->Arguments.has_value()) << c.params;
      EXPECT_EQ(encode(Value(*p->Arguments)), c.arguments) << c.params;
    }
  }
}

// Empty params fail as a syntax error, although the text null reads as an empty record. Arguments
// are decoded in full, so a number out of range deep inside them fails the whole reading.
TEST(ReadToolCallParams, Failures) {
  struct Case {
    const char* params;
    const char* message;
  };
  const Case cases[] = {
      {"", "unexpected end of JSON input"},  // a request without params
      {R"({"arguments":"s"})", "cannot read string into arguments (object)"},
      {R"({"arguments":[1]})", "cannot read array into arguments (object)"},
      {R"({"name":5})", "cannot read number into name (string)"},
      {R"({"arguments":{"t":1e400}})", "number out of the range of a double: 1e400"},
      {"[1]", "cannot read array into params (object)"},
      {R"("execute_code")", "cannot read string into params (object)"},
  };
  for (const Case& c : cases) {
    Result<ToolCallParams> p = readToolCallParams(c.params);
    ASSERT_FALSE(p) << c.params;
    EXPECT_EQ(p.error().message, c.message) << c.params;
  }
}

TEST(AppendResponse, FieldOrderAndOmission) {
  // The responses in the table hold pointers to these values, so they have to be declared before
  // it and outlive the loop.
  const Value seven(7);
  const Value odd(Value::Map{{"z", Value::List{1.5, nullptr}}, {"a", "<&>"}});
  const Value absent;
  // The rows leave JSONRPC at its default of 2.0. Result is inserted as ready JSON text, while the
  // error message is plain text that gets quoted and escaped. A null ID pointer and a pointer to
  // an absent value both write null.
  struct Case {
    MCPResponse response;
    const char* line;
  };
  const Case cases[] = {
      {{.ID = &seven, .Result = R"({"x":1})"}, R"({"jsonrpc":"2.0","id":7,"result":{"x":1}})"},
      {{.ID = nullptr, .Error = MCPError{-32700, "Parse error"}},
       R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"Parse error"}})"},
      {{.ID = &absent, .Error = MCPError{-32000, "line1\nline2 \"q\" <b>"}},
       R"({"jsonrpc":"2.0","id":null,"error":{"code":-32000,"message":"line1\nline2 \"q\" \u003cb\u003e"}})"},
      {{.ID = &odd, .Result = "{}"},
       R"({"jsonrpc":"2.0","id":{"a":"\u003c\u0026\u003e","z":[1.5,null]},"result":{}})"},
  };
  for (const Case& c : cases) {
    // appendResponse adds to what the string holds, so each row needs a fresh one.
    std::string out;
    appendResponse(out, c.response);
    EXPECT_EQ(out, c.line);
  }
}

// Property b is listed before a, yet a is written first because the map orders its keys.
TEST(AppendTool, LeavesOutEmptyListsAndAbsentItems) {
  Tool tool{
      .Name = "t",
      .Description = "d",
      .InputSchema = {.Type = "object",
                      .Properties = {{"b", {.Type = "array", .Description = "B",
                                            .Items = json::Items{"string"}}},
                                     {"a", {.Type = "string", .Description = "A",
                                            .Enum = {"x", "y"}}}}},
  };
  std::string out;
  appendTool(out, tool);
  EXPECT_EQ(out,
            R"({"name":"t","description":"d","inputSchema":{"type":"object","properties":{)"
            R"("a":{"type":"string","description":"A","enum":["x","y"]},)"
            R"("b":{"type":"array","description":"B","items":{"type":"string"}}}}})");
  // Empty properties are still written as {}, unlike the empty required list, which the first half
  // shows being left out.
  tool.InputSchema.Required = {"a"};
  tool.InputSchema.Properties.clear();
  out.clear();
  appendTool(out, tool);
  EXPECT_EQ(out, R"({"name":"t","description":"d","inputSchema":{"type":"object",)"
                 R"("properties":{},"required":["a"]}})");
}

}  // namespace
}  // namespace tessgate::json
