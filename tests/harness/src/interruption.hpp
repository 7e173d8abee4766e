// Ctrl-C and SIGTERM during a run: the signals are blocked for every thread of the run and taken
// by one watcher thread, which stops new cases from starting and kills the children of the
// running ones until those cases have ended.
#pragma once

#include <atomic>
#include <thread>

namespace harness {

// The watcher thread. It lives for the span of the cases' run; while it lives the signals must
// be blocked (platform::TerminationSignalBlock).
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
