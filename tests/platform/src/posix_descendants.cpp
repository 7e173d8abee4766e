// The table of live runs, the guardian that outlives a sudden death of this process, the reaping
// of orphans, and the ending of what runs left with this process when no namespace held them.
//
// The table is a fixed array of atomics rather than a container under a lock because the crash
// handler reads it: on SIGSEGV it must end every live run with async-signal-safe steps only. The
// guardian's socket and id are set once, while containment is found, before any run starts, and
// only read after.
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

#include "descendants.hpp"
#include "guardian.hpp"
#include "keeper.hpp"
#include "platform/os_error.hpp"
#include "platform/process.hpp"
#include "posix.hpp"

// glibc's clone under its second name, as the runner uses it (see keeper_holder.cpp).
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
std::atomic<int> guard_socket{-1};   // set once, before any run starts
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

bool is_live_run_child(pid_t pid) {
  for (const LiveRunEntry& entry : live_runs) {
    if (entry.keeper.load() == pid || entry.child.load() == pid) {
      return true;
    }
  }
  return false;
}

}  // namespace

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
  if (!containment_found() || !containment().subreaper) {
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

}  // namespace

std::string start_guardian() {
  std::array<int, 2> ends{};
  if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, ends.data()) != 0) {
    return "socketpair: " + os_error_text(std::error_code(errno, std::system_category()));
  }
  FileDescriptor ours(ends[0]);
  FileDescriptor theirs(ends[1]);
  // The guardian's copy of our end is closed with the rest of its descriptors; its stack is its
  // copy of this one, which is ours to free.
  constexpr std::size_t guardian_stack_bytes = std::size_t{64} * 1024;
  const std::unique_ptr<char[]> stack(new char[guardian_stack_bytes]);
  int socket = theirs.get();
  const pid_t guardian =
      ::__clone(guardian_main, stack.get() + guardian_stack_bytes, SIGCHLD, &socket);
  if (guardian < 0) {
    return "clone: " + os_error_text(std::error_code(errno, std::system_category()));
  }
  guardian_pid.store(guardian);
  guard_socket.store(ours.release());
  return {};
}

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

std::vector<std::string> find_containment() {
  return detail::containment().gaps;
}

}  // namespace platform
