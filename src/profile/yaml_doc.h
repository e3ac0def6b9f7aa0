// The first YAML document of a byte string as a tree of nodes, built from
// libyaml's event stream. Internal to the profile module: the profile decoder
// needs what libyaml's own document API hides or resolves too early (scalar
// style, tags, alias sites and their lines).
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace tessgate::profile::yaml {

enum class Kind { kScalar, kSequence, kMapping };

// One occurrence of a node. An alias is a second Ref to the anchored node, so
// a subtree is never copied: however often a document refers to an anchor,
// the tree stays as large as the text.
struct Ref {
  int node = -1;
  int line = 0;  // from 1: where this occurrence is written (an alias: the alias)
};

struct Node {
  Kind kind = Kind::kScalar;
  int line = 0;            // from 1: where the node starts
  std::string tag;         // explicit tag, fully expanded ("tag:yaml.org,2002:str"); "" when none
  std::string text;        // scalar value after quoting, escaping and folding
  bool plain = false;      // scalar written without quotes and not as a block
  std::vector<Ref> items;  // sequence entries; mapping keys and values alternating
};

// Nodes live in one vector and refer to each other by index, so neither deep
// nesting nor a long alias chain can exhaust the stack when the tree is freed.
struct Document {
  std::vector<Node> nodes;
  std::optional<Ref> root;  // nullopt: the stream holds no document

  const Node& at(Ref ref) const { return nodes[static_cast<size_t>(ref.node)]; }
};

// The deepest nesting of sequences and mappings accepted. libyaml's scanner
// spends time proportional to the flow nesting depth on every token, so a
// few hundred kilobytes of "[" would otherwise keep it busy for minutes.
inline constexpr size_t kMaxNesting = 1000;

// Parses up to the end of the first document; whatever follows it is not
// read. A UTF-8 byte-order mark is skipped and a UTF-16 one selects UTF-16.
// Errors are one line: "yaml: line N: problem". An alias is bound to its
// anchor only once the anchored node is complete, so the tree has no cycles.
Result<Document> parseFirstDocument(std::string_view bytes);

// The YAML type of a scalar as a reader would resolve it: its explicit tag,
// "tag:yaml.org,2002:str" for quoted, block and "!"-tagged scalars, and for
// plain ones the type its text has (null, bool, int, float, timestamp, str).
std::string resolvedTag(const Node& scalar);

// "!!str" for "tag:yaml.org,2002:str", any other tag unchanged; sequences
// and mappings give "!!seq" and "!!map".
std::string shortTag(const Node& node);

inline constexpr std::string_view kTagPrefix = "tag:yaml.org,2002:";

}  // namespace tessgate::profile::yaml
