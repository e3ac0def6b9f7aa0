// tessgate-doctor [--json] [PROFILE]: says what the server will do with a
// sandbox profile, run where and with the environment the server would have.
#include <unistd.h>

#include <string>
#include <string_view>

#include "base/io.h"
#include "doctor/doctor.h"

namespace {

constexpr std::string_view kUsage =
    "usage: tessgate-doctor [--json] [PROFILE]\n"
    "\n"
    "Explains what tessgate will do with the sandbox profile PROFILE (default\n"
    "\"tessgate\"): which file it reads, which grants and variables it keeps or\n"
    "drops and why, the launcher command line of a call, and what happens when\n"
    "that command line runs for real. Run it in the directory the server starts\n"
    "in, with the server's environment.\n"
    "\n"
    "  --json   the same facts as one JSON object\n"
    "  --help   this text\n"
    "\n"
    "Exit status: 0 when the profile loads and bash runs under it, 1 otherwise,\n"
    "2 for a usage error.\n";

// Puts the reason first and the usage text after it, on stderr, so that stdout carries only
// reports and requested help. The returned 2 is meant to be handed on by main as the exit status.
int usageError(std::string_view why) {
  std::string text = "tessgate-doctor: ";
  text += why;
  text += "\n";
  text += kUsage;
  (void)tessgate::writeAll(STDERR_FILENO, text);
  return 2;
}

}  // namespace

// Arguments are taken from left to right and the first decisive one ends the run: "--help --bogus"
// prints the help, "--bogus --help" is a usage error.
int main(int argc, char** argv) {
  bool json = false;
  // Kept apart from the name itself, so that even an empty argument counts as the one profile.
  bool named = false;
  bool optionsDone = false;
  tessgate::doctor::Options options;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (!optionsDone && arg == "--") {
      // Later arguments skip the option branches, so a profile called "--json" can be named after
      // it.
      optionsDone = true;
    } else if (!optionsDone && (arg == "--help" || arg == "-h")) {
      return tessgate::writeAll(STDOUT_FILENO, kUsage) == 0 ? 0 : 1;
    } else if (!optionsDone && arg == "--json") {
      json = true;
    } else if (!optionsDone && arg.size() > 1 && arg.front() == '-') {
      // A lone "-" is too short for this branch and is taken as a profile name.
      return usageError("unknown option " + std::string(arg));
    } else if (named) {
      return usageError("one profile at a time");
    } else {
      options.profileName = std::string(arg);
      named = true;
    }
  }
  const tessgate::doctor::Report report = tessgate::doctor::diagnose(options);
  const std::string text =
      json ? tessgate::doctor::renderJson(report) : tessgate::doctor::renderText(report);
  // A report that could not be written counts as failure, even if the profile itself is fine.
  if (tessgate::writeAll(STDOUT_FILENO, text) != 0) return 1;
  return report.ok ? 0 : 1;
}
