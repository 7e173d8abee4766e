// The runner's side of the keeper's protocol: making the keeper with the run's namespaces, waiting
// (at most keeper_answer_bound) for its report of the start, reading its reports of the child's
// end and the run's, giving it the one word to end the run, and killing it from outside when it
// does not answer in time.
//
// clone rather than posix_spawn or fork: the keeper runs in the program's memory, so nothing is
// copied, and it is made on the calling thread, the one that then waits for it, because the
// parent-death signal follows the thread that made it. The socket is made with SOCK_CLOEXEC, so
// that no other thread's child can slip it across an exec.
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "keeper.hpp"
#include "platform/process.hpp"
#include "posix.hpp"
#include "run_holder.hpp"

// glibc's clone under its second name. ThreadSanitizer intercepts clone() and treats the call as
// a fork, running its own fork bookkeeping in a child that shares this process's memory, which
// corrupts its view of the parent's threads; __clone is the same function and is not intercepted.
extern "C" int __clone(int (*function)(void*), void* stack, int flags, void* argument,  // NOLINT
                       ...);

namespace platform::detail {
namespace {

// A keeper that reported a clean end and is still exiting, with what it runs on.
struct EndingKeeper {
  pid_t pid;                         // the keeper, not yet reaped
  std::unique_ptr<KeeperPlan> plan;  // what it reads, until it is gone
  std::unique_ptr<char[]> stacks;    // its stack and its child's, likewise
};

// The ending keepers of this thread's runs; reaped by its next run, or as it ends.
class EndingKeepers {
 public:
  EndingKeepers() = default;
  EndingKeepers(const EndingKeepers&) = delete;
  EndingKeepers& operator=(const EndingKeepers&) = delete;
  ~EndingKeepers() { reap_all(); }

  // Takes keeper over; when no room can be had for it, reaps it at once.
  void add(EndingKeeper keeper) noexcept {
    try {
      ending_.push_back(std::move(keeper));
    } catch (const std::bad_alloc&) {
      reap_quietly(keeper.pid);
    }
  }

  void reap_all() noexcept {
    for (const EndingKeeper& keeper : ending_) {
      reap_quietly(keeper.pid);
    }
    ending_.clear();
  }

 private:
  std::vector<EndingKeeper> ending_;  // in the order they ended
};

thread_local EndingKeepers ending_keepers;

// Whether SIGCHLD is ignored here (by SIG_IGN or SA_NOCLDWAIT), so that the kernel reaps ended
// children itself: the keeper is then waited for at once, and the failed wait says so.
bool children_reaped_unseen() noexcept {
  struct sigaction current {};
  return ::sigaction(SIGCHLD, nullptr, &current) == 0 &&
         (current.sa_handler == SIG_IGN || (current.sa_flags & SA_NOCLDWAIT) != 0);
}

// A run in a PID namespace of its own, held by its keeper.
class KeeperHolder final : public RunHolder {
 public:
  KeeperHolder(pid_t keeper, FileDescriptor socket, std::unique_ptr<KeeperPlan> plan,
               std::unique_ptr<char[]> stacks) noexcept
      : keeper_(keeper),
        socket_(std::move(socket)),
        plan_(std::move(plan)),
        stacks_(std::move(stacks)) {}

  // Killed and reaped if its run did not finish: the namespace goes with it.
  ~KeeperHolder() override {
    if (keeper_ > 0) {
      ::kill(keeper_, SIGKILL);
      reap_quietly(keeper_);
    }
  }
  KeeperHolder(const KeeperHolder&) = delete;
  KeeperHolder& operator=(const KeeperHolder&) = delete;

  // Waits for the keeper's word on the start; throws the child's errno when it could not start,
  // ETIMEDOUT when the keeper did not answer within its bound.
  void await_start(const char* program) {
    KeeperMessage message{};
    ssize_t got = -1;
    const auto deadline = Clock::now() + keeper_answer_bound;
    while (got < 0 && Clock::now() < deadline) {
      pollfd news{socket_.get(), POLLIN, 0};
      const timespec timeout = wake_before(deadline);
      if (::ppoll(&news, 1, &timeout, nullptr) > 0) {
        got = ::recv(socket_.get(), &message, sizeof message, MSG_DONTWAIT);
      }
      if (got < 0 && errno != EINTR && errno != EAGAIN) {
        break;
      }
    }
    if (got == sizeof message && message.kind == keeper_started) {
      return;
    }
    // The keeper ends after a failed start, or was killed before it could report, or is stopped.
    ::kill(keeper_, SIGKILL);
    reap_quietly(std::exchange(keeper_, -1));
    if (got == sizeof message && message.kind == keeper_start_failed) {
      const auto step = static_cast<KeeperStep>(message.status);
      throw_os_error(
          message.value,
          std::string("cannot start ") + program +
              (step == KeeperStep::start_child ? "" : std::string(": ") + keeper_step_call(step)));
    }
    throw_os_error(got < 0 && Clock::now() >= deadline ? ETIMEDOUT : ESRCH,
                   std::string("cannot start ") + program);
  }

  int watched() const noexcept override { return gone_ ? -1 : socket_.get(); }

  std::optional<Clock::time_point> answer_deadline() const noexcept override {
    if (gone_ || !told_) {
      return std::nullopt;
    }
    return told_at_ + keeper_answer_bound;
  }

  void take_news() override {
    while (!gone_) {
      KeeperMessage message{};
      const ssize_t got = ::recv(socket_.get(), &message, sizeof message, MSG_DONTWAIT);
      // A reset says that the keeper exited with our word to end unread, having ended on its
      // own: it is reported once, before the messages still waiting.
      if (got < 0 && (errno == EINTR || errno == ECONNRESET)) {
        continue;
      }
      if (got < 0 && errno == EAGAIN) {
        give_up_when_past_its_bound();
        return;
      }
      if (got != sizeof message) {
        gone_ = true;  // the keeper has ended, and its namespace with it
        return;
      }
      if (message.kind == keeper_child_ended || message.kind == keeper_ended) {
        outcome_.child.si_pid = 1;
        outcome_.child.si_code = message.value;
        outcome_.child.si_status = message.status;
      }
      if (message.kind == keeper_ended) {
        outcome_.escaped = static_cast<std::size_t>(message.escaped);
        outcome_.group_leftovers = static_cast<std::size_t>(message.group_leftovers);
        ended_clean_ = message.escaped == 0;
        gone_ = true;  // it exits now; reaping it waits for its namespace to be empty
      }
    }
  }

  bool child_ended() const noexcept override { return gone_ || outcome_.child.si_pid != 0; }

  // One word only: the keeper reads it before it exits, and a second one it would leave unread.
  // None once it has reported the end: it has nothing left to end.
  void end_all() noexcept override {
    if (!gone_ && !told_) {
      const char end = 0;
      ::send(socket_.get(), &end, sizeof end, MSG_NOSIGNAL);
      told_ = true;
      told_at_ = Clock::now();
    }
  }

  bool can_finish() const noexcept override { return gone_; }

  HeldOutcome finish() override {
    end_all();
    while (!gone_) {
      pollfd news{socket_.get(), POLLIN, 0};
      const timespec timeout = wake_before(*answer_deadline());
      ::ppoll(&news, 1, &timeout, nullptr);
      take_news();
    }
    const pid_t keeper = std::exchange(keeper_, -1);
    if (ended_clean_ && !children_reaped_unseen()) {
      ending_keepers.add({keeper, std::move(plan_), std::move(stacks_)});
    } else {
      reap(keeper);
    }
    return outcome_;
  }

  pid_t pid() const noexcept override { return keeper_; }

 private:
  // A keeper that has not answered the word to end within its bound is stopped (a tool traced
  // it, say): killed from outside, it takes its namespace and everything in it along.
  void give_up_when_past_its_bound() noexcept {
    if (const auto deadline = answer_deadline(); deadline && Clock::now() >= *deadline) {
      ::kill(keeper_, SIGKILL);
      outcome_.holder_unanswered = true;
      gone_ = true;
    }
  }

  pid_t keeper_;                      // the keeper, process 1 of the run's namespace; -1: reaped
  FileDescriptor socket_;             // our end of the keeper's socket
  std::unique_ptr<KeeperPlan> plan_;  // what the keeper reads, for as long as it runs
  std::unique_ptr<char[]> stacks_;    // the keeper's and the child's stacks, likewise
  bool gone_ = false;                 // nothing more comes from the keeper: it reported the
                                      // run's end, or its socket ended (it and its namespace
                                      // are gone)
  bool ended_clean_ = false;          // it reported the end with nothing left but itself
  bool told_ = false;                 // the keeper was told to end the run
  Clock::time_point told_at_;         // ... at this moment
  HeldOutcome outcome_;               // what the keeper reported
};

}  // namespace

std::unique_ptr<RunHolder> start_in_namespace(ChildPlan child_plan, LiveRun& live) {
  ending_keepers.reap_all();
  std::array<int, 2> ends{};
  if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, ends.data()) != 0) {
    throw_os_error(errno, "cannot create the keeper's socket");
  }
  FileDescriptor ours(ends[0]);
  FileDescriptor theirs(ends[1]);
  // Inside the namespace the keeper is the child's parent, and it is process 1.
  child_plan.parent = 1;
  auto plan = std::make_unique<KeeperPlan>();
  plan->child = child_plan;
  plan->socket = theirs.get();
  plan->setup = containment().keeper_setup;
  std::unique_ptr<char[]> stacks(new char[2 * stack_bytes]);
  plan->child_stack = stacks.get() + stack_bytes;
  pid_t keeper = -1;
  {
    const AllSignalsBlocked blocked;
    keeper = ::__clone(keeper_main, stacks.get() + 2 * stack_bytes,
                       CLONE_VM | containment().namespaces | SIGCHLD, plan.get());
  }
  if (keeper < 0) {
    throw_os_error(errno, std::string("cannot start ") + child_plan.program);
  }
  // The keeper has its own copy of its end; ours would keep the socket from ending if the keeper
  // were killed before it reported, and the wait for its word would never end.
  theirs.reset();
  live.set_keeper(keeper);
  auto holder =
      std::make_unique<KeeperHolder>(keeper, std::move(ours), std::move(plan), std::move(stacks));
  holder->await_start(child_plan.program);
  return holder;
}

}  // namespace platform::detail

namespace platform {

void finish_ended_runs() noexcept {
  detail::ending_keepers.reap_all();
}

}  // namespace platform
