#include "mcp/startup.h"

#include "proc/process.h"
#include "screen/screen.h"

namespace tessgate::mcp {

std::counting_semaphore<3>& executionSemaphore() {
  static std::counting_semaphore<3> slots(3);
  return slots;
}

void startup() {
  screen::startup();
  (void)executionSemaphore();
  // Daemons that a snippet double-forks come back to us, so a run can always
  // take its whole process tree down. Failure only weakens that cleanup.
  (void)proc::becomeSubreaper();
}

}  // namespace tessgate::mcp
