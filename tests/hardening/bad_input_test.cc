// Hostile and malformed lines through the real server, each followed by a
// good request: every line gets its exact reply (or none, for the one silent
// notification) and the server goes on serving. The random part builds
// requests from pieces whose reading and echo are known one by one, from a
// fixed seed, so a failure names a reproducible line.
#include <sys/wait.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "harness.h"

namespace tessgate::hardening {
namespace {

// Sends lines to a running server and compares each reply byte for byte with a text worked out
// beforehand. Both tests produce Exchange values and hand them to play: one from a table written
// by hand, the other from Generator, which builds a request and its expected echo side by side.
// play puts a plain initialize request after each line, so the next reply shows whether the two
// sides are still in step. HardeningInput owns the server a test uses and checks that it ends with
// status 0 once its input is closed.
const std::string kFffd = "\xEF\xBF\xBD";  // U+FFFD as UTF-8

std::string parseError() { return errorLine("null", -32700, R"("Parse error")"); }
// id is JSON text as the server writes it, quotes and escapes included, not the bare value.
std::string methodNotFound(const std::string& id) {
  return errorLine(id, -32601, R"("Method not found")");
}
std::string repeat(const std::string& s, size_t n) {
  std::string out;
  out.reserve(s.size() * n);
  for (size_t i = 0; i < n; ++i) out += s;
  return out;
}
std::string toolCall(const std::string& id, const std::string& params) {
  return R"({"jsonrpc":"2.0","id":)" + id + R"(,"method":"tools/call","params":)" + params + "}";
}
// A call of execute_code with the arguments given as JSON text.
std::string runWith(const std::string& id, const std::string& arguments) {
  return toolCall(id, R"({"name":"execute_code","arguments":)" + arguments + "}");
}

struct Exchange {
  std::string what;
  std::string line;                  // without its line feed
  std::optional<std::string> reply;  // nullopt: no reply at all
};

// Sends each line followed by a good request and checks both replies; the
// good request's reply also proves that nothing more was written.
void play(Server& server, const std::vector<Exchange>& exchanges) {
  // Follow-up ids count from 900001, so each one is new and a late reply to an earlier request
  // cannot pass for the present one.
  int64_t next = 900000;
  for (const Exchange& x : exchanges) {
    SCOPED_TRACE(x.what);
    const std::string id = std::to_string(++next);
    ASSERT_TRUE(server.send(x.line + "\n" + initializeLine(id)));
    // With nullopt nothing is read here. A reply sent all the same would be read as the
    // follow-up's below and fail there.
    if (x.reply) {
      const std::optional<std::string> got = server.readLine();
      ASSERT_TRUE(got) << "no reply; server said:\n" << server.diagnostics().substr(0, 2000);
      // A wrong reply is only noted, since the lines still pair up and the next exchange can be
      // tested. A wrong follow-up reply below is fatal: from there on each read could belong to
      // another request.
      EXPECT_EQ(*got, *x.reply);
    }
    const std::optional<std::string> after = server.readLine();
    ASSERT_TRUE(after) << "server stopped serving";
    ASSERT_EQ(*after, initializeReply(id));
  }
}

class HardeningInput : public testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(sandbox_.ok()); }
  void TearDown() override {
    // End of input is what makes the server finish, so it has to come before the wait. An empty
    // status fails the check before it is dereferenced.
    server_.closeStdin();
    const std::optional<int> status = server_.wait();
    EXPECT_TRUE(status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0);
  }
  // Must stay above server_, which is constructed from it and destroyed before it.
  Sandbox sandbox_;
  Server server_{sandbox_};
};

TEST_F(HardeningInput, MalformedAndExtremeLines) {
  const std::string init = R"(,"method":"initialize"})";
  // 65535 bytes before the line feed; every byte of the id is invalid UTF-8.
  const std::string longHead = R"({"id":")", longTail = R"(")" + init;
  // The head has 7 bytes and the tail 24, which leaves 65504 for the id. Each of those bytes comes
  // back as the three bytes of U+FFFD, so the echoed id is 196512 bytes long without its quotes.
  const size_t longCount = 65535 - longHead.size() - longTail.size();
  const auto lists = [](int n) { return std::string(n, '[') + std::string(n, ']'); };
  // Three objects surround the lists (the request, its params and the arguments), so 9997 lists
  // make a depth of 10000. Around an id there is only the request object, hence 9999 there.
  const auto deepArguments = [&](int n) {
    return runWith("8", R"({"code":"echo deep","x":)" + lists(n) + "}");
  };
  // init starts with a comma and closes the object, so a row only opens it and writes the id. A
  // literal is split after a hex escape when a hex digit follows, as in "\x7f" "b", or the digit
  // would join the escape. 1e400 is a parse error as the id but gives invalid params inside the
  // arguments.
  const std::vector<Exchange> cases = {
      {"binary bytes", std::string("\x00\x01\xfe\xff{}\x7f", 7), parseError()},
      {"NUL inside a string", std::string(R"({"id":1,"method":"initi)") + '\0' + "alize\"}",
       parseError()},
      {"raw tab inside a string", "{\"id\":\"a\tb\"" + init, parseError()},
      {"DEL inside a string", "{\"id\":\"a\x7f" "b\"" + init, initializeReply("\"a\x7f" "b\"")},
      {"65535-byte line", longHead + std::string(longCount, '\xff') + longTail,
       initializeReply("\"" + repeat(kFffd, longCount) + "\"")},
      {"nesting 10000 deep in the id", R"({"id":)" + lists(9999) + init,
       initializeReply(lists(9999))},
      {"nesting 10001 deep", R"({"id":)" + lists(10000) + init, parseError()},
      {"nesting 10000 deep in the arguments", deepArguments(9997),
       resultLine("8", R"("deep\n")")},
      {"nesting 10001 deep in the arguments", deepArguments(9998), parseError()},
      {"id 1e400", R"({"id":1e400)" + init, parseError()},
      {"id -1e400", R"({"id":-1e400)" + init, parseError()},
      {"id of 400 digits", R"({"id":1)" + std::string(400, '0') + init, parseError()},
      {"id just past the largest double", R"({"id":1.7976931348623159e308)" + init, parseError()},
      {"id rounding to the largest double", R"({"id":1.7976931348623158e308)" + init,
       initializeReply("1.7976931348623157e+308")},
      {"id 1e-400 underflows to zero", R"({"id":1e-400)" + init, initializeReply("0")},
      {"1e400 in the arguments", runWith("4", R"({"x":1e400})"),
       errorLine("4", -32602, R"("Invalid params")")},
      {"id 01", R"({"id":01)" + init, parseError()},
      {"id 1.", R"({"id":1.)" + init, parseError()},
      {"id .5", R"({"id":.5)" + init, parseError()},
      {"id +1", R"({"id":+1)" + init, parseError()},
      {"id 1e", R"({"id":1e)" + init, parseError()},
      {"id 0x1F", R"({"id":0x1F)" + init, parseError()},
      {"id NaN", R"({"id":NaN)" + init, parseError()},
      {"id -Infinity", R"({"id":-Infinity)" + init, parseError()},
      {"method with an invalid byte", R"({"id":1,"method":"initialize)" "\xff\"}",
       methodNotFound("1")},
      {"method with a lone surrogate", R"({"id":2,"method":"\ud800initialize"})",
       methodNotFound("2")},
      {"method spelled with an escape", R"({"id":3,"method":"initializ\u0065"})",
       initializeReply("3")},
      {"method in another case", R"({"id":3,"method":"INITIALIZE"})", methodNotFound("3")},
      {"jsonrpc with an invalid byte", R"({"jsonrpc":"2.)" "\xff\",\"id\":4" + init,
       initializeReply("4")},
      {"id with an invalid byte", R"({"id":"a)" "\xff" R"(b")" + init,
       initializeReply("\"a" + kFffd + "b\"")},
      {"id with lone surrogates", R"({"id":"\udc00\ud800")" + init,
       initializeReply("\"" + kFffd + kFffd + "\"")},
      {"id with a high surrogate before a pair", R"({"id":"\ud800\ud800\udc00")" + init,
       initializeReply("\"" + kFffd + "\xF0\x90\x80\x80\"")},
      {"tool name with an invalid byte",
       toolCall("5", R"({"name":"execute_code)" "\xff\"}"),
       errorLine("5", -32601, R"("Tool not found")")},
      {"tool name with a lone surrogate", toolCall("5", R"({"name":"execute_code\udc00"})"),
       errorLine("5", -32601, R"("Tool not found")")},
      {"tool name spelled with an escape",
       toolCall("5", R"({"name":"execute_cod\u0065","arguments":{"code":"echo esc"}})"),
       resultLine("5", R"("esc\n")")},
      {"argument key with an invalid byte",
       runWith("6", R"({"code)" "\xff" R"(":"echo no"})"),
       resultLine("6", R"("")")},
      {"argument key spelled with an escape",
       runWith("6", R"({"\u0063ode":"echo yes"})"),
       resultLine("6", R"("yes\n")")},
      {"argument keys are not folded",
       runWith("6", R"({"Code":"echo no"})"),
       resultLine("6", R"("")")},
      {"code with an invalid byte",
       runWith("7", R"({"code":"printf %s )" "\xff\"}"),
       resultLine("7", "\"" + kFffd + "\"")},
      {"code with a surrogate pair and a lone one",
       runWith("7", R"({"code":"printf %s \ud800\udc00\udfff"})"),
       resultLine("7", "\"\xF0\x90\x80\x80" + kFffd + "\"")},
      {"sandbox with an invalid byte",
       runWith("7", R"({"code":"true","sandbox":"t)" "\xff\"}"),
       errorLine("7", -32000, "\"invalid sandbox name: t" + kFffd + "\"")},
      {"language with a lone surrogate",
       runWith("7", R"({"code":"true","language":"b\ud800sh"})"),
       errorLine("7", -32000, "\"unsupported language: b" + kFffd + "sh (only bash supported)\"")},
      {"keys in odd cases, long s included",
       R"({"JSONRPC":"2.0","Id":5,"METHOD":"tools/call","PARAM)" "\xC5\xBF" R"(":{"nAmE":)"
       R"("execute_code","ARGUMENT)" "\xC5\xBF" R"(":{"code":"echo folded"}}})",
       resultLine("5", R"("folded\n")")},
      {"dotless i does not fold to i", "{\"\xC4\xB1" "d\":7" + init, initializeReply("null")},
      {"method value compared exactly", R"({"id":9,"method":"tool)" "\xC5\xBF" R"(/list"})",
       methodNotFound("9")},
  };
  play(server_, cases);
}

// Pieces of JSON string text: how each is written in a request, what it
// reads as, and how the server writes what it read. Invalid bytes are ones
// that cannot join a neighbour into valid UTF-8, and no piece ends in a high
// surrogate escape, so pieces combine freely.
struct Piece {
  std::string json, decoded, echo;
};

const std::vector<Piece>& pieces() {
  // The letter after \xE2\x82 keeps that piece closed: without it a following \x80 piece would
  // complete E2 82 80, a valid character, and the predicted echo would be wrong. In the invalid
  // sequences one U+FFFD stands for each byte, as in \xED\xA0\x80 with three.
  static const std::vector<Piece> all = {
      {"a", "a", "a"},
      {"Z9", "Z9", "Z9"},
      {" ~/", " ~/", " ~/"},
      {"<", "<", "\\u003c"},
      {">", ">", "\\u003e"},
      {"&", "&", "\\u0026"},
      {"\\\"", "\"", "\\\""},
      {"\\\\", "\\", "\\\\"},
      {"\\/", "/", "/"},
      {"\\b\\f\\n\\r\\t", "\b\f\n\r\t", "\\b\\f\\n\\r\\t"},
      {"\\u0000", std::string(1, '\0'), "\\u0000"},
      {"\\u001F", "\x1f", "\\u001f"},
      {"\\u007f\x7f", "\x7f\x7f", "\x7f\x7f"},
      {"\\u00e9\xC3\xA9", "\xC3\xA9\xC3\xA9", "\xC3\xA9\xC3\xA9"},
      {"\\u2028\xE2\x80\xA9", "\xE2\x80\xA8\xE2\x80\xA9", "\\u2028\\u2029"},
      {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
      {"\\ud83d\\uDE00", "\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
      {"\\ud800x", kFffd + "x", kFffd + "x"},
      {"\\udc00", kFffd, kFffd},
      {"\\ud800\\ud800\\udc00", kFffd + "\xF0\x90\x80\x80", kFffd + "\xF0\x90\x80\x80"},
      {"\xff", kFffd, kFffd},
      {"\x80", kFffd, kFffd},
      {"\xC0\xAF", repeat(kFffd, 2), repeat(kFffd, 2)},
      {"\xED\xA0\x80", repeat(kFffd, 3), repeat(kFffd, 3)},
      {"\xE2\x82" "a", repeat(kFffd, 2) + "a", repeat(kFffd, 2) + "a"},
      {"\xF4\x90\x80\x80", repeat(kFffd, 4), repeat(kFffd, 4)},
  };
  return all;
}

// Number texts and how a double holding them is written back.
const std::vector<std::pair<std::string, std::string>>& numbers() {
  // Left is the text sent, right the echo after a trip through a double: 9007199254740993 is 2^53
  // + 1, which a double cannot hold, and comes back as 9007199254740992. Only finite values belong
  // here, because an overflowing id would turn the expected reply into a parse error.
  static const std::vector<std::pair<std::string, std::string>> all = {
      {"0", "0"},
      {"-0", "-0"},
      {"1.0", "1"},
      {"1E+2", "100"},
      {"-12.5e-1", "-1.25"},
      {"0.1", "0.1"},
      {"12345678901234567890", "12345678901234567000"},
      {"9007199254740993", "9007199254740992"},
      {"1e20", "100000000000000000000"},
      {"1e21", "1e+21"},
      {"0.000001", "0.000001"},
      {"0.0000001", "1e-7"},
      {"-1.5e-7", "-1.5e-7"},
      {"5e-324", "5e-324"},
      {"-1e-400", "-0"},
      {"123456789012345678901234567890", "1.2345678901234568e+29"},
  };
  return all;
}

class Generator {
 public:
  explicit Generator(uint32_t seed) : rng_(seed) {}

  // Draws the members first, then their order, then perhaps one kind of damage. Every draw comes
  // from the same rng_, so adding or moving one changes the later lines of the run.
  Exchange next(int index) {
    std::vector<std::string> members;
    std::string idEcho = "null";
    if (chance(85)) {
      const Json id = value(0);
      members.push_back(key("id") + ws() + ":" + ws() + id.json);
      idEcho = id.echo;
    }
    // Stands for a request with no method, with a null one and with an unknown one; the cases
    // below replace it where the server answers otherwise.
    std::optional<std::string> reply = methodNotFound(idEcho);
    if (chance(90)) {
      std::string method;
      switch (pick(10)) {
        case 0: case 1: case 2: case 3:
          method = R"("initialize")";
          reply = initializeReply(idEcho);
          break;
        case 4:
          method = R"("initializ\u0065")";
          reply = initializeReply(idEcho);
          break;
        case 5:
          method = R"("notifications/initialized")";
          // No reply is due even when the line has an id.
          reply = std::nullopt;
          break;
        case 6: method = "null"; break;
        // substr(1) drops the opening quote so that x/ comes first in the string, which keeps
        // random text from spelling a known method.
        default: method = "\"x/" + string().json.substr(1); break;
      }
      members.push_back(key("method") + ws() + ":" + ws() + method);
    }
    // Random text or values here must not change the reply: these methods are answered whatever
    // jsonrpc and params hold.
    if (chance(50)) members.push_back(key("jsonrpc") + ":" + string().json);
    if (chance(50)) members.push_back(key("params") + ws() + ":" + ws() + value(0).json);
    if (chance(30)) members.push_back("\"x-" + string().json.substr(1) + ":" + value(0).json);
    std::shuffle(members.begin(), members.end(), rng_);

    std::string line = ws() + "{" + ws();
    for (size_t i = 0; i < members.size(); ++i) {
      if (i > 0) line += ws() + "," + ws();
      line += members[i];
    }
    line += ws() + "}";
    // Taken before the trailing space is added, so it is the index of the closing brace. Cutting
    // to a length from 0 to close always loses that brace.
    const size_t close = line.size() - 1;
    line += ws();

    std::string what = "random line " + std::to_string(index);
    if (chance(30)) {
      // Each of these breaks any JSON text.
      switch (pick(3)) {
        case 0: {
          // Tab and carriage return are left out because they are legal between tokens, and the
          // line feed because it would split the line in two. sizeof minus 1 skips the terminating
          // NUL, which is drawn separately.
          static const char kControls[] = "\x01\x02\x07\x08\x0b\x0c\x0e\x1b\x1f";
          const char c = pick(10) == 0 ? '\0' : kControls[pick(sizeof kControls - 1)];
          line.insert(pick(line.size() + 1), 1, c);
          what += " with a control byte";
          break;
        }
        case 1:
          line.resize(pick(close + 1));
          what += " cut short";
          break;
        default: {
          static const char* const kJunk[] = {"{}", "1", "x", "\"s\"", "]", ",", "null"};
          line += ws() + kJunk[pick(7)];
          what += " with trailing junk";
          break;
        }
      }
      reply = parseError();
    }
    return {what, line, reply};
  }

 private:
  struct Json {
    std::string json, echo, decoded;
  };

  bool chance(int percent) { return pick(100) < static_cast<size_t>(percent); }
  // The bounds are inclusive, hence n - 1, and n must not be 0, where that would wrap to the
  // largest size_t. How the distribution maps the generator's numbers is left to the standard
  // library, so another library can give other lines for the same seed.
  size_t pick(size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(rng_); }

  std::string ws() {
    static const char* const kSpace[] = {"", "", "", " ", "\t", "\r", " \t\r  "};
    return kSpace[pick(7)];
  }

  // A record key in random letter case, now and then with a letter escaped
  // or an "s" written as U+017F, which folds to it.
  std::string key(const std::string& name) {
    // name must consist of lower-case ASCII letters, as the upper-case branch shifts each one by
    // 'a' - 'A' without a test.
    std::string out = "\"";
    for (char c : name) {
      switch (pick(8)) {
        case 0: out += c == 's' ? "\xC5\xBF" : std::string(1, c); break;
        case 1: {
          static const char kHex[] = "0123456789abcdef";
          out += "\\u00";
          out += kHex[(c >> 4) & 0xF];
          out += kHex[c & 0xF];
          break;
        }
        case 2: case 3: case 4: out += static_cast<char>(c - 'a' + 'A'); break;
        default: out += c; break;
      }
    }
    return out + "\"";
  }

  Json string() {
    Json s{"\"", "\"", ""};
    for (size_t n = pick(8); n > 0; --n) {
      const Piece& p = pieces()[pick(pieces().size())];
      s.json += p.json;
      s.echo += p.echo;
      s.decoded += p.decoded;
    }
    s.json += '"';
    s.echo += '"';
    return s;
  }

  Json value(int depth) {
    // From depth 3 on only the first four cases can be drawn, so values hold at most three nested
    // arrays or objects and the recursion ends.
    switch (pick(depth < 3 ? 6 : 4)) {
      case 0: case 1: return string();
      case 2: {
        const auto& [text, echo] = numbers()[pick(numbers().size())];
        return {text, echo, ""};
      }
      case 3: {
        static const char* const kLiterals[] = {"true", "false", "null"};
        const std::string lit = kLiterals[pick(3)];
        return {lit, lit, ""};
      }
      case 4: {
        Json list{"[" + ws(), "[", ""};
        for (size_t n = pick(4), i = 0; i < n; ++i) {
          const Json item = value(depth + 1);
          list.json += (i > 0 ? ws() + "," + ws() : "") + item.json;
          list.echo += (i > 0 ? "," : "") + item.echo;
        }
        list.json += ws() + "]";
        list.echo += "]";
        return list;
      }
      default: {
        // Written back in ascending byte order of the keys as read; a key read
        // twice keeps its last value.
        Json map{"{" + ws(), "", ""};
        // std::map orders std::string keys by unsigned byte, which is the order expected of the
        // server.
        std::map<std::string, std::string> echoByKey;
        for (size_t n = pick(4), i = 0; i < n; ++i) {
          const Json k = string();
          const Json v = value(depth + 1);
          map.json += (i > 0 ? ws() + "," + ws() : "") + k.json + ws() + ":" + ws() + v.json;
          // Assignment overwrites the member of an equal key: "/" and "\/" both read as /, so only
          // the later value is echoed, at the one place the key sorts to.
          echoByKey[k.decoded] = k.echo + ":" + v.echo;
        }
        map.json += ws() + "}";
        map.echo = "{";
        for (const auto& [k, member] : echoByKey) {
          if (map.echo.size() > 1) map.echo += ',';
          map.echo += member;
        }
        map.echo += "}";
        return map;
      }
    }
  }

  std::mt19937 rng_;
};

TEST_F(HardeningInput, RandomRequestsFromAFixedSeed) {
  Generator gen(20240611);
  std::vector<Exchange> exchanges;
  // The index names the line in a failure. Reaching it again means generating all the lines before
  // it, as they use up the same random stream.
  for (int i = 0; i < 500; ++i) exchanges.push_back(gen.next(i));
  play(server_, exchanges);
}

}  // namespace
}  // namespace tessgate::hardening
