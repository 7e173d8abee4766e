// Starting a child and waiting for it: the pipes, the clones that make the keeper and the child,
// one poll loop over both output pipes and what tells of the child's end, the ending of the run at
// the time limit, after the grace and at its normal end, and the reaping.
//
// clone rather than posix_spawn or fork: the child has to set its parent-death signal and close
// every inherited descriptor before exec, which posix_spawn cannot do, and unlike fork clone
// copies nothing of this process, whose memory can be large. The first process of a run is made
// on the calling thread, the one that then waits for it, because the parent-death signal follows
// the thread that made it.
//
// Where PID namespaces are allowed, that first process is the run's keeper (child_start.hpp),
// process 1 of a namespace of its own, which makes the child and reports on a socket; ending the
// run is asking the keeper to end, and the namespace guarantees that nothing the tool started is
// left once the keeper is reaped. Elsewhere the child is made directly, leads a group of its own,
// and is watched through its pidfd (or, on kernels without one, by polling its state).
//
// Descriptors: the cases start children from several threads at once, so any descriptor that is
// not close-on-exec from the moment it exists can slip into another thread's child before that
// child closes what it does not own. Every pipe comes from pipe2 with O_CLOEXEC, the keeper's
// socket is made with SOCK_CLOEXEC, and the pidfd clone makes is close-on-exec itself.
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <climits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "bounded_capture.hpp"
#include "child_start.hpp"
#include "descendants.hpp"
#include "environment.hpp"
#include "posix.hpp"

// glibc's clone under its second name. ThreadSanitizer intercepts clone() and treats the call as
// a fork, running its own fork bookkeeping in a child that shares this process's memory, which
// corrupts its view of the parent's threads; __clone is the same function and is not intercepted.
extern "C" int __clone(int (*function)(void*), void* stack, int flags, void* argument,  // NOLINT
                       ...);

namespace platform {
namespace detail {
namespace {

using Clock = std::chrono::steady_clock;

// The stack the child runs on until exec, and the keeper's: each only makes system calls through
// a few frames.
constexpr std::size_t stack_bytes = std::size_t{32} * 1024;

// Both ends of one pipe.
struct Pipe {
  FileDescriptor read_end;   // where bytes come out
  FileDescriptor write_end;  // where bytes go in
};

Pipe make_pipe() {
  std::array<int, 2> ends{};
  if (::pipe2(ends.data(), O_CLOEXEC) != 0) {
    throw_os_error(errno, "cannot create a pipe");
  }
  return Pipe{FileDescriptor(ends[0]), FileDescriptor(ends[1])};
}

// Only our end is made non-blocking: the flag belongs to the open pipe, not to the descriptor, so
// setting it through pipe2 would hand the child a non-blocking standard stream as well. A pipe
// from pipe2 has no other status flag, so setting this one alone keeps everything else.
void make_non_blocking(const FileDescriptor& fd) {
  if (::fcntl(fd.get(), F_SETFL, O_NONBLOCK) != 0) {
    throw_os_error(errno, "cannot make a pipe non-blocking");
  }
}

// argv or envp for execve: pointers into texts, then a null pointer.
std::vector<char*> null_terminated(std::vector<std::string>& texts) {
  std::vector<char*> pointers;
  pointers.reserve(texts.size() + 1);
  for (std::string& text : texts) {
    pointers.push_back(text.data());
  }
  pointers.push_back(nullptr);
  return pointers;
}

std::vector<std::string> inherited_environment() {
  std::vector<std::string> entries;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    entries.emplace_back(*entry);
  }
  return entries;
}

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
siginfo_t reap(pid_t pid) {
  siginfo_t info{};
  while (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED) != 0) {
    if (errno != EINTR) {
      throw_os_error(errno, "cannot wait for the child " + std::to_string(pid));
    }
  }
  return info;
}

// Reaps a child whose run is being abandoned with an error of its own, which a failed wait must
// not replace.
void reap_quietly(pid_t pid) noexcept {
  siginfo_t info{};
  while (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED) != 0 && errno == EINTR) {
  }
}

// How long to wait for deadline, a thousandth short of it: the kernel lets a wait of t overshoot
// by up to t / 1000 (its timer slack for poll), so waiting a little less and then the short rest
// wakes within microseconds of the deadline instead of milliseconds after it. Null (wait for
// ever) when there is none.
std::optional<timespec> wake_before(std::optional<Clock::time_point> deadline) {
  if (!deadline) {
    return std::nullopt;
  }
  const auto left = std::max(*deadline - Clock::now(), Clock::duration::zero());
  const auto wait = std::chrono::duration_cast<std::chrono::nanoseconds>(left - left / 1000);
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(wait);
  return timespec{static_cast<time_t>(seconds.count()),
                  static_cast<long>((wait - seconds).count())};
}

timespec wake_before(Clock::time_point deadline) {
  return *wake_before(std::optional<Clock::time_point>(deadline));
}

// Our read ends of the child's standard output and standard error and what is kept of each.
class OutputCapture {
 public:
  static constexpr std::size_t output = 0;  // index of standard output
  static constexpr std::size_t error = 1;   // index of standard error

  OutputCapture(FileDescriptor output_end, FileDescriptor error_end)
      : kept_{BoundedCapture(capture_limit_bytes), BoundedCapture(capture_limit_bytes)},
        chunk_(new char[chunk_bytes]) {
    streams_[output] = std::move(output_end);
    streams_[error] = std::move(error_end);
  }

  bool any_open() const noexcept { return streams_[0].is_open() || streams_[1].is_open(); }
  int fd(std::size_t stream) const noexcept { return streams_[stream].get(); }

  // Reads one chunk; closes the stream at its end or when reading fails. One chunk per wake-up
  // keeps a child that never stops writing from holding the loop past its deadlines.
  // Returns whether more may be waiting.
  bool read_chunk(std::size_t stream) {
    const ssize_t got = ::read(streams_[stream].get(), chunk_.get(), chunk_bytes);
    if (got > 0) {
      kept_[stream].append(std::string_view(chunk_.get(), static_cast<std::size_t>(got)));
      return true;
    }
    if (got < 0 && (errno == EAGAIN || errno == EINTR)) {
      return false;
    }
    streams_[stream].reset();
    return false;
  }

  // Reads what is in both pipes until each ends or until the deadline, then closes them: after
  // the grace no descendant may keep the run waiting, not even one no kill could reach.
  // Returns whether both pipes reached their end.
  bool drain_until(Clock::time_point deadline) {
    while (any_open() && Clock::now() < deadline) {
      std::array<pollfd, 2> watched{{{fd(output), POLLIN, 0}, {fd(error), POLLIN, 0}}};
      const timespec timeout = wake_before(deadline);
      if (::ppoll(watched.data(), watched.size(), &timeout, nullptr) < 0 && errno != EINTR) {
        break;
      }
      for (std::size_t stream : {output, error}) {
        if (watched[stream].revents != 0) {
          read_chunk(stream);
        }
      }
    }
    const bool ended = !any_open();
    streams_[output].reset();
    streams_[error].reset();
    return ended;
  }

  void move_into(CapturedRun& run) {
    run.standard_output = kept_[output].take();
    run.standard_output_omitted = kept_[output].omitted();
    run.standard_error = kept_[error].take();
    run.standard_error_omitted = kept_[error].omitted();
  }

 private:
  std::array<FileDescriptor, 2> streams_;  // our read ends; closed once a stream has ended
  std::array<BoundedCapture, 2> kept_;     // what is kept of each stream
  // One read's bytes on their way into kept_: on the heap, since a capture may be made on a
  // thread's stack, which can be small.
  static constexpr std::size_t chunk_bytes = std::size_t{64} * 1024;
  std::unique_ptr<char[]> chunk_;
};

// How the run's processes ended, as far as their holder knows.
struct HeldOutcome {
  siginfo_t child{};               // the child's end; si_pid 0 when it is not known
  std::size_t outside_group = 0;   // processes found alive outside the child's group at the end
  std::size_t left_in_group = 0;   // processes the ended child left in its group, killed with it
  bool holder_unanswered = false;  // the keeper did not answer in time and was killed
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
  // Whether every process it can end is gone, once end_all was called.
  virtual bool all_gone() const noexcept = 0;
  // Reaps what is left to reap and says how the run's processes ended.
  virtual HeldOutcome finish() = 0;
  // The process that stands for the run: the last of its processes to end.
  virtual pid_t pid() const noexcept = 0;
};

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
        outcome_.outside_group = static_cast<std::size_t>(message.outside);
        outcome_.left_in_group = static_cast<std::size_t>(message.in_group);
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

  bool all_gone() const noexcept override { return gone_; }

  HeldOutcome finish() override {
    end_all();
    while (!gone_) {
      pollfd news{socket_.get(), POLLIN, 0};
      const timespec timeout = wake_before(*answer_deadline());
      ::ppoll(&news, 1, &timeout, nullptr);
      take_news();
    }
    reap(std::exchange(keeper_, -1));
    return outcome_;
  }

  pid_t pid() const noexcept override { return keeper_; }

 private:
  // A keeper that has not answered the word to end within its bound is stopped (a tool traced
  // it, say): killed from outside, it takes its namespace and everything in it along.
  void give_up_when_past_its_bound() noexcept {
    if (told_ && Clock::now() >= told_at_ + keeper_answer_bound) {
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
  bool told_ = false;                 // the keeper was told to end the run
  Clock::time_point told_at_;         // ... at this moment
  HeldOutcome outcome_;               // what the keeper reported
};

// How long the end of a run without a namespace waits for the rest of its killed group to die:
// as long as a keeper waits for it.
constexpr std::chrono::milliseconds group_gone_bound{group_gone_bound_ms};

// A run without a namespace: the child leads a group of its own, watched through its pidfd.
class GroupHolder final : public RunHolder {
 public:
  GroupHolder(pid_t child, FileDescriptor pidfd) noexcept
      : child_(child), pidfd_(std::move(pidfd)) {}

  // Killed with its group and reaped if its run did not finish. Until it is reaped its zombie
  // keeps its id, and with it the group's, from being reused, so both kills stay safe.
  ~GroupHolder() override {
    if (child_ > 0) {
      end_all();
      reap_quietly(child_);
    }
  }
  GroupHolder(const GroupHolder&) = delete;
  GroupHolder& operator=(const GroupHolder&) = delete;

  int watched() const noexcept override { return ended_ ? -1 : pidfd_.get(); }

  // Without a pidfd (kernels before 5.2 ignore CLONE_PIDFD) the child's state is looked at this
  // often: soon enough for any limit or grace, cheap enough to cost nothing.
  std::optional<Clock::duration> look_every() const noexcept override {
    if (pidfd_.is_open() || ended_) {
      return std::nullopt;
    }
    return std::chrono::milliseconds{5};
  }

  // A readable pidfd means the child has ended. Without one its state is asked for, and a wait
  // that fails (SIGCHLD ignored: the kernel reaped it) counts as an end too, which the reaping
  // then reports as the error it is.
  void take_news() override {
    if (pidfd_.is_open()) {
      ended_ = true;
      return;
    }
    siginfo_t info{};
    const int asked =
        ::waitid(P_PID, static_cast<id_t>(child_), &info, WEXITED | WNOHANG | WNOWAIT);
    ended_ = ended_ || (asked == 0 && info.si_pid == child_) || (asked != 0 && errno == ECHILD);
  }

  bool child_ended() const noexcept override { return ended_; }

  void end_all() noexcept override {
    if (child_ > 0) {
      kill_with_group(child_);
    }
  }

  bool all_gone() const noexcept override { return ended_; }

  // Whatever is still in the child's group once the child has ended (a background process that
  // let go of the pipes) is a leftover of this run: it is killed, and where this process adopted
  // it, reaped, so that no zombie of the run stays behind. The group's id stays its own for as
  // long as any member, a zombie included, is left, which is what the loop asks.
  HeldOutcome finish() override {
    end_all();
    const pid_t group = child_;
    HeldOutcome outcome;
    outcome.child = reap(std::exchange(child_, -1));
    const auto deadline = Clock::now() + group_gone_bound;
    while (::kill(-group, 0) == 0 && Clock::now() < deadline) {
      ::kill(-group, SIGKILL);
      siginfo_t info{};
      while (::waitid(P_PGID, static_cast<id_t>(group), &info, WEXITED | WNOHANG) == 0 &&
             info.si_pid != 0) {
        info = siginfo_t{};
      }
      std::this_thread::sleep_for(std::chrono::milliseconds{1});
    }
    return outcome;
  }

  pid_t pid() const noexcept override { return child_; }

 private:
  pid_t child_;           // the child, leader of its group; -1 once reaped
  FileDescriptor pidfd_;  // readable once the child has ended; closed on old kernels
  bool ended_ = false;    // the child has ended (not yet reaped)
};

// How long the pipes may still take to reach their end once every holder has been killed: the
// kernel closes a killed process's descriptors as it dies, well within this.
constexpr std::chrono::milliseconds pipes_end_after_kill{100};

// The thread's timer slack at its least for the life of this object: the final short waits
// before a deadline then wake within microseconds.
class TightTimerSlack {
 public:
  TightTimerSlack() noexcept : previous_(::prctl(PR_GET_TIMERSLACK, 0, 0, 0, 0)) {
    ::prctl(PR_SET_TIMERSLACK, 1, 0, 0, 0);
  }
  ~TightTimerSlack() {
    if (previous_ > 0) {
      ::prctl(PR_SET_TIMERSLACK, previous_, 0, 0, 0);
    }
  }
  TightTimerSlack(const TightTimerSlack&) = delete;
  TightTimerSlack& operator=(const TightTimerSlack&) = delete;

 private:
  int previous_;  // the slack before, in nanoseconds; restored on release
};

}  // namespace

// The started run and everything it owns.
struct ChildRunState {
  ChildRunState(std::unique_ptr<RunHolder> held, const ProcessOptions& options, LiveRun entry,
                OutputCapture streams)
      : live(std::move(entry)),
        holder(std::move(held)),
        started(Clock::now()),
        time_limit(options.time_limit),
        grace(options.grace),
        capture(std::move(streams)) {}

  CapturedRun wait();

  LiveRun live;                          // this run's entry among the live runs
  std::unique_ptr<RunHolder> holder;     // the run's processes; ends them if the run does not,
                                         // before the entry above goes
  Clock::time_point started;             // when the child was started
  std::chrono::milliseconds time_limit;  // zero: none
  std::chrono::milliseconds grace;       // how long descendants may hold the pipes
  OutputCapture capture;                 // the output pipes and what they delivered
};

namespace {

// What the wait loop has seen and done so far.
struct WaitState {
  std::optional<Clock::time_point> limit_deadline;  // when the time limit passes, if any
  std::optional<Clock::time_point> grace_deadline;  // set when the child has ended
  bool ending = false;                              // the holder was told to end everything
  bool timed_out = false;                           // ... at the time limit
  bool grace_passed = false;                        // descendants held the pipes past the grace
  bool pipes_ended = true;                          // ... and the pipes ended after the kills
};

std::optional<Clock::time_point> next_deadline(const WaitState& state, bool pipes_open) {
  if (state.grace_deadline) {
    return pipes_open && !state.grace_passed ? state.grace_deadline : std::nullopt;
  }
  return state.ending ? std::nullopt : state.limit_deadline;
}

}  // namespace

// Reads both streams until each has ended while the holder watches for the child's end. The
// run is ended at the time limit; once the child has ended, descendants holding the pipes get
// the grace, and then everything is ended and the pipes are read a last moment and abandoned.
CapturedRun ChildRunState::wait() {
  const TightTimerSlack slack;
  WaitState state;
  if (time_limit.count() > 0) {
    state.limit_deadline = started + time_limit;
  }
  for (;;) {
    std::array<pollfd, 3> watched{{
        {capture.fd(OutputCapture::output), POLLIN, 0},
        {capture.fd(OutputCapture::error), POLLIN, 0},
        {holder->watched(), POLLIN, 0},
    }};
    std::optional<Clock::time_point> deadline = next_deadline(state, capture.any_open());
    if (const auto every = holder->look_every()) {
      deadline = std::min(deadline.value_or(Clock::time_point::max()), Clock::now() + *every);
    }
    if (const auto answer = holder->answer_deadline()) {
      deadline = std::min(deadline.value_or(Clock::time_point::max()), *answer);
    }
    const std::optional<timespec> timeout = wake_before(deadline);
    if (::ppoll(watched.data(), watched.size(), timeout ? &*timeout : nullptr, nullptr) < 0) {
      if (errno == EINTR) {
        continue;
      }
      throw_os_error(errno, "cannot wait for the child");
    }
    for (std::size_t stream : {OutputCapture::output, OutputCapture::error}) {
      if (watched[stream].revents != 0) {
        capture.read_chunk(stream);
      }
    }
    if (watched[2].revents != 0 || holder->look_every() || holder->answer_deadline()) {
      holder->take_news();
    }
    const Clock::time_point now = Clock::now();
    if (holder->child_ended() && !state.grace_deadline) {
      state.grace_deadline = now + grace;
    }
    if (!state.ending && !state.grace_deadline && state.limit_deadline &&
        now >= *state.limit_deadline) {
      holder->end_all();
      state.ending = state.timed_out = true;
    }
    if (state.grace_deadline && !capture.any_open() && !state.ending) {
      // The child has ended and let go of the pipes: what is left (a background process that
      // let go of them too) is a leftover of this run.
      holder->end_all();
      state.ending = true;
    }
    if (state.grace_deadline && capture.any_open() && !state.grace_passed &&
        now >= *state.grace_deadline) {
      holder->end_all();
      state.ending = state.grace_passed = true;
    }
    if (state.ending && holder->all_gone()) {
      if (!capture.any_open()) {
        break;
      }
      if (state.grace_passed) {
        // After the grace no descendant may keep the run waiting, not even one no kill reached.
        state.pipes_ended = capture.drain_until(Clock::now() + pipes_end_after_kill);
        break;
      }
    }
  }
  const HeldOutcome outcome = holder->finish();
  live.clear();

  CapturedRun run;
  if (outcome.child.si_pid == 0) {
    // Killed from outside before it could tell (the program interrupted): as if by SIGKILL.
    run.ending_signal = SIGKILL;
  } else if (outcome.child.si_code == CLD_EXITED) {
    run.exit_code = outcome.child.si_status;
  } else {
    run.ending_signal = outcome.child.si_status;
  }
  capture.move_into(run);
  run.timed_out = state.timed_out;
  run.pipe_holders_killed = state.grace_passed && state.pipes_ended;
  run.pipe_holders_abandoned = state.grace_passed && !state.pipes_ended;
  run.ended_escaped_descendants = outcome.outside_group;
  run.ended_group_leftovers = outcome.left_in_group;
  run.keeper_unanswered = outcome.holder_unanswered;
  return run;
}

namespace {

// The child's plan: pointers into the vectors, which outlive the start.
ChildPlan plan_for(const ProcessOptions& options, const std::vector<char*>& argv,
                   const std::vector<char*>& envp, const std::array<int, 3>& streams) {
  ChildPlan plan;
  plan.program = options.program.c_str();
  plan.argv = argv.data();
  plan.envp = envp.data();
  plan.working_directory =
      options.working_directory.empty() ? nullptr : options.working_directory.c_str();
  for (std::size_t stream = 0; stream < streams.size(); ++stream) {
    plan.streams[stream] = streams[stream];  // NOLINT: the plan holds a plain array
  }
  return plan;
}

// Starts the keeper, which starts the child; returns once the child has exec'd.
std::unique_ptr<RunHolder> start_in_namespace(ChildPlan child_plan, LiveRun& live) {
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
    keeper = ::__clone(keep_run, stacks.get() + 2 * stack_bytes,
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

// Clones the child directly, which runs start_child_process and then the program. Returns it
// once it has exec'd; throws the errno of the step that failed, after reaping the failed child.
std::unique_ptr<RunHolder> start_in_group(ChildPlan plan, LiveRun& live) {
  plan.parent = ::getpid();
  const std::unique_ptr<char[]> stack(new char[stack_bytes]);
  pid_t pid = -1;
  int pidfd = -1;
  {
    const AllSignalsBlocked blocked;
    pid = ::__clone(start_child_process, stack.get() + stack_bytes,
                    CLONE_VM | CLONE_VFORK | CLONE_PIDFD | SIGCHLD, &plan, &pidfd);
  }
  if (pid < 0) {
    throw_os_error(errno, std::string("cannot start ") + plan.program);
  }
  FileDescriptor owned_pidfd(pidfd);
  if (plan.start_error != 0) {
    reap_quietly(pid);
    throw_os_error(plan.start_error, std::string("cannot start ") + plan.program);
  }
  live.set_child(pid);
  return std::make_unique<GroupHolder>(pid, std::move(owned_pidfd));
}

}  // namespace

RunningChild start_validated(const ProcessOptions& options) {
  Pipe input = make_pipe();
  Pipe output = make_pipe();
  Pipe error = make_pipe();
  make_non_blocking(output.read_end);
  make_non_blocking(error.read_end);

  std::vector<std::string> arguments{options.program.string()};
  arguments.insert(arguments.end(), options.arguments.begin(), options.arguments.end());
  std::vector<std::string> environment =
      merged_environment(inherited_environment(), options.environment);
  const std::vector<char*> argv = null_terminated(arguments);
  const std::vector<char*> envp = null_terminated(environment);
  const ChildPlan plan = plan_for(
      options, argv, envp, {input.read_end.get(), output.write_end.get(), error.write_end.get()});

  LiveRun live = LiveRun::take();
  std::unique_ptr<RunHolder> holder =
      containment().namespace_per_run ? start_in_namespace(plan, live) : start_in_group(plan, live);
  // Standard input closes unwritten, so the child reads its end at once, and our copies of the
  // child's ends go, so each output pipe ends when the child's side closes.
  input = Pipe{};
  output.write_end.reset();
  error.write_end.reset();
  return RunningChild(std::make_unique<ChildRunState>(
      std::move(holder), options, std::move(live),
      OutputCapture(std::move(output.read_end), std::move(error.read_end))));
}

}  // namespace detail

RunningChild::RunningChild(std::unique_ptr<detail::ChildRunState> state) noexcept
    : state_(std::move(state)) {}
RunningChild::RunningChild(RunningChild&& other) noexcept = default;
RunningChild& RunningChild::operator=(RunningChild&& other) noexcept = default;
RunningChild::~RunningChild() = default;

int RunningChild::pid() const noexcept {
  return state_ ? state_->holder->pid() : -1;
}

void RunningChild::kill() noexcept {
  if (state_) {
    state_->holder->end_all();
  }
}

CapturedRun RunningChild::wait() {
  if (!state_) {
    throw std::logic_error("the child was already waited for");
  }
  const std::unique_ptr<detail::ChildRunState> state = std::move(state_);
  return state->wait();
}

}  // namespace platform
