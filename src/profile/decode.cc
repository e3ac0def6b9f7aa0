// The profile format on top of the YAML tree: exact keys, unknown keys
// skipped, duplicate keys and type errors collected, merge keys, and the
// scalar rules for text and boolean fields.
#include <algorithm>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "profile/profile.h"
#include "profile/yaml_doc.h"

namespace tessgate::profile {
namespace {

using yaml::Kind;
using yaml::Node;
using yaml::Ref;

const std::string kNullTag = std::string(yaml::kTagPrefix) + "null";
const std::string kBoolTag = std::string(yaml::kTagPrefix) + "bool";
const std::string kBinaryTag = std::string(yaml::kTagPrefix) + "binary";
const std::string kMergeTag = std::string(yaml::kTagPrefix) + "merge";

bool isNull(const Node& n) { return n.kind == Kind::kScalar && yaml::resolvedTag(n) == kNullTag; }

bool isMergeKey(const Node& key) {
  return key.kind == Kind::kScalar &&
         ((key.tag.empty() && key.plain && key.text == "<<") || key.tag == kMergeTag);
}

bool oneOf(std::string_view text, std::initializer_list<std::string_view> words) {
  return std::find(words.begin(), words.end(), text) != words.end();
}

// A scalar's text for an error line: control characters escaped so that
// each error stays on its own line, and long texts cut at a character
// boundary.
std::string excerpt(std::string_view text, bool quoteChars) {
  constexpr size_t kMax = 24;
  bool cut = false;
  if (text.size() > kMax) {
    size_t end = kMax - 3;
    while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
    text = text.substr(0, end);
    cut = true;
  }
  std::string out;
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if (c == '\n') {
      out += "\\n";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c < 0x20 || c == 0x7F) {
      static constexpr char kHex[] = "0123456789abcdef";
      out += "\\x";
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    } else if (quoteChars && (c == '"' || c == '\\')) {
      out += '\\';
      out += ch;
    } else {
      out += ch;
    }
  }
  if (cut) out += "...";
  return out;
}

int base64Value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// Standard alphabet with padding; white space (a block scalar's line breaks)
// is skipped. nullopt for anything that is not such a text.
std::optional<std::string> decodeBase64(std::string_view text) {
  std::string digits;
  for (const char c : text) {
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r') digits += c;
  }
  if (digits.size() % 4 != 0) return std::nullopt;
  size_t pad = 0;
  while (pad < 2 && pad < digits.size() && digits[digits.size() - 1 - pad] == '=') ++pad;
  std::string out;
  unsigned acc = 0;
  int bits = 0;
  for (size_t i = 0; i < digits.size() - pad; ++i) {
    const int v = base64Value(digits[i]);
    if (v < 0) return std::nullopt;
    acc = (acc << 6) | static_cast<unsigned>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((acc >> bits) & 0xFF);
    }
  }
  return out;
}

struct Collected {
  int line;
  std::string text;
  bool operator==(const Collected&) const = default;
};

struct Pair {
  Ref key;
  Ref value;
};

class Decoder {
 public:
  Decoder(const yaml::Document& doc, std::vector<IgnoredKey>* ignored)
      : doc_(doc), ignored_(ignored) {}

  Result<SandboxConfig> run() {
    SandboxConfig config;
    if (!doc_.root) return config;
    if (Status s = root(*doc_.root, config); !s) return std::unexpected(s.error());
    if (errors_.empty()) return config;
    std::stable_sort(errors_.begin(), errors_.end(),
                     [](const Collected& a, const Collected& b) { return a.line < b.line; });
    // A mapping reached both directly and through a merge reports once.
    errors_.erase(std::unique(errors_.begin(), errors_.end()), errors_.end());
    std::string message = "yaml: unmarshal errors:";
    for (const Collected& e : errors_) {
      message += "\n  line " + std::to_string(e.line) + ": " + e.text;
    }
    return fail(std::move(message));
  }

 private:
  Status root(Ref r, SandboxConfig& c) {
    return record(r, "", [&](std::string_view key, Ref value) -> Result<bool> {
      if (key == "cwd") return known(text(value, c.CWD));
      if (key == "env") return known(list(value, c.Env));
      if (key == "filesystem") return known(filesystem(value, c.Filesystem));
      if (key == "network") return known(network(value, c.Network));
      return false;
    });
  }

  Status filesystem(Ref r, PathGrants& g) {
    return record(r, "filesystem", [&](std::string_view key, Ref value) -> Result<bool> {
      if (key == "ro") return known(list(value, g.RO));
      if (key == "rox") return known(list(value, g.ROX));
      if (key == "rw") return known(list(value, g.RW));
      if (key == "rwx") return known(list(value, g.RWX));
      return false;
    });
  }

  Status network(Ref r, NetworkGrant& n) {
    return record(r, "network", [&](std::string_view key, Ref value) -> Result<bool> {
      if (key == "unrestricted") {
        boolean(value, n.Unrestricted);
        return true;
      }
      return false;
    });
  }

  static Result<bool> known(Status s) {
    if (!s) return std::unexpected(s.error());
    return true;
  }

  // A record: null leaves the defaults, a mapping sets fields by key, anything
  // else is a type error. `field` says whether a key was one of its fields.
  template <typename Field>
  Status record(Ref r, std::string_view section, Field&& field) {
    const Node& n = doc_.at(r);
    if (isNull(n)) return {};
    if (n.kind != Kind::kMapping) {
      typeError(r, "mapping");
      return {};
    }
    for (const Pair& p : fields(r)) {
      const std::string& key = doc_.at(p.key).text;
      Result<bool> isField = field(key, p.value);
      if (!isField) return std::unexpected(isField.error());
      if (!*isField && ignored_ != nullptr) {
        ignored_->push_back({std::string(section), key, p.key.line});
      }
    }
    return {};
  }

  // The key/value pairs of a mapping with its merges applied: its own keys
  // first, then each merged mapping's in order, a key already seen winning.
  // Each mapping is visited once (an alias graph is acyclic, and a mapping
  // seen again adds no key), so the work stays linear in the document however
  // the merges fan out. Duplicate keys are reported per visited mapping.
  std::vector<Pair> fields(Ref mapping) {
    std::vector<Pair> out;
    std::unordered_set<std::string_view> seen;
    std::unordered_set<int> visited;
    std::vector<Ref> todo{mapping};
    while (!todo.empty()) {
      const Ref m = todo.back();
      todo.pop_back();
      if (!visited.insert(m.node).second) continue;
      const Node& n = doc_.at(m);
      checkDuplicates(n);
      std::vector<Ref> merged;
      for (size_t i = 0; i + 1 < n.items.size(); i += 2) {
        const Ref key = n.items[i];
        const Ref value = n.items[i + 1];
        const Node& k = doc_.at(key);
        if (isMergeKey(k)) {
          mergeSources(value, merged);
        } else if (k.kind == Kind::kScalar && seen.insert(k.text).second) {
          out.push_back({key, value});
        }
      }
      todo.insert(todo.end(), merged.rbegin(), merged.rend());  // first merged pops first
    }
    return out;
  }

  void mergeSources(Ref value, std::vector<Ref>& out) {
    const Node& v = doc_.at(value);
    if (v.kind == Kind::kMapping) {
      out.push_back(value);
      return;
    }
    if (v.kind == Kind::kSequence) {
      for (const Ref item : v.items) {
        if (doc_.at(item).kind == Kind::kMapping) {
          out.push_back(item);
        } else {
          errors_.push_back({item.line, "map merge requires map or sequence of maps as the value"});
        }
      }
      return;
    }
    errors_.push_back({value.line, "map merge requires map or sequence of maps as the value"});
  }

  // Two scalar keys with the same text clash, whatever their quoting.
  void checkDuplicates(const Node& n) {
    std::unordered_map<std::string_view, int> firstLine;
    for (size_t i = 0; i + 1 < n.items.size(); i += 2) {
      const Ref key = n.items[i];
      const Node& k = doc_.at(key);
      if (k.kind != Kind::kScalar) continue;
      const auto [at, inserted] = firstLine.emplace(k.text, key.line);
      if (!inserted) {
        errors_.push_back({key.line, "mapping key \"" + excerpt(k.text, true) +
                                         "\" already defined at line " +
                                         std::to_string(at->second)});
      }
    }
  }

  // A text field: any scalar as written, !!binary decoded, null gives "".
  Status text(Ref r, std::string& out) {
    const Node& n = doc_.at(r);
    if (n.kind != Kind::kScalar) {
      typeError(r, "string");
      return {};
    }
    if (isNull(n)) {
      out.clear();
      return {};
    }
    return scalarText(r, out);
  }

  // A list field: a sequence of texts, null entries dropped; null gives [].
  Status list(Ref r, std::vector<std::string>& out) {
    const Node& n = doc_.at(r);
    out.clear();
    if (isNull(n)) return {};
    if (n.kind != Kind::kSequence) {
      typeError(r, "list of strings");
      return {};
    }
    for (const Ref item : n.items) {
      const Node& e = doc_.at(item);
      if (e.kind != Kind::kScalar) {
        typeError(item, "string");
        continue;
      }
      if (isNull(e)) continue;
      std::string entry;
      if (Status s = scalarText(item, entry); !s) return s;
      out.push_back(std::move(entry));
    }
    return {};
  }

  Status scalarText(Ref r, std::string& out) {
    const Node& n = doc_.at(r);
    if (n.tag != kBinaryTag) {
      out = n.text;
      return {};
    }
    std::optional<std::string> bytes = decodeBase64(n.text);
    if (!bytes) {
      return fail("yaml: line " + std::to_string(r.line) + ": cannot decode !!binary `" +
                  excerpt(n.text, false) + "`: invalid base64 text");
    }
    out = std::move(*bytes);
    return {};
  }

  // The boolean words of YAML 1.1 in any quoting; true and false only
  // unquoted (or tagged !!bool). Null gives false.
  void boolean(Ref r, bool& out) {
    const Node& n = doc_.at(r);
    if (n.kind == Kind::kScalar) {
      const std::string tag = yaml::resolvedTag(n);
      const std::string& t = n.text;
      if (tag == kNullTag) {
        out = false;
        return;
      }
      if (tag != kBinaryTag) {
        if (oneOf(t, {"y", "Y", "yes", "Yes", "YES", "on", "On", "ON"})) {
          out = true;
          return;
        }
        if (oneOf(t, {"n", "N", "no", "No", "NO", "off", "Off", "OFF"})) {
          out = false;
          return;
        }
      }
      if (tag == kBoolTag && oneOf(t, {"true", "True", "TRUE", "false", "False", "FALSE"})) {
        out = t.front() == 't' || t.front() == 'T';
        return;
      }
    }
    typeError(r, "bool");
  }

  void typeError(Ref r, std::string_view expected) {
    const Node& n = doc_.at(r);
    std::string text = "cannot unmarshal " + yaml::shortTag(n);
    if (n.kind == Kind::kScalar) text += " `" + excerpt(n.text, false) + "`";
    text += " into ";
    text += expected;
    errors_.push_back({r.line, std::move(text)});
  }

  const yaml::Document& doc_;
  std::vector<IgnoredKey>* ignored_;
  std::vector<Collected> errors_;
};

}  // namespace

Result<SandboxConfig> decodeSandboxConfig(std::string_view yamlBytes,
                                          std::vector<IgnoredKey>* ignored) {
  if (ignored != nullptr) ignored->clear();
  Result<yaml::Document> doc = yaml::parseFirstDocument(yamlBytes);
  if (!doc) return std::unexpected(doc.error());
  return Decoder(*doc, ignored).run();
}

}  // namespace tessgate::profile
