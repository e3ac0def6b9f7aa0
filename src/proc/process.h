// Running one outside program under a deadline with its output captured.
// Used for the sandbox launcher (stdout and stderr into one capped capture)
// and for small helper commands such as `namespace` (stdout only).
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace tessgate::proc {

using Clock = std::chrono::steady_clock;

// Finds an executable named `name` in the directories of `pathList` (a PATH
// value, ':'-separated; an empty entry means "."), the first match winning.
// A name holding "/" is checked as it is and returned unchanged; its error is
// exec: "NAME": followed by the reason ("permission denied", "is a directory",
// "no such file or directory"). A match must be a regular file that we may
// execute. Errors of a search, word for word:
//   exec: "NAME": executable file not found in $PATH
//   exec: "NAME": cannot run executable found relative to current directory
// (the second when the first directory holding it is a relative one).
Result<std::string> lookPath(std::string_view name, std::string_view pathList);

struct Spec {
  std::string path;               // program to execute (already resolved)
  std::vector<std::string> argv;  // argv[0] included
  std::vector<std::string> env;   // "NAME=value" entries, the whole environment
  std::string cwd;                // "" keeps the caller's directory
  Clock::time_point deadline;     // SIGKILL to the child's process group when passed;
                                  // Clock::time_point::max() for none
  bool mergeStderr = true;        // true: stderr into the capture; false: stderr dropped
  int64_t outputLimit = INT64_MAX;  // bytes kept; the rest is read and discarded
  // Hardening for untrusted children: new session and process group,
  // parent-death signal, and every descendant killed when the run ends.
  bool contain = true;
};

struct Outcome {
  std::string output;      // the first outputLimit bytes of the capture
  bool truncated = false;  // more than outputLimit bytes arrived
  bool timedOut = false;   // the deadline passed before the run ended
  bool exited = false;     // true: exitStatus is valid; false: killed by termSignal
  int exitStatus = 0;
  int termSignal = 0;
  bool coreDumped = false;
};

// Runs the program and waits until it has exited and its output pipe has
// reached end of file, or the deadline has passed (then everything it
// started is killed). stdin is /dev/null. Errors (nothing ran, output empty):
//   "chdir DIR: reason"        the working directory cannot be entered
//   "fork/exec PATH: reason"   the program cannot be started
//                              (a NUL byte in the path, an argument or an
//                              environment entry, or an empty argv, gives
//                              "invalid argument")
// A deadline already passed when the program is about to start gives an
// Outcome with timedOut set, nothing started (exited false, termSignal 0).
// A relative `path` is taken from the caller's directory, not from `cwd`.
//
// With `contain`, when the run ends, by itself or at the deadline, the child's
// process group and every descendant still alive are killed and reaped, also
// those that left the group or the session. To tell a run's orphans from
// other children, contained runs take turns (a second one waits, at most
// until its deadline), and every child process of the server must be started
// through run(): a contained run kills and reaps any child of ours that is not
// the direct child of a run in progress, such as an orphan an uncontained run
// left behind. The child's death signal is tied to the calling thread,
// which run() keeps busy until the child is gone.
//
// Thread-safe; blocks the calling thread for the whole run. The server must
// not ignore SIGCHLD or reap with waitpid(-1): run() waits for its own child.
// A contained run that ends leaves no process of its tree behind unless one
// would not die within seconds of SIGKILL (stuck in the kernel); a later
// contained run reaps it.
Result<Outcome> run(const Spec& job);

// Makes the server the reaper of its descendants' orphans, so a daemon that
// double-forks out of a contained run still comes back to be killed. run()
// does this itself before its first contained run; calling it at start-up
// only moves that moment. Idempotent.
Status becomeSubreaper();

// The text of a run that did not succeed, as Unix tools print it:
// "exit status 2", "signal: killed", "signal: segmentation fault (core dumped)".
// Returns nullopt for exit status 0. Check timedOut first: a run not started
// reads "not started: deadline passed".
std::optional<std::string> describeFailure(const Outcome& outcome);

}  // namespace tessgate::proc
