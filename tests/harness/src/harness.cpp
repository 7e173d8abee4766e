// The harness entry: command line, selection, then either a listing or a run whose results go to
// the chosen reporter and, on request, a JUnit file.
//
// How a run ends is settled here too. At start the program sets the signal state it relies on,
// becomes the child subreaper, starts the guardian that outlives a SIGKILL of the program, and
// installs the crash handlers. A termination signal (or a report whose reader went away) ends
// the run with 128 + the signal; cases stuck past the interrupt grace are abandoned, their
// sandboxes removed from here, and the process ends at once. Any other failure to write the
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

// The JUnit file, opened before the cases run so that a path that cannot be written costs no run.
class JunitFile {
 public:
  explicit JunitFile(const std::string& path)
      : path_(path), file_(path, std::ios::binary | std::ios::trunc), open_error_(errno) {}

  bool is_open() const { return file_.is_open(); }

  // Writes the document; false, with one line on err, when it cannot be written.
  bool write(const std::string& document, std::ostream& err) {
    int error = open_error_;
    if (file_.is_open()) {
      file_ << document;
      file_.close();
      error = errno;
      if (file_) {
        return true;
      }
    }
    say_unwritable(error, err);
    return false;
  }

  // One line on err: the file cannot be written, and why.
  void say_unwritable(int error, std::ostream& err) const {
    err << "error: cannot write the JUnit report '" << path_
        << "': " << platform::os_error_text(std::error_code(error, std::system_category())) << '\n'
        << std::flush;
  }

  int open_error() const { return open_error_; }

 private:
  std::string path_;    // as given on the command line
  std::ofstream file_;  // open from the start of the run until the document is written
  int open_error_;      // errno when the file could not be opened
};

int exit_status_of(int signal, const RunSummary& summary) {
  if (signal != 0) {
    return exit_signal_base + signal;
  }
  return summary.failed == 0 ? exit_success : exit_failure;
}

// How long an ending run still gives a report's reader to take what is queued, once the run has
// decided not to wait for it (a second signal, or the grace over): a reader that reads at all
// takes a few lines far sooner.
constexpr std::chrono::milliseconds final_flush_bound{250};

// How often a wait for the report looks whether it should give up.
constexpr std::chrono::milliseconds delivery_tick{20};

// Where the report goes and how far it got. The program's standard output is written by a
// thread of its own, and can be waited for with a bound; any other stream (a test's) is written
// as it goes.
class ReportDelivery {
 public:
  explicit ReportDelivery(const OutputStreams& streams)
      : streams_(streams),
        buffer_(dynamic_cast<platform::StandardOutputBuffer*>(streams.out.rdbuf())) {}

  // Flushes the report and waits until it is written, or until give_up() says to stop waiting
  // (asked every delivery_tick); true when it was written or a write failed.
  template <class GiveUp>
  bool wait_written(GiveUp give_up) {
    streams_.out.flush();
    if (buffer_ == nullptr) {
      return true;
    }
    while (!buffer_->wait_written(delivery_tick)) {
      if (give_up()) {
        return false;
      }
    }
    return true;
  }

  // Gives the reader at most final_flush_bound to take what is queued.
  void flush_briefly() {
    const auto deadline = std::chrono::steady_clock::now() + final_flush_bound;
    wait_written([deadline] { return std::chrono::steady_clock::now() >= deadline; });
  }

  // The errno of a failed write of the report, or 0.
  int error() const {
    if (buffer_ != nullptr) {
      return buffer_->error();
    }
    return streams_.out.good() ? 0 : EIO;
  }

  // Tells listener, on the writer's thread, of the first failed write; empty: nobody.
  void on_failure(std::function<void(int)> listener) {
    if (buffer_ != nullptr) {
      buffer_->on_failure(std::move(listener));
    }
  }

 private:
  const OutputStreams& streams_;            // where the report goes
  platform::StandardOutputBuffer* buffer_;  // the writer under streams_.out, when it is one
};

// The status of a run whose report (or listing) is written, by what became of the writing: a
// reader that went away ends it as SIGPIPE would, any other failure is said once on err.
int status_after_delivery(int status, const ReportDelivery& delivery, std::string_view what,
                          std::ostream& err) {
  const int error = delivery.error();
  if (error == 0) {
    return status;
  }
  if (error == EPIPE) {
    return status == exit_success || status == exit_failure ? exit_signal_base + SIGPIPE : status;
  }
  err << "error: cannot write the " << what << ": "
      << platform::os_error_text(std::error_code(error, std::system_category())) << '\n'
      << std::flush;
  return status == exit_success ? exit_failure : status;
}

// The line that names a sandbox left behind ("PATH: REASON").
std::string sandbox_left_line(std::string_view left) {
  return "warning: sandbox not removed: " + std::string(left) + "\n";
}

// Names on err each sandbox that the cases could not delete, so that a green run does not
// leave them in TMPDIR unseen.
void say_sandboxes_left(std::span<const CaseResult> results, std::ostream& err) {
  for (const CaseResult& result : results) {
    for (const std::string& left : result.undeleted) {
      err << sandbox_left_line(left);
    }
  }
  err << std::flush;
}

// Ends a run that cannot wait any more for what it started or for its report's reader: what the
// stuck threads would have cleaned up is cleaned from here, the report's reader gets a last
// moment, and the process ends before anything of the program's is destroyed under those threads.
[[noreturn]] void end_abandoned_run(int status, const OutputStreams& streams,
                                    ReportDelivery& delivery) {
  platform::kill_child_process_groups();
  for (const platform::TreeLeft& left : platform::remove_live_temp_dirs()) {
    streams.err << sandbox_left_line(left.path.string() + ": " +
                                     platform::os_error_text(left.error));
  }
  platform::end_leftover_processes();
  streams.err.flush();
  delivery.flush_briefly();
  platform::end_process_now(status);
}

// Makes the watcher, whose thread the system may refuse.
std::shared_ptr<InterruptWatcher> start_watcher() {
  try {
    return std::make_shared<InterruptWatcher>();
  } catch (const std::system_error& error) {
    throw ThreadStartFailure{error.code()};
  }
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
  const std::shared_ptr<InterruptWatcher> watcher = start_watcher();
  // A reader that went away ends the run as a signal would, at once.
  delivery.on_failure([watcher](int error) {
    if (error == EPIPE) {
      watcher->interrupt(SIGPIPE);
    }
  });
  reporter->run_started(selection.cases.size());
  RunOutcome outcome = run_cases(selection, config.test_threads, reporter, watcher);
  // A signal that came too late for the watcher still counts, rather than being lost.
  if (watcher->signal() == 0) {
    if (const int late = platform::wait_for_termination_signal(std::chrono::nanoseconds{0})) {
      watcher->interrupt(late);
    }
  }
  outcome.summary.was_interrupted = watcher->signal() != 0;
  reporter->run_ended(outcome.summary, outcome.results);
  // A reader slower than the run gets all the time it needs, unless a signal says otherwise.
  const bool written =
      outcome.abandoned || delivery.wait_written([&watcher] { return watcher->must_abandon(); });
  delivery.on_failure({});
  say_sandboxes_left(outcome.results, streams.err);
  int status = status_after_delivery(exit_status_of(watcher->signal(), outcome.summary), delivery,
                                     "report", streams.err);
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
  int signal = 0;
  if (!delivery.wait_written([&signal] {
        signal = platform::wait_for_termination_signal(std::chrono::nanoseconds{0});
        return signal != 0;
      })) {
    streams.err.flush();
    platform::end_process_now(exit_signal_base + signal);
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
      const platform::OrphanReaper reaper;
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
