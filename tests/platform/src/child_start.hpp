// The code that runs in the runner's memory outside its threads: the child between clone and
// exec, and the keeper that holds a run's process namespace.
//
// The child is made with clone(CLONE_VM | CLONE_VFORK): it runs in the maker's memory, on a stack
// of its own, while the maker waits until it has called exec or exited. The keeper is made with
// clone(CLONE_VM) alone and runs beside the program's threads for the whole run. Neither may use
// anything but system calls: no allocation, no locks, no libc state, and none of the sanitizers'
// interceptors (child_start.cpp is built without sanitizer instrumentation). The keeper, which
// runs while the program's threads do and shares the thread-local errno of the thread that made
// it, calls the kernel through kernel_call, which leaves errno alone. Sharing the memory is also
// how a failed step reports its errno: the maker reads start_error once the child is gone or has
// exec'd. Both use plain arrays and no function of the standard library: an inline function is
// one copy for the whole program, and the linker may keep an instrumented one, whose calls into
// the sanitizer's per-thread state would then run beside the thread that owns that state.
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

// The child's whole life before exec: every signal to its default, a process group of its own,
// SIGKILL when the thread that made it ends, the three streams and no other descriptor, the
// working directory, an empty signal mask, then execve. Never returns on success; on failure
// stores the errno in the plan and exits.
int start_child_process(void* plan);

// Exits at once: the whole life of the process that finds out whether a PID namespace can be
// made, which runs on a borrowed stack like the others here.
int exit_at_once(void* unused);

// What the keeper tells the runner, one fixed-size message per write (atomic on a pipe).
struct KeeperMessage {
  std::int32_t kind = 0;     // one of the kinds below
  std::int32_t value = 0;    // start_failed: the errno; child_ended and ended: the child's si_code
  std::int32_t status = 0;   // child_ended and ended: the child's si_status
  std::int32_t outside = 0;  // ended: how many processes outside the child's group it found
};

constexpr std::int32_t keeper_started = 1;       // the child has exec'd
constexpr std::int32_t keeper_start_failed = 2;  // the child could not start; the keeper ends
constexpr std::int32_t keeper_child_ended = 3;   // the child was reaped while others live on
constexpr std::int32_t keeper_ended = 4;         // the run is over: the child's end and what was
                                                 // left; the keeper exits, and its namespace dies

// How long the end of a run waits for the child's killed group to be gone, in milliseconds: the
// keeper in its namespace, and the runner where there is none.
constexpr int group_gone_bound_ms = 200;

// What the keeper reads, made ready by the runner.
struct KeeperPlan {
  ChildPlan child;              // what the child runs; the keeper makes it
  char* child_stack = nullptr;  // top of the stack the child runs on until exec
  int report = -1;              // write end of the keeper's messages to the runner
  int command = -1;             // read end of the runner's word to end the run (a byte or EOF)
};

// The keeper's whole life, as process 1 of a new PID namespace: starts the child (process 2, the
// leader of group 2), reports its start, reaps every orphan, and reports the run's end and exits
// when the child has ended and nothing else is left, or when the runner says so: then it first
// kills the child's group and counts what is still alive outside it. Its exit makes the kernel kill
// everything left in the namespace, and its reaping waits for all of it to be gone: whatever the
// tool does with groups and sessions, nothing outlives the keeper.
int keep_run(void* plan);

}  // namespace platform::detail
