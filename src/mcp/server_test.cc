/*
 * Runs request lines through the server's handlers and compares the whole transcript of replies
 * and diagnostics with the expected text. The recording sink puts both kinds of output into one
 * string, so the tests pin the order between them as well as the wording. One test calls the
 * handler line by line, one calls the tool reply alone, and one drives the full loop over a pipe.
 */
#include "mcp/server.h"

#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "base/fd.h"
#include "base/io.h"
#include "mcp/line_reader.h"

namespace tessgate::mcp {
namespace {

// Keeps replies and diagnostics in one transcript, in the order they were
// made, and checks that every reply is sent as one piece ending the line.
class RecordingSink final : public Sink {
 public:
  void send(std::string_view message) override {
    EXPECT_FALSE(message.empty());
    // The first line feed has to be the last byte. An empty message would pass this, since size()
    // - 1 wraps around to npos, hence the check before it.
    EXPECT_EQ(message.find('\n'), message.size() - 1) << "one line per message: " << message;
    text += "out ";
    text += message;
  }
  void diag(std::string_view d) override {
    text += "err ";
    text += d;
    text += '\n';
  }
  std::string text;
};

std::string replay(std::initializer_list<std::string_view> lines) {
  RecordingSink sink;
  for (std::string_view line : lines) handleLine(line, sink);
  return sink.text;
}

// The replies show what becomes of the id: 1.0 comes back as 1, a map comes back with sorted keys
// and its "<" escaped, and a line that fails to read gets null even where it held an id of 9. The
// notification gets no reply although it carries an id.
TEST(HandleLine, DiagnosesThenAnswersEachLine) {
  EXPECT_EQ(replay({
                R"({"jsonrpc":"2.0","id":1.0,"method":"nope"})",
                "not json",
                R"({"id":9,"method":5})",
                R"({"jsonrpc":"2.0","method":"notifications/initialized","id":4})",
                R"({"id":{"b":1,"a":"<"},"method":"ping"})",
                R"({"id":"x","method":"tools/call","params":{}})",
            }),
            "err Received: {\"jsonrpc\":\"2.0\",\"id\":1.0,\"method\":\"nope\"}\n"
            "err Method: nope\n"
            "out {\"jsonrpc\":\"2.0\",\"id\":1,\"error\":{\"code\":-32601,\"message\":\"Method not "
            "found\"}}\n"
            "err Received: not json\n"
            "err Parse error: invalid character 'o' in literal null (expecting 'u')\n"
            "out {\"jsonrpc\":\"2.0\",\"id\":null,\"error\":{\"code\":-32700,\"message\":\"Parse "
            "error\"}}\n"
            "err Received: {\"id\":9,\"method\":5}\n"
            "err Parse error: cannot read number into method (string)\n"
            "out {\"jsonrpc\":\"2.0\",\"id\":null,\"error\":{\"code\":-32700,\"message\":\"Parse "
            "error\"}}\n"
            "err Received: {\"jsonrpc\":\"2.0\",\"method\":\"notifications/initialized\",\"id\":4}\n"
            "err Method: notifications/initialized\n"
            "err Initialized notification received\n"
            "err Received: {\"id\":{\"b\":1,\"a\":\"<\"},\"method\":\"ping\"}\n"
            "err Method: ping\n"
            "out {\"jsonrpc\":\"2.0\",\"id\":{\"a\":\"\\u003c\",\"b\":1},\"result\":{}}\n"
            "err Received: {\"id\":\"x\",\"method\":\"tools/call\",\"params\":{}}\n"
            "err Method: tools/call\n"
            "err Tool call:  with args: map[]\n"  // reached the tool-call handler
            "out {\"jsonrpc\":\"2.0\",\"id\":\"x\",\"error\":{\"code\":-32601,\"message\":\"Tool "
            "not found\"}}\n");
}

// The first and third outputs need escaping and are built into one line; the empty one needs none
// and goes through sendPieces, which the base class joins and passes to send. The byte 0xff is not
// valid UTF-8 and comes out as the replacement character.
TEST(SendToolResult, ContentListWithOneTextEntry) {
  struct Case {
    json::Value id;
    std::string output;
    std::string line;
  };
  const Case cases[] = {
      {3, "hi\n", R"({"jsonrpc":"2.0","id":3,"result":{"content":[{"text":"hi\n","type":"text"}]}})"},
      {{}, "", R"({"jsonrpc":"2.0","id":null,"result":{"content":[{"text":"","type":"text"}]}})"},
      {"a", "<b> & \xff\r",
       R"({"jsonrpc":"2.0","id":"a","result":{"content":[{"text":"\u003cb\u003e \u0026 \ufffd\r","type":"text"}]}})"},
  };
  for (const Case& c : cases) {
    RecordingSink sink;
    sendToolResult(sink, c.id, c.output);
    EXPECT_EQ(sink.text, "out " + c.line + "\n");
  }
}

TEST(ServeLoop, StopsAtTooLongLineWithoutAnsweringIt) {
  Result<Pipe> p = makePipe();
  ASSERT_TRUE(p);
  // The second line reaches kMaxLine bytes before its line feed, so the loop ends there and the
  // request with id 2 is never handled.
  const std::string input = "{\"id\":1,\"method\":\"ping\"}\n" +
                            std::string(LineReader::kMaxLine, ' ') + "\n{\"id\":2}\n";
  // The closure owns the write end, which closes once the thread is done and so lets readAll below
  // finish.
  std::thread writer([&, w = std::move(p->write)] { (void)writeAll(w.get(), input); });
  RecordingSink sink;
  serveLoop(p->read.get(), sink);
  std::string rest;  // unblock the writer: the loop stopped reading
  EXPECT_EQ(readAll(p->read.get(), rest), 0);
  writer.join();
  EXPECT_EQ(sink.text,
            "err Received: {\"id\":1,\"method\":\"ping\"}\n"
            "err Method: ping\n"
            "out {\"jsonrpc\":\"2.0\",\"id\":1,\"result\":{}}\n");
}

}  // namespace
}  // namespace tessgate::mcp
