// The wait that takes the termination signals: sleep until a signal comes or someone wakes it;
// once a signal has come, kill every child process group at once and then again at each tick, so
// that the running cases' tool runs return and their cases unwind, whatever they start meanwhile.
#include "interruption.hpp"

#include <algorithm>

#include "platform/process.hpp"

namespace harness {

namespace {

// How often the children are killed again once interrupted.
constexpr std::chrono::milliseconds tick{20};

std::int64_t steady_now() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

}  // namespace

void Interruption::interrupt(int signal) {
  take(signal);
  waiting_.wake();
}

bool Interruption::must_abandon() const {
  if (signals_taken_.load() >= 2) {
    return true;
  }
  const std::int64_t first = first_taken_.load();
  return first != 0 && steady_now() - first >= grace_.count();
}

void Interruption::take(int signal) {
  int none = 0;
  if (signal_.compare_exchange_strong(none, signal)) {
    first_taken_.store(steady_now());
  }
  signals_taken_.fetch_add(1);
}

std::optional<std::chrono::nanoseconds> Interruption::next_sleep() const {
  const std::int64_t first = first_taken_.load();
  if (first == 0) {
    return std::nullopt;
  }
  const std::chrono::nanoseconds left{first + grace_.count() - steady_now()};
  return std::clamp<std::chrono::nanoseconds>(left, std::chrono::nanoseconds{0}, tick);
}

bool Interruption::wait_until(const std::function<bool()>& done) {
  for (;;) {
    if (done()) {
      return true;
    }
    if (must_abandon()) {
      return false;
    }
    if (const int taken = waiting_.wait(next_sleep()); taken != 0) {
      take(taken);
    }
    if (signal_.load() != 0) {
      platform::kill_child_process_groups();
    }
  }
}

}  // namespace harness
