// The worker pool of one run. Workers take the next case by an atomic index, so cases start in
// name order; each result is written to the slot of its own case under the run's output mutex,
// which also serialises the reporter. The state is shared with the workers rather than owned by
// the caller's frame, because an abandoned run returns while stuck workers still hold it.
#include "runner.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "case_execution.hpp"
#include "platform/signals.hpp"

namespace harness {

namespace {

// How often the run looks whether the watcher has given the running cases up.
constexpr std::chrono::milliseconds abandon_check{20};

// The state the workers of one run share.
class CaseRun {
 public:
  CaseRun(const Selection& selection, Reporter& reporter, const InterruptWatcher& watcher)
      : selection_(selection),
        reporter_(reporter),
        watcher_(watcher),
        slots_(selection.cases.size()),
        running_(selection.cases.size(), false) {}

  // Reports the cases that are not called, in name order, before any worker starts: they end at
  // once, and reporting them from the workers would scatter them among the first cases to run.
  void report_not_called() {
    for (std::size_t index = 0; index < slots_.size(); ++index) {
      if (!selection_.cases[index].runs) {
        finish(index, execute_case(selection_.cases[index]));
      }
    }
  }

  // The loop of one worker thread. A crash while a case runs names it; a stack overflow is
  // caught on the thread's own alternate stack.
  void work() {
    const platform::AlternateSignalStack crash_stack;
    while (const auto index = take_next()) {
      const SelectedCase& selected = selection_.cases[*index];
      CaseResult result;
      {
        const platform::CrashLabel label(selected.descriptor->name);
        result = execute_case(selected);
      }
      if (watcher_.signal() != 0) {
        result.outcome = Outcome::interrupted;
      }
      finish(*index, std::move(result));
    }
    const std::scoped_lock lock(output_mutex_);
    ++workers_done_;
    workers_changed_.notify_all();
  }

  // Waits until every worker has ended (true) or the watcher abandons the running cases (false).
  bool wait_for_workers(std::size_t workers) {
    std::unique_lock lock(output_mutex_);
    while (workers_done_ < workers) {
      if (watcher_.must_abandon()) {
        return false;
      }
      workers_changed_.wait_for(lock, abandon_check);
    }
    return true;
  }

  // Reports every case still running as interrupted and closes the run: later ends of those
  // cases are dropped.
  void abandon_running() {
    const std::scoped_lock lock(output_mutex_);
    closed_ = true;
    for (std::size_t index = 0; index < slots_.size(); ++index) {
      if (running_[index] && !slots_[index]) {
        CaseResult result;
        result.name = std::string(selection_.cases[index].descriptor->name);
        result.outcome = Outcome::interrupted;
        reporter_.case_ended(result);
        slots_[index] = std::move(result);
      }
    }
  }

  // The results of the cases that ended, in name order; call once no worker can add one.
  std::vector<CaseResult> take_results() {
    const std::scoped_lock lock(output_mutex_);
    std::vector<CaseResult> results;
    for (std::optional<CaseResult>& slot : slots_) {
      if (slot) {
        results.push_back(std::move(*slot));
      }
    }
    return results;
  }

 private:
  void finish(std::size_t index, CaseResult result) {
    const std::scoped_lock lock(output_mutex_);
    if (closed_) {
      return;
    }
    reporter_.case_ended(result);
    slots_[index] = std::move(result);
  }

  // The next case to call, skipping those report_not_called has already reported.
  std::optional<std::size_t> take_next() {
    while (watcher_.signal() == 0) {
      const std::size_t index = next_.fetch_add(1);
      if (index >= slots_.size()) {
        return std::nullopt;
      }
      if (selection_.cases[index].runs) {
        const std::scoped_lock lock(output_mutex_);
        running_[index] = true;
        return index;
      }
    }
    return std::nullopt;
  }

  const Selection& selection_;                    // the cases, in name order
  Reporter& reporter_;                            // told of each case as it ends
  const InterruptWatcher& watcher_;               // tells whether a signal stopped the run
  std::atomic<std::size_t> next_{0};              // index of the next case to start
  std::mutex output_mutex_;                       // guards everything below and the reporter
  std::condition_variable workers_changed_;       // notified as each worker ends
  std::vector<std::optional<CaseResult>> slots_;  // one per selected case, in name order
  std::vector<bool> running_;                     // cases a worker has taken
  std::size_t workers_done_ = 0;                  // workers that have ended
  bool closed_ = false;                           // the run was abandoned: no more results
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
  const auto run = std::make_shared<CaseRun>(selection, reporter, watcher);
  run->report_not_called();
  const std::size_t worker_count =
      std::max<std::size_t>(1, std::min<std::size_t>(threads, selection.cases.size()));
  std::vector<std::jthread> workers;
  for (std::size_t i = 0; i < worker_count; ++i) {
    workers.emplace_back([run] { run->work(); });
  }
  RunOutcome outcome;
  if (run->wait_for_workers(worker_count)) {
    for (std::jthread& worker : workers) {
      worker.join();
    }
  } else {
    run->abandon_running();
    for (std::jthread& worker : workers) {
      worker.detach();
    }
    outcome.abandoned = true;
  }
  outcome.results = run->take_results();
  outcome.summary = summarise(outcome.results);
  outcome.summary.filtered_out = selection.filtered_out;
  outcome.summary.duration = std::chrono::steady_clock::now() - started;
  outcome.summary.was_interrupted = watcher.signal() != 0;
  return outcome;
}

}  // namespace harness
