// One started run and everything it owns: its entry among the live runs, the holder of its
// processes, its output pipes; and the wait that collects it.
#pragma once

#include <chrono>
#include <memory>
#include <utility>

#include "descendants.hpp"
#include "output_capture.hpp"
#include "platform/process.hpp"
#include "run_holder.hpp"

namespace platform::detail {

// The started run and everything it owns.
struct ChildRunState {
  ChildRunState(std::unique_ptr<RunHolder> held, const ProcessOptions& options, LiveRun entry,
                OutputCapture streams)
      : live(std::move(entry)),
        holder(std::move(held)),
        started(Clock::now()),
        time_limit(options.time_limit),
        grace(options.grace),
        capture(std::move(streams)) {}

  CapturedRun wait();

  LiveRun live;                          // this run's entry among the live runs
  std::unique_ptr<RunHolder> holder;     // the run's processes; ends them if the run does not,
                                         // before the entry above goes
  Clock::time_point started;             // when the child was started
  std::chrono::milliseconds time_limit;  // zero: none
  std::chrono::milliseconds grace;       // how long descendants may hold the pipes
  OutputCapture capture;                 // the output pipes and what they delivered
};

}  // namespace platform::detail
