// The harness entry: command line, selection, then either a listing or a run whose results go to
// the chosen reporter and, on request, a JUnit file. All run state lives in objects owned here.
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
#include "platform/signals.hpp"
#include "platform/this_process.hpp"
#include "reporters.hpp"
#include "runner.hpp"
#include "selection.hpp"

namespace harness {

namespace {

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
  if (signal == SIGINT) {
    return exit_interrupted_int;
  }
  if (signal == SIGTERM) {
    return exit_interrupted_term;
  }
  return summary.failed == 0 ? exit_success : exit_failure;
}

int run_selection(const Selection& selection, const RunConfig& config, const std::string& suite,
                  const OutputStreams& streams) {
  const platform::TerminationSignalBlock blocked;
  const std::unique_ptr<Reporter> reporter = make_reporter(config, streams);
  reporter->run_started(selection.cases.size());
  RunOutcome outcome;
  int signal = 0;
  {
    const InterruptWatcher watcher;
    outcome = run_cases(selection, config.test_threads, *reporter, watcher);
    signal = watcher.signal();
  }
  if (signal == 0) {
    // A signal that came too late for the watcher still counts, rather than killing the process
    // once the mask is restored after the report.
    signal = platform::wait_for_termination_signal(std::chrono::nanoseconds{0});
  }
  outcome.summary.was_interrupted = signal != 0;
  reporter->run_ended(outcome.summary, outcome.results);
  const int status = exit_status_of(signal, outcome.summary);
  if (config.junit_path &&
      !write_junit(*config.junit_path, junit_document(suite, outcome.summary, outcome.results),
                   streams.err) &&
      status == exit_success) {
    return exit_failure;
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

int run_main(std::span<const CaseDescriptor> cases, int argc, char** argv) {
  return run_main_with(cases, argc, argv,
                       {std::cout, std::cerr, platform::standard_output_is_terminal()});
}

}  // namespace harness
