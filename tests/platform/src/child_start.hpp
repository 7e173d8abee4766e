// The code that runs in the runner's memory outside its threads: the child between clone and
// exec, and the keeper that holds a run's namespaces.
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

// What the keeper tells the runner, one fixed-size message per send: the socket keeps each
// message whole.
struct KeeperMessage {
  std::int32_t kind = 0;      // one of the kinds below
  std::int32_t value = 0;     // start_failed: the errno; child_ended and ended: the child's si_code
  std::int32_t status = 0;    // start_failed: the step that failed (KeeperStep); child_ended and
                              // ended: the child's si_status
  std::int32_t outside = 0;   // ended: processes alive outside the child's group at the end
  std::int32_t in_group = 0;  // ended: processes the child left behind in its group, killed with
                              // it (zombies included); 0 when the child itself was ended
};

constexpr std::int32_t keeper_started = 1;       // the child has exec'd
constexpr std::int32_t keeper_start_failed = 2;  // the child could not start; the keeper ends
constexpr std::int32_t keeper_child_ended = 3;   // the child was reaped while others live on
constexpr std::int32_t keeper_ended = 4;         // the run is over: the child's end and what was
                                                 // left; the keeper exits, and its namespace dies

// The steps of the keeper's start, in the order it takes them; a failed one is reported with its
// errno.
enum class KeeperStep : std::int32_t {
  map_ids = 1,     // writing its user namespace's id maps
  leave_terminal,  // setsid: a session of its own, with no controlling terminal
  private_mounts,  // making every mount of its mount namespace private
  mount_proc,      // mounting a /proc of its PID namespace
  open_proc,       // opening that /proc, to count its processes by
  watch_child,     // the signalfd for SIGCHLD
  start_child,     // the child's clone, or a step of the child before exec
};

// The call a failed step made, for its error text.
const char* keeper_step_call(KeeperStep step) noexcept;

// How long the end of a run waits for the child's killed group to be gone, in milliseconds: the
// keeper in its namespace, and the runner where there is none.
constexpr int group_gone_bound_ms = 200;

// What the keeper sets up in the namespaces it was made in, before it starts the child.
struct KeeperSetup {
  bool map_ids = false;         // in a user namespace of its own: map the runner's ids to
                                // themselves, the only ones it may map
  std::uint32_t user = 0;       // the runner's user id
  std::uint32_t group = 0;      // the runner's group id
  bool private_mounts = false;  // in a mount namespace of its own: nothing mounted in it
                                // propagates to the host's
  bool own_proc = false;        // mount a /proc of its PID namespace over /proc
  long process_id_bound = 0;    // without its own /proc: the highest process id the count of
                                // leftovers looks at (the machine's pid_max, read before any
                                // tool ran)
};

// What the keeper reads, made ready by the runner.
struct KeeperPlan {
  ChildPlan child;              // what the child runs; the keeper makes it
  char* child_stack = nullptr;  // top of the stack the child runs on until exec
  int socket = -1;              // the keeper's end of its socket to the runner: its messages
                                // out, the runner's word to end the run in (a byte or EOF)
  KeeperSetup setup;            // the namespaces' set-up
};

// The keeper's whole life, as process 1 of a new PID namespace: sets its namespaces up, starts the
// child (process 2, the leader of group 2 and of a session of its own), reports its start, reaps
// every orphan, and reports the run's end and exits when the child has ended and nothing else is
// left, or when the runner says so: then it first counts what the child left, kills the child's
// group and counts what is still alive outside it. Its exit makes the kernel kill everything left
// in the namespace, and its reaping waits for all of it to be gone: whatever the tool does with
// groups and sessions, nothing outlives the keeper.
int keep_run(void* plan);

// A trial of the keeper's set-up, for finding out what the kernel allows: takes the set-up's
// steps in a process made with the namespaces to try, stores the first failure and exits.
struct KeeperTrial {
  KeeperSetup setup;                                 // what to try
  int error = 0;                                     // set to the errno of the step that failed
  KeeperStep failed_step = KeeperStep::start_child;  // ... and which it was
};
int try_keeper_setup(void* trial);

}  // namespace platform::detail
