// What holds one run's processes, as the runner's wait sees it: a keeper with its namespaces
// (keeper_holder.cpp) or, where the kernel allows none, the child itself as the leader of its
// group and session (group_holder.cpp); and the helpers both ways of starting share.
#pragma once

#include <signal.h>
#include <sys/types.h>
#include <time.h>

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>

#include "child_start.hpp"
#include "descendants.hpp"

namespace platform::detail {

using Clock = std::chrono::steady_clock;

// The stack the child runs on until exec, and the keeper's: each only makes system calls through
// a few frames.
constexpr std::size_t stack_bytes = std::size_t{32} * 1024;

// How the run's processes ended, as far as their holder knows.
struct HeldOutcome {
  siginfo_t child{};                // the child's end; si_pid 0 when it is not known
  std::size_t escaped = 0;          // processes found alive outside the child's group at the end
  std::size_t group_leftovers = 0;  // processes the ended child left in its group, killed with it
  bool holder_unanswered = false;   // the keeper did not answer in time and was killed
};

// What holds one run's processes and ends them: a keeper with a namespace, or the child itself
// as the leader of its group.
class RunHolder {
 public:
  RunHolder() = default;
  RunHolder(const RunHolder&) = delete;
  RunHolder& operator=(const RunHolder&) = delete;
  virtual ~RunHolder() = default;

  // The descriptor that becomes readable when there is news; -1: none to watch.
  virtual int watched() const noexcept = 0;
  // The longest the wait loop may sleep without looking for news: for a child with no pidfd.
  virtual std::optional<Clock::duration> look_every() const noexcept { return std::nullopt; }
  // The latest moment by which news must have come: the keeper's bound for its answer to the word
  // to end. Once it has passed, take_news gives the holder up. None: news may take its time.
  virtual std::optional<Clock::time_point> answer_deadline() const noexcept { return std::nullopt; }
  // Takes in the news, after watched() was readable or look_every() or answer_deadline() passed.
  virtual void take_news() = 0;
  // Whether the child has ended.
  virtual bool child_ended() const noexcept = 0;
  // Ends every process of the run it can reach; may be called again.
  virtual void end_all() noexcept = 0;
  // Whether nothing of the run is left to wait for once end_all was called, so that finish can
  // collect it without an unbounded wait: with a keeper, its report of the end (or its end);
  // without one, the child's end (finish then kills and reaps what is left of its group).
  virtual bool can_finish() const noexcept = 0;
  // Reaps what is left to reap and says how the run's processes ended.
  virtual HeldOutcome finish() = 0;
  // The process that stands for the run: the last of its processes to end.
  virtual pid_t pid() const noexcept = 0;
};

// Starts the keeper, which starts the child, in the namespaces the kernel allows; returns once
// the child has exec'd. Throws the errno of the step that failed.
std::unique_ptr<RunHolder> start_in_namespace(ChildPlan plan, LiveRun& live);

// Clones the child directly, which runs start_child_process and then the program. Returns it
// once it has exec'd; throws the errno of the step that failed, after reaping the failed child.
std::unique_ptr<RunHolder> start_in_group(ChildPlan plan, LiveRun& live);

// Blocks every signal in the calling thread while it lives, so that no handler of ours runs in
// the child while it still shares our memory and stack-less state.
class AllSignalsBlocked {
 public:
  AllSignalsBlocked() {
    sigset_t all;
    ::sigfillset(&all);
    ::pthread_sigmask(SIG_SETMASK, &all, &previous_);
  }
  ~AllSignalsBlocked() { ::pthread_sigmask(SIG_SETMASK, &previous_, nullptr); }
  AllSignalsBlocked(const AllSignalsBlocked&) = delete;
  AllSignalsBlocked& operator=(const AllSignalsBlocked&) = delete;

 private:
  sigset_t previous_{};  // the thread's mask before, restored on release
};

// Waits for the child's end and releases its zombie. Throws std::system_error when the wait
// fails (SIGCHLD ignored by someone, say, so the kernel reaped the child itself): a run never
// takes a failed wait for an ending without an exit code.
siginfo_t reap(pid_t pid);

// Reaps a child whose run is being abandoned with an error of its own, which a failed wait must
// not replace.
void reap_quietly(pid_t pid) noexcept;

// How long to wait for deadline, a thousandth short of it: the kernel lets a wait of t overshoot
// by up to t / 1000 (its timer slack for poll), so waiting a little less and then the short rest
// wakes within microseconds of the deadline instead of milliseconds after it. Null (wait for
// ever) when there is none.
std::optional<timespec> wake_before(std::optional<Clock::time_point> deadline);
timespec wake_before(Clock::time_point deadline);

}  // namespace platform::detail
