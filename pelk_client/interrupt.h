#pragma once
// Ctrl-C (SIGINT) and SIGTERM while a command runs: caught, so that the transfer in flight ends
// at once and the command removes what it was making (a pull's staging tree) before the process
// ends as the signal would have ended it. A download's partial file is kept: a pull resumes it.

#include <atomic>

namespace pelk::client {

// While one lives, the two signals set the flag instead of ending the process.
class InterruptCatcher {
 public:
  InterruptCatcher();
  ~InterruptCatcher();
  InterruptCatcher(const InterruptCatcher&) = delete;
  InterruptCatcher& operator=(const InterruptCatcher&) = delete;
};

// Set once a caught signal arrived; what to poll as a stop flag.
const std::atomic<bool>& interrupt_flag();
// The signal that arrived (0: none).
int interrupt_signal();
// Ends the process by the signal that arrived, with its default action (nothing when none did).
void end_by_interrupt_signal();

}  // namespace pelk::client
