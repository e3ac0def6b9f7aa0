// The real server binary, fed through its standard input, with whole
// standard output and standard error compared.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "base/fd.h"
#include "base/io.h"

namespace tessgate {
namespace {

// Handed to execve as it stands, with no search along PATH.
constexpr char kServer[] = TESSGATE_BIN_DIR "/tessgate";
// Expected once per run at the head of stderr, even when there is no input at all.
constexpr char kStart[] = "[tessgate] Starting MCP server\n";

struct Outcome {
  std::string out;
  std::string err;
  // Kept undecoded, so that tests can tell an exit from a death by signal with the WIF macros.
  int status = -1;  // as waitpid reports it
};

// kFile collects the replies for comparison; kClosedPipe gives the server a pipe whose reading end
// is already closed, so writing a reply fails.
enum class Stdout { kFile, kClosedPipe };

// A scratch directory that serves as HOME and holds the stdio files.
class Scratch {
 public:
  Scratch() {
    char dir[] = "/tmp/tessgate-server-XXXXXX";
    // On failure dir_ stays empty; runServer reports that, and the destructor then removes
    // nothing.
    if (::mkdtemp(dir) != nullptr) dir_ = dir;
  }
  ~Scratch() {
    if (!dir_.empty()) (void)std::system(("rm -rf '" + dir_ + "'").c_str());
  }
  const std::string& dir() const { return dir_; }

 private:
  std::string dir_;
};

// Writes the input to a file, runs the server on it in a forked child, waits for its end and reads
// back what it wrote. Files rather than pipes mean that neither side can block on the other,
// however long the input or the log is.
Outcome runServer(const std::string& input, Stdout stdoutKind = Stdout::kFile,
                  bool ignoreSigpipe = false) {
  Outcome o;
  // Declared before the descriptors and removed only on return, after both output files have been
  // read.
  Scratch scratch;
  EXPECT_FALSE(scratch.dir().empty());
  const std::string in = scratch.dir() + "/in", out = scratch.dir() + "/out",
                    err = scratch.dir() + "/err";
  UniqueFd inFd(::open(in.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
  EXPECT_EQ(writeAll(inFd.get(), input), 0);
  // The child shares this descriptor's file offset. Without going back to the start the server
  // would begin at the end of the file and see empty input.
  EXPECT_EQ(::lseek(inFd.get(), 0, SEEK_SET), 0);
  UniqueFd outFd;
  if (stdoutKind == Stdout::kFile) {
    outFd.reset(::open(out.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
  } else {
    Result<Pipe> p = makePipe();
    EXPECT_TRUE(p);
    outFd = std::move(p->write);  // the read end closes here: nobody will read
  }
  UniqueFd errFd(::open(err.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
  // Built before the fork, so the child need not allocate memory; envp points into this string.
  const std::string home = "HOME=" + scratch.dir();

  const pid_t pid = ::fork();
  if (pid == 0) {
    // The copies on 0, 1 and 2 survive the exec, while the originals opened above are
    // close-on-exec. The child leaves through _exit on failure, so it runs no destructors and does
    // not remove the scratch directory that the parent still uses.
    if (::dup2(inFd.get(), 0) < 0 || ::dup2(outFd.get(), 1) < 0 || ::dup2(errFd.get(), 2) < 0) {
      ::_exit(126);
    }
    ::signal(SIGPIPE, ignoreSigpipe ? SIG_IGN : SIG_DFL);
    char* const argv[] = {const_cast<char*>("tessgate"), nullptr};
    // The whole environment: HOME is the scratch directory, so nothing in the real home directory
    // can change the result.
    char* const envp[] = {const_cast<char*>(home.c_str()),
                          const_cast<char*>("PATH=/usr/bin:/bin"), nullptr};
    ::execve(kServer, argv, envp);
    ::_exit(127);
  }
  EXPECT_GT(pid, 0);
  outFd.reset();
  // Only a hang is caught here; the server answers these inputs at once.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  // WNOHANG returns 0 while the server runs, which leaves room for the deadline check; other
  // results end the loop.
  while (::waitpid(pid, &o.status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &o.status, 0);
      ADD_FAILURE() << "server did not end";
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  // With a closed pipe there is no file to read, and out stays empty.
  if (stdoutKind == Stdout::kFile) {
    Result<std::string> got = readFile(out);
    EXPECT_TRUE(got);
    if (got) o.out = *got;
  }
  Result<std::string> got = readFile(err);
  EXPECT_TRUE(got);
  if (got) o.err = *got;
  return o;
}

// A server ended by a signal fails the first half, so its status is not misread as an exit code.
bool exitedZero(const Outcome& o) { return WIFEXITED(o.status) && WEXITSTATUS(o.status) == 0; }

// The id is null even when the line had one: a numeric method with id 9 is answered by this same
// text.
std::string parseErrorLine() {
  return R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"Parse error"}})"
         "\n";
}
// id is inserted as raw JSON, so a string id would have to bring its own quotes; the callers pass
// numbers and null.
std::string notFoundLine(const std::string& id) {
  return R"({"jsonrpc":"2.0","id":)" + id +
         R"(,"error":{"code":-32601,"message":"Method not found"}})"
         "\n";
}

// The replies are compared as text, so the order of the keys and the version numbers must match
// the server's output byte for byte.
const std::string kInitializeResult =
    R"({"capabilities":{"tools":{}},"protocolVersion":"2024-11-05",)"
    R"("serverInfo":{"name":"tessgate","version":"0.1.0"}})";

TEST(Server, AnswersEachKindOfLine) {
  struct Case {
    std::string name;
    std::string input;
    std::string out;
    std::string err;  // after the start line
  };
  const std::string init = R"({"jsonrpc":"2.0","id":1,"method":"initialize"})";
  // Each row gets a server of its own, so nothing carries over from an earlier initialize. The log
  // shows every line as received, without its line ending, followed by its method or a parse
  // error. In the first row the client asks for version "1999" and is still offered the server's
  // own. The tool list needs the raw string delimiter j because its text contains a parenthesis
  // followed by a quote.
  const Case cases[] = {
      {"initialize",
       R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"1999"}})"
       "\n",
       R"({"jsonrpc":"2.0","id":1,"result":{"capabilities":{"tools":{}},"protocolVersion":"2024-11-05","serverInfo":{"name":"tessgate","version":"0.1.0"}}})"
       "\n",
       "[tessgate] Received: "
       R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"1999"}})"
       "\n[tessgate] Method: initialize\n"},
      {"tools/list before initialize",
       R"({"jsonrpc":"2.0","id":2,"method":"tools/list","params":{"cursor":"x"}})"
       "\n",
       R"j({"jsonrpc":"2.0","id":2,"result":{"tools":[{"name":"execute_code","description":"Execute bash code as a subprocess with timeout","inputSchema":{"type":"object","properties":{"code":{"type":"string","description":"Bash code to execute"},"language":{"type":"string","description":"Programming language (bash)","enum":["bash"]},"sandbox":{"type":"string","description":"Sandbox config name (default: default)"},"timeout":{"type":"integer","description":"Timeout in seconds (default: 30)"}},"required":["code"]}}]}})j"
       "\n",
       "[tessgate] Received: "
       R"({"jsonrpc":"2.0","id":2,"method":"tools/list","params":{"cursor":"x"}})"
       "\n[tessgate] Method: tools/list\n"},
      {"empty line", "\n", parseErrorLine(),
       "[tessgate] Received: \n[tessgate] Parse error: unexpected end of JSON input\n"},
      {"carriage return only", "\r\n", parseErrorLine(),
       "[tessgate] Received: \n[tessgate] Parse error: unexpected end of JSON input\n"},
      {"blanks only", "   \n", parseErrorLine(),
       "[tessgate] Received:    \n[tessgate] Parse error: unexpected end of JSON input\n"},
      {"null", "null\n", notFoundLine("null"),
       "[tessgate] Received: null\n[tessgate] Method: \n"},
      {"empty object", "{}\n", notFoundLine("null"),
       "[tessgate] Received: {}\n[tessgate] Method: \n"},
      {"batch", "[" + init + "]\n", parseErrorLine(),
       "[tessgate] Received: [" + init +
           "]\n[tessgate] Parse error: cannot read array into request (object)\n"},
      {"unknown method", R"({"jsonrpc":"2.0","id":5,"method":"resources/list"})" "\n",
       notFoundLine("5"),
       "[tessgate] Received: "
       R"({"jsonrpc":"2.0","id":5,"method":"resources/list"})"
       "\n[tessgate] Method: resources/list\n"},
      {"ping gets an empty result", R"({"jsonrpc":"2.0","id":6,"method":"ping"})" "\n",
       R"({"jsonrpc":"2.0","id":6,"result":{}})" "\n",
       "[tessgate] Received: "
       R"({"jsonrpc":"2.0","id":6,"method":"ping"})"
       "\n[tessgate] Method: ping\n"},
      {"other notification",
       R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":3}})" "\n",
       notFoundLine("null"),
       "[tessgate] Received: "
       R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":3}})"
       "\n[tessgate] Method: notifications/cancelled\n"},
      {"initialized notification, even with an id",
       R"({"jsonrpc":"2.0","id":8,"method":"notifications/initialized"})" "\n", "",
       "[tessgate] Received: "
       R"({"jsonrpc":"2.0","id":8,"method":"notifications/initialized"})"
       "\n[tessgate] Method: notifications/initialized\n"
       "[tessgate] Initialized notification received\n"},
      {"method compared exactly, key in any case",
       R"({"id":3,"Method":"Initialize"})" "\n" R"({"id":4,"METHOD":"initialize"})" "\n",
       notFoundLine("3") + R"({"jsonrpc":"2.0","id":4,"result":)" + kInitializeResult + "}\n",
       "[tessgate] Received: {\"id\":3,\"Method\":\"Initialize\"}\n"
       "[tessgate] Method: Initialize\n"
       "[tessgate] Received: {\"id\":4,\"METHOD\":\"initialize\"}\n"
       "[tessgate] Method: initialize\n"},
      {"initialize without id", R"({"jsonrpc":"2.0","method":"initialize"})" "\n",
       R"({"jsonrpc":"2.0","id":null,"result":)" + kInitializeResult + "}\n",
       "[tessgate] Received: {\"jsonrpc\":\"2.0\",\"method\":\"initialize\"}\n"
       "[tessgate] Method: initialize\n"},
      {"method as a number", R"({"jsonrpc":"2.0","id":9,"method":5})" "\n", parseErrorLine(),
       "[tessgate] Received: {\"jsonrpc\":\"2.0\",\"id\":9,\"method\":5}\n"
       "[tessgate] Parse error: cannot read number into method (string)\n"},
      {"any jsonrpc marker", R"({"jsonrpc":"1.0","id":"a","method":"ping"})" "\n"
                             R"({"id":"b","method":"ping"})" "\n",
       R"({"jsonrpc":"2.0","id":"a","result":{}})" "\n"
       R"({"jsonrpc":"2.0","id":"b","result":{}})" "\n",
       "[tessgate] Received: {\"jsonrpc\":\"1.0\",\"id\":\"a\",\"method\":\"ping\"}\n"
       "[tessgate] Method: ping\n"
       "[tessgate] Received: {\"id\":\"b\",\"method\":\"ping\"}\n"
       "[tessgate] Method: ping\n"},
      {"ids re-encoded",
       R"({"id":{"z":1e21,"a":"<"},"method":"ping"})" "\n" R"({"id":1.0,"method":"x"})" "\n",
       R"({"jsonrpc":"2.0","id":{"a":"\u003c","z":1e+21},"result":{}})" "\n" + notFoundLine("1"),
       "[tessgate] Received: {\"id\":{\"z\":1e21,\"a\":\"<\"},\"method\":\"ping\"}\n"
       "[tessgate] Method: ping\n"
       "[tessgate] Received: {\"id\":1.0,\"method\":\"x\"}\n"
       "[tessgate] Method: x\n"},
      {"CRLF endings", init + "\r\n" + init + "\r\n",
       R"({"jsonrpc":"2.0","id":1,"result":)" + kInitializeResult + "}\n" +
           R"({"jsonrpc":"2.0","id":1,"result":)" + kInitializeResult + "}\n",
       "[tessgate] Received: " + init + "\n[tessgate] Method: initialize\n" +
           "[tessgate] Received: " + init + "\n[tessgate] Method: initialize\n"},
      {"last line without line feed", "null\n" + init,
       notFoundLine("null") + R"({"jsonrpc":"2.0","id":1,"result":)" + kInitializeResult + "}\n",
       "[tessgate] Received: null\n[tessgate] Method: \n"
       "[tessgate] Received: " + init + "\n[tessgate] Method: initialize\n"},
      {"empty input", "", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Outcome o = runServer(c.input);
    EXPECT_TRUE(exitedZero(o)) << o.status;
    EXPECT_EQ(o.out, c.out);
    // The whole of stderr is compared, so an extra log line fails a row just as a missing one
    // does.
    EXPECT_EQ(o.err, kStart + c.err);
  }
}

TEST(Server, LineLengthLimit) {
  const std::string ping = R"({"id":1,"method":"ping"})";
  const std::string pong = R"({"jsonrpc":"2.0","id":1,"result":{}})" "\n";
  const std::string next = R"({"id":2,"method":"ping"})";
  // Spaces after a JSON value are allowed, so the padded line is still a valid ping: 24 bytes of
  // request and 65511 spaces make 65535.
  const std::string longest = ping + std::string(65535 - ping.size(), ' ');
  const std::string tooLong = longest + " ";

  // 65535 bytes before the line feed: handled, and the loop goes on.
  Outcome o = runServer(longest + "\n" + next + "\n");
  EXPECT_TRUE(exitedZero(o)) << o.status;
  EXPECT_EQ(o.out, pong + R"({"jsonrpc":"2.0","id":2,"result":{}})" "\n");
  // The log repeats the line with its padding, so a line cut short on the way would be noticed
  // here.
  EXPECT_EQ(o.err, kStart + ("[tessgate] Received: " + longest + "\n[tessgate] Method: ping\n") +
                       "[tessgate] Received: " + next + "\n[tessgate] Method: ping\n");

  // 65536: the server ends without a word for that line or anything after it.
  o = runServer(ping + "\n" + tooLong + "\n" + next + "\n");
  // Ending on a line that is too long still counts as a normal exit with status 0.
  EXPECT_TRUE(exitedZero(o)) << o.status;
  // Only the first ping is answered. The valid request after the long line gets no reply, so the
  // server did not skip ahead to it.
  EXPECT_EQ(o.out, pong);
  EXPECT_EQ(o.err, kStart + ("[tessgate] Received: " + ping + "\n[tessgate] Method: ping\n"));

  // The same bound for a last line without a line feed.
  o = runServer(longest);
  EXPECT_TRUE(exitedZero(o)) << o.status;
  EXPECT_EQ(o.out, pong);
  o = runServer(tooLong);
  EXPECT_TRUE(exitedZero(o)) << o.status;
  EXPECT_EQ(o.out, "");
  // Not even a "Received" line is written, so the length is judged before the line is logged.
  EXPECT_EQ(o.err, kStart);
}

// Writing to a client that has gone away: the broken-pipe signal keeps the
// disposition our parent gave us, so by default the server ends there, and
// with the signal ignored the reply is lost and serving goes on.
TEST(Server, ClosedStdoutKeepsInheritedSigpipe) {
  // Two lines, so that the log tells whether the server got past the first failed reply.
  const std::string input = "null\n{}\n";
  const Outcome killed = runServer(input, Stdout::kClosedPipe, /*ignoreSigpipe=*/false);
  // Fatal, because WTERMSIG has a meaning only for a process that a signal ended.
  ASSERT_TRUE(WIFSIGNALED(killed.status)) << killed.status;
  EXPECT_EQ(WTERMSIG(killed.status), SIGPIPE);
  // The first line is logged in full before its reply is written, so both entries are there; the
  // second line was never reached.
  EXPECT_EQ(killed.err, std::string(kStart) + "[tessgate] Received: null\n[tessgate] Method: \n");

  const Outcome ignored = runServer(input, Stdout::kClosedPipe, /*ignoreSigpipe=*/true);
  EXPECT_TRUE(exitedZero(ignored)) << ignored.status;
  // Both lines are logged although neither reply could be delivered, and the server ends normally
  // with its input.
  EXPECT_EQ(ignored.err, std::string(kStart) + "[tessgate] Received: null\n[tessgate] Method: \n" +
                             "[tessgate] Received: {}\n[tessgate] Method: \n");
}

}  // namespace
}  // namespace tessgate
