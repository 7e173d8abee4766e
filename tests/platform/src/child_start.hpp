// The child between clone and exec: the code that runs in the runner's (or the keeper's) memory
// until the tool's program replaces it.
//
// The child is made with clone(CLONE_VM | CLONE_VFORK): it runs in the maker's memory, on a stack
// of its own, while the maker waits until it has called exec or exited. The keeper is made with
// clone(CLONE_VM) and the namespaces of its run, and runs beside the program's threads for the
// whole run. Neither may use anything but system calls: no allocation, no locks, no libc state,
// and none of the sanitizers' interceptors (child_start.cpp is built without sanitizer
// instrumentation). Both share the thread-local errno of the thread that made them, so they call
// the kernel through kernel_call, which returns the error instead of setting errno; the one libc
// call, the keeper's __clone of the child, sets it only when it fails, while the runner's thread
// waits for the report that follows. Sharing the memory is also how a failed step of the child
// reports its errno: the maker reads start_error once the child is gone or has exec'd. Both use
// plain arrays and no function of the standard library: an inline function is one copy for the
// whole program, and the linker may keep an instrumented one, whose calls into the sanitizer's
// per-thread state would then run beside the thread that owns that state.
#pragma once

#include <sys/types.h>

#include <cstdint>

namespace platform::detail {

// Everything the child reads, made ready by the parent, and the one thing it writes.
struct ChildPlan {
  const char* program = nullptr;            // absolute path given to execve
  char* const* argv = nullptr;              // argument vector, null-terminated
  char* const* envp = nullptr;              // environment, null-terminated
  const char* working_directory = nullptr;  // where to chdir first; null: stay
  int streams[3] = {-1, -1, -1};  // NOLINT: the parent's descriptors that become 0, 1 and 2
  pid_t parent = 0;               // getppid() as the child must see it: else its parent
                                  // died before the parent-death signal was set
  int start_error = 0;            // set by the child to the errno of a failed step
};

// The child's whole life before exec: every signal to its default, a session of its own (so no
// controlling terminal, and a process group of its own), SIGKILL when the thread that made it ends,
// the three streams and no other descriptor, the working directory, an empty signal mask, then
// execve. Never returns on success; on failure stores the errno in the plan and exits.
int start_child_process(void* plan);

}  // namespace platform::detail
