// Finding out, once, how runs can be contained here: each way of making a run's namespaces is tried
// in a throw-away keeper that takes the same set-up steps a real one does, most complete first,
// and the first that works is kept; the warning names each refusal met on the way and what it
// gives up. Without namespaces, the child subreaper and /proc are looked for, and the guardian
// started, instead.
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

#include "descendants.hpp"
#include "keeper.hpp"
#include "platform/os_error.hpp"
#include "platform/process.hpp"
#include "posix.hpp"

namespace platform {
namespace {

// Set once, before any thread starts, by a program that wants its runs guarded.
std::atomic<bool> guarded{false};

// Set once the probe is over; read without waiting for it.
std::atomic<bool> found_yet{false};

}  // namespace

void enable_guardian() noexcept {
  guarded.store(true);
}

}  // namespace platform

// glibc's clone under its second name, as the runner uses it (see keeper_holder.cpp).
extern "C" int __clone(int (*function)(void*), void* stack, int flags, void* argument,  // NOLINT
                       ...);

namespace platform::detail {
namespace {

std::string refusal(const char* call, int error) {
  return std::string(call) + ": " + os_error_text(std::error_code(error, std::system_category()));
}

// How many process ids the count of a keeper without a /proc of its own looks at when the
// machine's pid_max cannot be read.
constexpr long fallback_process_id_bound = 32768;

// One way of making each run's namespaces.
struct Isolation {
  int namespaces;     // the keeper's clone flags besides CLONE_VM
  KeeperSetup setup;  // what the keeper sets up in them
};

// How a trial of one isolation went: empty when it worked, else the refused call and its error.
std::string refusal_of(const Isolation& isolation) {
  constexpr std::size_t stack_bytes = 16 * 1024;
  const std::unique_ptr<char[]> stack(new char[stack_bytes]);
  KeeperTrial trial;
  trial.setup = isolation.setup;
  const int pid = ::__clone(try_keeper_setup, stack.get() + stack_bytes,
                            CLONE_VM | CLONE_VFORK | isolation.namespaces | SIGCHLD, &trial);
  if (pid < 0) {
    const bool alone = (isolation.namespaces & ~CLONE_NEWUSER) == CLONE_NEWPID;
    return refusal(alone ? "clone(CLONE_NEWPID)" : "clone(CLONE_NEWNS)", errno);
  }
  siginfo_t info{};
  while (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED) != 0 && errno == EINTR) {
  }
  return trial.error == 0 ? std::string()
                          : refusal(keeper_step_call(trial.failed_step), trial.error);
}

// The machine's highest process id, read before any tool runs.
long process_id_bound() {
  const std::string text = proc_text("/proc/sys/kernel/pid_max");
  long bound = 0;
  const auto parsed = std::from_chars(text.data(), text.data() + text.size(), bound);
  return parsed.ec == std::errc{} && bound > 0 ? bound : fallback_process_id_bound;
}

// The isolations to try, most complete first: every namespace a run can use cheaply (a network
// namespace costs more than the others together, and a tool here needs none), then without a
// /proc of the run's own, then a PID namespace alone; each first as it is and then inside a user
// namespace, which a user who may not make the others alone usually may make.
std::vector<Isolation> isolations_to_try() {
  KeeperSetup full;
  full.private_mounts = full.own_proc = true;
  full.user = static_cast<std::uint32_t>(::getuid());
  full.group = static_cast<std::uint32_t>(::getgid());
  full.process_id_bound = process_id_bound();
  KeeperSetup no_proc = full;
  no_proc.own_proc = false;
  KeeperSetup pid_only = no_proc;
  pid_only.private_mounts = false;
  constexpr int all = CLONE_NEWPID | CLONE_NEWNS | CLONE_NEWUTS | CLONE_NEWIPC;
  std::vector<Isolation> found;
  for (const Isolation& isolation :
       {Isolation{all, full}, Isolation{all, no_proc}, Isolation{CLONE_NEWPID, pid_only}}) {
    found.push_back(isolation);
    Isolation mapped = isolation;
    mapped.namespaces |= CLONE_NEWUSER;
    mapped.setup.map_ids = true;
    found.push_back(mapped);
  }
  return found;
}

// The refusals met on the way down the isolations, for the warning: the first of each level.
struct Refusals {
  std::string own_proc;  // of a run with its own /proc
  std::string mounts;    // of a run with a mount namespace
  std::string pid;       // of a run with a PID namespace alone
};

// Tries each isolation in turn and keeps the first that works, saying what its step down gives
// up. Returns the refusals met.
Refusals choose_isolation(Containment& found) {
  Refusals met;
  for (const Isolation& isolation : isolations_to_try()) {
    const std::string refused = refusal_of(isolation);
    if (refused.empty()) {
      found.namespace_per_run = true;
      found.namespaces = isolation.namespaces;
      found.keeper_setup = isolation.setup;
      if (!isolation.setup.private_mounts) {
        found.gaps.push_back("no mount namespace for each run (" + met.mounts +
                             "): what a tool mounts stays mounted outside its run, and a tool "
                             "sees every process of the machine in /proc");
      } else if (!isolation.setup.own_proc) {
        found.gaps.push_back("no /proc of its own for each run (" + met.own_proc +
                             "): a tool sees every process of the machine in /proc");
      }
      return met;
    }
    std::string& level = isolation.setup.own_proc         ? met.own_proc
                         : isolation.setup.private_mounts ? met.mounts
                                                          : met.pid;
    if (level.empty()) {
      level = refused;
    }
  }
  return met;
}

Containment probe() {
  Containment found;
  const Refusals met = choose_isolation(found);
  if (found.namespace_per_run) {
    return found;
  }
  found.subreaper = ::prctl(PR_SET_CHILD_SUBREAPER, 1) == 0;
  const int subreaper_error = errno;
  const std::string missing = "no PID namespace for each run (" + met.pid + ")";
  const std::string signals = "; a tool can signal or stop the program";
  if (!found.subreaper) {
    found.gaps.push_back(missing + " and no child subreaper (" +
                         refusal("prctl(PR_SET_CHILD_SUBREAPER)", subreaper_error) +
                         "): a process a tool moves out of its process group is not ended" +
                         signals);
  } else if (::access("/proc/self/task", F_OK) != 0) {
    found.gaps.push_back(missing + " and no /proc (" + refusal("access(/proc/self/task)", errno) +
                         "): a process a tool moves out of its process group is not ended" +
                         signals);
  } else {
    found.gaps.push_back(missing +
                         ": a process a tool moves out of its process group is ended "
                         "only when the program ends" +
                         signals);
  }
  if (!guarded.load()) {
    return found;
  }
  if (const std::string refused = start_guardian(); !refused.empty()) {
    found.gaps.push_back(
        "no guardian (" + refused +
        "): if the program is killed, the process groups of the tools it was running live on");
  }
  return found;
}

}  // namespace

const Containment& containment() {
  static const Containment found = probe();
  found_yet.store(true);
  return found;
}

bool containment_found() noexcept {
  return found_yet.load();
}

}  // namespace platform::detail
