// The worker pool: the selected cases run on the harness's own threads (not to be confused with
// the child-process runner of the platform library, which runs one tool).
#pragma once

#include <functional>
#include <memory>
#include <system_error>
#include <vector>

#include "interruption.hpp"
#include "results.hpp"
#include "selection.hpp"

namespace harness {

// The system refused the harness a thread it needs: the run cannot go on.
struct ThreadStartFailure {
  std::error_code error;  // why the thread could not be created
};

// Everything a finished run produced.
struct RunOutcome {
  std::vector<CaseResult> results;  // the cases that ended, in name order
  RunSummary summary;               // their counts
  bool abandoned = false;           // cases were still stuck when the run gave them up: their
                                    // threads still run, so the program must end at once
};

// Runs the selection on up to threads worker threads (fewer when the system refuses more),
// taking the cases in name order, and reports each case to reporter as it starts and ends (calls
// serialised by a mutex of the run), an ignored case when its turn comes. Once the workers have
// started, the calling thread calls alongside() and then waits for them, taking the termination
// signals (interruption). Once a signal has come no further case starts, the cases still running
// then end as interrupted, and the ignored cases not yet reached are reported at the end. When
// the running cases are abandoned, they are reported as interrupted at once and the run returns
// without waiting for their threads, which never touch the reporter again but keep the run's
// state, reporter and interruption alive for as long as they run. Throws ThreadStartFailure when
// no worker can start.
RunOutcome run_cases(const Selection& selection, unsigned threads,
                     std::shared_ptr<Reporter> reporter,
                     const std::shared_ptr<Interruption>& interruption,
                     const std::function<void()>& alongside);

}  // namespace harness
