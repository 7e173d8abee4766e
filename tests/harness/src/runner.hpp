// Running the selected cases on the harness's own threads.
#pragma once

#include <vector>

#include "interruption.hpp"
#include "results.hpp"
#include "selection.hpp"

namespace harness {

// Everything a finished run produced.
struct RunOutcome {
  std::vector<CaseResult> results;  // the cases that ended, in name order
  RunSummary summary;               // their counts
  bool abandoned = false;           // cases were still stuck when the watcher gave them up: their
                                    // threads still run, so the program must end at once
};

// Runs the selection on threads worker threads, taking the cases in name order, and reports
// each case to reporter as it ends (calls serialised by a mutex of the run). Once watcher has
// taken a signal no further case starts, and the cases still running then end as interrupted.
// When the watcher abandons them, the stuck cases are reported as interrupted at once and the
// run returns without waiting for their threads, which never touch the reporter again.
RunOutcome run_cases(const Selection& selection, unsigned threads, Reporter& reporter,
                     const InterruptWatcher& watcher);

}  // namespace harness
