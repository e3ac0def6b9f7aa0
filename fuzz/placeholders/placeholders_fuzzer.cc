// Placeholder expansion of arbitrary paths under a fixed environment.
// Properties: the result equals a plain character-by-character reference
// expansion over the same variable table; a path without "{" comes back
// unchanged; and expanding again changes nothing when every placeholder of
// the path stands for a value that can neither form nor complete a
// placeholder (non-empty, without braces or name characters).
//
// NAMESPACE is set, so {NAMESPACE} never starts the `namespace` command; PATH
// names no directory, so even a fault there would find nothing to run, and the
// reference would see the fallback text instead of the variable's value.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <string>
#include <string_view>

#include "profile/placeholders.h"

namespace {

void check(bool ok) {
  if (!ok) __builtin_trap();
}

// The whole environment of the process while fuzzing. CWD is set to show that
// {CWD} never consults it; V1 holds placeholder text and "$1", which must be
// inserted verbatim.
const std::map<std::string, std::string, std::less<>>& table() {
  static const std::map<std::string, std::string, std::less<>> vars = {
      {"HOME", "/home/fz"},   {"NAMESPACE", "/tmp/ns.fz"}, {"PLAN9", "/usr/lib/plan-nine"},
      {"USER", "fz"},         {"A", "alpha"},              {"B", "/b/c"},
      {"_", "under"},         {"V1", "{HOME}$1{"},         {"CWD", "/never/used"},
      {"PATH", "/nonexistent-dir"},
  };
  return vars;
}

void fixEnvironment() {
  static const bool done = [] {
    ::clearenv();
    for (const auto& [name, value] : table()) ::setenv(name.c_str(), value.c_str(), 1);
    return true;
  }();
  (void)done;
}

bool nameStart(char c) { return (c >= 'A' && c <= 'Z') || c == '_'; }
bool nameChar(char c) { return nameStart(c) || (c >= '0' && c <= '9'); }

// The length of the placeholder at s[i] ("{NAME}"), or 0 when none starts there.
size_t placeholderAt(std::string_view s, size_t i) {
  if (s[i] != '{' || i + 1 >= s.size() || !nameStart(s[i + 1])) return 0;
  size_t j = i + 2;
  while (j < s.size() && nameChar(s[j])) ++j;
  return j < s.size() && s[j] == '}' ? j + 1 - i : 0;
}

std::string valueOf(std::string_view name) {
  if (name == "CWD") return "";
  const auto it = table().find(name);
  return it == table().end() ? "" : it->second;
}

// Trying every "{" from left to right and taking the first that opens a
// placeholder is exactly leftmost, non-overlapping matching.
std::string reference(std::string_view s, bool* allInert) {
  std::string out;
  *allInert = true;
  for (size_t i = 0; i < s.size();) {
    if (const size_t n = placeholderAt(s, i); n != 0) {
      const std::string value = valueOf(s.substr(i + 1, n - 2));
      bool inert = !value.empty();
      for (char c : value) inert = inert && c != '{' && c != '}' && !nameChar(c);
      *allInert = *allInert && inert;
      out += value;
      i += n;
    } else {
      out += s[i++];
    }
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 4096) return 0;  // profile paths are short; longer adds nothing
  fixEnvironment();
  const std::string_view path(reinterpret_cast<const char*>(data), size);

  const std::string got = tessgate::profile::expandPath(path);
  bool allInert = false;
  check(got == reference(path, &allInert));
  if (path.find('{') == std::string_view::npos) check(got == path);
  if (allInert) check(tessgate::profile::expandPath(got) == got);
  return 0;
}
