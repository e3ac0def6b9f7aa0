// Process-wide state built once, before the first line is read, and kept
// until the process ends.
#pragma once

#include <semaphore>

namespace tessgate::mcp {

// Compiles the screening patterns, creates the execution semaphore and makes
// the server the reaper of everything its runs leave behind. Call it once
// from main, before the server loop.
void startup();

// At most three runs at a time. The loop handles one request at a time, so
// only one slot is ever held; the bound stays should that change.
std::counting_semaphore<3>& executionSemaphore();

}  // namespace tessgate::mcp
