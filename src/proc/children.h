// Bookkeeping of the server's child processes, shared by every run in the
// process: which children belong to a run in progress, and the sweep that
// kills and reaps the ones left behind by a contained run.
//
// Assumption: at most one contained run is active at a time (run() enforces
// it with a lock), and every child of the server is started through run().
// Then any child of ours that is not the direct child of a run in progress is
// an orphan that a contained run left behind (the server is a child
// subreaper, so orphans of its descendants come back to it), or a zombie
// nobody else will reap.
#pragma once

#include <poll.h>
#include <sys/types.h>

#include <mutex>
#include <vector>

#include "proc/process.h"

namespace tessgate::proc::internal {

// Held across fork() and registerChild(), and by the sweep while it reads the
// process table, so a sweep never sees a run's child before it is registered.
std::unique_lock<std::mutex> lockChildren();
void registerChild(pid_t pid);    // caller holds lockChildren()
void unregisterChild(pid_t pid);  // takes the lock itself

// The children of `parent` as the process table lists them now.
std::vector<pid_t> childrenOf(pid_t parent);

// Kills every unregistered child of ours together with all its descendants,
// reaps them, and repeats (their orphans come back to us) until none is left
// or `until` has passed.
void sweepOrphans(Clock::time_point until);

// pidfd calls; glibc 2.36's <sys/pidfd.h> cannot be included from C++.
int pidfdOpen(pid_t pid);
int pidfdSignal(int pidfd, int sig);

// ppoll() until something is ready or `until` (Clock::time_point::max():
// never) has passed, retrying on EINTR. Returns the ready count, 0 once
// `until` has passed, -1 on error.
int pollUntil(pollfd* fds, nfds_t count, Clock::time_point until);

// Waits until every pidfd in `fds` reports its process has ended, or `until`.
// True when all did.
bool awaitPidfds(const std::vector<int>& fds, Clock::time_point until);

}  // namespace tessgate::proc::internal
