// Starting a child: the pipes, the argument and environment vectors, the plan the child reads,
// and the choice between a keeper with namespaces (keeper_holder.cpp) and a child that leads its
// own group (group_holder.cpp); then the RunningChild that owns the run until its wait
// (run_wait.cpp). Also the helpers both holders share: blocking every signal around a clone,
// reaping, and waking just before a deadline.
//
// Descriptors: the cases start children from several threads at once, so any descriptor that is
// not close-on-exec from the moment it exists can slip into another thread's child before that
// child closes what it does not own. Every pipe comes from pipe2 with O_CLOEXEC, the keeper's
// socket is made with SOCK_CLOEXEC, and the pidfd clone makes is close-on-exec itself.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "child_start.hpp"
#include "descendants.hpp"
#include "environment.hpp"
#include "posix.hpp"
#include "run_holder.hpp"
#include "run_wait.hpp"

namespace platform {
namespace detail {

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

// How long to wait for deadline, a thousandth short of it: the kernel lets a wait of t overshoot
// by up to t / 1000 (its timer slack for poll), so waiting a little less and then the short rest
// wakes within microseconds of the deadline instead of milliseconds after it. Null (wait for
// ever) when there is none.
std::optional<timespec> wake_before(std::optional<Clock::time_point> deadline) {
  if (!deadline) {
    return std::nullopt;
  }
  const auto left = std::max(*deadline - Clock::now(), Clock::duration::zero());
  const auto wait = std::chrono::duration_cast<std::chrono::nanoseconds>(left - left / 1000);
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(wait);
  return timespec{static_cast<time_t>(seconds.count()),
                  static_cast<long>((wait - seconds).count())};
}

timespec wake_before(Clock::time_point deadline) {
  return *wake_before(std::optional<Clock::time_point>(deadline));
}

namespace {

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
// setting it through pipe2 would hand the child a non-blocking standard stream as well. A pipe
// from pipe2 has no other status flag, so setting this one alone keeps everything else.
void make_non_blocking(const FileDescriptor& fd) {
  if (::fcntl(fd.get(), F_SETFL, O_NONBLOCK) != 0) {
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

// The child's plan: pointers into the vectors, which outlive the start.
ChildPlan plan_for(const ProcessOptions& options, const std::vector<char*>& argv,
                   const std::vector<char*>& envp, const std::array<int, 3>& streams) {
  ChildPlan plan;
  plan.program = options.program.c_str();
  plan.argv = argv.data();
  plan.envp = envp.data();
  plan.working_directory =
      options.working_directory.empty() ? nullptr : options.working_directory.c_str();
  for (std::size_t stream = 0; stream < streams.size(); ++stream) {
    plan.streams[stream] = streams[stream];  // NOLINT: the plan holds a plain array
  }
  return plan;
}

}  // namespace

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
  const ChildPlan plan = plan_for(
      options, argv, envp, {input.read_end.get(), output.write_end.get(), error.write_end.get()});

  LiveRun live = LiveRun::take();
  std::unique_ptr<RunHolder> holder =
      containment().namespace_per_run ? start_in_namespace(plan, live) : start_in_group(plan, live);
  // Standard input closes unwritten, so the child reads its end at once, and our copies of the
  // child's ends go, so each output pipe ends when the child's side closes.
  input = Pipe{};
  output.write_end.reset();
  error.write_end.reset();
  return RunningChild(std::make_unique<ChildRunState>(
      std::move(holder), options, std::move(live),
      OutputCapture(std::move(output.read_end), std::move(error.read_end))));
}

}  // namespace detail

RunningChild::RunningChild(std::unique_ptr<detail::ChildRunState> state) noexcept
    : state_(std::move(state)) {}
RunningChild::RunningChild(RunningChild&& other) noexcept = default;
RunningChild& RunningChild::operator=(RunningChild&& other) noexcept = default;
RunningChild::~RunningChild() = default;

int RunningChild::pid() const noexcept {
  return state_ ? state_->holder->pid() : -1;
}

void RunningChild::kill() noexcept {
  if (state_) {
    state_->holder->end_all();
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
