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

std::int64_t steady_now() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

}  // namespace

InterruptWatcher::InterruptWatcher() : thread_([this] { watch(); }) {}

InterruptWatcher::~InterruptWatcher() {
  cases_ended_.store(true);
  thread_.join();
}

void InterruptWatcher::interrupt(int signal) {
  take(signal);
}

bool InterruptWatcher::must_abandon() const {
  if (signals_taken_.load() >= 2) {
    return true;
  }
  const std::int64_t first = first_taken_.load();
  return first != 0 &&
         steady_now() - first >=
             std::chrono::duration_cast<std::chrono::nanoseconds>(interrupt_grace).count();
}

void InterruptWatcher::take(int signal) {
  int none = 0;
  if (signal_.compare_exchange_strong(none, signal)) {
    first_taken_.store(steady_now());
  }
  signals_taken_.fetch_add(1);
}

void InterruptWatcher::watch() {
  while (!cases_ended_.load()) {
    const int taken = platform::wait_for_termination_signal(tick);
    if (taken != 0) {
      take(taken);
    }
    if (signal_.load() != 0) {
      platform::kill_child_process_groups();
    }
  }
}

}  // namespace harness
