// The kernel's calls as the child before exec and the keeper make them: system calls only,
// through kernel_call, which returns the kernel's result (-errno on failure) and never touches
// errno, which belongs to the program thread whose thread pointer these processes share.
//
// Everything here has internal linkage, so that each of the two files that include it, both built
// without sanitizer instrumentation, has a copy of its own: an inline function would be one copy
// for the whole program, and the linker might keep an instrumented one.
#pragma once

#include <poll.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <time.h>

#include <cerrno>
#include <cstdint>
#include <type_traits>

namespace platform::detail {
namespace {  // NOLINT: internal linkage on purpose, see above

// One system call, returning the kernel's result as it is (-errno on failure) and never touching
// errno, which belongs to the program thread whose thread pointer these processes share.
[[maybe_unused]] long kernel_call(long number, long a, long b, long c, long d, long e, long f) {
  long result = 0;
#if defined(__x86_64__)
  register long r10 asm("r10") = d;
  register long r8 asm("r8") = e;
  register long r9 asm("r9") = f;
  asm volatile("syscall"
               : "=a"(result)
               : "a"(number), "D"(a), "S"(b), "d"(c), "r"(r10), "r"(r8), "r"(r9)
               : "rcx", "r11", "memory");
#else
#error "kernel_call is written for x86-64 only"
#endif
  return result;
}

// An argument as the kernel takes it: a plain machine word.
template <class Argument>
long word(Argument argument) {
  if constexpr (std::is_null_pointer_v<Argument>) {
    return 0;
  } else if constexpr (std::is_pointer_v<Argument>) {
    return reinterpret_cast<long>(argument);  // NOLINT: the kernel takes addresses as words
  } else {
    return static_cast<long>(argument);
  }
}

template <class... Arguments>
long kernel(long number, Arguments... arguments) {
  static_assert(sizeof...(Arguments) <= 6, "the kernel takes at most six arguments");
  long words[6] = {word(arguments)...};  // NOLINT: no library code here, see child_start.hpp
  return kernel_call(number, words[0], words[1], words[2], words[3], words[4], words[5]);
}

// The kernel's own sigaction layout, which the raw rt_sigaction call takes; all zero means
// SIG_DFL with no flags.
struct KernelSigaction {
  void* handler;        // SIG_DFL: null
  unsigned long flags;  // none
  void* restorer;       // unused without a handler
  std::uint64_t mask;   // signals blocked while a handler runs; none
};

constexpr unsigned kernel_sigset_bytes = 8;

[[maybe_unused, noreturn]] void end_process(int status) {
  kernel(SYS_exit_group, status);
  __builtin_unreachable();
}

// Closes every descriptor from first to last. close_range where the kernel has it; where it is
// missing (before Linux 5.9) or refused (a container's seccomp profile older than the call), one
// by one up to the descriptor limit.
[[maybe_unused]] long close_descriptors(unsigned first, unsigned last) {
  if (first > last) {
    return 0;
  }
  const long result = kernel(SYS_close_range, first, last, 0);
  if (result != -ENOSYS && result != -EPERM) {
    return result;
  }
  rlimit limit{};
  if (kernel(SYS_prlimit64, 0, RLIMIT_NOFILE, nullptr, &limit) < 0) {
    return -EMFILE;
  }
  const std::uint64_t end = limit.rlim_cur < last ? limit.rlim_cur : std::uint64_t{last} + 1;
  for (std::uint64_t fd = first; fd < end; ++fd) {
    kernel(SYS_close, fd);
  }
  return 0;
}

// Sleeps one millisecond.
[[maybe_unused]] void sleep_a_millisecond() {
  const timespec pause{0, 1'000'000};
  kernel(SYS_nanosleep, &pause, nullptr);
}

// Waits for any of the descriptors; ppoll, which every architecture has, where poll is missing on
// some (AArch64).
[[maybe_unused]] long wait_for(pollfd* watched, unsigned long count, const timespec* timeout) {
  return kernel(SYS_ppoll, watched, count, timeout, nullptr, 0);
}

}  // namespace
}  // namespace platform::detail
