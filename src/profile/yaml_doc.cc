/*
 * Turns libyaml's events into a flat vector of nodes and works out which YAML type a finished
 * scalar has. One loop pulls events until the first document ends. A stack of open collections
 * decides which parent receives a new node, and a table from anchor name to node index turns an
 * alias into one more reference. A failed pull returns a one-line error and no partial tree. Tag
 * resolution works on the finished nodes alone and needs nothing from the parser.
 */
#include "profile/yaml_doc.h"

#include <yaml.h>

#include <algorithm>
#include <string>
#include <unordered_map>

#include <re2/re2.h>

namespace tessgate::profile::yaml {
namespace {

// Owns the libyaml parser for one call. Copying is deleted because two copies would free the same
// buffers twice.
class Parser {
 public:
  Parser() { ok_ = yaml_parser_initialize(&raw_) != 0; }
  ~Parser() { yaml_parser_delete(&raw_); }
  Parser(const Parser&) = delete;
  Parser& operator=(const Parser&) = delete;

  bool ok() const { return ok_; }
  yaml_parser_t* get() { return &raw_; }

 private:
  yaml_parser_t raw_{};
  bool ok_ = false;
};

// Frees one event's strings at the end of each loop turn, so whatever the tree keeps must be
// copied out before then. The zeroed start value is libyaml's "no event", for which deletion frees
// nothing.
class Event {
 public:
  Event() = default;
  ~Event() { yaml_event_delete(&raw_); }
  Event(const Event&) = delete;
  Event& operator=(const Event&) = delete;

  yaml_event_t* get() { return &raw_; }
  const yaml_event_t& operator*() const { return raw_; }

 private:
  yaml_event_t raw_{};
};

std::string str(const yaml_char_t* text) {
  return text == nullptr ? std::string() : std::string(reinterpret_cast<const char*>(text));
}

// libyaml counts lines from 0.
int lineOf(const yaml_mark_t& mark) { return static_cast<int>(mark.line) + 1; }

// The line of a byte offset, for reader errors, which carry only an offset.
// Counts LF, CR LF and a lone CR, as the scanner does; UTF-16 input is
// counted in code units of its byte order.
int lineAtOffset(std::string_view bytes, size_t offset, yaml_encoding_t encoding) {
  offset = std::min(offset, bytes.size());
  int line = 1;
  if (encoding == YAML_UTF16LE_ENCODING || encoding == YAML_UTF16BE_ENCODING) {
    const bool little = encoding == YAML_UTF16LE_ENCODING;
    // Little-endian input has the low byte first: bytes 0A 00 give 0x000A, a line feed.
    auto unit = [&](size_t i) {
      const auto lo = static_cast<unsigned char>(bytes[little ? i : i + 1]);
      const auto hi = static_cast<unsigned char>(bytes[little ? i + 1 : i]);
      return static_cast<unsigned>(hi << 8 | lo);
    };
    for (size_t i = 0; i + 1 < offset; i += 2) {
      const unsigned u = unit(i);
      if (u == '\n' || (u == '\r' && !(i + 3 < bytes.size() && unit(i + 2) == '\n'))) ++line;
    }
    return line;
  }
  for (size_t i = 0; i < offset; ++i) {
    if (bytes[i] == '\n' || (bytes[i] == '\r' && !(i + 1 < bytes.size() && bytes[i + 1] == '\n'))) {
      ++line;
    }
  }
  return line;
}

Error syntaxError(const yaml_parser_t& p, std::string_view bytes) {
  if (p.error == YAML_MEMORY_ERROR) return Error{"yaml: out of memory"};
  const std::string problem = p.problem != nullptr ? p.problem : "cannot parse the document";
  int line = lineOf(p.problem_mark);
  if (p.error == YAML_READER_ERROR) line = lineAtOffset(bytes, p.problem_offset, p.encoding);
  std::string text = "yaml: line " + std::to_string(line) + ": " + problem;
  if (p.context != nullptr && p.error != YAML_READER_ERROR) {
    text += " (";
    text += p.context;
    text += " at line " + std::to_string(lineOf(p.context_mark)) + ")";
  }
  return Error{std::move(text)};
}

// A collection whose end event has not come yet. The anchor waits here, empty when there is none,
// until the node is complete.
struct Open {
  int node;
  std::string anchor;
};

}  // namespace

Result<Document> parseFirstDocument(std::string_view bytes) {
  Parser parser;
  if (!parser.ok()) return fail("yaml: out of memory");
  yaml_parser_set_input_string(parser.get(), reinterpret_cast<const unsigned char*>(bytes.data()),
                               bytes.size());
  Document doc;
  std::vector<Open> open;
  std::unordered_map<std::string, int> anchors;

  // Hangs an occurrence on the innermost open collection, or makes it the root when none is open.
  // Mapping keys and values arrive in turn, which gives the alternating items.
  auto attach = [&](Ref ref) {
    if (open.empty()) {
      doc.root = ref;
    } else {
      doc.nodes[static_cast<size_t>(open.back().node)].items.push_back(ref);
    }
  };
  // Returns an index, not a reference, because a later push_back may move the nodes.
  auto add = [&](Kind kind, const yaml_event_t& ev, const yaml_char_t* tag) {
    Node node;
    node.kind = kind;
    node.line = lineOf(ev.start_mark);
    node.tag = str(tag);
    doc.nodes.push_back(std::move(node));
    const int index = static_cast<int>(doc.nodes.size() - 1);
    attach(Ref{index, lineOf(ev.start_mark)});
    return index;
  };

  for (;;) {
    Event event;
    if (yaml_parser_parse(parser.get(), event.get()) == 0) {
      return std::unexpected(syntaxError(*parser.get(), bytes));
    }
    const yaml_event_t& ev = *event;
    // Checked before the node is added: with 1000 collections open, another one is refused, while
    // a scalar at that depth still passes.
    if ((ev.type == YAML_SEQUENCE_START_EVENT || ev.type == YAML_MAPPING_START_EVENT) &&
        open.size() >= kMaxNesting) {
      return fail("yaml: line " + std::to_string(lineOf(ev.start_mark)) + ": nesting deeper than " +
                  std::to_string(kMaxNesting) + " levels");
    }
    switch (ev.type) {
      case YAML_STREAM_END_EVENT:    // no document at all
      case YAML_DOCUMENT_END_EVENT:  // later documents are never read
        return doc;
      case YAML_ALIAS_EVENT: {
        const std::string name = str(ev.data.alias.anchor);
        const auto found = anchors.find(name);
        if (found == anchors.end()) {
          return fail("yaml: line " + std::to_string(lineOf(ev.start_mark)) + ": unknown anchor '" +
                      name + "' referenced");
        }
        attach(Ref{found->second, lineOf(ev.start_mark)});
        break;
      }
      case YAML_SCALAR_EVENT: {
        const int index = add(Kind::kScalar, ev, ev.data.scalar.tag);
        // This reference holds only because no node is added before the case ends.
        Node& node = doc.nodes[static_cast<size_t>(index)];
        // Copied by length, since an escaped scalar may contain a NUL byte.
        node.text.assign(reinterpret_cast<const char*>(ev.data.scalar.value),
                         ev.data.scalar.length);
        node.plain = ev.data.scalar.style == YAML_PLAIN_SCALAR_STYLE;
        // A repeated anchor name replaces the earlier one for later aliases; references already
        // made keep their index.
        if (ev.data.scalar.anchor != nullptr) anchors[str(ev.data.scalar.anchor)] = index;
        break;
      }
      case YAML_SEQUENCE_START_EVENT:
        // add runs before the push, so the new collection is attached to its parent and not to
        // itself.
        open.push_back({add(Kind::kSequence, ev, ev.data.sequence_start.tag),
                        str(ev.data.sequence_start.anchor)});
        break;
      case YAML_MAPPING_START_EVENT:
        open.push_back({add(Kind::kMapping, ev, ev.data.mapping_start.tag),
                        str(ev.data.mapping_start.anchor)});
        break;
      case YAML_SEQUENCE_END_EVENT:
      case YAML_MAPPING_END_EVENT:
        // Bound only now: an alias inside its own anchored node stays unknown.
        if (!open.back().anchor.empty()) anchors[open.back().anchor] = open.back().node;
        open.pop_back();
        break;
      default:  // stream and document starts carry nothing we keep
        break;
    }
  }
}

std::string resolvedTag(const Node& scalar) {
  const std::string prefix(kTagPrefix);
  if (!scalar.tag.empty() && scalar.tag != "!") return scalar.tag;
  // A tag that reaches this line can only be "!", so both `! 12` and '12' are strings.
  if (!scalar.tag.empty() || !scalar.plain) return prefix + "str";
  const std::string& t = scalar.text;
  // A key with no value, as in `key:`, has an empty plain scalar and so is null.
  if (t.empty() || t == "~" || t == "null" || t == "Null" || t == "NULL") return prefix + "null";
  if (t == "true" || t == "True" || t == "TRUE" || t == "false" || t == "False" || t == "FALSE") {
    return prefix + "bool";
  }
  static const RE2 kInt(R"([-+]?[0-9]+|0x[0-9a-fA-F]+|0o[0-7]+|0b[01]+)");
  static const RE2 kFloat(R"([-+]?(\.[0-9]+|[0-9]+(\.[0-9]*)?)([eE][-+]?[0-9]+)?)"
                          R"(|[-+]?\.(inf|Inf|INF)|\.(nan|NaN|NAN))");
  static const RE2 kTimestamp(
      R"([0-9]{4}-[0-9]{1,2}-[0-9]{1,2}(([Tt]|[ \t]+)[0-9]{1,2}:[0-9]{2}:[0-9]{2}(\.[0-9]*)?)"
      R"(([ \t]*(Z|[-+][0-9]{1,2}(:[0-9]{2})?))?)?)");
  // The int pattern goes first because the float pattern also matches "12". "1e3" fails as int and
  // becomes float; "2024-01-02" fails both and becomes a timestamp.
  if (RE2::FullMatch(t, kInt)) return prefix + "int";
  if (RE2::FullMatch(t, kFloat)) return prefix + "float";
  if (RE2::FullMatch(t, kTimestamp)) return prefix + "timestamp";
  return prefix + "str";
}

std::string shortTag(const Node& node) {
  // Collections are named by kind alone; an explicit tag on them is not consulted.
  if (node.kind == Kind::kSequence) return "!!seq";
  if (node.kind == Kind::kMapping) return "!!map";
  std::string tag = resolvedTag(node);
  if (tag.starts_with(kTagPrefix)) tag = "!!" + tag.substr(kTagPrefix.size());
  return tag;
}

}  // namespace tessgate::profile::yaml
