// The rules of one run's end, apart from its I/O: where the run is (its phase), and what the wait
// must do next, given what it has seen. The wait (run_wait.cpp) reads, watches and acts; this
// decides, one rule a line, so that each rule of the limit, the grace and the end can be pointed
// at and tested alone.
#pragma once

#include <chrono>
#include <optional>

namespace platform::detail {

// Where a run is on its way to its end.
enum class RunPhase {
  running,   // the child runs, its time limit (if any) not yet reached
  stopping,  // the limit passed and everything was told to end; the child's end is awaited
  grace,     // the child has ended; what it left may hold the output pipes until the grace ends
  ending,    // everything was told to end (what the child left, or the grace passed); the
             // holder is awaited
  over,      // nothing more to wait for: the run is collected
};

// What one run's wait knows between its wake-ups.
struct RunState {
  using Clock = std::chrono::steady_clock;

  RunPhase phase = RunPhase::running;               // where the run is
  std::optional<Clock::time_point> limit_deadline;  // when the time limit passes; none: no limit
  std::optional<Clock::time_point> grace_deadline;  // when the grace ends, once it has begun
  std::chrono::milliseconds grace{0};               // how long the child's leftovers may hold
                                                    // the pipes once it has ended
  bool timed_out = false;                           // the limit ended the run
  bool grace_passed = false;                        // leftovers held the pipes past the grace
};

// What the wait saw at a wake-up.
struct RunView {
  RunState::Clock::time_point now;  // when it looked
  bool child_ended = false;         // the holder knows the child has ended
  bool pipes_open = false;          // either output pipe has not reached its end
  bool can_finish = false;          // the holder has nothing left to wait for
};

// What the wait must do after a step.
struct RunStep {
  bool end_all = false;  // tell the holder to end every process of the run
  bool drain = false;    // once over: read the pipes a last moment, then abandon them
};

// Moves the run on by what was seen, taking every rule that applies, in order.
RunStep advance(RunState& state, const RunView& view);

// The next moment at which advance has something to decide without news: the limit or the
// grace's end. None: only news moves the run on.
std::optional<RunState::Clock::time_point> next_deadline(const RunState& state, bool pipes_open);

}  // namespace platform::detail
