// Preloaded into a program to make it see a kernel before 5.2, which ignores CLONE_PIDFD: every
// clone made through glibc's __clone loses the flag, so no pidfd is made and the caller's pidfd
// variable keeps whatever it held.
#include <dlfcn.h>
#include <sched.h>

#include <cstdarg>

extern "C" int __clone(int (*function)(void*), void* stack, int flags, void* argument,  // NOLINT
                       ...) {
  using Clone = int (*)(int (*)(void*), void*, int, void*, ...);
  // NOLINTNEXTLINE(cppcoreguidelines-pro-type-reinterpret-cast): dlsym returns an untyped address
  static const auto real = reinterpret_cast<Clone>(dlsym(RTLD_NEXT, "__clone"));
  va_list rest;
  va_start(rest, argument);
  void* const parent_tid = va_arg(rest, void*);
  void* const tls = va_arg(rest, void*);
  void* const child_tid = va_arg(rest, void*);
  va_end(rest);
  return real(function, stack, flags & ~CLONE_PIDFD, argument, parent_tid, tls, child_tid);
}
