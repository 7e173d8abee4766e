// The child's side of the start: system calls only, through syscall(), with the signals of the
// thread that cloned it all blocked until the last moment (so no handler of the parent can run
// on this borrowed stack). Each step either succeeds or records its errno and ends the child.
#include "child_start.hpp"

#include <fcntl.h>
#include <linux/close_range.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

namespace platform::detail {
namespace {

// The kernel's own sigaction layout, which the raw rt_sigaction call takes; all zero means
// SIG_DFL with no flags.
struct KernelSigaction {
  void* handler;        // SIG_DFL: null
  unsigned long flags;  // none
  void* restorer;       // unused without a handler
  std::uint64_t mask;   // signals blocked while a handler runs; none
};

constexpr unsigned kernel_sigset_bytes = 8;
constexpr int highest_signal = 64;
constexpr int first_free_descriptor = 3;

[[noreturn]] void fail(ChildPlan& plan, int error) {
  plan.start_error = error;
  syscall(SYS_exit, 127);
  __builtin_unreachable();
}

void check(ChildPlan& plan, long result) {
  if (result < 0) {
    fail(plan, errno);
  }
}

// Every signal, glibc's two internal real-time ones included, back to its default: an ignored
// signal would stay ignored across exec. SIGKILL and SIGSTOP cannot be changed and are skipped.
void reset_signal_dispositions() {
  const KernelSigaction default_action{};
  for (int signal = 1; signal <= highest_signal; ++signal) {
    if (signal != SIGKILL && signal != SIGSTOP) {
      syscall(SYS_rt_sigaction, signal, &default_action, nullptr, kernel_sigset_bytes);
    }
  }
}

// Moves the three stream descriptors above 2 first, so that putting one in place cannot close
// another that happens to sit there, then makes them 0, 1 and 2 (dup3 clears close-on-exec).
void install_streams(ChildPlan& plan) {
  std::array<long, 3> moved{};
  for (std::size_t stream = 0; stream < moved.size(); ++stream) {
    moved[stream] =
        syscall(SYS_fcntl, plan.streams[stream], F_DUPFD_CLOEXEC, first_free_descriptor);
    check(plan, moved[stream]);
  }
  for (std::size_t stream = 0; stream < moved.size(); ++stream) {
    check(plan, syscall(SYS_dup3, moved[stream], static_cast<long>(stream), 0));
  }
  check(plan, syscall(SYS_close_range, first_free_descriptor, ~0U, 0));
}

}  // namespace

int start_child_process(void* argument) {
  ChildPlan& plan = *static_cast<ChildPlan*>(argument);
  reset_signal_dispositions();
  check(plan, syscall(SYS_setpgid, 0, 0));
  check(plan, syscall(SYS_prctl, PR_SET_PDEATHSIG, SIGKILL, 0, 0, 0));
  // The setting only holds from here on: a parent that died before it left this child adopted
  // by someone else, and nobody would ever kill it.
  if (syscall(SYS_getppid) != plan.parent) {
    fail(plan, ESRCH);
  }
  install_streams(plan);
  if (plan.working_directory != nullptr) {
    check(plan, syscall(SYS_chdir, plan.working_directory));
  }
  const std::uint64_t no_signals = 0;
  check(plan, syscall(SYS_rt_sigprocmask, SIG_SETMASK, &no_signals, nullptr, kernel_sigset_bytes));
  syscall(SYS_execve, plan.program, plan.argv, plan.envp);
  fail(plan, errno);
}

}  // namespace platform::detail
