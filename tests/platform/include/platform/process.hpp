// Runs one executable as a child process under a time limit and captures what it writes.
//
// The child starts in a process group of its own with all three standard streams as pipes and no
// other descriptor, every signal at its default and none blocked. Its standard input is closed,
// unwritten, at once; standard output and standard error are read concurrently, so a child that
// writes a lot to either never blocks, and each keeps at most capture_limit_bytes. At the time
// limit the run is ended and the child is waited for. When the child has exited but a descendant
// still holds the output pipes, the run waits a short grace and then ends it too, so no run
// blocks much longer than its limit. Where the kernel allows a PID namespace for each run,
// everything the child started is gone when its run returns, however it moved between groups and
// sessions; elsewhere what left the child's group is ended when the program ends (see
// find_containment).
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace platform {

struct ProcessOptions;
class RunningChild;
namespace detail {
struct ChildRunState;
RunningChild start_validated(const ProcessOptions& options);
}  // namespace detail

// How much of each output stream a run keeps: the first half of it and the last half. A stream
// that runs past it loses the bytes in between, and the run counts them.
constexpr std::size_t capture_limit_bytes = std::size_t{64} << 20;

// How long a run waits for the word of its keeper (the process that holds a run's namespaces):
// its report of the start once it was made, its report of the end once it was told to end. Past
// it the keeper is taken to be stopped (a tool traced it, say) and is killed from outside, which
// ends its namespace and everything in it.
constexpr std::chrono::seconds keeper_answer_bound{5};

// The outcome of one finished run.
struct CapturedRun {
  std::optional<int> exit_code;      // the child's exit status; absent when a signal ended it
  std::optional<int> ending_signal;  // the signal that ended the child, when one did
  std::string standard_output;       // what was kept of standard output: all of it, or its
                                     // first and last capture_limit_bytes / 2 bytes
  std::string standard_error;        // the same for standard error
  std::uint64_t standard_output_omitted = 0;  // bytes left out between head and tail
  std::uint64_t standard_error_omitted = 0;   // the same for standard error
  bool timed_out = false;                     // the time limit passed and the run was ended
  bool pipe_holders_killed = false;           // after the child ended, descendants held the output
                                     // pipes past the grace, were killed, and the pipes then
                                     // closed
  bool pipe_holders_abandoned = false;     // descendants held the output pipes past the grace and
                                           // outlived every kill the run could make: the run
                                           // stopped reading and left them to the end of the
                                           // program
  std::size_t escaped_killed = 0;          // descendants that had left the child's process
                                           // group (a new session, a double fork) and that
                                           // the run found alive and killed as it ended
  std::size_t group_leftovers_killed = 0;  // with a namespace: processes the child left in its
                                           // own group when it ended (zombies included), killed
                                           // with the group
  bool keeper_unanswered = false;  // the run's keeper did not answer within its bound once told
                                   // to end (a tool stopped it) and was killed from outside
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

// One started run, until it is waited for. Move-only.
//
// The run is killed (SIGKILL) when the thread that started it ends, and when this process dies,
// so the thread that starts a child must be the one that waits for it, or outlive it. Released
// without being waited for, it ends the run and reaps what it must.
class RunningChild {
 public:
  RunningChild(RunningChild&& other) noexcept;
  RunningChild& operator=(RunningChild&& other) noexcept;
  RunningChild(const RunningChild&) = delete;
  RunningChild& operator=(const RunningChild&) = delete;
  ~RunningChild();

  // The process that stands for the run and is the last of it to end: the keeper of its PID
  // namespace, or where there is none the child, whose id is also its group's.
  int pid() const noexcept;

  // Ends the run with SIGKILL; wait() then reports how it ended.
  void kill() noexcept;

  // Reads both output streams to their end while waiting for the child, ends the run at the
  // time limit (counted from the start), gives descendants holding the pipes the grace, ends
  // what the child left behind, and reaps the child. Afterwards this object owns nothing.
  // Throws std::system_error when the wait itself fails, std::logic_error when the child was
  // already waited for.
  CapturedRun wait();

 private:
  friend RunningChild detail::start_validated(const ProcessOptions& options);
  explicit RunningChild(std::unique_ptr<detail::ChildRunState> state) noexcept;
  std::unique_ptr<detail::ChildRunState> state_;  // the child and its pipes; null once waited
                                                  // for or moved from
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

  // Runs the command to its end, or kills it at its time limit. Throws std::system_error with the
  // operating system's error when the child cannot be started (missing, not executable, bad
  // working directory) or waited for, and std::invalid_argument when the options are unusable
  // (empty or relative program, negative limit or grace, an environment key that is empty or
  // holds '=', a NUL byte in any text).
  CapturedRun run() &&;

  // Starts the command and hands the running child back; the same errors as run().
  RunningChild start() &&;

 private:
  ProcessOptions options_;
};

// Reaps, at once, the keepers of the calling thread's ended runs. A run whose keeper found
// nothing of the tool left returns while the keeper still exits (its namespaces' teardown takes a
// while); the thread's next run, or its end, reaps it otherwise. For a caller that needs no child
// of this process left at all.
void finish_ended_runs() noexcept;

// Kills, with SIGKILL, every running run and every other child of this process (descendants of
// ended runs it adopted as their subreaper, where runs have no namespace). The harness calls it,
// repeatedly, while it is interrupted, so that no tool outlives the program; the runs then end
// as if their children had died of a signal.
void kill_child_process_groups() noexcept;

// Kills and reaps every child this process still has once no run is running any more: where
// runs have no namespace, the descendants of earlier runs that left their run's group. Waits at
// most a short bound for them to die. Returns how many were still running.
std::size_t end_leftover_processes() noexcept;

// Where runs have no namespace, what leaves a run's group is adopted by this process when its
// parent ends; while an OrphanReaper lives, each adopted process that has ended is reaped within
// a tick, so that a tool leaving many short-lived processes cannot fill the machine's process
// table with zombies until the program ends. Does nothing where runs have namespaces (their
// keepers reap), and nothing when no thread can be had (the end of the program reaps them).
// Make it once containment is found (find_containment).
class OrphanReaper {
 public:
  OrphanReaper() noexcept;
  ~OrphanReaper();
  OrphanReaper(const OrphanReaper&) = delete;
  OrphanReaper& operator=(const OrphanReaper&) = delete;

 private:
  void reap_until_stopped();

  std::mutex lock_;               // guards stopped_
  std::condition_variable wake_;  // told when stopped_ is set
  bool stopped_ = false;          // the reaper is to end
  std::thread thread_;            // the reaping; not joinable when there is nothing to reap
};

// Asks that where runs cannot have a PID namespace, a small guardian process be started as
// containment is found: if this process dies suddenly (SIGKILL, the OOM killer), it kills the
// group of every child still running. Call it before any thread starts.
void enable_guardian() noexcept;

// Finds out, once, how this machine lets runs be contained, and sets up what that needs: where
// each run can have a PID namespace, nothing; elsewhere this process becomes the child subreaper
// and starts the guardian, when enabled. The first run does this itself when
// it comes first; calling it on another thread while the first runs are being prepared takes the
// trials off their way (a later call waits for the first and then only reads). Returns one line
// for each guarantee that does not hold here, naming the call the kernel refused, for the
// program to say once.
std::vector<std::string> find_containment();

}  // namespace platform
