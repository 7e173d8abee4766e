// The watcher's loop: sleep until a signal comes or the run ends; once a signal has come, kill
// every child process group at once and then again at each tick, so that the running cases' tool
// runs return and their cases unwind, whatever they start meanwhile.
#include "interruption.hpp"

#include <chrono>

#include "platform/process.hpp"

namespace harness {

namespace {

// How often the watcher kills children again once interrupted.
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
  waiting_.wake();
  thread_.join();
}

void InterruptWatcher::interrupt(int signal) {
  take(signal);
  waiting_.wake();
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
    const bool interrupted = signal_.load() != 0;
    const int taken =
        waiting_.wait(interrupted ? std::optional<std::chrono::nanoseconds>(tick) : std::nullopt);
    if (taken != 0) {
      take(taken);
    }
    if (signal_.load() != 0) {
      platform::kill_child_process_groups();
    }
  }
}

}  // namespace harness
