// A run without namespaces: the child leads a group and a session of its own, watched through its
// pidfd (or, on kernels without one, by looking at its state), and the end of the run kills and
// reaps what is left of its group. What leaves the group is adopted by this process as the child
// subreaper and ended with the program (posix_descendants.cpp).
#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>

#include "posix.hpp"
#include "run_holder.hpp"

// glibc's clone under its second name, as keeper_holder.cpp uses it.
extern "C" int __clone(int (*function)(void*), void* stack, int flags, void* argument,  // NOLINT
                       ...);

namespace platform::detail {
namespace {

// How long the end of a run without a namespace waits for the rest of its killed group to die:
// as long as a keeper waits for it.
constexpr std::chrono::milliseconds group_gone_bound{group_gone_bound_ms};

// A run without a namespace: the child leads a group of its own, watched through its pidfd.
class GroupHolder final : public RunHolder {
 public:
  GroupHolder(pid_t child, FileDescriptor pidfd) noexcept
      : child_(child), pidfd_(std::move(pidfd)) {}

  // Killed with its group and reaped if its run did not finish. Until it is reaped its zombie
  // keeps its id, and with it the group's, from being reused, so both kills stay safe.
  ~GroupHolder() override {
    if (child_ > 0) {
      end_all();
      reap_quietly(child_);
    }
  }
  GroupHolder(const GroupHolder&) = delete;
  GroupHolder& operator=(const GroupHolder&) = delete;

  int watched() const noexcept override { return ended_ ? -1 : pidfd_.get(); }

  // Without a pidfd (kernels before 5.2 ignore CLONE_PIDFD) the child's state is looked at this
  // often: soon enough for any limit or grace, cheap enough to cost nothing.
  std::optional<Clock::duration> look_every() const noexcept override {
    if (pidfd_.is_open() || ended_) {
      return std::nullopt;
    }
    return std::chrono::milliseconds{5};
  }

  // A readable pidfd means the child has ended. Without one its state is asked for, and a wait
  // that fails (SIGCHLD ignored: the kernel reaped it) counts as an end too, which the reaping
  // then reports as the error it is.
  void take_news() override {
    if (pidfd_.is_open()) {
      ended_ = true;
      return;
    }
    siginfo_t info{};
    const int asked =
        ::waitid(P_PID, static_cast<id_t>(child_), &info, WEXITED | WNOHANG | WNOWAIT);
    ended_ = ended_ || (asked == 0 && info.si_pid == child_) || (asked != 0 && errno == ECHILD);
  }

  bool child_ended() const noexcept override { return ended_; }

  void end_all() noexcept override {
    if (child_ > 0) {
      kill_with_group(child_);
    }
  }

  bool can_finish() const noexcept override { return ended_; }

  // Whatever is still in the child's group once the child has ended (a background process that
  // let go of the pipes) is a leftover of this run: it is killed, and where this process adopted
  // it, reaped, so that no zombie of the run stays behind. The group's id stays its own for as
  // long as any member, a zombie included, is left, which is what the loop asks.
  HeldOutcome finish() override {
    end_all();
    const pid_t group = child_;
    HeldOutcome outcome;
    outcome.child = reap(std::exchange(child_, -1));
    const auto deadline = Clock::now() + group_gone_bound;
    while (::kill(-group, 0) == 0 && Clock::now() < deadline) {
      ::kill(-group, SIGKILL);
      siginfo_t info{};
      while (::waitid(P_PGID, static_cast<id_t>(group), &info, WEXITED | WNOHANG) == 0 &&
             info.si_pid != 0) {
        info = siginfo_t{};
      }
      std::this_thread::sleep_for(std::chrono::milliseconds{1});
    }
    return outcome;
  }

  pid_t pid() const noexcept override { return child_; }

 private:
  pid_t child_;           // the child, leader of its group; -1 once reaped
  FileDescriptor pidfd_;  // readable once the child has ended; closed on old kernels
  bool ended_ = false;    // the child has ended (not yet reaped)
};

}  // namespace

std::unique_ptr<RunHolder> start_in_group(ChildPlan plan, LiveRun& live) {
  plan.parent = ::getpid();
  const std::unique_ptr<char[]> stack(new char[stack_bytes]);
  pid_t pid = -1;
  int pidfd = -1;
  {
    const AllSignalsBlocked blocked;
    pid = ::__clone(start_child_process, stack.get() + stack_bytes,
                    CLONE_VM | CLONE_VFORK | CLONE_PIDFD | SIGCHLD, &plan, &pidfd);
  }
  if (pid < 0) {
    throw_os_error(errno, std::string("cannot start ") + plan.program);
  }
  FileDescriptor owned_pidfd(pidfd);
  if (plan.start_error != 0) {
    reap_quietly(pid);
    throw_os_error(plan.start_error, std::string("cannot start ") + plan.program);
  }
  live.set_child(pid);
  return std::make_unique<GroupHolder>(pid, std::move(owned_pidfd));
}

}  // namespace platform::detail
