// Starting a child and waiting for it: the pipes, the clone that makes the child, one poll loop
// over both output pipes and the child's pidfd, the kills at the time limit and after the grace,
// and the reaping.
//
// clone(CLONE_VM | CLONE_VFORK) rather than posix_spawn or fork: the child has to set its
// parent-death signal and close every inherited descriptor before exec, which posix_spawn cannot
// do, and unlike fork it copies nothing of this process, whose memory can be large. It is made
// on the calling thread, the one that then waits for it, because the parent-death signal follows
// the thread that made the child.
//
// Descriptors: the cases start children from several threads at once, so any descriptor that is
// not close-on-exec from the moment it exists can slip into another thread's child before that
// child closes what it does not own. Every pipe comes from pipe2 with O_CLOEXEC, and the pidfd
// clone makes is close-on-exec itself.
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <climits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "bounded_capture.hpp"
#include "child_start.hpp"
#include "descendants.hpp"
#include "posix.hpp"

// glibc's clone under its second name. ThreadSanitizer intercepts clone() and treats the call as
// a fork, running its own fork bookkeeping in a child that shares this process's memory, which
// corrupts its view of the parent's threads; __clone is the same function and is not intercepted.
extern "C" int __clone(int (*function)(void*), void* stack, int flags, void* argument,  // NOLINT
                       ...);

namespace platform {
namespace detail {
namespace {

using Clock = std::chrono::steady_clock;

// The stack the child runs on until exec: it only makes system calls through a few frames.
constexpr std::size_t child_stack_bytes = std::size_t{64} * 1024;

// Both ends of one pipe.
struct Pipe {
  FileDescriptor read_end;   // where bytes come out
  FileDescriptor write_end;  // where bytes go in
};

Pipe make_pipe() {
  std::array<int, 2> ends{};
  if (::pipe2(ends.data(), O_CLOEXEC) != 0) {
    throw_os_error(errno, "cannot create a pipe");
  }
  return Pipe{FileDescriptor(ends[0]), FileDescriptor(ends[1])};
}

// Only our end is made non-blocking: the flag belongs to the open pipe, not to the descriptor, so
// setting it through pipe2 would hand the child a non-blocking standard stream as well.
void make_non_blocking(const FileDescriptor& fd) {
  const int flags = ::fcntl(fd.get(), F_GETFL);
  if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags | O_NONBLOCK) != 0) {
    throw_os_error(errno, "cannot make a pipe non-blocking");
  }
}

// argv or envp for execve: pointers into texts, then a null pointer.
std::vector<char*> null_terminated(std::vector<std::string>& texts) {
  std::vector<char*> pointers;
  pointers.reserve(texts.size() + 1);
  for (std::string& text : texts) {
    pointers.push_back(text.data());
  }
  pointers.push_back(nullptr);
  return pointers;
}

std::vector<std::string> inherited_environment() {
  std::vector<std::string> entries;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    entries.emplace_back(*entry);
  }
  return entries;
}

// Blocks every signal in the calling thread while it lives, so that no handler of ours runs in
// the child while it still shares our memory and stack-less state.
class AllSignalsBlocked {
 public:
  AllSignalsBlocked() {
    sigset_t all;
    ::sigfillset(&all);
    ::pthread_sigmask(SIG_SETMASK, &all, &previous_);
  }
  ~AllSignalsBlocked() { ::pthread_sigmask(SIG_SETMASK, &previous_, nullptr); }
  AllSignalsBlocked(const AllSignalsBlocked&) = delete;
  AllSignalsBlocked& operator=(const AllSignalsBlocked&) = delete;

 private:
  sigset_t previous_{};  // the thread's mask before, restored on release
};

// Waits for the child's end and releases its zombie. Throws std::system_error when the wait
// fails (SIGCHLD ignored by someone, say, so the kernel reaped the child itself): a run never
// takes a failed wait for an ending without an exit code.
siginfo_t reap(pid_t pid) {
  siginfo_t info{};
  while (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED) != 0) {
    if (errno != EINTR) {
      throw_os_error(errno, "cannot wait for the child " + std::to_string(pid));
    }
  }
  return info;
}

// Reaps a child whose run is being abandoned with an error of its own, which a failed wait must
// not replace.
void reap_quietly(pid_t pid) noexcept {
  siginfo_t info{};
  while (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED) != 0 && errno == EINTR) {
  }
}

// A child just cloned: its id, and a pidfd the kernel made with it, so the child can be watched
// even if it has already ended and been reaped by the kernel (SIGCHLD ignored).
struct ClonedChild {
  pid_t pid = -1;        // the child's id
  FileDescriptor pidfd;  // readable once the child has ended
};

// Clones the child, which runs start_child_process and then the program. Returns it once it has
// exec'd; throws the errno of the step that failed, after reaping the failed child.
ClonedChild clone_child(ChildPlan& plan) {
  const std::unique_ptr<char[]> stack(new char[child_stack_bytes]);
  pid_t pid = -1;
  int pidfd = -1;
  {
    const AllSignalsBlocked blocked;
    pid = ::__clone(start_child_process, stack.get() + child_stack_bytes,
                    CLONE_VM | CLONE_VFORK | CLONE_PIDFD | SIGCHLD, &plan, &pidfd);
  }
  if (pid < 0) {
    throw_os_error(errno, std::string("cannot start ") + plan.program);
  }
  ClonedChild child{pid, FileDescriptor(pidfd)};
  if (plan.start_error != 0) {
    reap_quietly(pid);
    throw_os_error(plan.start_error, std::string("cannot start ") + plan.program);
  }
  return child;
}

// Milliseconds for poll until the deadline, rounded up so that poll does not wake just before
// it and spin; -1 (wait for ever) when there is none.
int poll_timeout(std::optional<Clock::time_point> deadline) {
  if (!deadline) {
    return -1;
  }
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now());
  return static_cast<int>(std::clamp<std::chrono::milliseconds::rep>(left.count(), 0, INT_MAX));
}

// Our read ends of the child's standard output and standard error and what is kept of each.
class OutputCapture {
 public:
  static constexpr std::size_t output = 0;  // index of standard output
  static constexpr std::size_t error = 1;   // index of standard error

  OutputCapture(FileDescriptor output_end, FileDescriptor error_end)
      : kept_{BoundedCapture(capture_limit_bytes), BoundedCapture(capture_limit_bytes)} {
    streams_[output] = std::move(output_end);
    streams_[error] = std::move(error_end);
  }

  bool any_open() const noexcept { return streams_[0].is_open() || streams_[1].is_open(); }
  int fd(std::size_t stream) const noexcept { return streams_[stream].get(); }

  // Reads one chunk; closes the stream at its end or when reading fails. One chunk per wake-up
  // keeps a child that never stops writing from holding the loop past its deadlines.
  // Returns whether more may be waiting.
  bool read_chunk(std::size_t stream) {
    const ssize_t got = ::read(streams_[stream].get(), chunk_.data(), chunk_.size());
    if (got > 0) {
      kept_[stream].append(std::string_view(chunk_.data(), static_cast<std::size_t>(got)));
      return true;
    }
    if (got < 0 && (errno == EAGAIN || errno == EINTR)) {
      return false;
    }
    streams_[stream].reset();
    return false;
  }

  // Reads what is in both pipes until each ends or until the deadline, then closes them: after
  // the grace no descendant may keep the run waiting, not even one no kill could reach.
  // Returns whether both pipes reached their end.
  bool drain_until(Clock::time_point deadline) {
    while (any_open() && Clock::now() < deadline) {
      std::array<pollfd, 2> watched{{{fd(output), POLLIN, 0}, {fd(error), POLLIN, 0}}};
      if (::poll(watched.data(), watched.size(), poll_timeout(deadline)) < 0 && errno != EINTR) {
        break;
      }
      for (std::size_t stream : {output, error}) {
        if (watched[stream].revents != 0) {
          read_chunk(stream);
        }
      }
    }
    const bool ended = !any_open();
    streams_[output].reset();
    streams_[error].reset();
    return ended;
  }

  void move_into(CapturedRun& run) {
    run.standard_output = kept_[output].take();
    run.standard_output_omitted = kept_[output].omitted();
    run.standard_error = kept_[error].take();
    run.standard_error_omitted = kept_[error].omitted();
  }

 private:
  std::array<FileDescriptor, 2> streams_;  // our read ends; closed once a stream has ended
  std::array<BoundedCapture, 2> kept_;     // what is kept of each stream
  std::array<char, std::size_t{64} * 1024> chunk_{};  // one read's bytes on their way into kept_
};

// How long the pipes may still take to reach their end once every holder has been killed: the
// kernel closes a killed process's descriptors as it dies, well within this.
constexpr std::chrono::milliseconds pipes_end_after_kill{100};

}  // namespace

// The started child and everything its run owns. Until it is reaped its zombie keeps its process
// id, and with it the group's id, from being reused, so killing the group stays safe for as long
// as this object owns the child.
struct ChildRunState {
  ChildRunState(ClonedChild child, const ProcessOptions& options, LiveRunSlot slot_taken,
                OutputCapture streams)
      : pid(child.pid),
        started(Clock::now()),
        time_limit(options.time_limit),
        grace(options.grace),
        slot(std::move(slot_taken)),
        capture(std::move(streams)),
        pidfd(std::move(child.pidfd)) {}

  ChildRunState(const ChildRunState&) = delete;
  ChildRunState& operator=(const ChildRunState&) = delete;

  // Released without a finished wait (an exception mid-run, a handle dropped): the group is
  // killed and the child reaped, so no process and no zombie outlives the run.
  ~ChildRunState() {
    if (pid > 0) {
      kill_group();
      reap_quietly(pid);
      try {
        end_leftovers_of_run(slot, pid);
      } catch (...) {
        // Out of memory while looking for leftovers: the end of the program ends them.
      }
    }
  }

  // A failure to kill is of no interest: the group is then already gone. Once the child is
  // reaped there is no group of ours left to kill, and -pid would name process 1.
  void kill_group() const noexcept {
    if (pid > 0) {
      ::kill(-pid, SIGKILL);
    }
  }

  CapturedRun wait();

  pid_t pid;                             // the child's id, also its group's; -1 once reaped
  Clock::time_point started;             // when the child was started
  std::chrono::milliseconds time_limit;  // zero: none
  std::chrono::milliseconds grace;       // how long descendants may hold the pipes
  LiveRunSlot slot;                      // this run's place among the live runs
  OutputCapture capture;                 // the output pipes and what they delivered
  FileDescriptor pidfd;                  // readable once the child has ended
};

namespace {

// What the wait loop has seen so far.
struct WaitState {
  std::optional<Clock::time_point> limit_deadline;  // when the time limit passes, if any
  std::optional<Clock::time_point> grace_deadline;  // set when the child has ended
  bool timed_out = false;                           // the group was killed at the limit
  bool grace_passed = false;                        // descendants held the pipes past the grace
  bool pipes_ended = false;                         // ... and the pipes ended after the kills
};

std::optional<Clock::time_point> next_deadline(const WaitState& state) {
  if (state.grace_deadline) {
    return state.grace_deadline;
  }
  return state.timed_out ? std::nullopt : state.limit_deadline;
}

}  // namespace

// Reads both streams until each has ended while watching for the child's end through its pidfd.
// The child is killed at the time limit; once it has ended, descendants holding the pipes get
// the grace, and then the group and every escaped descendant that can be told apart are killed
// and the pipes are abandoned.
CapturedRun ChildRunState::wait() {
  WaitState state;
  if (time_limit.count() > 0) {
    state.limit_deadline = started + time_limit;
  }
  std::size_t escaped_ended = 0;
  while (capture.any_open() || !state.grace_deadline) {
    std::array<pollfd, 3> watched{{
        {capture.fd(OutputCapture::output), POLLIN, 0},
        {capture.fd(OutputCapture::error), POLLIN, 0},
        {state.grace_deadline ? -1 : pidfd.get(), POLLIN, 0},
    }};
    if (::poll(watched.data(), watched.size(), poll_timeout(next_deadline(state))) < 0) {
      if (errno == EINTR) {
        continue;
      }
      throw_os_error(errno, "cannot wait for the child " + std::to_string(pid));
    }
    for (std::size_t stream : {OutputCapture::output, OutputCapture::error}) {
      if (watched[stream].revents != 0) {
        capture.read_chunk(stream);
      }
    }
    const Clock::time_point now = Clock::now();
    if (watched[2].revents != 0) {
      state.grace_deadline = now + grace;
    } else if (!state.grace_deadline && !state.timed_out && state.limit_deadline &&
               now >= *state.limit_deadline) {
      kill_group();
      state.timed_out = true;
    }
    if (state.grace_deadline && capture.any_open() && now >= *state.grace_deadline) {
      kill_group();
      escaped_ended += end_escaped_descendants(slot);
      state.grace_passed = true;
      state.pipes_ended = capture.drain_until(Clock::now() + pipes_end_after_kill);
    }
  }
  // Whatever is still in the child's group once the child has ended and its pipes are closed (a
  // background process that let go of the pipes) is a leftover of this run: end it, so nothing a
  // run started outlives it. The unreaped child still holds the group's id, so it names no other.
  kill_group();
  const siginfo_t info = reap(std::exchange(pid, -1));
  escaped_ended += end_leftovers_of_run(slot, info.si_pid);

  CapturedRun run;
  if (info.si_code == CLD_EXITED) {
    run.exit_code = info.si_status;
  } else {
    run.ending_signal = info.si_status;
  }
  capture.move_into(run);
  run.timed_out = state.timed_out;
  run.killed_descendants = state.grace_passed && state.pipes_ended;
  run.abandoned_descendants = state.grace_passed && !state.pipes_ended;
  run.ended_escaped_descendants = escaped_ended;
  return run;
}

RunningChild start_validated(const ProcessOptions& options) {
  Pipe input = make_pipe();
  Pipe output = make_pipe();
  Pipe error = make_pipe();
  make_non_blocking(output.read_end);
  make_non_blocking(error.read_end);

  std::vector<std::string> arguments{options.program.string()};
  arguments.insert(arguments.end(), options.arguments.begin(), options.arguments.end());
  std::vector<std::string> environment =
      merged_environment(inherited_environment(), options.environment);
  const std::vector<char*> argv = null_terminated(arguments);
  const std::vector<char*> envp = null_terminated(environment);

  ChildPlan plan;
  plan.program = options.program.c_str();
  plan.argv = argv.data();
  plan.envp = envp.data();
  plan.working_directory =
      options.working_directory.empty() ? nullptr : options.working_directory.c_str();
  plan.streams = {input.read_end.get(), output.write_end.get(), error.write_end.get()};
  plan.parent = ::getpid();

  // The slot is taken before the child exists, so that no other run's end can take the new child
  // or its descendants for leftovers of its own.
  LiveRunSlot slot = LiveRunSlot::take();
  ClonedChild child = clone_child(plan);
  const pid_t pid = child.pid;
  slot.set_child(pid);
  // Standard input closes unwritten, so the child reads its end at once, and our copies of the
  // child's ends go, so each output pipe ends when the child's side closes.
  input = Pipe{};
  output.write_end.reset();
  error.write_end.reset();
  try {
    return RunningChild(std::make_unique<ChildRunState>(
        std::move(child), options, std::move(slot),
        OutputCapture(std::move(output.read_end), std::move(error.read_end))));
  } catch (...) {
    ::kill(-pid, SIGKILL);
    reap_quietly(pid);
    throw;
  }
}

}  // namespace detail

RunningChild::RunningChild(std::unique_ptr<detail::ChildRunState> state) noexcept
    : state_(std::move(state)) {}
RunningChild::RunningChild(RunningChild&& other) noexcept = default;
RunningChild& RunningChild::operator=(RunningChild&& other) noexcept = default;
RunningChild::~RunningChild() = default;

int RunningChild::pid() const noexcept {
  return state_ ? state_->pid : -1;
}

void RunningChild::kill() noexcept {
  if (state_) {
    state_->kill_group();
  }
}

CapturedRun RunningChild::wait() {
  if (!state_) {
    throw std::logic_error("the child was already waited for");
  }
  const std::unique_ptr<detail::ChildRunState> state = std::move(state_);
  return state->wait();
}

}  // namespace platform
