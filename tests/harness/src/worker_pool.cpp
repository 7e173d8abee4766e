// The worker pool of one run. Workers take the next case by an atomic index, so cases start, and
// ignored ones are reported, in name order; each result is written to the slot of its own case
// under the run's mutex, which also serialises the reporter. The reporter only queues what it
// writes, so no one holds that mutex while the report's reader is slow. The run's state, with
// the reporter and the interruption its workers use, is shared with the workers rather than owned
// by the caller's frame, because an abandoned run returns while stuck workers still hold it.
#include "worker_pool.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>

#include "case_execution.hpp"
#include "platform/signals.hpp"

namespace harness {

namespace {

// The state the workers of one run share.
class CaseRun {
 public:
  CaseRun(Selection selection, std::shared_ptr<Reporter> reporter,
          std::shared_ptr<Interruption> interruption)
      : selection_(std::move(selection)),
        reporter_(std::move(reporter)),
        interruption_(std::move(interruption)),
        slots_(selection_.cases.size()),
        running_(selection_.cases.size(), false) {}

  // The loop of one worker thread. A crash while a case runs names it; a stack overflow is
  // caught on the thread's own alternate stack.
  void work() {
    const platform::AlternateSignalStack crash_stack;
    while (const auto index = take_next()) {
      const SelectedCase& selected = selection_.cases[*index];
      CaseResult result;
      {
        const platform::CrashLabel label(selected.descriptor->name);
        result = execute_case(selected, *interruption_);
      }
      if (interruption_->signal() != 0) {
        result.outcome = Outcome::interrupted;
      }
      finish(*index, std::move(result));
    }
    workers_done_.fetch_add(1);
    interruption_->wake();
  }

  // Waits, taking the signals as they come, until every worker has ended (true) or the running
  // cases are abandoned (false).
  bool wait_for_workers(std::size_t workers) {
    return interruption_->wait_until([this, workers] { return workers_done_.load() >= workers; });
  }

  // Reports every case still running as interrupted, then the ignored cases a signal kept the
  // workers from reaching, and closes the run: later ends of the running cases are dropped.
  void close(bool abandoned) {
    const std::scoped_lock lock(mutex_);
    for (std::size_t index = 0; index < slots_.size(); ++index) {
      if (abandoned && running_[index] && !slots_[index]) {
        CaseResult result;
        result.name = std::string(selection_.cases[index].descriptor->name);
        result.outcome = Outcome::interrupted;
        record(index, std::move(result));
      }
    }
    for (std::size_t index = 0; index < slots_.size(); ++index) {
      if (!selection_.cases[index].runs && !slots_[index]) {
        record(index, execute_case(selection_.cases[index], *interruption_));
      }
    }
    closed_ = true;
  }

  // The results of the cases that ended, in name order; call once no worker can add one.
  std::vector<CaseResult> take_results() {
    const std::scoped_lock lock(mutex_);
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
    const std::scoped_lock lock(mutex_);
    if (!closed_) {
      record(index, std::move(result));
    }
  }

  // Reports a result and keeps it; mutex_ is held.
  void record(std::size_t index, CaseResult result) {
    reporter_->case_ended(result);
    slots_[index] = std::move(result);
  }

  // The next case to call. The ignored cases met on the way are reported here, so that they
  // take their turn in name order.
  std::optional<std::size_t> take_next() {
    while (interruption_->signal() == 0) {
      const std::size_t index = next_.fetch_add(1);
      if (index >= slots_.size()) {
        return std::nullopt;
      }
      const SelectedCase& selected = selection_.cases[index];
      const std::scoped_lock lock(mutex_);
      if (closed_) {
        return std::nullopt;
      }
      if (!selected.runs) {
        record(index, execute_case(selected, *interruption_));
        continue;
      }
      running_[index] = true;
      reporter_->case_started(selected.descriptor->name);
      return index;
    }
    return std::nullopt;
  }

  Selection selection_;                           // the cases, in name order; never changed
  std::shared_ptr<Reporter> reporter_;            // told of each case as it starts and ends
  std::shared_ptr<Interruption> interruption_;    // whether a signal stopped the run; woken as
                                                  // each worker ends
  std::atomic<std::size_t> next_{0};              // index of the next case to take
  std::atomic<std::size_t> workers_done_{0};      // workers that have ended
  std::mutex mutex_;                              // guards everything below and the reporter
  std::vector<std::optional<CaseResult>> slots_;  // one per selected case, in name order
  std::vector<bool> running_;                     // cases a worker has taken
  bool closed_ = false;                           // no more results are taken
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

// Starts up to count workers; fewer when the system refuses more threads, so that a run short of
// threads still runs. Throws ThreadStartFailure when not even one can be had.
std::vector<std::jthread> start_workers(const std::shared_ptr<CaseRun>& run, std::size_t count) {
  std::vector<std::jthread> workers;
  workers.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    try {
      workers.emplace_back([run] { run->work(); });
    } catch (const std::system_error& error) {
      if (workers.empty()) {
        throw ThreadStartFailure{error.code()};
      }
      break;
    }
  }
  return workers;
}

}  // namespace

RunOutcome run_cases(const Selection& selection, unsigned threads,
                     std::shared_ptr<Reporter> reporter,
                     const std::shared_ptr<Interruption>& interruption,
                     const std::function<void()>& alongside) {
  const auto started = std::chrono::steady_clock::now();
  const auto run = std::make_shared<CaseRun>(selection, std::move(reporter), interruption);
  std::vector<std::jthread> workers = start_workers(
      run, std::max<std::size_t>(1, std::min<std::size_t>(threads, selection.cases.size())));
  alongside();
  RunOutcome outcome;
  const bool all_ended = run->wait_for_workers(workers.size());
  if (all_ended) {
    for (std::jthread& worker : workers) {
      worker.join();
    }
  } else {
    for (std::jthread& worker : workers) {
      worker.detach();
    }
    outcome.abandoned = true;
  }
  run->close(outcome.abandoned);
  outcome.results = run->take_results();
  outcome.summary = summarise(outcome.results);
  outcome.summary.filtered_out = selection.filtered_out;
  outcome.summary.duration = std::chrono::steady_clock::now() - started;
  return outcome;
}

}  // namespace harness
