// SIGINT, SIGTERM, SIGHUP and SIGQUIT during a run: the signals are blocked for every thread and
// taken by the thread that waits for the run (the program's main thread). It sleeps until a
// signal comes or what it waits for has happened (a worker has ended, the report is written),
// each woken at once rather than looked at every tick. Once a signal has come no new case starts,
// and the children of the running cases are killed at once and at every tick after, until those
// cases have ended. A broken report stream ends the run the same way. Cases still running once
// the grace has passed since the first signal, or once a second signal has come, are abandoned:
// the program then ends without waiting for them.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>

#include "platform/signals.hpp"

namespace harness {

// How long running cases may take to unwind after the first signal before they are abandoned.
inline constexpr std::chrono::seconds interrupt_grace{5};

// The signals a run has taken and the wait that takes them. While it is waited on, the signals
// must be blocked (platform::TerminationSignalBlock, or the program's start-up state).
class Interruption {
 public:
  // grace: how long after the first signal the wait still goes on; zero ends it at once.
  explicit Interruption(std::chrono::nanoseconds grace = interrupt_grace) : grace_(grace) {}
  Interruption(const Interruption&) = delete;
  Interruption& operator=(const Interruption&) = delete;

  // The first signal that arrived (or that interrupt() gave), or 0; once set, no new case may
  // start.
  int signal() const { return signal_.load(); }

  // Ends the run as if signal had arrived: for SIGPIPE, when the report can no longer be written.
  // Safe from any thread.
  void interrupt(int signal);

  // Says that what a wait is waiting for may have come about. Safe from any thread.
  void wake() noexcept { waiting_.wake(); }

  // Waits on the calling thread until done() holds (true) or the running cases are to be
  // abandoned (false): a second signal came, or the grace has passed since the first. done() is
  // asked at the start and after every wake(), signal and tick; each signal is taken as it comes,
  // and once one has, every child process group is killed at each wake-up.
  bool wait_until(const std::function<bool()>& done);

 private:
  // Whether the running cases are to be abandoned.
  bool must_abandon() const;
  void take(int signal);
  // How long the next sleep may last: no bound before a signal, else a tick or what is left of
  // the grace.
  std::optional<std::chrono::nanoseconds> next_sleep() const;

  std::chrono::nanoseconds grace_;            // from the first signal to abandonment
  std::atomic<int> signal_{0};                // the first signal taken, 0 before
  std::atomic<int> signals_taken_{0};         // how many have been taken
  std::atomic<std::int64_t> first_taken_{0};  // when the first came, steady clock nanoseconds
  platform::TerminationSignalWait waiting_;   // what wait_until sleeps on; woken by wake()
};

}  // namespace harness
