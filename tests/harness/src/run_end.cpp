// How a run of the cases ends; see run_end.hpp.
#include "run_end.hpp"

#include <csignal>
#include <string>

#include "platform/process.hpp"
#include "platform/temp_dir.hpp"
#include "platform/this_process.hpp"

namespace harness {

namespace {

// The line that names a sandbox left behind ("PATH: REASON").
std::string sandbox_left_line(std::string_view left) {
  return "warning: sandbox not removed: " + std::string(left) + "\n";
}

}  // namespace

int exit_status_of(int signal, const RunSummary& summary) {
  if (signal != 0) {
    return exit_signal_base + signal;
  }
  return summary.failed == 0 ? exit_success : exit_failure;
}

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

// Says what had to be ended as the program ended, so that no run passes in silence with a
// process of its tool left running until then.
void end_leftovers(std::ostream& err) {
  if (const std::size_t ended = platform::end_leftover_processes(); ended > 0) {
    err << "warning: " << ended << (ended == 1 ? " process" : " processes")
        << " that tools moved out of their process groups ended only as the program ended\n"
        << std::flush;
  }
}

}  // namespace harness
