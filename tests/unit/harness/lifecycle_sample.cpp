// A small program on the harness whose cases end a run in the ways check_interrupt.py provokes:
// a case waiting on a tool with a grandchild (for the termination signals and SIGKILL), a case
// stuck in its sandbox that no interruption reaches, one that comes back only once an abandoned
// run has removed its sandbox, cases that crash, and a case that shows the state a tool starts
// in. Each case that starts
// something writes what it started to the file named by HARNESS_SAMPLE_PID_FILE, one id or path
// a line, the file appearing whole once everything is started.
#include <array>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>

#include "harness/case_notes.hpp"
#include "harness/checks.hpp"
#include "harness/harness.hpp"
#include "platform/process.hpp"
#include "platform/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;

fs::path report_file() {
  const char* path = std::getenv("HARNESS_SAMPLE_PID_FILE");
  harness::check(path != nullptr, "path != nullptr");
  return path;
}

// Starts a shell that writes its own id and its background grandchild's, as its /proc has them, to
// the report file and then waits; only a kill of its group ends it early. In a run's namespace
// those are the namespace's ids, so the checks find the processes by the environment entry they
// inherit instead; the file says that both have started.
platform::RunningChild start_tool_with_grandchild() {
  const std::string script =
      "read -r me rest < /proc/self/stat; sleep 300 & "
      "read -r kid rest < /proc/$me/task/$me/children; "
      "echo $me $kid > \"$0.part\"; mv \"$0.part\" \"$0\"; wait";
  return platform::Command("/bin/sh").args({"-c", script, report_file().string()}).start();
}

void wait_for_report_file() {
  while (!fs::exists(report_file())) {
    std::this_thread::sleep_for(std::chrono::milliseconds{10});
  }
}

void crashes_with_a_tool_running() {
  platform::RunningChild tool = start_tool_with_grandchild();
  wait_for_report_file();
  std::raise(SIGSEGV);
  tool.kill();
}

// Recursion that no compiler can turn into a loop: each frame's bytes are used after the call.
// The bound is far beyond any stack: 4 KiB frames exhaust one long before it.
int deeper(int depth) {
  constexpr int unreachable_depth = 1 << 30;
  if (depth > unreachable_depth) {
    return 0;
  }
  std::array<volatile char, 4096> frame{};
  frame[0] = static_cast<char>(depth);
  return deeper(depth + 1) + frame[0];
}

void overflows_its_stack() {
  harness::check(deeper(0) != 0, "deeper(0) != 0");
}

// Passes half a second after it starts: a case whose end is reported while another still runs.
void passes_after_a_moment() {
  std::this_thread::sleep_for(std::chrono::milliseconds{500});
}

// Runs a tool that shows what it was given: its descriptors, then its signal mask and ignored
// signals. Whatever the program's parent left, that is the three streams and nothing blocked or
// ignored, and the wait for the tool works.
void runs_a_tool_in_a_clean_state() {
  const platform::CapturedRun run =
      platform::Command("/bin/sh")
          .args({"-c",
                 "read -r me rest < /proc/self/stat; ls /proc/$me/fd; exec grep -E "
                 "'^Sig(Blk|Ign):' /proc/self/status"})
          .run();
  harness::check_eq(run.exit_code, std::optional<int>(0), "run.exit_code == Some(0)");
  harness::check_that(
      run.standard_output == "0\n1\n2\nSigBlk:\t0000000000000000\nSigIgn:\t0000000000000000\n",
      [&run] { return "the tool was given: " + run.standard_output; });
}

// Notes how its tool ended, as the program's cases do: a note the harness must not show for the
// kill it made itself.
void sleeps_until_interrupted() {
  platform::RunningChild tool = start_tool_with_grandchild();
  const platform::CapturedRun run = tool.wait();
  if (run.ending_signal) {
    harness::add_note("ended by signal " + std::to_string(*run.ending_signal));
  }
  harness::check(run.exit_code.has_value(), "run.exit_code.has_value()");
}

// Makes its sandbox and starts a tool, says both, and then waits, beyond the reach of the kills
// an interruption makes, until its sandbox is gone: only the end of an abandoned run removes it.
// Then the case returns into a run that has been given up, while its tool is being killed.
void returns_once_its_sandbox_is_gone() {
  platform::TempDir sandbox = platform::TempDir::create();
  platform::RunningChild tool = platform::Command("/bin/sh")
                                    .args({"-c",
                                           "read me rest < /proc/self/stat; echo $me > "
                                           "\"$0.part\"; echo \"$1\" >> \"$0.part\"; "
                                           "mv \"$0.part\" \"$0\"; "
                                           "exec sleep 300",
                                           report_file().string(), sandbox.path().string()})
                                    .start();
  wait_for_report_file();
  while (fs::exists(sandbox.path())) {
    std::this_thread::sleep_for(std::chrono::milliseconds{1});
  }
  tool.kill();
  harness::add_note("returned after its sandbox went");
}

// Makes its sandbox, says where, and then never returns: a case stuck beyond the reach of the
// kills an interruption makes.
void stuck_in_its_sandbox() {
  const platform::TempDir sandbox = platform::TempDir::create();
  const fs::path part = report_file().string() + ".part";
  std::ofstream(part) << sandbox.path().string() << '\n';
  fs::rename(part, report_file());
  for (;;) {
    std::this_thread::sleep_for(std::chrono::hours{1});
  }
}

constexpr harness::CaseDescriptor active(std::string_view name, void (*body)()) {
  return {name, false, std::nullopt, {__FILE__, 1, 1}, body};
}

constexpr std::array cases{
    active("crashes_with_a_tool_running", crashes_with_a_tool_running),
    active("overflows_its_stack", overflows_its_stack),
    active("passes_after_a_moment", passes_after_a_moment),
    active("returns_once_its_sandbox_is_gone", returns_once_its_sandbox_is_gone),
    active("runs_a_tool_in_a_clean_state", runs_a_tool_in_a_clean_state),
    active("sleeps_until_interrupted", sleeps_until_interrupted),
    active("stuck_in_its_sandbox", stuck_in_its_sandbox),
};
static_assert(harness::names_in_byte_order(cases));

}  // namespace

int main(int argc, char** argv) {
  return harness::run_main(cases, argc, argv);
}
