// The live runs of this process and the ending of what runs leave behind.
//
// This process is the child subreaper, so a descendant of a run whose parent dies (a setsid'd
// background process, the grandchild of a double fork) is adopted by it instead of by init, and
// can be found among its own children. Which run such an orphan came from is told by two facts:
// an orphan in a run's process group is that run's; and an orphan that started before every
// other live run started belongs to no live run, so it is a leftover of one that ended.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>

namespace platform::detail {

// One run's entry in the table of live runs, from before its child is started to after the
// child is reaped and its leftovers ended. Move-only; releases the entry when it goes.
class LiveRunSlot {
 public:
  // Takes a free entry stamped with the current time. Throws std::system_error (EAGAIN) when
  // every entry is taken.
  static LiveRunSlot take();

  LiveRunSlot(LiveRunSlot&& other) noexcept;
  LiveRunSlot& operator=(LiveRunSlot&&) = delete;
  LiveRunSlot(const LiveRunSlot&) = delete;
  LiveRunSlot& operator=(const LiveRunSlot&) = delete;
  ~LiveRunSlot();

  // Records the started child, whose group is then killed on a crash or a sudden death.
  void set_child(pid_t pid) noexcept;
  // Forgets the child once it is reaped; the entry itself stays until release.
  void clear_child() noexcept;

  std::size_t index() const noexcept { return index_; }
  std::uint64_t start_tick() const noexcept { return start_tick_; }

 private:
  LiveRunSlot(std::size_t index, std::uint64_t start_tick) noexcept
      : index_(index), start_tick_(start_tick) {}
  std::size_t index_;         // the entry; no_slot once moved from
  std::uint64_t start_tick_;  // when the run began, in /proc's clock ticks since boot
};

// Kills the orphans that belong to this run or to no live run, and their groups, and reaps them.
// Returns how many of them were this run's own and alive (escaped descendants it ended).
std::size_t end_escaped_descendants(const LiveRunSlot& run);

// Once the run's child (leader of group) has been reaped: kills what is left of the group and
// the orphans end_escaped_descendants would, until the group is empty or a short bound passes.
// Returns how many escaped descendants of this run were ended.
std::size_t end_leftovers_of_run(LiveRunSlot& run, pid_t group);

// Sends SIGKILL to the group of every live run's child. Async-signal-safe.
void kill_live_run_groups() noexcept;

}  // namespace platform::detail
