// The harness entry: command line, selection, then either a listing or a run whose results go to
// the chosen reporter and, on request, a JUnit file.
//
// At start the program sets the signal state it relies on and installs the crash handlers. How
// runs are contained (the trials of the namespaces, the guardian where there are none) is found
// on this thread while the first cases lay out their sandboxes, and said once; how the run then
// ends (its status, the report's delivery, the JUnit file, abandonment) is
// run_end.cpp's. A termination signal (or a report whose reader went away) ends
// the run with 128 + the signal (this thread takes the signals while it waits for the cases and
// for the report); cases stuck past the interrupt grace are abandoned, their sandboxes removed from
// here, and the process ends at once. Any other failure to write the
// report makes the status non-zero. The report reaches standard output through a writer thread
// (platform::StandardOutputBuffer), so nothing here ever waits on the report's reader without a
// bound that a signal can end; the JUnit file is opened before the first case and written last.
#include "harness/harness.hpp"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <memory>
#include <new>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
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
#include "run_end.hpp"
#include "selection.hpp"
#include "worker_pool.hpp"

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
  // Whatever drives a terminal (or a pager fed colours, or a log shown on one later) is shown,
  // not obeyed.
  const bool shows_controls = color || streams.out_is_terminal || config.show_controls;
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

int run_selection(const Selection& selection, const RunConfig& config, const std::string& suite,
                  const OutputStreams& streams) {
  std::optional<JunitFile> junit;
  if (config.junit_path) {
    junit.emplace(*config.junit_path);
    if (!junit->is_open()) {
      junit->say_unwritable(junit->open_error(), streams.err);
      return exit_failure;
    }
  }
  const platform::TerminationSignalBlock blocked;
  ReportDelivery delivery(streams);
  const std::shared_ptr<Reporter> reporter = make_reporter(config, streams);
  const auto interruption = std::make_shared<Interruption>();
  // A reader that went away ends the run as a signal would, at once.
  delivery.on_failure([interruption](int error) {
    if (error == EPIPE) {
      interruption->interrupt(SIGPIPE);
    }
  });
  reporter->run_started(selection.cases.size());
  std::optional<platform::OrphanReaper> reaper;
  // The first runs wait for what this finds; their cases' set-up comes first.
  const auto find_containment = [&streams, &reaper] {
    for (const std::string& gap : platform::find_containment()) {
      streams.err << "warning: " << gap << '\n';
    }
    streams.err.flush();
    reaper.emplace();
  };
  RunOutcome outcome =
      run_cases(selection, config.test_threads, reporter, interruption, find_containment);
  // A signal that came after the wait for the cases still counts, rather than being lost.
  if (interruption->signal() == 0) {
    if (const int late = platform::wait_for_termination_signal(std::chrono::nanoseconds{0})) {
      interruption->interrupt(late);
    }
  }
  outcome.summary.was_interrupted = interruption->signal() != 0;
  reporter->run_ended(outcome.summary, outcome.results);
  // A reader slower than the run gets all the time it needs, unless a signal says otherwise.
  const bool written = outcome.abandoned || delivery.wait_written(*interruption);
  delivery.on_failure({});
  say_sandboxes_left(outcome.results, streams.err);
  int status = status_after_delivery(exit_status_of(interruption->signal(), outcome.summary),
                                     delivery, "report", streams.err);
  if (junit &&
      !junit->write(junit_document(suite, outcome.summary, outcome.results), streams.err) &&
      status == exit_success) {
    status = exit_failure;
  }
  if (outcome.abandoned || !written) {
    end_abandoned_run(status, streams, delivery);
  }
  return status;
}

// Waits until what a listing or the help text wrote is written; a termination signal while the
// reader does not read ends the program at once with 128 + the signal.
int finish_short_output(int status, const OutputStreams& streams, std::string_view what) {
  ReportDelivery delivery(streams);
  Interruption at_once(std::chrono::nanoseconds{0});
  if (!delivery.wait_written(at_once)) {
    streams.err.flush();
    platform::end_process_now(exit_signal_base + at_once.signal());
  }
  return status_after_delivery(status, delivery, what, streams.err);
}

}  // namespace

int run_main_with(std::span<const CaseDescriptor> cases, int argc, char** argv,
                  const OutputStreams& streams) {
  const ParsedCommandLine parsed = parse_command_line(argc, argv);
  if (const auto* help = std::get_if<HelpRequest>(&parsed)) {
    streams.out << help->text;
    return finish_short_output(exit_success, streams, "help text");
  }
  if (const auto* version = std::get_if<VersionRequest>(&parsed)) {
    streams.out << version->text;
    return finish_short_output(exit_success, streams, "version");
  }
  if (const auto* usage = std::get_if<UsageError>(&parsed)) {
    streams.err << usage->line << '\n' << std::flush;
    return exit_usage;
  }
  const auto& config = std::get<RunConfig>(parsed);
  const Selection selection = select_cases(cases, config);
  if (config.list) {
    list_cases(selection, streams.out);
    return finish_short_output(exit_success, streams, "list");
  }
  if (selection.cases.empty() && names_filters(config)) {
    streams.err << nothing_selected_line(config) << '\n' << std::flush;
    return exit_usage;
  }
  const StreamRouting routing;
  return run_selection(selection, config, suite_name(argc, argv), streams);
}

namespace {

// "error: WHAT: TEXT (os error N)" for a failed step: the step's own words once, then the error.
std::string error_line(const std::system_error& error) {
  std::string_view what = error.what();
  const std::string message = ": " + error.code().message();
  if (what.ends_with(message)) {
    what.remove_suffix(message.size());
  }
  return "error: " + std::string(what) + ": " + platform::os_error_text(error.code());
}

// Puts buffer under std::cout while it lives.
class CoutOnto {
 public:
  explicit CoutOnto(std::streambuf& buffer) : previous_(std::cout.rdbuf(&buffer)) {}
  ~CoutOnto() {
    std::cout.flush();
    std::cout.rdbuf(previous_);
  }
  CoutOnto(const CoutOnto&) = delete;
  CoutOnto& operator=(const CoutOnto&) = delete;

 private:
  std::streambuf* previous_;  // std::cout's own buffer, given back at the end
};

// The process-wide state a run relies on, set before any thread starts: closed standard
// descriptors held by /dev/null, the signal state, the guardian wanted where runs get no
// namespace, the crash handlers.
void prepare_process() {
  platform::reserve_standard_descriptors();
  platform::set_startup_signal_state();
  platform::enable_guardian();
  platform::install_crash_handlers();
}

}  // namespace

int run_main(std::span<const CaseDescriptor> cases, int argc, char** argv) {
  try {
    prepare_process();
  } catch (const std::system_error& error) {
    std::cerr << error_line(error) << '\n';
    return exit_failure;
  }
  const platform::AlternateSignalStack crash_stack;
  std::optional<platform::StandardOutputBuffer> output_buffer;
  try {
    output_buffer.emplace();
  } catch (const std::system_error& error) {
    std::cerr << "error: cannot start writing the report: " << platform::os_error_text(error.code())
              << '\n';
    return exit_failure;
  }
  try {
    std::ostream out(&*output_buffer);
    int status = exit_failure;
    {
      // What passes through to std::cout (--nocapture) joins the report's queue, in order.
      const CoutOnto routed(*output_buffer);
      status = run_main_with(cases, argc, argv,
                             {out, std::cerr, platform::standard_output_is_terminal()});
    }
    end_leftovers(std::cerr);
    return status;
  } catch (const ThreadStartFailure& failure) {
    std::cerr << "error: cannot start a thread: " << platform::os_error_text(failure.error) << '\n';
  } catch (const std::system_error& error) {
    std::cerr << "error: " << platform::os_error_text(error.code()) << '\n';
  } catch (const std::bad_alloc&) {
    std::cerr << "error: out of memory\n";
  }
  end_leftovers(std::cerr);
  return exit_failure;
}

}  // namespace harness
