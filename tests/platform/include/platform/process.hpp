// Runs one executable as a child process under a time limit and captures everything it writes.
//
// The child starts in a process group of its own with all three standard streams as pipes. Its
// standard input is closed, unwritten, as soon as the waiting begins; standard output and standard
// error are read to their end concurrently, so a child that writes a lot to either never blocks.
// At the time limit the whole group is killed and the child is waited for. When the child has
// exited but a descendant still holds the output pipes, the run waits a short grace and then ends
// that group too, so no run blocks much longer than its limit.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <initializer_list>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace platform {

// How much of each output stream a run keeps: the first half of it and the last half. A stream
// that runs past it loses the bytes in between, and the run counts them.
constexpr std::size_t capture_limit_bytes = std::size_t{64} << 20;

// The outcome of one finished run.
struct CapturedRun {
  std::optional<int> exit_code;      // the child's exit status; absent when a signal ended it
  std::optional<int> ending_signal;  // the signal that ended the child, when one did
  std::string standard_output;       // what was kept of standard output: all of it, or its
                                     // first and last capture_limit_bytes / 2 bytes
  std::string standard_error;        // the same for standard error
  std::uint64_t standard_output_omitted = 0;  // bytes left out between head and tail
  std::uint64_t standard_error_omitted = 0;   // the same for standard error
  bool timed_out = false;           // the time limit passed and the child's group was killed
  bool killed_descendants = false;  // after the child ended, a descendant held the output pipes
                                    // past the grace and had to be killed
};

// Everything one run needs; validated in one place before anything is started.
struct ProcessOptions {
  std::filesystem::path program;       // absolute path of the executable, used as it is: never
                                       // searched for, never checked for beforehand
  std::vector<std::string> arguments;  // the arguments after the program name, in order
  std::vector<std::pair<std::string, std::string>> environment;  // set over the inherited
                                                                 // environment, later wins
  std::filesystem::path working_directory;  // empty: the caller's working directory
  std::chrono::milliseconds time_limit{0};  // from the start of the waiting; zero: no limit
  std::chrono::milliseconds grace{1000};    // how long descendants may hold the pipes after
                                            // the child ended
};

// A command to build up and run once.
class Command {
 public:
  explicit Command(std::filesystem::path program);

  // Each setter has a second form for a temporary command, so that a chain started on one can
  // end in run(): Command(program).arg("x").time_limit(limit).run().
  Command& env(std::string key, std::string value) &;
  Command&& env(std::string key, std::string value) &&;
  Command& current_dir(std::filesystem::path directory) &;
  Command&& current_dir(std::filesystem::path directory) &&;
  Command& arg(std::string argument) &;
  Command&& arg(std::string argument) &&;
  Command& args(std::initializer_list<std::string> arguments) &;
  Command&& args(std::initializer_list<std::string> arguments) &&;
  Command& time_limit(std::chrono::milliseconds limit) &;
  Command&& time_limit(std::chrono::milliseconds limit) &&;
  Command& grace(std::chrono::milliseconds grace) &;
  Command&& grace(std::chrono::milliseconds grace) &&;

  const ProcessOptions& options() const { return options_; }

  // Runs the command to its end, or kills it at its time limit. Throws std::system_error with the
  // operating system's error when the child cannot be started (missing, not executable, bad
  // working directory) or waited for, and std::invalid_argument when the options are unusable
  // (empty or relative program, negative limit or grace, an environment key that is empty or
  // holds '=', a NUL byte in any text).
  CapturedRun run() &&;

 private:
  ProcessOptions options_;
};

// Runs one child as described by options; the same contract as Command::run.
CapturedRun run_to_completion(const ProcessOptions& options);

// Kills, with SIGKILL, every direct child of this process and the process group it leads. The
// harness calls it, repeatedly, while it is interrupted, so that no tool outlives the program; the
// runs those children belong to then end as if their children had died of a signal.
void kill_child_process_groups() noexcept;

}  // namespace platform
