// The worker pool of one run. Workers take the next case by an atomic index, so cases start in
// name order; each result is written to the slot of its own case, read only after every worker
// has been joined; the reporter is called under the run's output mutex.
#include "runner.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <mutex>
#include <optional>
#include <thread>

#include "case_execution.hpp"

namespace harness {

namespace {

// The state the workers of one run share.
class CaseRun {
 public:
  CaseRun(const Selection& selection, Reporter& reporter, const InterruptWatcher& watcher)
      : selection_(selection),
        reporter_(reporter),
        watcher_(watcher),
        slots_(selection.cases.size()) {}

  // The loop of one worker thread.
  void work() {
    while (const auto index = take_next()) {
      CaseResult result = execute_case(selection_.cases[*index]);
      if (watcher_.signal() != 0) {
        result.outcome = Outcome::interrupted;
      }
      const std::scoped_lock lock(output_mutex_);
      reporter_.case_ended(result);
      slots_[*index] = std::move(result);
    }
  }

  // The results of the cases that ended, in name order; call after all workers are joined.
  std::vector<CaseResult> take_results() {
    std::vector<CaseResult> results;
    for (std::optional<CaseResult>& slot : slots_) {
      if (slot) {
        results.push_back(std::move(*slot));
      }
    }
    return results;
  }

 private:
  std::optional<std::size_t> take_next() {
    if (watcher_.signal() != 0) {
      return std::nullopt;
    }
    const std::size_t index = next_.fetch_add(1);
    if (index >= slots_.size()) {
      return std::nullopt;
    }
    return index;
  }

  const Selection& selection_;                    // the cases, in name order
  Reporter& reporter_;                            // told of each case as it ends
  const InterruptWatcher& watcher_;               // tells whether a signal stopped the run
  std::atomic<std::size_t> next_{0};              // index of the next case to start
  std::mutex output_mutex_;                       // serialises reporter calls and slot writes
  std::vector<std::optional<CaseResult>> slots_;  // one per selected case, in name order
};

RunSummary summarise(std::span<const CaseResult> results) {
  RunSummary summary;
  for (const CaseResult& result : results) {
    switch (result.outcome) {
      case Outcome::passed:
        ++summary.passed;
        break;
      case Outcome::failed:
        ++summary.failed;
        break;
      case Outcome::ignored:
        ++summary.ignored;
        break;
      case Outcome::interrupted:
        ++summary.interrupted;
        break;
    }
  }
  return summary;
}

}  // namespace

RunOutcome run_cases(const Selection& selection, unsigned threads, Reporter& reporter,
                     const InterruptWatcher& watcher) {
  const auto started = std::chrono::steady_clock::now();
  CaseRun run(selection, reporter, watcher);
  const std::size_t worker_count =
      std::max<std::size_t>(1, std::min<std::size_t>(threads, selection.cases.size()));
  {
    std::vector<std::jthread> workers;
    for (std::size_t i = 0; i < worker_count; ++i) {
      workers.emplace_back([&run] { run.work(); });
    }
  }
  RunOutcome outcome{run.take_results(), {}};
  outcome.summary = summarise(outcome.results);
  outcome.summary.filtered_out = selection.filtered_out;
  outcome.summary.duration = std::chrono::steady_clock::now() - started;
  outcome.summary.was_interrupted = watcher.signal() != 0;
  return outcome;
}

}  // namespace harness
