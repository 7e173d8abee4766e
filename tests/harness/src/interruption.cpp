// The watcher's loop: wait for a signal in short ticks; once one has come, kill every child
// process group at each tick, so the running cases' tool runs return and their cases unwind.
#include "interruption.hpp"

#include <pthread.h>
#include <time.h>

#include "platform/process.hpp"

namespace harness {

namespace {

// How often the watcher looks at the run's state and, once interrupted, kills children again.
constexpr long tick_nanoseconds = 20'000'000;

sigset_t termination_signals() {
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  return signals;
}

// Waits at most timeout for SIGINT or SIGTERM; 0 when none came.
int wait_for_signal(const timespec& timeout) {
  const sigset_t signals = termination_signals();
  const int taken = sigtimedwait(&signals, nullptr, &timeout);
  return taken > 0 ? taken : 0;
}

}  // namespace

BlockedTerminationSignals::BlockedTerminationSignals() {
  const sigset_t signals = termination_signals();
  pthread_sigmask(SIG_BLOCK, &signals, &previous_mask_);
}

BlockedTerminationSignals::~BlockedTerminationSignals() {
  pthread_sigmask(SIG_SETMASK, &previous_mask_, nullptr);
}

int BlockedTerminationSignals::take_pending() const {
  return wait_for_signal(timespec{0, 0});
}

InterruptWatcher::InterruptWatcher() : thread_([this] { watch(); }) {}

InterruptWatcher::~InterruptWatcher() {
  cases_ended_.store(true);
  thread_.join();
}

void InterruptWatcher::watch() {
  const timespec tick{0, tick_nanoseconds};
  while (!cases_ended_.load()) {
    const int taken = wait_for_signal(tick);
    int none = 0;
    if (taken != 0) {
      signal_.compare_exchange_strong(none, taken);
    }
    if (signal_.load() != 0) {
      platform::kill_child_process_groups();
    }
  }
}

}  // namespace harness
