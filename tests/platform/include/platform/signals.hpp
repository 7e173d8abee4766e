// The program's signal state: what it sets at start whatever its parent left, taking SIGINT,
// SIGTERM, SIGHUP and SIGQUIT on a thread of one's own (block them in every thread, then wait for
// them where it suits), and the crash handlers that name what was running when a fault struck.
#pragma once

#include <chrono>
#include <csignal>
#include <optional>
#include <string_view>

namespace platform {

// Sets the state the program relies on, whatever its parent left it: SIGCHLD at its default (an
// ignored SIGCHLD makes the kernel reap children before they can be waited for), SIGPIPE and
// SIGXFSZ ignored (a closed output, or a file past the size limit, then fails a write with EPIPE
// or EFBIG instead of killing the program), and the mask of the calling thread to the
// termination signals alone. A termination signal the parent set to
// be ignored stays ignored (nohup's SIGHUP, a background job's SIGINT): the parent asked for that.
// Call it first, before any thread.
void set_startup_signal_state();

// Blocks SIGINT, SIGTERM, SIGHUP and SIGQUIT in the calling thread, and so in every thread it
// starts later, and restores the previous mask when it goes. Construct it before any other
// thread starts.
class TerminationSignalBlock {
 public:
  TerminationSignalBlock();
  ~TerminationSignalBlock();
  TerminationSignalBlock(const TerminationSignalBlock&) = delete;
  TerminationSignalBlock& operator=(const TerminationSignalBlock&) = delete;

 private:
  sigset_t previous_mask_;  // the caller's mask, restored on destruction
};

// Waits at most timeout for a blocked termination signal and takes it; returns its number, or 0
// when none came. A zero timeout takes one that is already pending.
int wait_for_termination_signal(std::chrono::nanoseconds timeout);

// A wait for the blocked termination signals that another thread can end at once: a signalfd and
// an eventfd polled together. Where the kernel refuses either descriptor the wait falls back to
// looking every termination_wait_tick, so that it still ends, only later.
class TerminationSignalWait {
 public:
  TerminationSignalWait() noexcept;
  ~TerminationSignalWait();
  TerminationSignalWait(const TerminationSignalWait&) = delete;
  TerminationSignalWait& operator=(const TerminationSignalWait&) = delete;

  // Waits until a termination signal comes (and takes it), wake() is called, or timeout passes
  // (none: no end); returns the signal's number, or 0. Wakes that came before the wait end it at
  // once; each wait uses up the wakes before it.
  int wait(std::optional<std::chrono::nanoseconds> timeout);

  // Ends the wait in progress, or else the next one, at once. Safe from any thread.
  void wake() noexcept;

 private:
  int signal_fd_ = -1;  // readable while a termination signal is pending; -1: refused
  int wake_fd_ = -1;    // readable once wake() was called; -1: refused
};

// How often a TerminationSignalWait looks when the kernel refused it a descriptor.
inline constexpr std::chrono::milliseconds termination_wait_tick{20};

// Installs the handlers for SIGSEGV, SIGBUS, SIGFPE, SIGILL and SIGABRT. On one of them the
// handler writes one line to standard error, "error: signal 11 (SIGSEGV) while running: A, B"
// with every live CrashLabel (or "nothing"), kills the process group of every running child, and
// then lets the signal end the process as it would have without a handler (exit status, core
// dump). It runs on the alternate stack of the faulting thread when that has one
// (AlternateSignalStack), so a stack overflow is reported too.
void install_crash_handlers();

// An alternate signal stack for the calling thread while it lives; the thread's previous one (a
// sanitizer's, say) comes back when it goes. Each thread needs its own.
class AlternateSignalStack {
 public:
  AlternateSignalStack();
  ~AlternateSignalStack();
  AlternateSignalStack(const AlternateSignalStack&) = delete;
  AlternateSignalStack& operator=(const AlternateSignalStack&) = delete;

 private:
  void* memory_ = nullptr;  // the stack; null when none could be had
  stack_t previous_{};      // the thread's alternate stack before, restored on destruction
};

// Names what is running, for the crash line, while it lives. The text must outlive the label.
// At most a few hundred labels are shown at once; the rest are left out of the line.
class CrashLabel {
 public:
  explicit CrashLabel(std::string_view text) noexcept;
  ~CrashLabel();
  CrashLabel(const CrashLabel&) = delete;
  CrashLabel& operator=(const CrashLabel&) = delete;

 private:
  std::size_t slot_;  // the table entry holding the text; past the table when none was free
};

}  // namespace platform
