// The report as text for a person, and as one JSON object with the same facts.
#include <string>

#include "doctor/doctor.h"
#include "doctor/paths.h"
#include "json/value.h"
#include "json/write.h"

namespace tessgate::doctor {
namespace {

// commandText compares the last argument with this text and leaves it bare when they match;
// shellQuote would wrap it in quotes, since a shell treats the angle brackets specially.
constexpr std::string_view kCodePlaceholder = "<CODE>";

// kNotRun breaks out to the shared return instead of using a default label, so a compiler can
// still warn when an enumerator is added and not handled.
std::string outcomeWord(Outcome o) {
  switch (o) {
    case Outcome::kAllowed:
      return "allowed";
    case Outcome::kDenied:
      return "denied";
    case Outcome::kNotRun:
      break;
  }
  return "not run";
}

// A key outside any section has an empty section and is shown without a leading dot.
std::string keyName(const profile::IgnoredKey& k) {
  return k.section.empty() ? k.key : k.section + "." + k.key;
}

// Never truncates: text already at or past the width comes back as it is, with no gap after it. At
// width 9, "denied" gains three spaces and "not run" two. The count is in bytes, not in display
// columns.
std::string pad(std::string s, size_t width) {
  if (s.size() < width) s.append(width - s.size(), ' ');
  return s;
}

// Continuation lines of a multi-line text, indented under its first line.
std::string indentLines(const std::string& text, const std::string& indent) {
  // The indent follows each newline, a trailing one included; the first line is left to the
  // caller. "a\nb" with a two-space indent becomes "a\n  b".
  std::string out;
  for (char c : text) {
    out += c;
    if (c == '\n') out += indent;
  }
  return out;
}

std::string commandText(const std::vector<std::string>& argv) {
  std::string out;
  for (size_t i = 0; i < argv.size(); ++i) {
    if (i > 0) out += ' ';
    // Only the final position counts as the snippet. An earlier argument that happens to equal the
    // placeholder is quoted like any other word.
    const bool code = i + 1 == argv.size() && argv[i] == kCodePlaceholder;
    out += code ? argv[i] : shellQuote(argv[i]);
  }
  return out;
}

}  // namespace

// Builds the sections in a fixed order in one string. Profile, launcher and kernel are printed
// even when the profile failed to load; what follows them needs a loaded one.
std::string renderText(const Report& r) {
  std::string o = "tessgate-doctor: profile \"" + r.profile.name + "\"\n\nprofile\n";
  if (!r.profile.path.empty()) {
    o += "  file     " + r.profile.path + " (" + r.profile.source + ")\n";
    o += "  why      " + r.profile.reason + "\n";
  }
  if (r.profile.error) {
    // The indent is as wide as the "  error    " label, 11 characters, so later lines of the
    // message start right under its first line.
    o += "  error    " + indentLines(*r.profile.error, "           ") + "\n";
  } else {
    // Derived from the absence of an error, while the early return below and the JSON "loads"
    // member use r.loaded; whoever fills the report has to keep the two in step.
    o += "  loads    yes\n";
  }
  for (const profile::IgnoredKey& k : r.profile.ignored) {
    o += "  ignored  line " + std::to_string(k.line) + ": unknown key \"" + keyName(k) + "\"";
    if (const std::string hint = ignoredKeyHint(k); !hint.empty()) o += " (" + hint + ")";
    o += "\n";
  }

  o += "\nlauncher\n";
  // An error takes the place of the path. The parentheses are required because + binds tighter
  // than the conditional operator.
  o += "  landrun  " + (r.launcher.landrunError ? *r.launcher.landrunError : r.launcher.landrunPath) +
       "\n";
  o += "  bash     " + (r.launcher.bashError ? *r.launcher.bashError : r.launcher.bashPath) +
       " (the launcher finds it on the same PATH)\n";

  o += "\nkernel\n";
  o += r.kernel.error ? "  Landlock unavailable: " + *r.kernel.error + "\n"
                      : "  Landlock ABI " + std::to_string(r.kernel.abi) + "\n";
  for (const Feature& f : r.kernel.features) {
    // A feature with no positive sinceAbi gets no suffix; a value of 4 gives " (ABI 4)".
    const std::string since = f.sinceAbi > 0 ? " (ABI " + std::to_string(f.sinceAbi) + ")" : "";
    o += "  " + pad(f.state, 14) + f.what + since + ": " + f.how + "\n";
  }

  // Without a loaded profile the remaining sections are dropped, but the verdict is still printed.
  // renderJson leaves out the matching members under the same condition.
  if (!r.loaded) {
    o += "\nverdict: " + r.verdict + "\n";
    return o;
  }

  o += "\nworking directory\n";
  o += "  cwd      " + (r.workDir.cwd.empty() ? std::string("(none)") : "\"" + r.workDir.cwd + "\"") +
       ": " + r.workDir.explanation + "\n";
  o += "  path     " + r.workDir.shown + "\n";
  if (r.workDir.error) o += "  error    " + *r.workDir.error + "\n";

  o += "\ngrants\n";
  if (r.grants.empty()) o += "  (none)\n";
  for (const GrantEntry& g : r.grants) {
    // The explicit std::string makes this a string concatenation; a literal plus a conditional
    // between literals would add two pointers and not compile.
    o += std::string("  ") + (g.kept ? "kept     " : "dropped  ") + g.key + ": " + g.entry;
    if (g.kept) {
      // The arrow appears only when the granted path differs from what was written: "/bin"
      // resolved to "/usr/bin" prints "/bin -> /usr/bin", while an unchanged path prints once.
      if (g.path != g.entry) o += " -> " + g.path;
      o += " (" + g.reason + ")\n";
    } else {
      // A dropped entry shows its expansion only if there is one, it differs from the entry, and
      // the entry does not mention {CWD}. The JSON form carries the expansion in all these cases.
      if (!g.expanded.empty() && g.expanded != g.entry &&
          g.entry.find("{CWD}") == std::string::npos) {
        o += " -> " + g.expanded;
      }
      o += ": " + g.reason + "\n";
    }
    for (const std::string& n : g.notes) o += "           note: " + n + "\n";
  }

  o += "\nenv\n";
  if (r.env.empty()) o += "  (none)\n";
  for (const EnvEntry& e : r.env) {
    o += std::string("  ") + (e.kept ? "kept     " : "dropped  ") + e.name + ": " + e.reason + "\n";
  }

  o += "\nnetwork\n";
  o += r.unrestrictedNetwork ? "  unrestricted (network.unrestricted is true)\n"
                             : "  restricted: no TCP bind or connect, no other socket family\n";

  // The heading disappears when there are no findings, unlike grants and env, which keep theirs
  // and print "(none)".
  if (!r.findings.empty()) {
    o += "\nfindings\n";
    for (const Finding& f : r.findings) {
      o += std::string("  ") + (f.severity == Severity::kWarning ? "warning: " : "note: ") + f.text +
           "\n";
    }
  }

  // The placeholder is converted first because a string_view cannot be joined to a std::string
  // with +.
  o += "\ncommand line of a call (" + std::string(kCodePlaceholder) + " is the snippet";
  if (r.workDir.workspace) o += "; the workspace is made per call";
  o += ")\n  " + commandText(r.commandLine) + "\n";
  o += "  in       " + r.workDir.shown + "\n";

  // Left without a newline on purpose: each branch below finishes this line, either with a line
  // break and the not-run message or with a parenthesis.
  o += "\nlive checks";
  if (r.checks.empty()) {
    o += "\n  not run: the call fails before the snippet starts\n";
  } else {
    o += r.workDir.workspace ? " (the real launcher, in a real workspace, removed afterwards)\n"
                             : " (the real launcher, in the profile's directory)\n";
  }
  for (const Check& c : r.checks) {
    o += "  " + pad(outcomeWord(c.outcome), 9) + pad(c.name, 26) + c.detail;
    // A check that did not run has no result to compare. Otherwise a mismatch is flagged: kDenied
    // with expectAllowed true compares false with true and adds "(expected allowed)".
    if (c.outcome != Outcome::kNotRun && (c.outcome == Outcome::kAllowed) != c.expectAllowed) {
      o += std::string(" (expected ") + (c.expectAllowed ? "allowed" : "denied") + ")";
    }
    o += "\n";
  }

  o += "\nverdict: " + r.verdict + "\n";
  return o;
}

// Builds one Value tree and encodes it once at the end, so no string is escaped by hand here.
// Profile, launcher, kernel and verdict are present in each report; the other members exist only
// when the profile loaded, so a consumer must test for them.
std::string renderJson(const Report& r) {
  using json::Value;
  const auto opt = [](const std::optional<std::string>& s) { return s ? Value(*s) : Value(); };
  const auto texts = [](const std::vector<std::string>& v) {
    Value::List l;
    for (const std::string& s : v) l.emplace_back(s);
    return Value(std::move(l));
  };

  Value::List ignored;
  for (const profile::IgnoredKey& k : r.profile.ignored) {
    ignored.emplace_back(Value::Map{{"section", k.section},
                                    {"key", k.key},
                                    {"line", k.line},
                                    {"hint", ignoredKeyHint(k)}});
  }
  Value::Map profile{{"name", r.profile.name},     {"path", r.profile.path},
                     {"source", r.profile.source}, {"reason", r.profile.reason},
                     {"loads", r.loaded},          {"error", opt(r.profile.error)},
                     {"ignored_keys", std::move(ignored)}};

  Value::Map launcher{{"landrun", r.launcher.landrunPath},
                      {"landrun_error", opt(r.launcher.landrunError)},
                      {"bash", r.launcher.bashPath},
                      {"bash_error", opt(r.launcher.bashError)}};

  Value::List features;
  for (const Feature& f : r.kernel.features) {
    features.emplace_back(Value::Map{
        {"what", f.what}, {"since_abi", f.sinceAbi}, {"state", f.state}, {"how", f.how}});
  }
  // The "missing" list is given only in this form; renderText shows the features but not this
  // list.
  Value::Map kernel{{"abi", r.kernel.abi},
                    {"error", opt(r.kernel.error)},
                    {"features", std::move(features)},
                    {"missing", texts(r.kernel.missing)}};

  Value::Map out{{"profile", std::move(profile)},
                 {"launcher", std::move(launcher)},
                 {"kernel", std::move(kernel)}};

  if (r.loaded) {
    out["work_dir"] = Value::Map{{"cwd", r.workDir.cwd},
                                 {"workspace", r.workDir.workspace},
                                 {"path", r.workDir.shown},
                                 {"explanation", r.workDir.explanation},
                                 {"error", opt(r.workDir.error)}};
    Value::List grants;
    for (const GrantEntry& g : r.grants) {
      // "path" holds a string only for a kept grant. A dropped one gets a default Value, so its
      // path cannot be mistaken for something granted.
      grants.emplace_back(Value::Map{{"key", g.key},
                                     {"entry", g.entry},
                                     {"expanded", g.expanded},
                                     {"path", g.kept ? Value(g.path) : Value()},
                                     {"kept", g.kept},
                                     {"reason", g.reason},
                                     {"notes", texts(g.notes)}});
    }
    out["grants"] = std::move(grants);
    Value::List env;
    for (const EnvEntry& e : r.env) {
      env.emplace_back(Value::Map{{"name", e.name}, {"kept", e.kept}, {"reason", e.reason}});
    }
    out["env"] = std::move(env);
    out["unrestricted_network"] = r.unrestrictedNetwork;
    Value::List findings;
    for (const Finding& f : r.findings) {
      findings.emplace_back(Value::Map{
          {"severity", f.severity == Severity::kWarning ? "warning" : "note"}, {"text", f.text}});
    }
    out["findings"] = std::move(findings);
    out["command_line"] = texts(r.commandLine);
    Value::List checks;
    for (const Check& c : r.checks) {
      // Outcome and expectation are both written each time, using the same words, so a consumer
      // finds a mismatch by comparing them. The command is also given here, which the text form
      // omits.
      checks.emplace_back(Value::Map{{"name", c.name},
                                     {"command", c.command},
                                     {"outcome", outcomeWord(c.outcome)},
                                     {"expected", c.expectAllowed ? "allowed" : "denied"},
                                     {"detail", c.detail}});
    }
    out["checks"] = std::move(checks);
  }
  // An object rather than a bare string, so that a program can read the ok flag without parsing
  // the sentence.
  out["verdict"] = Value::Map{{"ok", r.ok}, {"text", r.verdict}};

  std::string text = json::encode(Value(std::move(out)));
  // renderText also ends in a newline, so a caller can print either form unchanged.
  text += '\n';
  return text;
}

}  // namespace tessgate::doctor
