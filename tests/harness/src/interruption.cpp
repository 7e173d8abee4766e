// The watcher's loop: wait for a signal in short ticks; once one has come, kill every child
// process group at each tick, so the running cases' tool runs return and their cases unwind.
#include "interruption.hpp"

#include <chrono>

#include "platform/process.hpp"
#include "platform/signals.hpp"

namespace harness {

namespace {

// How often the watcher looks at the run's state and, once interrupted, kills children again.
constexpr std::chrono::milliseconds tick{20};

}  // namespace

InterruptWatcher::InterruptWatcher() : thread_([this] { watch(); }) {}

InterruptWatcher::~InterruptWatcher() {
  cases_ended_.store(true);
  thread_.join();
}

void InterruptWatcher::watch() {
  while (!cases_ended_.load()) {
    const int taken = platform::wait_for_termination_signal(tick);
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
