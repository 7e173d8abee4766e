// The child's side of the start and the keeper's whole life: system calls only, through
// kernel_call, with every signal of the thread that cloned them blocked until the child's last
// moment (so no handler of the program can run on these borrowed stacks). Each step of the child
// either succeeds or records its errno and ends the child.
#include "child_start.hpp"

#include <fcntl.h>
#include <linux/close_range.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <type_traits>

// glibc's clone under its second name, as the runner uses it (see posix_process.cpp).
extern "C" int __clone(int (*function)(void*), void* stack, int flags, void* argument,  // NOLINT
                       ...);

namespace platform::detail {
namespace {

// One system call, returning the kernel's result as it is (-errno on failure) and never touching
// errno, which belongs to the program thread whose thread pointer these processes share.
long kernel_call(long number, long a, long b, long c, long d, long e, long f) {
  long result = 0;
#if defined(__x86_64__)
  register long r10 asm("r10") = d;
  register long r8 asm("r8") = e;
  register long r9 asm("r9") = f;
  asm volatile("syscall"
               : "=a"(result)
               : "a"(number), "D"(a), "S"(b), "d"(c), "r"(r10), "r"(r8), "r"(r9)
               : "rcx", "r11", "memory");
#elif defined(__aarch64__)
  register long x8 asm("x8") = number;
  register long x0 asm("x0") = a;
  register long x1 asm("x1") = b;
  register long x2 asm("x2") = c;
  register long x3 asm("x3") = d;
  register long x4 asm("x4") = e;
  register long x5 asm("x5") = f;
  asm volatile("svc 0"
               : "+r"(x0)
               : "r"(x8), "r"(x1), "r"(x2), "r"(x3), "r"(x4), "r"(x5)
               : "memory");
  result = x0;
#else
#error "kernel_call is written for x86-64 and AArch64"
#endif
  return result;
}

// An argument as the kernel takes it: a plain machine word.
template <class Argument>
long word(Argument argument) {
  if constexpr (std::is_null_pointer_v<Argument>) {
    return 0;
  } else if constexpr (std::is_pointer_v<Argument>) {
    return reinterpret_cast<long>(argument);  // NOLINT: the kernel takes addresses as words
  } else {
    return static_cast<long>(argument);
  }
}

template <class... Arguments>
long kernel(long number, Arguments... arguments) {
  static_assert(sizeof...(Arguments) <= 6, "the kernel takes at most six arguments");
  long words[6] = {word(arguments)...};  // NOLINT: no library code here, see child_start.hpp
  return kernel_call(number, words[0], words[1], words[2], words[3], words[4], words[5]);
}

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

[[noreturn]] void end_process(int status) {
  kernel(SYS_exit_group, status);
  __builtin_unreachable();
}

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

// Closes every descriptor from first to last. close_range where the kernel has it; where it is
// missing (before Linux 5.9) or refused (a container's seccomp profile older than the call), one
// by one up to the descriptor limit.
long close_descriptors(unsigned first, unsigned last) {
  if (first > last) {
    return 0;
  }
  const long result = kernel(SYS_close_range, first, last, 0);
  if (result != -ENOSYS && result != -EPERM) {
    return result;
  }
  rlimit limit{};
  if (kernel(SYS_prlimit64, 0, RLIMIT_NOFILE, nullptr, &limit) < 0) {
    return -EMFILE;
  }
  const std::uint64_t end = limit.rlim_cur < last ? limit.rlim_cur : std::uint64_t{last} + 1;
  for (std::uint64_t fd = first; fd < end; ++fd) {
    kernel(SYS_close, fd);
  }
  return 0;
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

// The descriptors the keeper keeps open.
struct KeptDescriptors {
  int fds[5];  // NOLINT: any order, duplicates allowed; no library code here, see child_start.hpp
};

// Closes every descriptor but the kept ones.
void close_all_but(KeptDescriptors kept) {
  int* const keep = kept.fds;
  constexpr std::size_t count = sizeof kept.fds / sizeof kept.fds[0];
  for (std::size_t i = 1; i < count; ++i) {
    for (std::size_t j = i; j > 0 && keep[j - 1] > keep[j]; --j) {
      const int moved = keep[j];
      keep[j] = keep[j - 1];
      keep[j - 1] = moved;
    }
  }
  unsigned next = 0;
  for (std::size_t i = 0; i < count; ++i) {
    const int fd = keep[i];
    if (fd >= 0 && static_cast<unsigned>(fd) >= next) {
      if (static_cast<unsigned>(fd) > next) {
        close_descriptors(next, static_cast<unsigned>(fd) - 1);
      }
      next = static_cast<unsigned>(fd) + 1;
    }
  }
  close_descriptors(next, ~0U);
}

void report(const KeeperPlan& plan, KeeperMessage message) {
  kernel(SYS_sendto, plan.report, &message, sizeof message, MSG_NOSIGNAL, nullptr, 0);
}

void sleep_a_millisecond() {
  const timespec pause{0, 1'000'000};
  kernel(SYS_nanosleep, &pause, nullptr);
}

// The last process id the namespace gave out, read from the namespace's own view of /proc; a
// bound that covers any run where /proc cannot be read.
long last_process_id() {
  constexpr long fallback_bound = 32768;
  const long fd =
      kernel(SYS_openat, AT_FDCWD, "/proc/sys/kernel/ns_last_pid", O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    return fallback_bound;
  }
  char text[24] = {};  // NOLINT: no library code here, see child_start.hpp
  const long got = kernel(SYS_read, fd, text, sizeof text);
  kernel(SYS_close, fd);
  long last = 0;
  for (long i = 0; i < got && text[i] >= '0' && text[i] <= '9'; ++i) {
    last = last * 10 + (text[i] - '0');
  }
  return last > 0 ? last : fallback_bound;
}

// The keeper's view of its run.
struct Keeper {
  const KeeperPlan& plan;         // what it was given
  long child = 0;                 // the child's id in the namespace, also its group's
  bool child_reaped = false;      // the child has ended and was reaped
  bool child_end_told = false;    // the runner was told so before the run's end
  std::int32_t child_code = 0;    // the child's si_code, once reaped
  std::int32_t child_status = 0;  // the child's si_status, once reaped

  // Reaps every ended child of the keeper (the child, and orphans it adopted). With wait set,
  // waits for the child first.
  void reap(bool wait_for_child) {
    siginfo_t info;  // NOLINT: a WNOHANG wait sets nothing when no child ended, so si_pid 0 says so
    info.si_pid = 0;
    if (wait_for_child && !child_reaped) {
      while (kernel(SYS_waitid, P_PID, child, &info, WEXITED, nullptr) == -EINTR) {
      }
      note_reaped(info);
    }
    for (;;) {
      info.si_pid = 0;
      if (kernel(SYS_waitid, P_ALL, 0, &info, WEXITED | WNOHANG, nullptr) < 0 || info.si_pid == 0) {
        return;
      }
      note_reaped(info);
    }
  }

  void note_reaped(const siginfo_t& info) {
    if (info.si_pid == child && !child_reaped) {
      child_reaped = true;
      child_code = info.si_code;
      child_status = info.si_status;
    }
  }

  // Whether any process but the keeper is left in the namespace. Every process in it descends
  // from the keeper, which adopts every orphan, so the namespace is empty exactly when the keeper
  // has no child: a question about its own children, where a kill(-1) would walk every process
  // of the system.
  static bool others_left() {
    siginfo_t info;  // NOLINT: a WNOHANG wait sets nothing when no child ended, so si_pid 0 says so
    info.si_pid = 0;
    return kernel(SYS_waitid, P_ALL, 0, &info, WEXITED | WNOHANG | WNOWAIT, nullptr) != -ECHILD;
  }

  // How many processes are alive in the namespace besides the keeper.
  static std::int32_t count_others() {
    if (!others_left()) {
      return 0;
    }
    std::int32_t count = 0;
    const long last = last_process_id();
    for (long pid = 2; pid <= last; ++pid) {
      if (kernel(SYS_kill, pid, 0) == 0) {
        ++count;
      }
    }
    return count;
  }

  // After a reaping: ends the run when the child has ended and nothing else is left, and
  // otherwise tells the runner once that the child has ended, so that its grace can begin.
  void look_at_the_end() {
    if (!child_reaped) {
      return;
    }
    if (!others_left()) {
      report_end_and_exit(0);
    }
    if (!child_end_told) {
      child_end_told = true;
      report(plan, {keeper_child_ended, child_code, child_status, 0});
    }
  }

  // Kills the child and its group, waits a short bound for the group to be gone, counts what is
  // left outside it, and exits: the kernel ends the rest.
  [[noreturn]] void end() {
    kernel(SYS_kill, -child, SIGKILL);
    if (!child_reaped) {
      kernel(SYS_kill, child, SIGKILL);
    }
    reap(true);
    for (int waited = 0; waited < group_gone_bound_ms && kernel(SYS_kill, -child, 0) == 0;
         ++waited) {
      sleep_a_millisecond();
      reap(false);
    }
    report_end_and_exit(count_others());
  }

  // One message for the whole end, the child's included, so that the runner wakes once for it.
  [[noreturn]] void report_end_and_exit(std::int32_t outside) {
    report(plan, {keeper_ended, child_code, child_status, outside});
    end_process(0);
  }
};

}  // namespace

int start_child_process(void* argument) {
  ChildPlan& plan = *static_cast<ChildPlan*>(argument);
  reset_signal_dispositions();
  check(plan, kernel(SYS_setpgid, 0, 0));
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

int exit_at_once(void* /*unused*/) {
  end_process(0);
}

int keep_run(void* argument) {
  const KeeperPlan& plan = *static_cast<const KeeperPlan*>(argument);
  const auto& streams = plan.child.streams;
  close_all_but({{plan.report, plan.command, streams[0], streams[1], streams[2]}});
  // The keeper has a copy of the program's dispositions; an ignored SIGCHLD would have the
  // kernel reap the child unseen. Every other signal stays blocked and so never reaches one.
  const KernelSigaction default_action{};
  kernel(SYS_rt_sigaction, SIGCHLD, &default_action, nullptr, kernel_sigset_bytes);
  kernel(SYS_prctl, PR_SET_PDEATHSIG, SIGKILL, 0, 0, 0);
  // As for the child: the runner's thread may have ended before the setting took. Its end of the
  // socket then is closed, which a poll shows at once.
  pollfd runner{plan.report, POLLOUT, 0};
  if (kernel(SYS_poll, &runner, 1, 0) < 0 || (runner.revents & (POLLHUP | POLLERR)) != 0) {
    end_process(1);
  }
  // SIGCHLD stays blocked, as every signal does here, and is read from a signalfd instead.
  const std::uint64_t child_signal = std::uint64_t{1} << (SIGCHLD - 1);
  const long child_ended =
      kernel(SYS_signalfd4, -1, &child_signal, kernel_sigset_bytes, SFD_CLOEXEC | SFD_NONBLOCK);
  ChildPlan& child_plan = const_cast<ChildPlan&>(plan.child);  // NOLINT: the child writes it
  // __clone sets the shared errno only when it fails, while the runner's thread waits for the
  // report that follows.
  const int child = ::__clone(start_child_process, plan.child_stack,
                              CLONE_VM | CLONE_VFORK | SIGCHLD, &child_plan);
  if (child < 0 || child_plan.start_error != 0 || child_ended < 0) {
    const int error = child < 0                     ? errno
                      : child_plan.start_error != 0 ? child_plan.start_error
                                                    : static_cast<int>(-child_ended);
    report(plan, {keeper_start_failed, error, 0, 0});
    end_process(1);
  }
  report(plan, {keeper_started, 0, 0, 0});
  for (std::size_t stream = 0; stream < 3; ++stream) {
    kernel(SYS_close, streams[stream]);
  }
  Keeper keeper{plan, child};
  for (;;) {
    pollfd watched[2] = {{plan.command, POLLIN, 0},  // NOLINT: see child_start.hpp
                         {static_cast<int>(child_ended), POLLIN, 0}};
    if (kernel(SYS_poll, watched, 2, -1) < 0) {
      continue;
    }
    if (watched[1].revents != 0) {
      char drained[sizeof(signalfd_siginfo) * 4];  // NOLINT: see child_start.hpp
      while (kernel(SYS_read, child_ended, drained, sizeof drained) > 0) {
      }
      keeper.reap(false);
      keeper.look_at_the_end();
    }
    if (watched[0].revents != 0) {
      // Read, so that no unread byte is left when the keeper exits: the runner's end of the
      // socket would then report a reset before the messages still waiting in it.
      char word = 0;
      kernel(SYS_recvfrom, plan.command, &word, sizeof word, MSG_DONTWAIT, nullptr, nullptr);
      keeper.end();
    }
  }
}

}  // namespace platform::detail
