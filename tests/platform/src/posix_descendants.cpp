// The table of live runs, the sweeps that end what runs left behind, the guardian that outlives
// a sudden death of this process, and the child-subreaper setting they rely on.
//
// The table is a fixed array of atomics rather than a container under a lock because the crash
// handler reads it: on SIGSEGV it must find every running child's group with async-signal-safe
// steps only. The other process-wide pieces here are the guardian's socket and id, set once
// before any thread starts and only read after, and the mutex that keeps two sweeps from
// reaping the same adopted child.
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "descendants.hpp"
#include "platform/process.hpp"
#include "platform/this_process.hpp"
#include "posix.hpp"

namespace platform {
namespace detail {
namespace {

using Clock = std::chrono::steady_clock;

// One live run: when it began (0: the entry is free), its child once started (0: none), and
// whether another run was live at the same time, which makes its escaped orphans its own only
// as far as the start times can tell.
struct LiveRunEntry {
  std::atomic<std::uint64_t> start_tick{0};  // /proc clock ticks since boot; 0: free
  std::atomic<pid_t> child{0};               // the child, leader of its group; 0: none yet
  std::atomic<bool> overlapped{false};       // another run was live during this one
};

// More runs at once than any machine runs cases in parallel.
constexpr std::size_t most_live_runs = 512;
constexpr std::size_t no_slot = most_live_runs;

std::array<LiveRunEntry, most_live_runs> live_runs;  // read by the crash handler, see above

// This process's end of the socket to the guardian, or -1 without one, and the guardian itself,
// which is a child of this process but no leftover of a run.
std::atomic<int> guard_socket{-1};   // set once before any thread starts
std::atomic<pid_t> guardian_pid{0};  // set with it

// How long a run's end waits for the rest of its killed group to die.
constexpr std::chrono::milliseconds group_end_bound{200};
// How long a sweep waits for the orphans it killed to die before leaving them to a later sweep.
constexpr std::chrono::milliseconds reap_bound{100};
// How long the end of the program keeps ending adopted children.
constexpr std::chrono::milliseconds program_end_bound{500};

// Serialises the sweeps: an adopted child's id stays ours until it is reaped, so a sweep that
// kills by id must not race another that reaps the same id.
std::mutex sweep_mutex;

void tell_guard(std::int32_t message) noexcept {
  const int socket = guard_socket.load();
  if (socket >= 0) {
    ::send(socket, &message, sizeof message, MSG_NOSIGNAL);
  }
}

// The current time in /proc's start-time unit: clock ticks of the boot-time clock.
std::uint64_t current_tick() {
  timespec now{};
  ::clock_gettime(CLOCK_BOOTTIME, &now);
  const auto ticks_per_second = static_cast<std::uint64_t>(::sysconf(_SC_CLK_TCK));
  return static_cast<std::uint64_t>(now.tv_sec) * ticks_per_second +
         static_cast<std::uint64_t>(now.tv_nsec) * ticks_per_second / 1'000'000'000U;
}

bool is_subreaper() {
  int flag = 0;
  return ::prctl(PR_GET_CHILD_SUBREAPER, &flag) == 0 && flag != 0;
}

// The whole of a small /proc file, read with plain system calls: this runs at the end of every
// run, where a stream's set-up would cost more than the read.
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

// What /proc/PID/stat says of one process.
struct ProcessFacts {
  char state = '?';              // R, S, D, Z...
  pid_t group = 0;               // its process group
  std::uint64_t start_tick = 0;  // when it started, in clock ticks since boot
};

// The command name in parentheses may hold blanks and parentheses itself, so the fields are
// counted from the last closing parenthesis: state, parent, group, ... start time (the 20th).
std::optional<ProcessFacts> facts_of(pid_t pid) {
  const std::string line = proc_text("/proc/" + std::to_string(pid) + "/stat");
  const std::size_t after_name = line.rfind(')');
  if (after_name == std::string::npos) {
    return std::nullopt;
  }
  std::istringstream fields(line.substr(after_name + 1));
  ProcessFacts facts;
  pid_t parent = 0;
  fields >> facts.state >> parent >> facts.group;
  std::string skipped;
  constexpr int fields_before_start = 16;
  for (int field = 0; field < fields_before_start; ++field) {
    fields >> skipped;
  }
  fields >> facts.start_tick;
  if (!fields) {
    return std::nullopt;
  }
  return facts;
}

bool is_live_run_child(pid_t pid) {
  return std::any_of(live_runs.begin(), live_runs.end(),
                     [pid](const LiveRunEntry& entry) { return entry.child.load() == pid; });
}

// The children of this process that no live run started: orphans it adopted as their subreaper.
// The kernel hands orphans to the first live thread of the subreaper, the main thread. A process
// that is not a subreaper adopts nothing, and is spared the look.
std::vector<pid_t> adopted_children() {
  std::vector<pid_t> children;
  if (!is_subreaper()) {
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

// Whether the process started before every live run but the given one (no_slot: every live
// run) began, so that no such run can have started it. Ties in the clock's tick count as
// "maybe", and the process stays.
bool started_before_other_live_runs(const ProcessFacts& facts, std::size_t own_slot) {
  for (std::size_t slot = 0; slot < live_runs.size(); ++slot) {
    const std::uint64_t began = live_runs[slot].start_tick.load();
    if (slot != own_slot && began != 0 && facts.start_tick >= began) {
      return false;
    }
  }
  return true;
}

// Reaps the killed processes that die within the bound; the rest a later sweep reaps.
void reap_killed(std::vector<pid_t> killed) {
  const auto deadline = Clock::now() + reap_bound;
  while (!killed.empty()) {
    std::erase_if(killed, [](pid_t pid) {
      siginfo_t info{};
      const int result = ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG);
      return result != 0 || info.si_pid == pid;
    });
    if (killed.empty() || Clock::now() >= deadline) {
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds{1});
  }
}

// Which run a sweep ends leftovers for: its entry and its child's group, or none for the end of
// the program, which ends every adopted child.
struct SweepOwner {
  std::size_t slot = no_slot;    // the run's entry; no_slot: the end of the program
  pid_t group = 0;               // the run's group; 0: none
  std::uint64_t start_tick = 0;  // when the run began
};

// Kills and reaps the adopted children that the owner may end; returns how many of them were
// surely the owner's own escaped descendants and still alive: started after it began, while no
// other run was live. An orphan of overlapping runs is ended all the same, but not counted.
std::size_t sweep(const SweepOwner& owner) {
  const std::scoped_lock lock(sweep_mutex);
  std::vector<pid_t> killed;
  std::size_t escaped = 0;
  for (const pid_t pid : adopted_children()) {
    const std::optional<ProcessFacts> facts = facts_of(pid);
    if (!facts) {
      continue;
    }
    const bool in_group = owner.group != 0 && facts->group == owner.group;
    const bool at_program_end = owner.slot == no_slot;
    if (!at_program_end && !in_group && !started_before_other_live_runs(*facts, owner.slot)) {
      continue;
    }
    const bool surely_owners = !at_program_end && !live_runs[owner.slot].overlapped.load() &&
                               facts->start_tick >= owner.start_tick;
    if (facts->state != 'Z' && !in_group && surely_owners) {
      ++escaped;
    }
    ::kill(pid, SIGKILL);
    if (facts->group == pid) {
      ::kill(-pid, SIGKILL);
    }
    killed.push_back(pid);
  }
  reap_killed(std::move(killed));
  return escaped;
}

// Marks the new run and every other live run as overlapped. Of two runs taking entries at once,
// at least the later to look sees the other, so both are marked.
void mark_overlaps(std::size_t taken) {
  for (std::size_t slot = 0; slot < live_runs.size(); ++slot) {
    if (slot != taken && live_runs[slot].start_tick.load() != 0) {
      live_runs[slot].overlapped.store(true);
      live_runs[taken].overlapped.store(true);
    }
  }
}

}  // namespace

LiveRunSlot LiveRunSlot::take() {
  const std::uint64_t now = std::max<std::uint64_t>(current_tick(), 1);
  for (std::size_t slot = 0; slot < live_runs.size(); ++slot) {
    std::uint64_t free = 0;
    if (live_runs[slot].start_tick.compare_exchange_strong(free, now)) {
      mark_overlaps(slot);
      return LiveRunSlot(slot, now);
    }
  }
  throw_os_error(EAGAIN, "too many runs at once");
}

LiveRunSlot::LiveRunSlot(LiveRunSlot&& other) noexcept
    : index_(std::exchange(other.index_, no_slot)), start_tick_(other.start_tick_) {}

LiveRunSlot::~LiveRunSlot() {
  if (index_ != no_slot) {
    clear_child();
    live_runs[index_].overlapped.store(false);
    live_runs[index_].start_tick.store(0);
  }
}

void LiveRunSlot::set_child(pid_t pid) noexcept {
  live_runs[index_].child.store(pid);
  tell_guard(pid);
}

void LiveRunSlot::clear_child() noexcept {
  const pid_t pid = live_runs[index_].child.exchange(0);
  if (pid != 0) {
    tell_guard(-pid);
  }
}

std::size_t end_escaped_descendants(const LiveRunSlot& run) {
  return sweep({run.index(), live_runs[run.index()].child.load(), run.start_tick()});
}

std::size_t end_leftovers_of_run(LiveRunSlot& run, pid_t group) {
  run.clear_child();
  const SweepOwner owner{run.index(), group, run.start_tick()};
  const auto deadline = Clock::now() + group_end_bound;
  std::size_t escaped = sweep(owner);
  // Only a subreaper adopts the group's members and so can see them gone; anywhere else they
  // are init's to reap, and a zombie there would keep the group listed. Signal 0 only asks
  // whether anything is left in the group; it harms nothing even if the id has meanwhile been
  // given to another group.
  int subreaper = 0;
  ::prctl(PR_GET_CHILD_SUBREAPER, &subreaper);
  while (subreaper != 0 && ::kill(-group, 0) == 0 && Clock::now() < deadline) {
    ::kill(-group, SIGKILL);
    std::this_thread::sleep_for(std::chrono::milliseconds{1});
    escaped += sweep(owner);
  }
  return escaped;
}

void kill_live_run_groups() noexcept {
  for (const LiveRunEntry& entry : live_runs) {
    const pid_t child = entry.child.load();
    if (child > 0) {
      ::kill(-child, SIGKILL);
    }
  }
}

namespace {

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
  if (::chdir("/") != 0) {
    ::_exit(1);
  }
  constexpr int kept = 3;
  if (socket != kept && ::dup3(socket, kept, O_CLOEXEC) != kept) {
    ::_exit(1);
  }
  ::close_range(0, kept - 1, 0);
  ::close_range(kept + 1, ~0U, 0);
  guard(kept);
}

}  // namespace

}  // namespace detail

void kill_child_process_groups() noexcept {
  detail::kill_live_run_groups();
  try {
    for (const pid_t pid : detail::adopted_children()) {
      ::kill(pid, SIGKILL);
      ::kill(-pid, SIGKILL);
    }
  } catch (...) {
    // Out of memory while listing: the live runs' groups are killed, the rest waits for the
    // next call or for the end of the program.
  }
}

void end_leftover_processes() noexcept {
  const auto deadline = detail::Clock::now() + detail::program_end_bound;
  try {
    // Killing an orphan can orphan its own children in turn, so sweep until none is left.
    detail::sweep({});
    while (!detail::adopted_children().empty() && detail::Clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds{1});
      detail::sweep({});
    }
  } catch (...) {
    // As above: what cannot be listed now is left to the system.
  }
}

void start_death_guard() {
  std::array<int, 2> ends{};
  if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, ends.data()) != 0) {
    detail::throw_os_error(errno, "cannot start the guardian");
  }
  detail::FileDescriptor ours(ends[0]);
  detail::FileDescriptor theirs(ends[1]);
  const pid_t guardian = ::fork();
  if (guardian < 0) {
    detail::throw_os_error(errno, "cannot start the guardian");
  }
  if (guardian == 0) {
    ::close(ours.get());
    detail::prepare_guardian(theirs.get());
  }
  detail::guardian_pid.store(guardian);
  detail::guard_socket.store(ours.release());
}

void become_child_subreaper() {
  if (::prctl(PR_SET_CHILD_SUBREAPER, 1) != 0) {
    detail::throw_os_error(errno, "cannot become the child subreaper");
  }
}

}  // namespace platform
