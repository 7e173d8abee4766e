// Process 1 of the namespace peer's run and its child (see namespace_process.hpp).
#include "namespace_process.hpp"

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/signalfd.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

extern char** environ;

namespace bench::detail {
namespace {

constexpr unsigned kernel_sigset_bytes = 8;
constexpr int report_descriptor = 3;  // process 1's socket, once its others are closed

// The child: its streams are already on 0, 1 and 2 (process 1 put them there), so it only takes
// the signal mask back and runs the program.
int start_child(void* argument) {
  NamespacePlan& plan = *static_cast<NamespacePlan*>(argument);
  if (plan.isolated) {
    syscall(SYS_setsid);
  }
  const std::uint64_t no_signals = 0;
  syscall(SYS_rt_sigprocmask, SIG_SETMASK, &no_signals, nullptr, kernel_sigset_bytes);
  char* const argv[] = {const_cast<char*>(plan.program), nullptr};  // NOLINT: no library here
  syscall(SYS_execve, plan.program, argv, environ);
  plan.start_error = errno;
  syscall(SYS_exit, 127);
  return 127;
}

// Whether process 1 has no child left, asked with the system call itself: the answer is a failure
// (ECHILD), and syscall() would write it to the maker's errno.
bool no_child_left() {
  siginfo_t others{};
  long result = SYS_waitid;
  register long options asm("r10") = WEXITED | WNOHANG | WNOWAIT;
  register long usage asm("r8") = 0;
  asm volatile("syscall"
               : "+a"(result)
               : "D"(static_cast<long>(P_ALL)), "S"(0L), "d"(&others), "r"(options), "r"(usage)
               : "rcx", "r11", "memory");
  return result == -ECHILD;
}

void send_report(NamespaceReport report) {
  syscall(SYS_sendto, report_descriptor, &report, sizeof report, 0, nullptr, 0);
}

}  // namespace

// Process 1 keeps its own descriptors to the child's three streams on 0, 1 and 2 and its socket
// on 3, and closes every other one: what it copied from the maker would otherwise hold pipes
// open, the other end of the child's standard input among them.
int keep_namespace(void* argument) {
  NamespacePlan& plan = *static_cast<NamespacePlan*>(argument);
  const std::uint64_t child_signal = std::uint64_t{1} << (SIGCHLD - 1);
  syscall(SYS_rt_sigprocmask, SIG_BLOCK, &child_signal, nullptr, kernel_sigset_bytes);
  syscall(SYS_prctl, PR_SET_PDEATHSIG, SIGKILL, 0, 0, 0);
  for (int stream = 0; stream < 3; ++stream) {
    syscall(SYS_dup3, plan.child_ends[stream], stream, 0);
  }
  if (plan.report != report_descriptor) {
    syscall(SYS_dup3, plan.report, report_descriptor, O_CLOEXEC);
  }
  syscall(SYS_close_range, report_descriptor + 1, ~0U, 0);
  if (plan.isolated) {
    syscall(SYS_setsid);
    syscall(SYS_mount, "none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr);
    syscall(SYS_mount, "proc", "/proc", "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr);
  }
  const long child_signals =
      syscall(SYS_signalfd4, -1, &child_signal, kernel_sigset_bytes, SFD_CLOEXEC);
  const int child = child_signals < 0 ? -1
                                      : ::__clone(start_child, plan.child_stack_top,
                                                  CLONE_VM | CLONE_VFORK | SIGCHLD, &plan);
  const int start_error = child < 0 ? errno : plan.start_error;
  send_report({child_started, start_error});
  if (start_error != 0) {
    syscall(SYS_exit_group, 1);
  }
  syscall(SYS_close_range, 0, 2, 0);
  for (;;) {
    signalfd_siginfo signal_info;
    syscall(SYS_read, child_signals, &signal_info, sizeof signal_info);
    // Orphans the child left are reaped as they end; the child's own end ends the namespace.
    int status = 0;
    for (long reaped = 0; (reaped = syscall(SYS_wait4, -1, &status, WNOHANG, nullptr)) > 0;) {
      if (reaped == child) {
        send_report({child_ended, status, no_child_left() ? 1 : 0});
        syscall(SYS_exit_group, 0);
      }
    }
  }
}

}  // namespace bench::detail
