// How runs are contained on this machine, and the table of live runs that the crash handler and
// an interruption end.
//
// Where the kernel lets this process make PID namespaces, each run gets one, with a keeper as
// its process 1 (see child_start.hpp): everything the tool starts lives in that namespace, however
// it moves between groups and sessions, and dies with the keeper. With it, where allowed, come a
// mount namespace (with a /proc of the run's own), UTS and IPC namespaces, and for a user who may
// not make a PID namespace alone, a user namespace mapping the user's own ids. Where it does not,
// the child runs in a process group of its own; this process is then the child subreaper, so what
// leaves the group is adopted here and ended when the program ends, and a guardian process ends the
// groups of running children if this process is killed.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <string>
#include <vector>

#include "keeper.hpp"

namespace platform::detail {

// What the kernel grants this process for containing runs, found once, on first use.
struct Containment {
  bool namespace_per_run = false;  // each run gets a PID namespace and a keeper
  int namespaces = 0;              // the clone flags of each keeper: CLONE_NEWPID and whichever
                                   // of the user, mount, UTS and IPC namespaces go with it here
  KeeperSetup keeper_setup;        // what each keeper sets up in those namespaces
  bool subreaper = false;          // without one: this process adopts orphans of runs
  std::vector<std::string> gaps;   // one line for each guarantee that does not hold here
};

// Probes on first call (and starts the guardian where runs have no namespace, when enabled); a
// call on another thread meanwhile waits for it; then only reads.
const Containment& containment();

// Whether containment() has been found yet: before, no run has started, so nothing was adopted.
bool containment_found() noexcept;

// Starts the guardian (see above); the refused call and its error when it cannot be had, else
// empty.
std::string start_guardian();

// One run's entry in the table of live runs, from its start until everything it started is
// gone. Move-only; releases the entry when it goes.
class LiveRun {
 public:
  // Takes a free entry. Throws std::system_error (EAGAIN) when every entry is taken.
  static LiveRun take();

  LiveRun(LiveRun&& other) noexcept;
  LiveRun& operator=(LiveRun&&) = delete;
  LiveRun(const LiveRun&) = delete;
  LiveRun& operator=(const LiveRun&) = delete;
  ~LiveRun();

  // Records what ends the run: a keeper, whose death ends its namespace, or a child, whose group
  // is killed with it (and which the guardian learns of).
  void set_keeper(pid_t keeper) noexcept;
  void set_child(pid_t child) noexcept;
  // Forgets it once it is reaped; the entry itself stays until release.
  void clear() noexcept;

 private:
  explicit LiveRun(std::size_t index) noexcept : index_(index) {}
  std::size_t index_;  // the entry; most_live_runs once moved from
};

// Kills every live run: each keeper, or each child and its group. Async-signal-safe.
void kill_live_run_groups() noexcept;

// Kills pid and its process group with SIGKILL: by its id as well, since it may have moved to
// another group. Async-signal-safe.
void kill_with_group(pid_t pid) noexcept;

// The children this process adopted: listed as its children, but started by no run.
std::vector<pid_t> adopted_children();

}  // namespace platform::detail
