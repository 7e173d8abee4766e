// Taking SIGINT and SIGTERM on a thread of one's own: block them in every thread, then wait for
// them where it suits.
#pragma once

#include <chrono>
#include <csignal>

namespace platform {

// Blocks SIGINT and SIGTERM in the calling thread, and so in every thread it starts later, and
// restores the previous mask when it goes. Construct it before any other thread starts.
class TerminationSignalBlock {
 public:
  TerminationSignalBlock();
  ~TerminationSignalBlock();
  TerminationSignalBlock(const TerminationSignalBlock&) = delete;
  TerminationSignalBlock& operator=(const TerminationSignalBlock&) = delete;

 private:
  sigset_t previous_mask_;  // the caller's mask, restored on destruction
};

// Waits at most timeout for a blocked SIGINT or SIGTERM and takes it; returns its number, or 0
// when none came. A zero timeout takes one that is already pending.
int wait_for_termination_signal(std::chrono::nanoseconds timeout);

}  // namespace platform
