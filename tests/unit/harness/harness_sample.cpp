// A small program on the harness with one case of each kind, whose output the golden tests,
// the JUnit test, the kept-sandbox test and the interruption tests check from the outside.
#include <array>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <iostream>
#include <string>
#include <system_error>

#include "harness/case_notes.hpp"
#include "harness/checks.hpp"
#include "harness/harness.hpp"
#include "platform/files.hpp"
#include "platform/os_error.hpp"
#include "platform/process.hpp"
#include "platform/temp_dir.hpp"

namespace {

using namespace std::string_literals;

// A sandbox home owned the way the program's cases own theirs: removed when the case ends, kept
// and named in a note when the case fails and the run asked for that, and named in a note when
// it could not be removed.
class SampleSandbox {
 public:
  SampleSandbox() : directory_(platform::TempDir::create()) {}
  ~SampleSandbox() {
    if (std::uncaught_exceptions() > 0 && harness::keep_failed_sandboxes()) {
      harness::add_note("sandbox kept: " + directory_.keep().string());
      return;
    }
    const std::filesystem::path path = directory_.path();
    if (const std::error_code error = directory_.remove()) {
      // The note, and a line on standard error at the end of the run.
      harness::note_sandbox_left(path.string(), platform::os_error_text(error));
    }
  }
  SampleSandbox(const SampleSandbox&) = delete;
  SampleSandbox& operator=(const SampleSandbox&) = delete;

  const std::filesystem::path& path() const { return directory_.path(); }

 private:
  platform::TempDir directory_;  // the sandbox home
};

HARNESS_CASE(fails_condition) {
  harness::check(false, "!bodies.empty()");
}

HARNESS_CASE(fails_exit_code) {
  harness::check_eq(1, 0, "listener exited non-zero: got code=1 stderr=boom");
}

HARNESS_CASE(fails_with_output_and_note) {
  std::cout << "listener started\n" << std::flush;
  std::cerr << "warning: slow disk\n";
  std::clog << "retrying";
  harness::add_note("stopped at its 15 s limit");
  harness::check_eq(std::nullopt, 0, "listener got code=None");
}

HARNESS_CASE(keeps_sandbox_when_failing) {
  const SampleSandbox sandbox;
  platform::write_file(sandbox.path() / "spool.db", "evidence");
  harness::fail("spool has no commune event");
}

HARNESS_CASE(leaky_passes) {
  harness::mark_leaky("killed 1 leftover process group");
}

HARNESS_CASE(passes) {}

HARNESS_CASE(passes_with_output) {
  std::cout << "passes_with_output writes this\n";
  std::cerr << "and so is its standard error\n";
}

HARNESS_CASE(reports_control_bytes) {
  harness::fail("got: a\0b \x1b[31m \xff <tag> & end\r\nliteral \\u{1b}"s);
}

HARNESS_CASE(setup_error) {
  throw std::filesystem::filesystem_error(
      "create_directories", "/sandbox/work",
      std::make_error_code(std::errc::no_such_file_or_directory));
}

// Runs /bin/sleep 60 through the platform's runner, the way cases run the tool, after the shell
// that becomes it has written its pid to the file named by HARNESS_SAMPLE_PID_FILE: only an
// interruption, which kills the child's group, ends this case early.
void sleeps_until_interrupted() {
  const char* pid_file = std::getenv("HARNESS_SAMPLE_PID_FILE");
  harness::check(pid_file != nullptr, "pid_file != nullptr");
  const platform::CapturedRun run =
      platform::Command("/bin/sh")
          .args({"-c", "read p _ </proc/self/stat;echo $p>\"$0\";exec /bin/sleep 60", pid_file})
          .run();
  harness::check(run.exit_code.has_value(), "run.exit_code.has_value()");
}

HARNESS_IGNORED_CASE(ignored_gap, "HARNESS GAP: needs a stub; covered by unit tests");

constexpr std::array cases{
    fails_condition_case,
    fails_exit_code_case,
    fails_with_output_and_note_case,
    ignored_gap_case,
    keeps_sandbox_when_failing_case,
    leaky_passes_case,
    passes_case,
    passes_with_output_case,
    reports_control_bytes_case,
    setup_error_case,
    harness::CaseDescriptor{"sleeps_until_interrupted",
                            true,
                            "waits for a signal; run by the interruption tests",
                            {__FILE__, __LINE__, 5},
                            sleeps_until_interrupted},
};
static_assert(harness::names_in_byte_order(cases));

}  // namespace

int main(int argc, char** argv) {
  return harness::run_main(cases, argc, argv);
}
