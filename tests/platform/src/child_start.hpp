// The code a new child runs between clone and exec, and what it needs to know.
//
// The child is made with clone(CLONE_VM | CLONE_VFORK): it runs in this process's memory, on a
// stack of its own, while the thread that made it waits until it has called exec or exited. So
// it may only make system calls: no allocation, no locks, no libc state, and none of the
// sanitizers' interceptors (child_start.cpp is built without sanitizer instrumentation and calls
// the kernel through syscall() alone). Sharing the memory is also how a failed step reports its
// errno: the parent reads start_error once the child is gone or has exec'd.
#pragma once

#include <sys/types.h>

#include <array>

namespace platform::detail {

// Everything the child reads, made ready by the parent, and the one thing it writes.
struct ChildPlan {
  const char* program = nullptr;            // absolute path given to execve
  char* const* argv = nullptr;              // argument vector, null-terminated
  char* const* envp = nullptr;              // environment, null-terminated
  const char* working_directory = nullptr;  // where to chdir first; null: stay
  std::array<int, 3> streams{-1, -1, -1};   // the parent's descriptors that become 0, 1 and 2
  pid_t parent = 0;                         // this process's id, to see that it is still there
  int start_error = 0;                      // set by the child to the errno of a failed step
};

// The child's whole life before exec: every signal to its default, a process group of its own,
// SIGKILL when the thread that made it ends, the three streams and no other descriptor, the
// working directory, an empty signal mask, then execve. Never returns on success; on failure
// stores the errno in the plan and exits.
int start_child_process(void* plan);

}  // namespace platform::detail
