// A small program on the harness with one case of each kind, whose output the golden tests,
// the JUnit test and the interruption tests check from the outside.
#include <array>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>

#include "harness/case_notes.hpp"
#include "harness/checks.hpp"
#include "harness/harness.hpp"
#include "platform/process.hpp"

namespace {

using namespace std::string_literals;

void fails_condition() {
  harness::check(false, "!bodies.empty()");
}

void fails_exit_code() {
  harness::check_eq(1, 0, "listener exited non-zero: got code=1 stderr=boom");
}

void leaky_passes() {
  harness::mark_leaky("killed 1 leftover process group");
}

void passes() {}

void reports_control_bytes() {
  harness::fail("got: a\0b \x1b[31m \xff <tag> & end"s);
}

void setup_error() {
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
          .args({"-c", "echo $$ > \"$0\"; exec /bin/sleep 60", pid_file})
          .run();
  harness::check(run.exit_code.has_value(), "run.exit_code.has_value()");
}

constexpr harness::CaseDescriptor active(std::string_view name, void (*body)()) {
  return {name, false, std::nullopt, {__FILE__, 1}, body};
}

constexpr harness::CaseDescriptor ignored(std::string_view name, std::string_view reason,
                                          void (*body)()) {
  return {name, true, reason, {__FILE__, 1}, body};
}

constexpr std::array cases{
    active("fails_condition", fails_condition),
    active("fails_exit_code", fails_exit_code),
    ignored("ignored_gap", "HARNESS GAP: needs a stub; covered by unit tests", passes),
    active("leaky_passes", leaky_passes),
    active("passes", passes),
    active("reports_control_bytes", reports_control_bytes),
    active("setup_error", setup_error),
    ignored("sleeps_until_interrupted", "waits for a signal; run by the interruption tests",
            sleeps_until_interrupted),
};
static_assert(harness::names_in_byte_order(cases));

}  // namespace

int main(int argc, char** argv) {
  return harness::run_main(cases, argc, argv);
}
