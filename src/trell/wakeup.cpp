// Blocks SIGINT and SIGTERM into a signalfd and watches the drop directory with inotify, then
// waits on both with poll.
#include "wakeup.hpp"

#include <poll.h>
#include <sys/inotify.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "error.hpp"

namespace trell {
namespace {

sigset_t stop_signals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return set;
}

int milliseconds_until(std::chrono::steady_clock::time_point deadline) {
  // Rounds up, so that 0.4 ms left becomes 1 ms; rounding down to 0 would make wait_until spin
  // until the deadline.
  const auto left =
      std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  // A deadline already past gives 0, not a negative number, which poll would take as no limit; one
  // 90 s away gives 60000, and wait_until goes round again.
  return static_cast<int>(std::clamp<std::chrono::milliseconds::rep>(left.count(), 0, 60'000));
}

// Needs a non-blocking descriptor: the loop ends when read fails on an empty queue.
void drain(int fd) {
  char buffer[4096];
  while (::read(fd, buffer, sizeof buffer) > 0) {
  }
}

}  // namespace

Wakeup::Wakeup(const std::filesystem::path& drop_dir) {
  const sigset_t set = stop_signals();
  if (::sigprocmask(SIG_BLOCK, &set, &previous_mask_) != 0) {
    throw_system_error("sigprocmask");
  }
  signals_ = UniqueFd(::signalfd(-1, &set, SFD_CLOEXEC | SFD_NONBLOCK));
  // The destructor does not run when the constructor throws, so the mask is restored here.
  if (!signals_) {
    ::sigprocmask(SIG_SETMASK, &previous_mask_, nullptr);
    throw_system_error("signalfd");
  }
  changes_ = UniqueFd(::inotify_init1(IN_CLOEXEC | IN_NONBLOCK));
  // A failed watch is no error: wait_until still ends on a signal or at the deadline.
  if (changes_) {
    ::inotify_add_watch(changes_.get(), drop_dir.c_str(), IN_CLOSE_WRITE | IN_MOVED_TO);
  }
}

Wakeup::~Wakeup() {
  ::sigprocmask(SIG_SETMASK, &previous_mask_, nullptr);
}

WakeReason Wakeup::wait_until(std::chrono::steady_clock::time_point deadline) {
  pollfd fds[2] = {{signals_.get(), POLLIN, 0}, {changes_.get(), POLLIN, 0}};
  for (;;) {
    const int ready = ::poll(fds, 2, milliseconds_until(deadline));
    if (ready < 0 && errno == EINTR) {
      continue;
    }
    if (ready < 0) {
      throw_system_error("poll");
    }
    // Checked first, so a signal wins over a simultaneous change, which stays queued for the next
    // call.
    if ((fds[0].revents & POLLIN) != 0) {
      signalfd_siginfo info{};
      if (::read(signals_.get(), &info, sizeof info) == sizeof info) {
        signal_ = static_cast<int>(info.ssi_signo);
        return WakeReason::signal;
      }
    }
    if ((fds[1].revents & POLLIN) != 0) {
      drain(changes_.get());
      return WakeReason::drop_dir;
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      return WakeReason::deadline;
    }
  }
}

}  // namespace trell
