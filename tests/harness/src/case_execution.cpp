// One case's run: the body is called inside a catch-all, with the case's record reachable by
// mark_leaky, add_note, note_sandbox_left and keep_failed_sandboxes, and its stream output
// captured.
//
// Those calls come from deep inside fixture code that has no handle on the harness, so the
// record of the case running on this thread is reached through a thread_local pointer. The
// pointer is only ever set by CurrentCase, for exactly the span of one body call on the worker's
// own thread, and cleared on every way out, so no other thread and no later case can see it.
#include "case_execution.hpp"

#include <chrono>
#include <exception>
#include <optional>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "harness/case_notes.hpp"
#include "harness/checks.hpp"
#include "output_capture.hpp"
#include "platform/os_error.hpp"

namespace harness {

namespace {

// What a body may tell the harness while it runs, and what it may ask of it.
struct CaseNotes {
  std::optional<std::string> leaky_note;  // every mark_leaky note, joined by "; "
  std::vector<std::string> notes;         // every add_note note, in the order given
  std::vector<std::string> undeleted;     // every note_sandbox_left's "PATH: REASON", taken even
                                          // after a signal: the sandbox stays regardless
  bool keeps_failed_sandbox = false;      // what keep_failed_sandboxes answers
  const Interruption* interruption;       // once it has a signal, notes are no longer taken

  bool takes_notes() const { return interruption->signal() == 0; }
};

thread_local CaseNotes* current_case_notes = nullptr;

// Makes notes the record of the case running on this thread while it lives.
class CurrentCase {
 public:
  explicit CurrentCase(CaseNotes& notes) { current_case_notes = &notes; }
  ~CurrentCase() { current_case_notes = nullptr; }
  CurrentCase(const CurrentCase&) = delete;
  CurrentCase& operator=(const CurrentCase&) = delete;
};

constexpr const char* unknown_exception_report =
    "the case ended by throwing something that is not a std::exception";

// Calls the body; returns the failure report, or nothing when the body returned.
std::optional<std::string> failure_of(void (*body)()) {
  try {
    body();
    return std::nullopt;
  } catch (const CheckFailure& failure) {
    return failure.report();
  } catch (const std::system_error& error) {
    return platform::os_error_text(error.code());
  } catch (const std::exception& error) {
    return std::string(error.what());
  } catch (...) {
    return std::string(unknown_exception_report);
  }
}

}  // namespace

void mark_leaky(std::string_view note) {
  if (current_case_notes == nullptr || !current_case_notes->takes_notes()) {
    return;
  }
  std::optional<std::string>& leaky = current_case_notes->leaky_note;
  leaky = leaky ? *leaky + "; " + std::string(note) : std::string(note);
}

void add_note(std::string_view note) {
  if (current_case_notes != nullptr && current_case_notes->takes_notes()) {
    current_case_notes->notes.emplace_back(note);
  }
}

void note_sandbox_left(std::string_view path, std::string_view reason) {
  if (current_case_notes == nullptr) {
    return;
  }
  std::string left = std::string(path) + ": " + std::string(reason);
  add_note("sandbox not removed: " + left);
  current_case_notes->undeleted.push_back(std::move(left));
}

bool keep_failed_sandboxes() {
  return current_case_notes != nullptr && current_case_notes->keeps_failed_sandbox;
}

CaseResult execute_case(const SelectedCase& selected, const Interruption& interruption) {
  const CaseDescriptor& entry = *selected.descriptor;
  CaseResult result;
  result.name = std::string(entry.name);
  result.file = std::string(entry.position.file);
  result.line = entry.position.line;
  result.column = entry.position.column;
  result.ignore_reason = std::string(entry.ignore_reason.value_or(""));
  if (!selected.runs) {
    result.outcome = Outcome::ignored;
    return result;
  }
  CaseNotes notes{.leaky_note = std::nullopt,
                  .notes = {},
                  .undeleted = {},
                  .keeps_failed_sandbox = selected.keeps_failed_sandbox,
                  .interruption = &interruption};
  CapturedOutput output;
  const auto started = std::chrono::steady_clock::now();
  std::optional<std::string> failure;
  {
    const CurrentCase current(notes);
    std::optional<CaptureScope> capture;
    if (selected.captures_output) {
      capture.emplace(output);
    }
    failure = failure_of(entry.body);
  }
  result.duration = std::chrono::steady_clock::now() - started;
  result.outcome = failure ? Outcome::failed : Outcome::passed;
  result.report = failure.value_or("");
  result.leaky_note = std::move(notes.leaky_note);
  result.notes = std::move(notes.notes);
  result.undeleted = std::move(notes.undeleted);
  if (failure) {
    result.captured_out = output.out.shown();
    result.captured_err = output.err.shown();
  }
  return result;
}

}  // namespace harness
