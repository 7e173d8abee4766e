// The child's side of the start: system calls only, through kernel.hpp, with every signal of the
// thread that cloned it blocked until its last moment (so no handler of the program can run on
// this borrowed stack). Each step either succeeds or records its errno and ends the child.
#include "child_start.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>

#include <cstddef>
#include <cstdint>

#include "kernel.hpp"

namespace platform::detail {
namespace {

constexpr int highest_signal = 64;
constexpr int first_free_descriptor = 3;

[[noreturn]] void fail(ChildPlan& plan, long error) {
  plan.start_error = static_cast<int>(error);
  kernel(SYS_exit, 127);
  __builtin_unreachable();
}

void check(ChildPlan& plan, long result) {
  if (result < 0) {
    fail(plan, -result);
  }
}

// Every signal, glibc's two internal real-time ones included, back to its default: an ignored
// signal would stay ignored across exec. SIGKILL and SIGSTOP cannot be changed and are skipped.
void reset_signal_dispositions() {
  const KernelSigaction default_action{};
  for (int signal = 1; signal <= highest_signal; ++signal) {
    if (signal != SIGKILL && signal != SIGSTOP) {
      kernel(SYS_rt_sigaction, signal, &default_action, nullptr, kernel_sigset_bytes);
    }
  }
}

// Moves the three stream descriptors above 2 first, so that putting one in place cannot close
// another that happens to sit there, then makes them 0, 1 and 2 (dup3 clears close-on-exec).
void install_streams(ChildPlan& plan) {
  long moved[3] = {};  // NOLINT: no library code here, see child_start.hpp
  for (std::size_t stream = 0; stream < 3; ++stream) {
    moved[stream] = kernel(SYS_fcntl, plan.streams[stream], F_DUPFD_CLOEXEC, first_free_descriptor);
    check(plan, moved[stream]);
  }
  for (std::size_t stream = 0; stream < 3; ++stream) {
    check(plan, kernel(SYS_dup3, moved[stream], stream, 0));
  }
  check(plan, close_descriptors(first_free_descriptor, ~0U));
}

}  // namespace

int start_child_process(void* argument) {
  ChildPlan& plan = *static_cast<ChildPlan*>(argument);
  reset_signal_dispositions();
  // A session of its own: no controlling terminal, so neither /dev/tty, nor the terminal's
  // input, modes or foreground group, is within the tool's reach; and a group of its own.
  check(plan, kernel(SYS_setsid));
  check(plan, kernel(SYS_prctl, PR_SET_PDEATHSIG, SIGKILL, 0, 0, 0));
  // The setting only holds from here on: a parent that died before it left this child adopted
  // by someone else, and nobody would ever kill it.
  if (kernel(SYS_getppid) != plan.parent) {
    fail(plan, ESRCH);
  }
  install_streams(plan);
  if (plan.working_directory != nullptr) {
    check(plan, kernel(SYS_chdir, plan.working_directory));
  }
  const std::uint64_t no_signals = 0;
  check(plan, kernel(SYS_rt_sigprocmask, SIG_SETMASK, &no_signals, nullptr, kernel_sigset_bytes));
  fail(plan, -kernel(SYS_execve, plan.program, plan.argv, plan.envp));
}

}  // namespace platform::detail
