/*
 * Answers a tools/call request: reads its parameters, logs the call, checks the tool name, fills
 * in defaults and runs the code while holding an execution slot. Bad parameters and an unknown
 * tool name are answered before a slot is taken, while arguments that are missing or of the wrong
 * type are no error and give way to defaults. The token record is made before the outcome of the
 * run is looked at, so failed runs are counted too.
 */
#include "mcp/tool_call.h"

#include <chrono>
#include <cmath>
#include <cstdint>
#include <limits>
#include <semaphore>
#include <string>
#include <vector>

#include "audit/audit.h"
#include "json/write.h"
#include "mcp/startup.h"
#include "runner/runner.h"

namespace tessgate::mcp {
namespace {

// The argument map as the "Tool call" diagnostic shows it: map[key:value ...]
// in ascending key order, strings without quotes, lists as [a b]. Arguments
// may nest as deep as the reader allows, so this walks with a work list of
// its own instead of recursing, and borrows instead of copying.
class PlainPrinter {
 public:
  explicit PlainPrinter(std::string& out) : out_(out) {}

  void map(const json::Value::Map& m) {
    openMap(m);
    drain();
  }

 private:
  // Borrows from the argument map or from literals, so the map has to stay unchanged until drain
  // returns.
  struct Item {
    const json::Value* value;  // nullptr: append `text`
    std::string_view text;
  };

  // Pushed last to first, the pieces come off in reading order. For a=1 and b=2 the stack gets
  // "]", 2, ":", "b", " ", 1, ":" and "a", which drain pops to give map[a:1 b:2].
  void openMap(const json::Value::Map& m) {
    out_ += "map[";
    todo_.push_back({nullptr, "]"});
    bool last = true;
    for (auto it = m.rbegin(); it != m.rend(); ++it) {  // a stack: push in reverse
      if (!last) todo_.push_back({nullptr, " "});
      last = false;
      todo_.push_back({&it->second, {}});
      todo_.push_back({nullptr, ":"});
      todo_.push_back({nullptr, it->first});
    }
  }

  void openList(const json::Value::List& l) {
    out_ += '[';
    todo_.push_back({nullptr, "]"});
    for (size_t i = l.size(); i-- > 0;) {
      // The space is pushed after its element and so comes off before it; the first element gets
      // none.
      todo_.push_back({&l[i], {}});
      if (i > 0) todo_.push_back({nullptr, " "});
    }
  }

  void drain() {
    while (!todo_.empty()) {
      // A copy, because the entry is popped at once and opening a nested value pushes onto the
      // same vector.
      const Item item = todo_.back();
      todo_.pop_back();
      if (item.value == nullptr) {
        out_ += item.text;
        continue;
      }
      const json::Value& v = *item.value;
      switch (v.kind()) {
        case json::Value::Kind::kAbsent: out_ += "<nil>"; break;
        case json::Value::Kind::kBool: out_ += *v.boolean() ? "true" : "false"; break;
        case json::Value::Kind::kNumber: (void)json::appendDouble(out_, *v.number()); break;
        case json::Value::Kind::kString: out_ += *v.string(); break;
        case json::Value::Kind::kList: openList(*v.list()); break;
        case json::Value::Kind::kMap: openMap(*v.map()); break;
      }
    }
  }

  std::string& out_;
  std::vector<Item> todo_;
};

const json::Value* argument(const std::optional<json::Value::Map>& args, std::string_view key) {
  if (!args) return nullptr;
  const auto it = args->find(key);
  return it == args->end() ? nullptr : &it->second;
}

// A value of another type or an empty string counts as not given, so a language of 5 yields
// "bash".
std::string stringArgument(const std::optional<json::Value::Map>& args, std::string_view key,
                           std::string_view fallback) {
  const json::Value* v = argument(args, key);
  if (v == nullptr || v->string() == nullptr || v->string()->empty()) return std::string(fallback);
  return *v->string();
}

// Whole seconds, truncated toward zero; a value outside the 64-bit range
// gives the smallest 64-bit integer, which the runner then treats as "none".
int64_t timeoutArgument(const std::optional<json::Value::Map>& args) {
  const json::Value* v = argument(args, "timeout");
  if (v == nullptr || v->number() == nullptr) return runner::kDefaultTimeoutSeconds;
  const double t = std::trunc(*v->number());
  // Casting a double outside the range would be undefined behaviour. The negated test also catches
  // NaN, and the upper bound is exclusive because 2^63 itself does not fit: 30.9 passes as 30,
  // 1e19 does not pass.
  if (!(t >= -9223372036854775808.0 && t < 9223372036854775808.0)) {
    return std::numeric_limits<int64_t>::min();
  }
  return static_cast<int64_t>(t);
}

// Holds one execution slot until destroyed.
class SlotGuard {
 public:
  SlotGuard() { executionSemaphore().acquire(); }
  ~SlotGuard() { executionSemaphore().release(); }
  // A copy would give the same slot back twice.
  SlotGuard(const SlotGuard&) = delete;
  SlotGuard& operator=(const SlotGuard&) = delete;
};

}  // namespace

void handleToolCall(const json::MCPRequest& request, Sink& sink) {
  Result<json::ToolCallParams> params = json::readToolCallParams(request.Params);
  if (!params) {
    sink.diag("Invalid params: " + params.error().message);
    sendError(sink, request.ID, kInvalidParams, "Invalid params");
    return;
  }
  {
    std::string line = "Tool call: " + params->Name + " with args: ";
    if (params->Arguments) {
      PlainPrinter(line).map(*params->Arguments);
    } else {
      line += "map[]";
    }
    sink.diag(line);
  }
  if (params->Name != "execute_code") {
    sendError(sink, request.ID, kMethodNotFound, "Tool not found");
    return;
  }

  const json::Value* codeValue = argument(params->Arguments, "code");
  // Code that is missing or not a string reaches the runner as an empty string instead of being
  // refused here.
  const std::string code =
      codeValue != nullptr && codeValue->string() != nullptr ? *codeValue->string() : "";
  const std::string language = stringArgument(params->Arguments, "language", "bash");
  const int64_t timeout = timeoutArgument(params->Arguments);
  const std::string sandbox = stringArgument(params->Arguments, "sandbox", "tessgate");

  // Declared first, so the slot goes back only after the reply is written.
  const SlotGuard slot;
  sink.diag("Executing bash code (timeout: " + std::to_string(timeout) + "s, sandbox: " + sandbox +
            ")");
  const runner::ExecResult result = runner::executeCode(code, language, timeout, sandbox);

  const int64_t codeTokens = audit::estimateTokens(code);
  const int64_t outputTokens = audit::estimateTokens(result.output);
  // The percentage of tokens saved: 200 for the code and 50 for the output give 75, while 100 and
  // 250 give -150. With no code tokens the division has no meaning, so 0 is recorded.
  const double reduction =
      codeTokens == 0 ? 0.0
                      : (1.0 - static_cast<double>(outputTokens) / static_cast<double>(codeTokens)) * 100.0;
  (void)audit::logTokens({.Timestamp = std::chrono::system_clock::now(),
                          .Method = "execute_code",
                          .DirectTokens = codeTokens,
                          .CodeExecTokens = outputTokens,
                          .Reduction = reduction});

  if (result.error) {
    sink.diag("Error: " + result.error->message);
    sendError(sink, request.ID, kExecutionFailed, result.error->message);
    return;
  }
  sink.diag("Execution complete: " + std::to_string(result.output.size()) + " bytes");
  sendToolResult(sink, request.ID, result.output);
}

}  // namespace tessgate::mcp
