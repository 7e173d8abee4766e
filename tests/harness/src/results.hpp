// The immutable results a run produces, and the small event interface reporters receive them
// through. Reporters only format; they never decide an outcome.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace harness {

using Seconds = std::chrono::duration<double>;

enum class Outcome { passed, failed, ignored, interrupted };

// How one selected case ended.
struct CaseResult {
  std::string name;                       // the case's name
  std::string file;                       // the source unit that defines the case
  unsigned line = 0;                      // the line of its definition there
  unsigned column = 0;                    // the column where that definition starts; 0: unknown
  Outcome outcome = Outcome::passed;      // what became of it
  Seconds duration{0};                    // how long its body ran; zero when it did not run
  std::string report;                     // the whole failure report; empty unless failed
  std::string ignore_reason;              // the reason shown for an ignored case; may be empty
  std::optional<std::string> leaky_note;  // set when the case marked itself leaky
  std::vector<std::string> notes;         // other notes for the case's line, in order
  std::vector<std::string> undeleted;     // "PATH: REASON" of each sandbox the case could not
                                          // delete, for the end of the run to name
  std::string captured_out;               // what the body wrote to std::cout, as shown; kept
                                          // only when the case did not pass
  std::string captured_err;               // the same for std::cerr and std::clog
};

// The counts of a finished run.
struct RunSummary {
  std::size_t passed = 0;        // cases that returned
  std::size_t failed = 0;        // cases that threw
  std::size_t ignored = 0;       // ignored cases that were not run
  std::size_t interrupted = 0;   // cases still running when a signal stopped the run
  std::size_t filtered_out = 0;  // cases of the table the selection left out
  Seconds duration{0};           // wall-clock time of the whole run
  bool was_interrupted = false;  // a signal stopped the run (set by the entry, which also counts
                                 // one that came as the cases ended)
};

// Receives a run's events; calls are serialised by the run, so reporters need no locks.
class Reporter {
 public:
  virtual ~Reporter() = default;
  // Before any case starts: how many cases were selected.
  virtual void run_started(std::size_t selected) = 0;
  // As a worker starts a case's body.
  virtual void case_started(std::string_view name) = 0;
  // As each case ends, in the order they end.
  virtual void case_ended(const CaseResult& result) = 0;
  // Once, after every case has ended; results are in name order.
  virtual void run_ended(const RunSummary& summary, std::span<const CaseResult> results) = 0;
};

}  // namespace harness
