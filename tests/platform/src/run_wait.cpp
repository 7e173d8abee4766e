// The wait of one run: one ppoll loop over both output pipes and what tells of the child's end,
// which does the I/O and hands what it saw to the rules of run_phase.hpp, and the collection of
// the run's outcome once they say it is over.
#include "run_wait.hpp"

#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <optional>

#include "posix.hpp"
#include "run_phase.hpp"

namespace platform::detail {
namespace {

// How long the pipes may still take to reach their end once every holder has been killed: the
// kernel closes a killed process's descriptors as it dies, well within this.
constexpr std::chrono::milliseconds pipes_end_after_kill{100};

// The thread's timer slack at its least for the life of this object: the final short waits
// before a deadline then wake within microseconds.
class TightTimerSlack {
 public:
  TightTimerSlack() noexcept : previous_(::prctl(PR_GET_TIMERSLACK, 0, 0, 0, 0)) {
    ::prctl(PR_SET_TIMERSLACK, 1, 0, 0, 0);
  }
  ~TightTimerSlack() {
    if (previous_ > 0) {
      ::prctl(PR_SET_TIMERSLACK, previous_, 0, 0, 0);
    }
  }
  TightTimerSlack(const TightTimerSlack&) = delete;
  TightTimerSlack& operator=(const TightTimerSlack&) = delete;

 private:
  int previous_;  // the slack before, in nanoseconds; restored on release
};

// The earlier of two moments, either of which may be missing.
std::optional<Clock::time_point> earlier(std::optional<Clock::time_point> one,
                                         std::optional<Clock::time_point> other) {
  if (!one || !other) {
    return one ? one : other;
  }
  return std::min(*one, *other);
}

// What the run's outcome is, from how its processes ended and what the wait saw.
CapturedRun outcome_of(const HeldOutcome& held, const RunState& state, bool pipes_ended,
                       OutputCapture& capture) {
  CapturedRun run;
  if (held.child.si_pid == 0) {
    // Killed from outside before it could tell (the program interrupted): as if by SIGKILL.
    run.ending_signal = SIGKILL;
  } else if (held.child.si_code == CLD_EXITED) {
    run.exit_code = held.child.si_status;
  } else {
    run.ending_signal = held.child.si_status;
  }
  capture.move_into(run);
  run.timed_out = state.timed_out;
  run.pipe_holders_killed = state.grace_passed && pipes_ended;
  run.pipe_holders_abandoned = state.grace_passed && !pipes_ended;
  run.escaped_killed = held.escaped;
  run.group_leftovers_killed = held.group_leftovers;
  run.keeper_unanswered = held.holder_unanswered;
  return run;
}

}  // namespace

// Reads both streams until each has ended while the holder watches for the child's end; the
// rules of run_phase.hpp say when to end the run and when it is over.
CapturedRun ChildRunState::wait() {
  const TightTimerSlack slack;
  RunState state;
  state.grace = grace;
  if (time_limit.count() > 0) {
    state.limit_deadline = started + time_limit;
  }
  bool pipes_ended = true;
  while (state.phase != RunPhase::over) {
    std::array<pollfd, 3> watched{{
        {capture.fd(OutputCapture::output), POLLIN, 0},
        {capture.fd(OutputCapture::error), POLLIN, 0},
        {holder->watched(), POLLIN, 0},
    }};
    std::optional<Clock::time_point> deadline = next_deadline(state, capture.any_open());
    if (const auto every = holder->look_every()) {
      deadline = earlier(deadline, Clock::now() + *every);
    }
    deadline = earlier(deadline, holder->answer_deadline());
    const std::optional<timespec> timeout = wake_before(deadline);
    if (::ppoll(watched.data(), watched.size(), timeout ? &*timeout : nullptr, nullptr) < 0) {
      if (errno == EINTR) {
        continue;
      }
      throw_os_error(errno, "cannot wait for the child");
    }
    for (std::size_t stream : {OutputCapture::output, OutputCapture::error}) {
      if (watched[stream].revents != 0) {
        capture.read_chunk(stream);
      }
    }
    if (watched[2].revents != 0 || holder->look_every() || holder->answer_deadline()) {
      holder->take_news();
    }
    const RunStep step = advance(
        state, {Clock::now(), holder->child_ended(), capture.any_open(), holder->can_finish()});
    if (step.end_all) {
      holder->end_all();
    }
    if (step.drain) {
      pipes_ended = capture.drain_until(Clock::now() + pipes_end_after_kill);
    }
  }
  // The run leaves the table of live runs before its processes are reaped: until then the
  // zombies hold their ids, so that no kill made through the table can reach a recycled one.
  live.clear();
  const HeldOutcome held = holder->finish();
  return outcome_of(held, state, pipes_ended, capture);
}

}  // namespace platform::detail
