// Signal dispositions and masks, taking the termination signals with sigtimedwait (waited for by
// poll on a signalfd beside an eventfd that ends the wait at once), and the crash handlers with
// their table of labels.
//
// The label table is process-wide and made of atomics because the crash handler reads it: on a
// fault it may only make async-signal-safe steps, so it cannot take a lock or walk a container.
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string_view>

#include "coverage.hpp"
#include "descendants.hpp"
#include "platform/signals.hpp"
#include "posix.hpp"

namespace platform {
namespace {

sigset_t termination_signals() {
  sigset_t signals;
  sigemptyset(&signals);
  for (const int signal : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) {
    sigaddset(&signals, signal);
  }
  return signals;
}

// One label of something running. An entry is claimed first, then its size and text are set;
// the handler shows it only once the text is set.
struct LabelEntry {
  std::atomic<bool> claimed{false};        // taken by a live CrashLabel
  std::atomic<const char*> text{nullptr};  // the label's bytes; null: not shown
  std::atomic<std::size_t> size{0};        // how many bytes
};

constexpr std::size_t most_labels = 256;
std::array<LabelEntry, most_labels> labels;  // read by the crash handler, see above

// The crash signals and their names, in the handler's reach without any libc lookup.
struct CrashSignal {
  int number;             // the signal
  std::string_view name;  // "SIGSEGV"...
};
constexpr std::array<CrashSignal, 5> crash_signals{{
    {SIGSEGV, "SIGSEGV"},
    {SIGBUS, "SIGBUS"},
    {SIGFPE, "SIGFPE"},
    {SIGILL, "SIGILL"},
    {SIGABRT, "SIGABRT"},
}};

// The crash line is built in a fixed buffer; labels that do not fit are left out.
class CrashLine {
 public:
  void add(std::string_view text) noexcept {
    const std::size_t room = bytes_.size() - used_;
    const std::size_t taken = text.size() < room ? text.size() : room;
    std::memcpy(bytes_.data() + used_, text.data(), taken);
    used_ += taken;
  }
  void add_number(int number) noexcept {
    std::array<char, 12> digits{};
    std::size_t count = 0;
    auto left = static_cast<unsigned>(number);
    do {
      digits[count++] = static_cast<char>('0' + left % 10);
      left /= 10;
    } while (left != 0 && count < digits.size());
    while (count > 0) {
      add(std::string_view(&digits[--count], 1));
    }
  }
  void write_to_standard_error() const noexcept {
    std::size_t written = 0;
    while (written < used_) {
      const ssize_t got = ::write(STDERR_FILENO, bytes_.data() + written, used_ - written);
      if (got <= 0) {
        return;
      }
      written += static_cast<std::size_t>(got);
    }
  }

 private:
  std::array<char, 4096> bytes_{};  // the line so far
  std::size_t used_ = 0;            // how much of bytes_ it fills
};

void on_crash(int signal) {
  CrashLine line;
  line.add("error: signal ");
  line.add_number(signal);
  for (const CrashSignal& known : crash_signals) {
    if (known.number == signal) {
      line.add(" (");
      line.add(known.name);
      line.add(")");
    }
  }
  line.add(" while running: ");
  bool any = false;
  for (const LabelEntry& entry : labels) {
    const char* text = entry.text.load();
    if (text != nullptr) {
      line.add(any ? ", " : "");
      line.add(std::string_view(text, entry.size.load()));
      any = true;
    }
  }
  line.add(any ? "\n" : "nothing\n");
  line.write_to_standard_error();
  detail::kill_live_run_groups();
  detail::write_coverage_counts();
  // Back to the default and raised again: the signal is blocked while this handler runs, so it
  // ends the process as soon as the handler returns (a fault that returns faults again).
  struct sigaction default_action {};
  default_action.sa_handler = SIG_DFL;
  ::sigaction(signal, &default_action, nullptr);
  ::raise(signal);
}

constexpr std::size_t alternate_stack_bytes = std::size_t{64} * 1024;

}  // namespace

void set_startup_signal_state() {
  ::signal(SIGCHLD, SIG_DFL);
  // A write that a closed pipe or the file-size limit refuses fails with its errno (EPIPE,
  // EFBIG), which the report's writer says, rather than ending the program mid-run.
  ::signal(SIGPIPE, SIG_IGN);
  ::signal(SIGXFSZ, SIG_IGN);
  const sigset_t blocked = termination_signals();
  ::pthread_sigmask(SIG_SETMASK, &blocked, nullptr);
}

TerminationSignalBlock::TerminationSignalBlock() {
  const sigset_t signals = termination_signals();
  ::pthread_sigmask(SIG_BLOCK, &signals, &previous_mask_);
}

TerminationSignalBlock::~TerminationSignalBlock() {
  ::pthread_sigmask(SIG_SETMASK, &previous_mask_, nullptr);
}

int wait_for_termination_signal(std::chrono::nanoseconds timeout) {
  const sigset_t signals = termination_signals();
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(timeout);
  const timespec wait{static_cast<time_t>(seconds.count()), (timeout - seconds).count()};
  const int taken = ::sigtimedwait(&signals, nullptr, &wait);
  return taken > 0 ? taken : 0;
}

TerminationSignalWait::TerminationSignalWait() noexcept {
  const sigset_t signals = termination_signals();
  signal_fd_ = ::signalfd(-1, &signals, SFD_CLOEXEC | SFD_NONBLOCK);
  wake_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
}

TerminationSignalWait::~TerminationSignalWait() {
  for (const int descriptor : {signal_fd_, wake_fd_}) {
    if (descriptor >= 0) {
      ::close(descriptor);
    }
  }
}

int TerminationSignalWait::wait(std::optional<std::chrono::nanoseconds> timeout) {
  std::array<pollfd, 2> watched{{{signal_fd_, POLLIN, 0}, {wake_fd_, POLLIN, 0}}};
  const bool refused = signal_fd_ < 0 || wake_fd_ < 0;
  std::chrono::milliseconds most = std::chrono::milliseconds::max();
  if (timeout) {
    // Rounded up, so that a short timeout still waits rather than spinning.
    most = std::chrono::ceil<std::chrono::milliseconds>(*timeout);
  }
  if (refused) {
    most = std::min(most,
                    std::chrono::duration_cast<std::chrono::milliseconds>(termination_wait_tick));
  }
  const int poll_timeout =
      most == std::chrono::milliseconds::max()
          ? -1
          : static_cast<int>(std::min<std::int64_t>(most.count(), std::numeric_limits<int>::max()));
  // poll ignores the negative descriptors of refused ones; EINTR only ends this wait early.
  ::poll(watched.data(), watched.size(), poll_timeout);
  if (wake_fd_ >= 0) {
    std::uint64_t wakes = 0;
    [[maybe_unused]] const ssize_t read = ::read(wake_fd_, &wakes, sizeof wakes);
  }
  // The signal is taken the same way whether signalfd saw it or the tick came round.
  return wait_for_termination_signal(std::chrono::nanoseconds{0});
}

void TerminationSignalWait::wake() noexcept {
  if (wake_fd_ >= 0) {
    const std::uint64_t one = 1;
    // The counter only grows to stay readable; a full counter is still readable.
    [[maybe_unused]] const ssize_t written = ::write(wake_fd_, &one, sizeof one);
  }
}

void install_crash_handlers() {
  struct sigaction action {};
  action.sa_handler = on_crash;
  action.sa_flags = SA_ONSTACK;
  ::sigemptyset(&action.sa_mask);
  for (const CrashSignal& crash : crash_signals) {
    ::sigaction(crash.number, &action, nullptr);
  }
}

AlternateSignalStack::AlternateSignalStack() : memory_(::operator new(alternate_stack_bytes)) {
  stack_t stack{};
  stack.ss_sp = memory_;
  stack.ss_size = alternate_stack_bytes;
  if (::sigaltstack(&stack, &previous_) != 0) {
    ::operator delete(memory_);
    memory_ = nullptr;
  }
}

AlternateSignalStack::~AlternateSignalStack() {
  if (memory_ != nullptr) {
    ::sigaltstack(&previous_, nullptr);
    ::operator delete(memory_);
  }
}

CrashLabel::CrashLabel(std::string_view text) noexcept : slot_(most_labels) {
  for (std::size_t slot = 0; slot < labels.size(); ++slot) {
    bool taken = false;
    if (labels[slot].claimed.compare_exchange_strong(taken, true)) {
      labels[slot].size.store(text.size());
      labels[slot].text.store(text.data());
      slot_ = slot;
      return;
    }
  }
}

CrashLabel::~CrashLabel() {
  if (slot_ < labels.size()) {
    labels[slot_].text.store(nullptr);
    labels[slot_].claimed.store(false);
  }
}

}  // namespace platform
