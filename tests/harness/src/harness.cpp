// The harness entry: command line, selection, then either a listing or a run whose results go to
// the chosen reporter and, on request, a JUnit file. All run state lives in objects owned here.
//
// How a run ends is settled here too. At start the program sets the signal state it relies on,
// becomes the child subreaper, starts the guardian that outlives a SIGKILL of the program, and
// installs the crash handlers. A termination signal (or a report whose reader went away) ends
// the run with 128 + the signal; cases stuck past the interrupt grace are abandoned, their
// sandboxes removed from here, and the process ends at once. Any other failure to write the
// report makes the status non-zero.
#include "harness/harness.hpp"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <variant>

#include "entry.hpp"
#include "interruption.hpp"
#include "output_capture.hpp"
#include "platform/os_error.hpp"
#include "platform/process.hpp"
#include "platform/signals.hpp"
#include "platform/standard_output.hpp"
#include "platform/temp_dir.hpp"
#include "platform/this_process.hpp"
#include "reporters.hpp"
#include "runner.hpp"
#include "selection.hpp"

namespace harness {

namespace {

// A run ended by signal N exits with this plus N, as a shell reports a process the signal killed.
constexpr int exit_signal_base = 128;

bool uses_color(ColorChoice choice, bool out_is_terminal) {
  switch (choice) {
    case ColorChoice::always:
      return true;
    case ColorChoice::never:
      return false;
    case ColorChoice::automatic:
      break;
  }
  // NO_COLOR counts when it is set to anything but the empty text.
  const char* no_color = std::getenv("NO_COLOR");
  return out_is_terminal && (no_color == nullptr || *no_color == '\0');
}

std::unique_ptr<Reporter> make_reporter(const RunConfig& config, const OutputStreams& streams) {
  if (config.format == ReportFormat::json) {
    return make_json_reporter(streams.out);
  }
  const bool color = uses_color(config.color, streams.out_is_terminal);
  // Whatever drives a terminal (or a pager fed colours) is shown, not obeyed.
  const bool shows_controls = color || streams.out_is_terminal;
  return make_pretty_reporter(streams.out, {color, shows_controls, config.quiet});
}

void list_cases(const Selection& selection, std::ostream& out) {
  for (const SelectedCase& selected : selection.cases) {
    out << selected.descriptor->name << ": test\n";
  }
  out << std::flush;
}

std::string suite_name(int argc, char** argv) {
  if (argc < 1 || argv[0] == nullptr) {
    return "harness";
  }
  return std::filesystem::path(argv[0]).filename().string();
}

// Writes the JUnit document; false, with one line on err, when the file cannot be written.
bool write_junit(const std::string& path, const std::string& document, std::ostream& err) {
  std::ofstream file(path, std::ios::binary | std::ios::trunc);
  file << document;
  file.close();
  if (file) {
    return true;
  }
  const std::error_code error(errno, std::system_category());
  err << "error: cannot write the JUnit report '" << path << "': " << platform::os_error_text(error)
      << '\n';
  return false;
}

int exit_status_of(int signal, const RunSummary& summary) {
  if (signal != 0) {
    return exit_signal_base + signal;
  }
  return summary.failed == 0 ? exit_success : exit_failure;
}

// The errno behind a failed report stream: the one write(2) gave when the stream is standard
// output, else EIO.
int stream_error(std::ostream& out) {
  const auto* buffer = dynamic_cast<const platform::StandardOutputBuffer*>(out.rdbuf());
  return buffer != nullptr && buffer->error() != 0 ? buffer->error() : EIO;
}

// Passes each event on and then checks that the report reached its stream. A reader that went
// away (EPIPE) ends the run as a signal would; any other failure is said once on standard error
// and makes the run's status non-zero.
class CheckedReporter final : public Reporter {
 public:
  CheckedReporter(Reporter& inner, const OutputStreams& streams, InterruptWatcher& watcher)
      : inner_(inner), streams_(streams), watcher_(watcher) {}

  void run_started(std::size_t selected) override {
    inner_.run_started(selected);
    check();
  }
  void case_ended(const CaseResult& result) override {
    inner_.case_ended(result);
    check();
  }
  void run_ended(const RunSummary& summary, std::span<const CaseResult> results) override {
    inner_.run_ended(summary, results);
    check();
  }

  // Whether any of the report failed to reach its stream.
  bool report_lost() const { return lost_; }

 private:
  void check() {
    streams_.out.flush();
    if (lost_ || streams_.out.good()) {
      return;
    }
    lost_ = true;
    const int error = stream_error(streams_.out);
    if (error == EPIPE) {
      watcher_.interrupt(SIGPIPE);
      return;
    }
    streams_.err << "error: cannot write the report: "
                 << platform::os_error_text(std::error_code(error, std::system_category())) << '\n'
                 << std::flush;
  }

  Reporter& inner_;               // the reporter that formats
  const OutputStreams& streams_;  // where it writes
  InterruptWatcher& watcher_;     // told when the reader went away
  bool lost_ = false;             // a write of the report failed
};

// After abandoned cases: what their stuck threads would have cleaned up is cleaned from here,
// and the process ends before anything of the program's is destroyed under those threads.
[[noreturn]] void end_abandoned_run(int status, const OutputStreams& streams) {
  platform::kill_child_process_groups();
  platform::remove_live_temp_dirs();
  platform::end_leftover_processes();
  streams.out.flush();
  streams.err.flush();
  platform::end_process_now(status);
}

int run_selection(const Selection& selection, const RunConfig& config, const std::string& suite,
                  const OutputStreams& streams) {
  const platform::TerminationSignalBlock blocked;
  const std::unique_ptr<Reporter> formatter = make_reporter(config, streams);
  RunOutcome outcome;
  int signal = 0;
  bool report_lost = false;
  {
    InterruptWatcher watcher;
    CheckedReporter reporter(*formatter, streams, watcher);
    reporter.run_started(selection.cases.size());
    outcome = run_cases(selection, config.test_threads, reporter, watcher);
    signal = watcher.signal();
    if (signal == 0) {
      // A signal that came too late for the watcher still counts, rather than being lost.
      signal = platform::wait_for_termination_signal(std::chrono::nanoseconds{0});
    }
    outcome.summary.was_interrupted = signal != 0;
    reporter.run_ended(outcome.summary, outcome.results);
    report_lost = reporter.report_lost();
    signal = signal != 0 ? signal : watcher.signal();
  }
  int status = exit_status_of(signal, outcome.summary);
  if (report_lost && status == exit_success) {
    status = exit_failure;
  }
  if (config.junit_path &&
      !write_junit(*config.junit_path, junit_document(suite, outcome.summary, outcome.results),
                   streams.err) &&
      status == exit_success) {
    status = exit_failure;
  }
  if (outcome.abandoned) {
    end_abandoned_run(status, streams);
  }
  return status;
}

}  // namespace

int run_main_with(std::span<const CaseDescriptor> cases, int argc, char** argv,
                  const OutputStreams& streams) {
  const ParsedCommandLine parsed = parse_command_line(argc, argv);
  if (const auto* help = std::get_if<HelpRequest>(&parsed)) {
    streams.out << help->text << std::flush;
    return exit_success;
  }
  if (const auto* usage = std::get_if<UsageError>(&parsed)) {
    streams.err << usage->line << '\n' << std::flush;
    return exit_usage;
  }
  const auto& config = std::get<RunConfig>(parsed);
  const Selection selection = select_cases(cases, config);
  if (config.list) {
    list_cases(selection, streams.out);
    return exit_success;
  }
  if (selection.cases.empty() && names_filters(config)) {
    streams.err << nothing_selected_line(config) << '\n' << std::flush;
    return exit_usage;
  }
  const StreamRouting routing;
  return run_selection(selection, config, suite_name(argc, argv), streams);
}

namespace {

// The process-wide state a run relies on, set before any thread starts: closed standard
// descriptors held by /dev/null, the signal state, what contains each run's processes, the crash
// handlers. Says once what containment cannot promise.
void prepare_process() {
  platform::reserve_standard_descriptors();
  platform::set_startup_signal_state();
  for (const std::string& gap : platform::prepare_containment()) {
    std::cerr << "warning: " << gap << '\n';
  }
  platform::install_crash_handlers();
}

// Says what had to be ended as the program ended, so that no run passes in silence with a
// process of its tool left running until then.
void end_leftovers(std::ostream& err) {
  if (const std::size_t ended = platform::end_leftover_processes(); ended > 0) {
    err << "warning: " << ended << (ended == 1 ? " process" : " processes")
        << " that tools moved out of their process groups ended only as the program ended\n"
        << std::flush;
  }
}

}  // namespace

int run_main(std::span<const CaseDescriptor> cases, int argc, char** argv) {
  try {
    prepare_process();
  } catch (const std::system_error& error) {
    std::cerr << "error: " << platform::os_error_line(error) << '\n';
    return exit_failure;
  }
  const platform::AlternateSignalStack crash_stack;
  platform::StandardOutputBuffer output_buffer;
  std::ostream out(&output_buffer);
  const int status =
      run_main_with(cases, argc, argv, {out, std::cerr, platform::standard_output_is_terminal()});
  out.flush();
  end_leftovers(std::cerr);
  return status;
}

}  // namespace harness
