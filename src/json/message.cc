/*
 * Reads request records from JSON text and writes responses and tool descriptions by appending to
 * a caller's string. Each reader runs checkSyntax before it creates a Cursor, because the cursor
 * relies on the grammar already holding. It then loops over nextKey, lets matchKey choose the
 * field, and offers the value to a Field, which settles duplicate keys. Results are moved into the
 * record only after the whole object is read, so a failure yields an error and no partial record.
 * Request params are kept as raw JSON text, and a response's result is pasted in as raw JSON.
 */
#include "json/message.h"

#include <utility>

#include "json/cursor.h"
#include "json/fold.h"
#include "json/read.h"
#include "json/write.h"

namespace tessgate::json {
namespace {

using detail::Cursor;
using detail::kindName;

// How a key matched a field. A later value replaces the one held unless that
// one matched better: exact beats folded, and of equals the later wins.
enum class Match { kNone, kFold, kExact };

// Which of `fields` the key sets (N for none), and how.
template <size_t N>
std::pair<size_t, Match> matchKey(std::string_view key, const std::string_view (&fields)[N]) {
  // Exact matches are tried against all fields before any folded one, so a field earlier in the
  // list cannot claim by folding a key that another field matches exactly.
  for (size_t i = 0; i < N; ++i) {
    if (key == fields[i]) return {i, Match::kExact};
  }
  for (size_t i = 0; i < N; ++i) {
    if (equalFold(key, fields[i])) return {i, Match::kFold};
  }
  return {N, Match::kNone};
}

// A field being filled: how the value it holds was matched.
template <typename T>
struct Field {
  // kNone ranks below both real matches, so the first offer is accepted, and a field that gets
  // none keeps its default value.
  T value{};
  Match matched = Match::kNone;
  void offer(T v, Match m) {
    // With "Method":"a", "method":"b", "METHOD":"c" and field "method", the folded "a" is replaced
    // by the exact "b", and the folded "c" is then refused, leaving "b".
    if (m >= matched) {
      value = std::move(v);
      matched = m;
    }
  }
};

// A number given for the method reads "cannot read number into method (string)".
std::unexpected<Error> wrongType(std::string_view field, std::string_view want, char first) {
  std::string text = "cannot read ";
  text += kindName(first);
  text += " into ";
  text += field;
  text += " (";
  text += want;
  text += ')';
  return fail(std::move(text));
}

// A string field: string or null.
Result<std::string> readStringField(Cursor& c, std::string_view field) {
  // One byte is enough to tell the kinds apart: in checked text, a value starting with n can only
  // be null.
  const char first = c.peek();
  std::string s;
  if (first == '"') {
    c.readString(s);
  } else if (first == 'n') {
    // Null leaves s empty but is still offered as a value, so a later null can replace an earlier
    // string.
    c.skipValue();
  } else {
    return wrongType(field, "string", first);
  }
  return s;
}

// Where a record is expected: an object, or null for an empty record.
// Returns false for null (consumed), true with the cursor inside the object.
Result<bool> enterRecord(Cursor& c, std::string_view record) {
  const char first = c.peek();
  // The cursor stays at the null; both callers return their empty record at once and read nothing
  // more.
  if (first == 'n') return false;
  if (first != '{') return wrongType(record, "object", first);
  c.enterObject();
  return true;
}

}  // namespace

// A missing member is not an error here; it leaves the field's default, and a bare null gives a
// wholly default record.
Result<MCPRequest> readRequest(std::string_view line) {
  if (Status st = checkSyntax(line); !st) return std::unexpected(st.error());
  Cursor c(line);
  MCPRequest req;
  Result<bool> isObject = enterRecord(c, "request");
  if (!isObject) return std::unexpected(isObject.error());
  if (!*isObject) return req;
  Field<std::string> jsonrpc, method, params;
  Field<Value> id;
  std::string key;
  while (c.nextKey(key)) {
    // The case labels below are positions in this array, so the two must change together.
    static constexpr std::string_view kFields[] = {"jsonrpc", "id", "method", "params"};
    const auto [field, m] = matchKey(key, kFields);
    switch (field) {
      case 0:
      case 2: {
        // Errors name the field by its listed spelling, not by the key as it was sent.
        Result<std::string> s = readStringField(c, kFields[field]);
        if (!s) return std::unexpected(s.error());
        (field == 0 ? jsonrpc : method).offer(std::move(*s), m);
        break;
      }
      case 1: {
        Value v;
        // The text is already checked, so this fails only for a number beyond the double range,
        // such as 1e999; that rejects the whole request.
        if (Status st = c.readValue(v); !st) return std::unexpected(st.error());
        id.offer(std::move(v), m);
        break;
      }
      case 3: {
        // Called only to skip white space, so that begin points at the value's first byte. The
        // copy keeps the inner spacing as sent; a null is kept as the text "null", while absent
        // params stay empty.
        c.peek();
        const char* begin = c.pos();
        c.skipValue();
        params.offer(std::string(begin, c.pos()), m);
        break;
      }
      // An unknown member must still be consumed, because nextKey expects the cursor to be past
      // the previous value.
      default: c.skipValue();
    }
  }
  req.JSONRPC = std::move(jsonrpc.value);
  req.ID = std::move(id.value);
  req.Method = std::move(method.value);
  req.Params = std::move(params.value);
  return req;
}

Result<ToolCallParams> readToolCallParams(std::string_view text) {
  if (Status st = checkSyntax(text); !st) return std::unexpected(st.error());
  Cursor c(text);
  ToolCallParams params;
  Result<bool> isObject = enterRecord(c, "params");
  if (!isObject) return std::unexpected(isObject.error());
  if (!*isObject) return params;
  Field<std::string> name;
  // Absent and null arguments both end as an empty optional, while {} gives a map with no entries.
  Field<std::optional<Value::Map>> arguments;
  std::string key;
  while (c.nextKey(key)) {
    static constexpr std::string_view kFields[] = {"name", "arguments"};
    const auto [field, m] = matchKey(key, kFields);
    if (field == 0) {
      Result<std::string> s = readStringField(c, "name");
      if (!s) return std::unexpected(s.error());
      name.offer(std::move(*s), m);
    } else if (field == 1) {
      const char first = c.peek();
      if (first == 'n') {
        c.skipValue();
        arguments.offer(std::nullopt, m);
      } else if (first == '{') {
        Value v;
        if (Status st = c.readValue(v); !st) return std::unexpected(st.error());
        // The opening brace seen by peek means the value read is an object, so map() can be
        // dereferenced.
        arguments.offer(std::move(*v.map()), m);
      } else {
        return wrongType("arguments", "object", first);
      }
    } else {
      c.skipValue();
    }
  }
  params.Name = std::move(name.value);
  params.Arguments = std::move(arguments.value);
  return params;
}

// Appends without clearing out. The id is written in each response, as null when no ID is set;
// result and error are tested separately, so the caller decides which appear.
void appendResponse(std::string& out, const MCPResponse& r) {
  out += "{\"jsonrpc\":";
  appendString(out, r.JSONRPC);
  out += ",\"id\":";
  if (r.ID != nullptr) {
    appendValue(out, *r.ID);
  } else {
    out += "null";
  }
  if (r.Result) {
    out += ",\"result\":";
    // Inserted without escaping or checking, so it must already be one complete JSON value.
    out += *r.Result;
  }
  if (r.Error) {
    out += ",\"error\":{\"code\":";
    appendInt(out, r.Error->Code);
    out += ",\"message\":";
    appendString(out, r.Error->Message);
    out += '}';
  }
  out += '}';
}

namespace {

void appendStrings(std::string& out, const std::vector<std::string>& list) {
  out += '[';
  for (size_t i = 0; i < list.size(); ++i) {
    if (i > 0) out += ',';
    appendString(out, list[i]);
  }
  out += ']';
}

void appendProperty(std::string& out, const Property& p) {
  out += "{\"type\":";
  appendString(out, p.Type);
  out += ",\"description\":";
  appendString(out, p.Description);
  if (p.Items) {
    out += ",\"items\":{\"type\":";
    appendString(out, p.Items->Type);
    out += '}';
  }
  // An empty list is left out rather than written as [].
  if (!p.Enum.empty()) {
    out += ",\"enum\":";
    appendStrings(out, p.Enum);
  }
  out += '}';
}

}  // namespace

// "properties" is written even when empty, as {}, while "required" is dropped when it has no
// names.
void appendTool(std::string& out, const Tool& tool) {
  out += "{\"name\":";
  appendString(out, tool.Name);
  out += ",\"description\":";
  appendString(out, tool.Description);
  out += ",\"inputSchema\":{\"type\":";
  appendString(out, tool.InputSchema.Type);
  out += ",\"properties\":{";
  bool first = true;
  for (const auto& [name, property] : tool.InputSchema.Properties) {
    if (!first) out += ',';
    first = false;
    appendString(out, name);
    out += ':';
    appendProperty(out, property);
  }
  out += '}';
  if (!tool.InputSchema.Required.empty()) {
    out += ",\"required\":";
    appendStrings(out, tool.InputSchema.Required);
  }
  // Closes inputSchema and then the tool; properties was closed above.
  out += "}}";
}

}  // namespace tessgate::json
