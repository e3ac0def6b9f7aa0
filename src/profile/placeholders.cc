#include "profile/placeholders.h"

#include <unistd.h>

#include <initializer_list>
#include <vector>

#include <re2/re2.h>

#include "base/env.h"
#include "proc/process.h"

extern char** environ;

namespace tessgate::profile {
namespace {

// Unicode white space as UTF-8: the ASCII controls \t \n \v \f \r and space,
// U+0085, U+00A0, and the space, line and paragraph separators.
constexpr std::string_view kWideSpaces[] = {
    "\xC2\x85",     "\xC2\xA0",     "\xE1\x9A\x80", "\xE2\x80\x80", "\xE2\x80\x81",
    "\xE2\x80\x82", "\xE2\x80\x83", "\xE2\x80\x84", "\xE2\x80\x85", "\xE2\x80\x86",
    "\xE2\x80\x87", "\xE2\x80\x88", "\xE2\x80\x89", "\xE2\x80\x8A", "\xE2\x80\xA8",
    "\xE2\x80\xA9", "\xE2\x80\xAF", "\xE2\x81\x9F", "\xE3\x80\x80",
};

bool asciiSpace(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// Whole characters only: each sequence above starts with a lead byte, so
// matching it at either end never takes half of another character.
std::string_view trimUnicodeSpace(std::string_view s) {
  for (bool again = true; again && !s.empty();) {
    again = false;
    if (asciiSpace(s.front())) {
      s.remove_prefix(1);
      again = true;
      continue;
    }
    for (std::string_view w : kWideSpaces) {
      if (s.starts_with(w)) {
        s.remove_prefix(w.size());
        again = true;
        break;
      }
    }
  }
  for (bool again = true; again && !s.empty();) {
    again = false;
    if (asciiSpace(s.back())) {
      s.remove_suffix(1);
      again = true;
      continue;
    }
    for (std::string_view w : kWideSpaces) {
      if (s.ends_with(w)) {
        s.remove_suffix(w.size());
        again = true;
        break;
      }
    }
  }
  return s;
}

std::vector<std::string> currentEnvironment() {
  std::vector<std::string> env;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) env.emplace_back(*e);
  return env;
}

// The name-space directory of Plan 9 from User Space: $NAMESPACE, else what
// the `namespace` command prints, else the directory it would default to.
std::string namespaceDir() {
  if (std::string ns = envOrEmpty("NAMESPACE"); !ns.empty()) return ns;
  const std::string fallback = "/tmp/ns." + envOrEmpty("USER") + ".:0";
  // lookPath refuses a hit in a relative PATH entry: running a `namespace`
  // from whatever directory the server was started in is not what PATH meant.
  Result<std::string> path = proc::lookPath("namespace", envOrEmpty("PATH"));
  if (!path) return fallback;
  proc::Spec job;
  job.path = *path;
  job.argv = {"namespace"};
  job.env = currentEnvironment();
  job.deadline = proc::Clock::now() + kNamespaceTimeout;
  job.mergeStderr = false;
  job.contain = true;
  Result<proc::Outcome> run = proc::run(job);
  if (!run || run->timedOut || !run->exited || run->exitStatus != 0) return fallback;
  return std::string(trimUnicodeSpace(run->output));
}

}  // namespace

std::string placeholderValue(std::string_view match, std::string_view homeDir) {
  const std::string_view varName =
      match.size() >= 2 ? match.substr(1, match.size() - 2) : std::string_view();
  if (varName == "CWD") return "";
  if (varName == "HOME") return std::string(homeDir);
  if (varName == "NAMESPACE") return namespaceDir();
  if (varName.empty()) return "";
  return envOrEmpty(std::string(varName));  // PLAN9 too: an ordinary variable
}

std::string expandPath(std::string_view pattern) {
  static const RE2 kPlaceholder(R"(\{([A-Z_][A-Z0-9_]*)\})");
  const std::string homeDir = envOrEmpty("HOME");
  const re2::StringPiece input(pattern.data(), pattern.size());
  std::string out;
  size_t pos = 0;
  re2::StringPiece match;
  // A match is at least three bytes long, so every round moves forward.
  while (kPlaceholder.Match(input, pos, input.size(), RE2::UNANCHORED, &match, 1)) {
    const auto start = static_cast<size_t>(match.data() - input.data());
    out.append(pattern.substr(pos, start - pos));
    out += placeholderValue(std::string_view(match.data(), match.size()), homeDir);
    pos = start + match.size();
  }
  out.append(pattern.substr(pos));
  return out;
}

}  // namespace tessgate::profile
