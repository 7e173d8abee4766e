// Finding out how runs can be contained here, the table of live runs, the guardian that outlives
// a sudden death of this process, and the ending of what runs left with this process when no
// namespace held them.
//
// The table is a fixed array of atomics rather than a container under a lock because the crash
// handler reads it: on SIGSEGV it must end every live run with async-signal-safe steps only. The
// guardian's socket and id are set once before any thread starts and only read after.
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "child_start.hpp"
#include "descendants.hpp"
#include "platform/os_error.hpp"
#include "platform/process.hpp"
#include "posix.hpp"

// glibc's clone under its second name, as the runner uses it (see posix_process.cpp).
extern "C" int __clone(int (*function)(void*), void* stack, int flags, void* argument,  // NOLINT
                       ...);

namespace platform {
namespace detail {
namespace {

using Clock = std::chrono::steady_clock;

// One live run: what ends it, once started.
struct LiveRunEntry {
  std::atomic<bool> taken{false};  // the entry belongs to a run
  std::atomic<pid_t> keeper{0};    // the run's keeper; 0: none
  std::atomic<pid_t> child{0};     // the run's child, leader of its group, without a keeper
};

// More runs at once than any machine runs cases in parallel.
constexpr std::size_t most_live_runs = 512;

std::array<LiveRunEntry, most_live_runs> live_runs;  // read by the crash handler, see above

// This process's end of the socket to the guardian, or -1 without one, and the guardian itself,
// which is a child of this process but no leftover of a run.
std::atomic<int> guard_socket{-1};   // set once before any thread starts
std::atomic<pid_t> guardian_pid{0};  // set with it

// How long the end of the program keeps ending adopted children.
constexpr std::chrono::milliseconds program_end_bound{500};

// How often the orphan reaper looks for adopted children that have ended.
constexpr std::chrono::milliseconds orphan_reaping_tick{20};

// Held while adopted children are listed and then killed or reaped: a zombie keeps its id from
// being reused only until it is reaped, so nothing may reap one between another's listing and
// its kill.
std::mutex adopted_children_lock;

void tell_guard(std::int32_t message) noexcept {
  const int socket = guard_socket.load();
  if (socket >= 0) {
    ::send(socket, &message, sizeof message, MSG_NOSIGNAL);
  }
}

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
  const FileDescriptor file(::open("/proc/sys/kernel/pid_max", O_RDONLY | O_CLOEXEC));
  std::array<char, 24> text{};
  const ssize_t got = file.is_open() ? ::read(file.get(), text.data(), text.size()) : -1;
  long bound = 0;
  if (got <= 0 || std::from_chars(text.data(), text.data() + got, bound).ec != std::errc{} ||
      bound <= 0) {
    return fallback_process_id_bound;
  }
  return bound;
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
  return found;
}

// The whole of a small /proc file, read with plain system calls.
std::string proc_text(const std::string& path) {
  const FileDescriptor file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  std::string text;
  if (!file.is_open()) {
    return text;
  }
  std::array<char, 4096> chunk{};
  for (;;) {
    const ssize_t got = ::read(file.get(), chunk.data(), chunk.size());
    if (got <= 0) {
      return text;
    }
    text.append(chunk.data(), static_cast<std::size_t>(got));
  }
}

bool is_live_run_child(pid_t pid) {
  for (const LiveRunEntry& entry : live_runs) {
    if (entry.keeper.load() == pid || entry.child.load() == pid) {
      return true;
    }
  }
  return false;
}

}  // namespace

const Containment& containment() {
  static const Containment found = probe();
  return found;
}

LiveRun LiveRun::take() {
  for (std::size_t slot = 0; slot < live_runs.size(); ++slot) {
    bool free = false;
    if (live_runs[slot].taken.compare_exchange_strong(free, true)) {
      return LiveRun(slot);
    }
  }
  throw_os_error(EAGAIN, "too many runs at once");
}

LiveRun::LiveRun(LiveRun&& other) noexcept : index_(std::exchange(other.index_, most_live_runs)) {}

LiveRun::~LiveRun() {
  if (index_ != most_live_runs) {
    clear();
    live_runs[index_].taken.store(false);
  }
}

void LiveRun::set_keeper(pid_t keeper) noexcept {
  live_runs[index_].keeper.store(keeper);
}

void LiveRun::set_child(pid_t child) noexcept {
  live_runs[index_].child.store(child);
  tell_guard(child);
}

void LiveRun::clear() noexcept {
  live_runs[index_].keeper.store(0);
  const pid_t child = live_runs[index_].child.exchange(0);
  if (child != 0) {
    tell_guard(-child);
  }
}

void kill_live_run_groups() noexcept {
  for (const LiveRunEntry& entry : live_runs) {
    // A keeper is never signalled by group: it stays in this process's.
    if (const pid_t keeper = entry.keeper.load(); keeper > 0) {
      ::kill(keeper, SIGKILL);
    }
    if (const pid_t child = entry.child.load(); child > 0) {
      kill_with_group(child);
    }
  }
}

void kill_with_group(pid_t pid) noexcept {
  ::kill(-pid, SIGKILL);
  ::kill(pid, SIGKILL);
}

// The kernel hands orphans to the first live thread of the subreaper, the main thread. A process
// that is not a subreaper adopts nothing, and is spared the look.
std::vector<pid_t> adopted_children() {
  std::vector<pid_t> children;
  if (!containment().subreaper) {
    return children;
  }
  const std::string list = proc_text("/proc/self/task/" + std::to_string(::getpid()) + "/children");
  const char* next = list.data();
  const char* const end = list.data() + list.size();
  while (next < end) {
    pid_t pid = 0;
    const auto [stop, error] = std::from_chars(next, end, pid);
    if (error == std::errc{} && pid != guardian_pid.load() && !is_live_run_child(pid)) {
      children.push_back(pid);
    }
    next = stop + 1;
  }
  return children;
}

namespace {

// Kills every adopted child and its group, and reaps those that have died; adds each one that
// was still running to ended. Returns whether it found any.
bool end_adopted_children(std::set<pid_t>& ended) {
  const std::scoped_lock listed(adopted_children_lock);
  const std::vector<pid_t> children = adopted_children();
  for (const pid_t pid : children) {
    siginfo_t before{};
    if (::waitid(P_PID, static_cast<id_t>(pid), &before, WEXITED | WNOHANG | WNOWAIT) != 0 ||
        before.si_pid != pid) {
      ended.insert(pid);
    }
    kill_with_group(pid);
    siginfo_t info{};
    ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG);
  }
  return !children.empty();
}

// The guardian's whole life: it learns each run's child as it starts and ends, and when this
// process is gone (its end of the socket closes) it kills the group of every child still
// listed. Made by fork before any thread starts, so it may allocate.
[[noreturn]] void guard(int socket) {
  std::set<pid_t> children;
  for (;;) {
    std::int32_t message = 0;
    const ssize_t got = ::recv(socket, &message, sizeof message, 0);
    if (got < 0 && errno == EINTR) {
      continue;
    }
    if (got <= 0) {
      break;
    }
    if (message > 0) {
      children.insert(message);
    } else {
      children.erase(-message);
    }
  }
  for (const pid_t child : children) {
    ::kill(-child, SIGKILL);
  }
  ::_exit(0);
}

// The guardian keeps only its socket, leaves the terminal's signals to the program, and holds
// no directory and no stream of the program open.
void prepare_guardian(int socket) {
  ::setpgid(0, 0);
  for (const int signal : {SIGINT, SIGQUIT, SIGHUP, SIGTSTP}) {
    ::signal(signal, SIG_IGN);
  }
  constexpr int kept = 3;
  if (::chdir("/") != 0 || (socket != kept && ::dup3(socket, kept, O_CLOEXEC) != kept)) {
    ::_exit(1);
  }
  for (int fd = 0; fd < kept; ++fd) {
    ::close(fd);
  }
  if (::close_range(kept + 1, ~0U, 0) != 0) {
    for (int fd = kept + 1; fd < ::sysconf(_SC_OPEN_MAX); ++fd) {
      ::close(fd);
    }
  }
  guard(kept);
}

void start_guardian() {
  std::array<int, 2> ends{};
  if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, ends.data()) != 0) {
    throw_os_error(errno, "cannot start the guardian");
  }
  FileDescriptor ours(ends[0]);
  FileDescriptor theirs(ends[1]);
  const pid_t guardian = ::fork();
  if (guardian < 0) {
    throw_os_error(errno, "cannot start the guardian");
  }
  if (guardian == 0) {
    ::close(ours.get());
    prepare_guardian(theirs.get());
  }
  guardian_pid.store(guardian);
  guard_socket.store(ours.release());
}

}  // namespace

}  // namespace detail

std::size_t end_leftover_processes() noexcept {
  const auto deadline = detail::Clock::now() + detail::program_end_bound;
  std::set<pid_t> ended;
  try {
    // Killing an orphan can orphan its own children in turn, so sweep until none is left.
    while (detail::end_adopted_children(ended) && detail::Clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds{1});
    }
  } catch (...) {
    // Out of memory while listing: what cannot be listed now is left to the system.
  }
  return ended.size();
}

void kill_child_process_groups() noexcept {
  detail::kill_live_run_groups();
  try {
    const std::scoped_lock listed(detail::adopted_children_lock);
    for (const pid_t pid : detail::adopted_children()) {
      detail::kill_with_group(pid);
    }
  } catch (...) {
    // Out of memory while listing: the live runs are killed, the rest waits for the next call
    // or for the end of the program.
  }
}

OrphanReaper::OrphanReaper() noexcept {
  if (!detail::containment().subreaper) {
    return;
  }
  try {
    thread_ = std::thread([this] { reap_until_stopped(); });
  } catch (const std::system_error&) {
    // No thread to be had: the orphans that end are reaped when the program ends, as the
    // leftovers are.
  }
}

OrphanReaper::~OrphanReaper() {
  if (thread_.joinable()) {
    {
      const std::scoped_lock stopping(lock_);
      stopped_ = true;
    }
    wake_.notify_one();
    thread_.join();
  }
}

void OrphanReaper::reap_until_stopped() {
  std::unique_lock<std::mutex> waiting(lock_);
  while (!wake_.wait_for(waiting, detail::orphan_reaping_tick, [this] { return stopped_; })) {
    try {
      const std::scoped_lock listed(detail::adopted_children_lock);
      for (const pid_t pid : detail::adopted_children()) {
        siginfo_t info{};
        ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG);
      }
    } catch (const std::bad_alloc&) {
      // Out of memory while listing: the next tick tries again.
    }
  }
}

std::vector<std::string> prepare_containment() {
  const detail::Containment& found = detail::containment();
  if (!found.namespace_per_run) {
    detail::start_guardian();
  }
  return found.gaps;
}

}  // namespace platform
