// SIGINT, SIGTERM, SIGHUP and SIGQUIT during a run: the signals are blocked for every thread of
// the run and taken by one watcher thread, which sleeps until one comes or the run ends (so that
// neither waits for a tick), then stops new cases from starting and kills the children of the
// running ones, at once and every tick after, until those cases have ended. A broken report stream
// ends the run the same way. Cases still running once the grace has passed since the first signal,
// or once a second signal has come, are abandoned: the program then ends without waiting for them.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <thread>

#include "platform/signals.hpp"

namespace harness {

// How long running cases may take to unwind after the first signal before they are abandoned.
inline constexpr std::chrono::seconds interrupt_grace{5};

// The watcher thread. It lives for the span of the cases' run; while it lives the signals must
// be blocked (platform::TerminationSignalBlock).
class InterruptWatcher {
 public:
  InterruptWatcher();
  // Stops the watcher; call once no case is running any more, or the run is abandoned.
  ~InterruptWatcher();
  InterruptWatcher(const InterruptWatcher&) = delete;
  InterruptWatcher& operator=(const InterruptWatcher&) = delete;

  // The first signal that arrived (or that interrupt() gave), or 0; once set, no new case may
  // start.
  int signal() const { return signal_.load(); }

  // Ends the run as if signal had arrived: for SIGPIPE, when the report can no longer be written.
  void interrupt(int signal);

  // Whether the running cases are to be abandoned: a second signal came, or interrupt_grace has
  // passed since the first.
  bool must_abandon() const;

 private:
  void watch();
  void take(int signal);

  std::atomic<int> signal_{0};                // the first signal taken, 0 before
  std::atomic<int> signals_taken_{0};         // how many have been taken
  std::atomic<std::int64_t> first_taken_{0};  // when the first came, steady clock nanoseconds
  std::atomic<bool> cases_ended_{false};      // set by the destructor to end the watch
  platform::TerminationSignalWait waiting_;   // what the watcher sleeps on; woken to end
  std::thread thread_;                        // runs watch(); started last, joined first
};

}  // namespace harness
