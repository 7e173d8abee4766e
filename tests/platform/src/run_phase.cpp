// The rules of a run's end, one a line; see run_phase.hpp.
#include "run_phase.hpp"

namespace platform::detail {

RunStep advance(RunState& state, const RunView& view) {
  RunStep step;
  const auto past = [&view](const auto& deadline) { return deadline && view.now >= *deadline; };
  // The child's end starts the grace, whatever else was going on.
  if ((state.phase == RunPhase::running || state.phase == RunPhase::stopping) && view.child_ended) {
    state.phase = RunPhase::grace;
    state.grace_deadline = view.now + state.grace;
  }
  // The limit ends a run whose child is still running.
  if (state.phase == RunPhase::running && past(state.limit_deadline)) {
    state.phase = RunPhase::stopping;
    state.timed_out = step.end_all = true;
  }
  // The child ended and let go of the pipes: what it left (a background process that let go of
  // them too) is ended as a leftover of the run.
  if (state.phase == RunPhase::grace && !view.pipes_open) {
    state.phase = RunPhase::ending;
    step.end_all = true;
  }
  // What the child left held the pipes through the grace: everything is ended.
  if (state.phase == RunPhase::grace && past(state.grace_deadline)) {
    state.phase = RunPhase::ending;
    state.grace_passed = step.end_all = true;
  }
  // Everything is gone: the run is over once the pipes have ended, or at once after the grace,
  // when no descendant may keep the run waiting, not even one no kill reached.
  if (state.phase == RunPhase::ending && view.can_finish &&
      (!view.pipes_open || state.grace_passed)) {
    state.phase = RunPhase::over;
    step.drain = view.pipes_open;
  }
  return step;
}

std::optional<RunState::Clock::time_point> next_deadline(const RunState& state, bool pipes_open) {
  switch (state.phase) {
    case RunPhase::running:
      return state.limit_deadline;
    case RunPhase::grace:
      return pipes_open ? state.grace_deadline : std::nullopt;
    case RunPhase::stopping:
    case RunPhase::ending:
    case RunPhase::over:
      break;
  }
  return std::nullopt;
}

}  // namespace platform::detail
