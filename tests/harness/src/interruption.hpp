// Ctrl-C and SIGTERM during a run: the signals are blocked for every thread of the run and taken
// by one watcher thread, which stops new cases from starting and kills the children of the
// running ones until those cases have ended.
#pragma once

#include <signal.h>

#include <atomic>
#include <thread>

namespace harness {

// Blocks SIGINT and SIGTERM in the calling thread, and so in every thread it starts later, and
// restores the previous mask when it goes. Construct it before any thread of the run starts.
class BlockedTerminationSignals {
 public:
  BlockedTerminationSignals();
  ~BlockedTerminationSignals();
  BlockedTerminationSignals(const BlockedTerminationSignals&) = delete;
  BlockedTerminationSignals& operator=(const BlockedTerminationSignals&) = delete;

  // Takes a SIGINT or SIGTERM that arrived but was not waited for; 0 when none is pending.
  // Called before the mask is restored, so that a late signal does not kill the process after
  // the run has reported.
  int take_pending() const;

 private:
  sigset_t previous_mask_;  // the caller's mask, restored on destruction
};

// The watcher thread. It lives for the span of the cases' run; while it lives the signals must
// be blocked (BlockedTerminationSignals).
class InterruptWatcher {
 public:
  InterruptWatcher();
  // Stops the watcher; call once no case is running any more.
  ~InterruptWatcher();
  InterruptWatcher(const InterruptWatcher&) = delete;
  InterruptWatcher& operator=(const InterruptWatcher&) = delete;

  // The first signal that arrived, or 0; once set, no new case may start.
  int signal() const { return signal_.load(); }

 private:
  void watch();

  std::atomic<int> signal_{0};            // the first SIGINT or SIGTERM taken, 0 before
  std::atomic<bool> cases_ended_{false};  // set by the destructor to end the watch
  std::thread thread_;                    // runs watch(); started last, joined first
};

}  // namespace harness
