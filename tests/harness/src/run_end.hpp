// How a run of the cases ends, apart from the entry that starts it: the exit status, the JUnit
// file, the delivery of the report (written by a thread of its own and waited for with bounds a
// signal can end), the naming of sandboxes left behind and of leftover processes, and the end of
// a run that cannot wait any more for what it started.
#pragma once

#include <cerrno>
#include <chrono>
#include <fstream>
#include <functional>
#include <ostream>
#include <span>
#include <string>
#include <string_view>
#include <system_error>

#include "entry.hpp"
#include "harness/harness.hpp"
#include "interruption.hpp"
#include "platform/os_error.hpp"
#include "platform/standard_output.hpp"
#include "results.hpp"

namespace harness {

// A run ended by signal N exits with this plus N, as a shell reports a process the signal killed.
constexpr int exit_signal_base = 128;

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

// How long an ending run still gives a report's reader to take what is queued, once the run has
// decided not to wait for it (a second signal, or the grace over): a reader that reads at all
// takes a few lines far sooner.
constexpr std::chrono::milliseconds final_flush_bound{250};

// Where the report goes and how far it got. The program's standard output is written by a
// thread of its own, and can be waited for with a bound; any other stream (a test's) is written
// as it goes.
class ReportDelivery {
 public:
  explicit ReportDelivery(const OutputStreams& streams)
      : streams_(streams),
        buffer_(dynamic_cast<platform::StandardOutputBuffer*>(streams.out.rdbuf())) {}

  // Flushes the report and waits until it is written (or a write failed: true) or the run is
  // to be abandoned (false), taking the termination signals meanwhile.
  bool wait_written(Interruption& interruption) {
    streams_.out.flush();
    if (buffer_ == nullptr) {
      return true;
    }
    buffer_->on_written([&interruption] { interruption.wake(); });
    const bool written = interruption.wait_until([this] { return buffer_->is_written(); });
    buffer_->on_written({});
    return written;
  }

  // Gives the reader at most final_flush_bound to take what is queued.
  void flush_briefly() {
    streams_.out.flush();
    if (buffer_ != nullptr) {
      buffer_->wait_written(final_flush_bound);
    }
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

// The exit status of a run that ended with summary, or by signal (0: none).
int exit_status_of(int signal, const RunSummary& summary);

// The status of a run whose report (or listing) is written, by what became of the writing: a
// reader that went away ends it as SIGPIPE would, any other failure is said once on err.
int status_after_delivery(int status, const ReportDelivery& delivery, std::string_view what,
                          std::ostream& err);

// Names on err each sandbox that the cases could not delete, so that a green run does not
// leave them in TMPDIR unseen.
void say_sandboxes_left(std::span<const CaseResult> results, std::ostream& err);

// Ends a run that cannot wait any more for what it started or for its report's reader: what the
// stuck threads would have cleaned up is cleaned from here, the report's reader gets a last
// moment, and the process ends before anything of the program's is destroyed under those threads.
[[noreturn]] void end_abandoned_run(int status, const OutputStreams& streams,
                                    ReportDelivery& delivery);

// Says what had to be ended as the program ended, so that no run passes in silence with a
// process of its tool left running until then.
void end_leftovers(std::ostream& err);

}  // namespace harness
