// The rules of a run's end, each against the moment and the news that make it apply, and the
// deadline the wait sleeps to in each phase.
#include "run_phase.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>

namespace {

using namespace std::chrono_literals;
using platform::detail::advance;
using platform::detail::next_deadline;
using platform::detail::RunPhase;
using platform::detail::RunState;
using platform::detail::RunStep;
using platform::detail::RunView;
using Clock = RunState::Clock;

// A default-constructed time point is the clock's epoch. Every moment below is a fixed offset from
// it and no real clock is read, so the tests neither sleep nor depend on the machine's speed.
const Clock::time_point start{};

// Builds a state directly in the given phase instead of stepping there through advance, so flags
// that an earlier step would have raised keep their defaults. The limit falls at start + 3s in
// every phase.
RunState state_in(RunPhase phase) {
  RunState state;
  state.phase = phase;
  state.limit_deadline = start + 3s;
  state.grace = 1s;
  // Only these two phases come after a grace has begun, so only they get a deadline for it. It is
  // set by hand to start + 2s, not computed from the 1s grace above.
  if (phase == RunPhase::grace || phase == RunPhase::ending) {
    state.grace_deadline = start + 2s;
  }
  return state;
}

// One row of the table: a starting phase, one view, and what a single call to advance must leave
// behind. Rows are filled by position and the last four fields are all bool, so a swapped pair
// still compiles; keep the field order and the rows in step.
struct Rule {
  // Also becomes the test's name through the generator at the end of the table, so it must be
  // unique and hold only letters, digits and underscores.
  std::string name;   // the rule's name, for the failure's line
  RunPhase from;      // where the run is
  RunView seen;       // what the wait saw
  RunPhase to;        // where the rule takes it
  bool end_all;       // whether the holder is told to end everything
  bool drain;         // whether the pipes are read a last moment
  // Judged after one step from a fresh state. The row that starts in stopping therefore expects
  // false, although the step that leads from running to stopping at the limit sets it.
  bool timed_out;     // whether the run counts as stopped at its limit
  bool grace_passed;  // whether leftovers held the pipes past the grace
};

class RunRules : public testing::TestWithParam<Rule> {};

TEST_P(RunRules, TakeTheRunWhereTheySay) {
  const Rule& rule = GetParam();
  RunState state = state_in(rule.from);
  // advance changes the state in place and returns the orders for this step, so the checks below
  // read the phase and the two lasting flags from state, and end_all and drain from step.
  const RunStep step = advance(state, rule.seen);
  EXPECT_EQ(state.phase, rule.to);
  EXPECT_EQ(step.end_all, rule.end_all);
  EXPECT_EQ(step.drain, rule.drain);
  EXPECT_EQ(state.timed_out, rule.timed_out);
  EXPECT_EQ(state.grace_passed, rule.grace_passed);
}

// RunView: now, child ended, pipes open, holder can finish.
INSTANTIATE_TEST_SUITE_P(
    Rules, RunRules,
    testing::Values(Rule{"nothing_happens_before_the_limit",
                         RunPhase::running,
                         {start + 1s, false, true, false},
                         RunPhase::running,
                         false,
                         false,
                         false,
                         false},
                    Rule{"the_limit_ends_a_running_child",
                         RunPhase::running,
                         {start + 3s, false, true, false},
                         RunPhase::stopping,
                         true,
                         false,
                         true,
                         false},
                    Rule{"the_childs_end_before_the_limit_starts_the_grace",
                         RunPhase::running,
                         {start + 3s, true, true, false},
                         RunPhase::grace,
                         false,
                         false,
                         false,
                         false},
                    Rule{"a_child_that_let_go_of_the_pipes_ends_its_leftovers",
                         RunPhase::running,
                         {start + 1s, true, false, false},
                         RunPhase::ending,
                         true,
                         false,
                         false,
                         false},
                    Rule{"the_child_killed_at_the_limit_still_gets_the_grace",
                         RunPhase::stopping,
                         {start + 4s, true, true, false},
                         RunPhase::grace,
                         false,
                         false,
                         false,
                         false},
                    Rule{"the_grace_runs_while_the_pipes_are_held",
                         RunPhase::grace,
                         {start + 1s, true, true, false},
                         RunPhase::grace,
                         false,
                         false,
                         false,
                         false},
                    Rule{"the_graces_end_ends_everything",
                         RunPhase::grace,
                         {start + 2s, true, true, false},
                         RunPhase::ending,
                         true,
                         false,
                         false,
                         true},
                    Rule{"the_run_is_over_when_all_is_gone_and_the_pipes_ended",
                         RunPhase::ending,
                         {start + 2s, true, false, true},
                         RunPhase::over,
                         false,
                         false,
                         false,
                         false},
                    Rule{"the_run_waits_for_its_holder",
                         RunPhase::ending,
                         {start + 2s, true, false, false},
                         RunPhase::ending,
                         false,
                         false,
                         false,
                         false},
                    Rule{"an_ending_run_waits_for_the_pipes_before_the_grace_passed",
                         RunPhase::ending,
                         {start + 1s, true, true, true},
                         RunPhase::ending,
                         false,
                         false,
                         false,
                         false}),
    [](const testing::TestParamInfo<Rule>& row) { return row.param.name; });

// A plain TEST, since it needs two steps in a row and a table row makes only one. The
// parameterized tests run under the Rules/ prefix, so sharing the suite name causes no clash.
TEST(RunRules, AfterTheGraceAGoneRunIsOverAtOnceAndItsPipesAreDrained) {
  RunState state = state_in(RunPhase::grace);
  // The grace deadline is start + 2s and now equals it, which already counts as passed. The state
  // moves to ending, and the returned step is dropped because a table row checks the same input.
  advance(state, {start + 2s, true, true, false});
  // Same moment with the pipes still open, but the holder can now finish. The run ends without
  // waiting for the pipes, whereas the table's row at start + 1s, before the deadline, stays in
  // ending.
  const RunStep step = advance(state, {start + 2s, true, true, true});
  EXPECT_EQ(state.phase, RunPhase::over);
  EXPECT_TRUE(step.drain);
}

TEST(RunRules, TheWaitSleepsToTheLimitThenTheGraceThenTheNews) {
  // Running sleeps to limit_deadline, 3s after start; the grace sleeps to its own deadline, 2s
  // after start, even though the limit is set in that state too.
  EXPECT_EQ(next_deadline(state_in(RunPhase::running), true), start + 3s);
  EXPECT_EQ(next_deadline(state_in(RunPhase::grace), true), start + 2s);
  // With false as the second argument the same grace state has no deadline, so that argument
  // matters as well as the phase.
  EXPECT_EQ(next_deadline(state_in(RunPhase::grace), false), std::nullopt);
  // No deadline in stopping or ending, though state_in fills in the limit for both and the grace
  // deadline for ending: a set deadline alone must not wake the wait.
  EXPECT_EQ(next_deadline(state_in(RunPhase::stopping), true), std::nullopt);
  EXPECT_EQ(next_deadline(state_in(RunPhase::ending), true), std::nullopt);
}

}  // namespace
