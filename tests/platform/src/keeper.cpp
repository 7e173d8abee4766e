// The keeper's side of its protocol: its set-up, one step a function in the order it takes them,
// each failure reported with its errno; the start of the child; the watch over the run; and the
// count of what the tool left, read from the namespace's own /proc where it has one. System calls
// only, through kernel.hpp, with every signal blocked (SIGCHLD is read from a signalfd).
#include "keeper.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>

#include "kernel.hpp"

// glibc's clone under its second name, as the runner uses it (see keeper_holder.cpp).
extern "C" int __clone(int (*function)(void*), void* stack, int flags, void* argument,  // NOLINT
                       ...);

namespace platform::detail {
namespace {

// The descriptors the keeper keeps open.
struct KeptDescriptors {
  int fds[4];  // NOLINT: any order, duplicates allowed; no library code here, see child_start.hpp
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
  kernel(SYS_sendto, plan.socket, &message, sizeof message, MSG_NOSIGNAL, nullptr, 0);
}

// ---- The keeper's set-up, one step a function, each returning 0 or -errno ----

// Writes text to a file of /proc, as one write.
long write_proc_file(const char* path, const char* text, unsigned long length) {
  const long fd = kernel(SYS_openat, AT_FDCWD, path, O_WRONLY | O_CLOEXEC);
  if (fd < 0) {
    return fd;
  }
  const long written = kernel(SYS_write, fd, text, length);
  kernel(SYS_close, fd);
  return written < 0 ? written : 0;
}

// "ID ID 1\n": id mapped to itself, one id long. Returns its length.
unsigned long identity_map_line(std::uint32_t id, char (&line)[40]) {  // NOLINT: see header
  char digits[12] = {};  // NOLINT: no library code here, see child_start.hpp
  unsigned long count = 0;
  do {
    digits[count++] = static_cast<char>('0' + id % 10);
    id /= 10;
  } while (id != 0);
  unsigned long length = 0;
  for (int copy = 0; copy < 2; ++copy) {
    for (unsigned long i = count; i > 0; --i) {
      line[length++] = digits[i - 1];
    }
    line[length++] = ' ';
  }
  line[length++] = '1';
  line[length++] = '\n';
  return length;
}

// In a user namespace of its own the keeper has every capability there, but its ids map to
// nothing until it says so: the runner's own user and group, each to itself, are the ones an
// unprivileged process may map, and the group's map needs setgroups refused first.
long map_own_ids(const KeeperSetup& setup) {
  char line[40] = {};  // NOLINT: no library code here, see child_start.hpp
  long result = write_proc_file("/proc/self/uid_map", line, identity_map_line(setup.user, line));
  if (result == 0) {
    result = write_proc_file("/proc/self/setgroups", "deny", 4);
  }
  if (result == 0) {
    result = write_proc_file("/proc/self/gid_map", line, identity_map_line(setup.group, line));
  }
  return result;
}

long leave_terminal() {
  const long session = kernel(SYS_setsid);
  return session < 0 ? session : 0;
}

// The mount namespace starts as a copy of the host's, whose mounts may share their events with
// it: made private, whatever a tool mounts stays in the run and goes with it.
long make_mounts_private() {
  return kernel(SYS_mount, "none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr);
}

long mount_own_proc() {
  return kernel(SYS_mount, "proc", "/proc", "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr);
}

// The keeper's own /proc, opened before the tool starts: whatever a tool later mounts over /proc
// or writes in it, this descriptor lists the namespace's processes as the kernel has them.
long open_own_proc() {
  return kernel(SYS_openat, AT_FDCWD, "/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
}

// Takes the set-up's steps in order; proc becomes the descriptor of the keeper's own /proc, or
// stays -1 without one. Returns 0, or -errno with the failed step in failed.
long set_up(const KeeperSetup& setup, KeeperStep& failed, long& proc) {
  long result = 0;
  if (setup.map_ids && (result = map_own_ids(setup)) < 0) {
    failed = KeeperStep::map_ids;
    return result;
  }
  if ((result = leave_terminal()) < 0) {
    failed = KeeperStep::leave_terminal;
    return result;
  }
  if (setup.private_mounts && (result = make_mounts_private()) < 0) {
    failed = KeeperStep::private_mounts;
    return result;
  }
  if (!setup.own_proc) {
    return 0;
  }
  if ((result = mount_own_proc()) < 0) {
    failed = KeeperStep::mount_proc;
    return result;
  }
  proc = open_own_proc();
  if (proc < 0) {
    failed = KeeperStep::open_proc;
    return proc;
  }
  return 0;
}

// ---- Counting what is left ----

// The kernel's directory entry as getdents64 gives it.
struct DirectoryEntry {
  std::uint64_t inode;   // unused
  std::int64_t offset;   // unused
  std::uint16_t length;  // the whole entry's length in bytes, its name's end included
  std::uint8_t type;     // unused
  char name[1];          // NOLINT: the name, NUL-terminated, as long as length says
};

bool names_a_process_but_the_keeper(const char* name) {
  if (name[0] < '0' || name[0] > '9' || (name[0] == '1' && name[1] == '\0')) {
    return false;
  }
  for (const char* next = name; *next != '\0'; ++next) {
    if (*next < '0' || *next > '9') {
      return false;
    }
  }
  return true;
}

// How many processes the namespace's own /proc lists besides the keeper, zombies included.
std::int32_t count_in_proc(long proc) {
  if (kernel(SYS_lseek, proc, 0, SEEK_SET) < 0) {
    return 0;
  }
  alignas(8) char entries[4096];  // NOLINT: no library code here, see child_start.hpp
  std::int32_t count = 0;
  for (;;) {
    const long got = kernel(SYS_getdents64, proc, entries, sizeof entries);
    if (got <= 0) {
      return count;
    }
    for (long at = 0; at < got;) {
      const auto* entry = reinterpret_cast<const DirectoryEntry*>(entries + at);  // NOLINT
      count += names_a_process_but_the_keeper(entry->name) ? 1 : 0;
      at += entry->length;
    }
  }
}

// Without a /proc of its own: every id up to the bound the runner read before any tool ran, so
// that nothing in the namespace moves the bound.
std::int32_t count_by_signal(long bound) {
  std::int32_t count = 0;
  for (long pid = 2; pid <= bound; ++pid) {
    if (kernel(SYS_kill, pid, 0) == 0) {
      ++count;
    }
  }
  return count;
}

// The keeper's view of its run.
struct Keeper {
  const KeeperPlan& plan;         // what it was given
  long proc = -1;                 // its namespace's own /proc; -1: none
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

  // How many processes are in the namespace besides the keeper.
  std::int32_t count_others() const {
    if (!others_left()) {
      return 0;
    }
    return proc >= 0 ? count_in_proc(proc) : count_by_signal(plan.setup.process_id_bound);
  }

  // After a reaping: ends the run when the child has ended and nothing else is left, and
  // otherwise tells the runner once that the child has ended, so that its grace can begin.
  void look_at_the_end() {
    if (!child_reaped) {
      return;
    }
    if (!others_left()) {
      report_end_and_exit(0, 0);
    }
    if (!child_end_told) {
      child_end_told = true;
      report(plan, {keeper_child_ended, child_code, child_status, 0, 0});
    }
  }

  // Counts what an ended child left, kills the child and its group, waits a short bound for the
  // group to be gone, counts what is left outside it, and exits: the kernel ends the rest.
  [[noreturn]] void end() {
    const std::int32_t left_by_child = child_reaped ? count_others() : 0;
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
    const std::int32_t escaped = count_others();
    report_end_and_exit(escaped, left_by_child > escaped ? left_by_child - escaped : 0);
  }

  // One message for the whole end, the child's included, so that the runner wakes once for it.
  [[noreturn]] void report_end_and_exit(std::int32_t escaped, std::int32_t group_leftovers) {
    report(plan, {keeper_ended, child_code, child_status, escaped, group_leftovers});
    end_process(0);
  }
};

[[noreturn]] void fail_start(const KeeperPlan& plan, long error, KeeperStep step) {
  report(plan, {keeper_start_failed, static_cast<std::int32_t>(error),
                static_cast<std::int32_t>(step), 0, 0});
  end_process(1);
}

// Reads the runner's word and ends the run, or takes in the child's end, for as long as the run
// lasts.
[[noreturn]] void watch_run(Keeper& keeper, long child_ended) {
  for (;;) {
    pollfd watched[2] = {{keeper.plan.socket, POLLIN, 0},  // NOLINT: see child_start.hpp
                         {static_cast<int>(child_ended), POLLIN, 0}};
    if (wait_for(watched, 2, nullptr) < 0) {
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
      kernel(SYS_recvfrom, keeper.plan.socket, &word, sizeof word, MSG_DONTWAIT, nullptr, nullptr);
      keeper.end();
    }
  }
}

}  // namespace

const char* keeper_step_call(KeeperStep step) noexcept {
  switch (step) {
    case KeeperStep::map_ids:
      return "write(/proc/self/uid_map)";
    case KeeperStep::leave_terminal:
      return "setsid";
    case KeeperStep::private_mounts:
      return "mount(/, MS_REC | MS_PRIVATE)";
    case KeeperStep::mount_proc:
      return "mount(proc, /proc)";
    case KeeperStep::open_proc:
      return "open(/proc)";
    case KeeperStep::watch_child:
      return "signalfd";
    case KeeperStep::start_child:
      break;
  }
  return "clone";
}

int try_keeper_setup(void* argument) {
  KeeperTrial& trial = *static_cast<KeeperTrial*>(argument);
  long proc = -1;
  trial.error = static_cast<int>(-set_up(trial.setup, trial.failed_step, proc));
  end_process(0);
}

int keeper_main(void* argument) {
  const KeeperPlan& plan = *static_cast<const KeeperPlan*>(argument);
  const auto& streams = plan.child.streams;
  close_all_but({{plan.socket, streams[0], streams[1], streams[2]}});
  // The keeper has a copy of the program's dispositions; an ignored SIGCHLD would have the
  // kernel reap the child unseen. Every other signal stays blocked and so never reaches one.
  const KernelSigaction default_action{};
  kernel(SYS_rt_sigaction, SIGCHLD, &default_action, nullptr, kernel_sigset_bytes);
  kernel(SYS_prctl, PR_SET_PDEATHSIG, SIGKILL, 0, 0, 0);
  // As for the child: the runner's thread may have ended before the setting took. Its end of the
  // socket then is closed, which a poll shows at once.
  pollfd runner{plan.socket, POLLOUT, 0};
  const timespec at_once{0, 0};
  if (wait_for(&runner, 1, &at_once) < 0 || (runner.revents & (POLLHUP | POLLERR)) != 0) {
    end_process(1);
  }
  KeeperStep failed = KeeperStep::start_child;
  long proc = -1;
  if (const long error = set_up(plan.setup, failed, proc); error < 0) {
    fail_start(plan, -error, failed);
  }
  // SIGCHLD stays blocked, as every signal does here, and is read from a signalfd instead.
  const std::uint64_t child_signal = std::uint64_t{1} << (SIGCHLD - 1);
  const long child_ended =
      kernel(SYS_signalfd4, -1, &child_signal, kernel_sigset_bytes, SFD_CLOEXEC | SFD_NONBLOCK);
  if (child_ended < 0) {
    fail_start(plan, -child_ended, KeeperStep::watch_child);
  }
  ChildPlan& child_plan = const_cast<ChildPlan&>(plan.child);  // NOLINT: the child writes it
  const int child = ::__clone(start_child_process, plan.child_stack,
                              CLONE_VM | CLONE_VFORK | SIGCHLD, &child_plan);
  if (child < 0 || child_plan.start_error != 0) {
    fail_start(plan, child < 0 ? errno : child_plan.start_error, KeeperStep::start_child);
  }
  report(plan, {keeper_started, 0, 0, 0, 0});
  for (std::size_t stream = 0; stream < 3; ++stream) {
    kernel(SYS_close, streams[stream]);
  }
  Keeper keeper{plan, proc, child};
  watch_run(keeper, child_ended);
}

}  // namespace platform::detail
