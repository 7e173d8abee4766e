// The keeper of a run and its protocol with the runner. Where the kernel allows it, each run's
// first process is its keeper: process 1 of a PID namespace of its own (and of mount, UTS, IPC
// and, for an unprivileged user, user namespaces), made by the runner with clone(CLONE_VM), so it
// runs in the program's memory beside the program's threads, on system calls only (see
// kernel.hpp). It sets its namespaces up, makes the child (child_start.hpp), reports on a socket,
// reaps every orphan and, when the run ends, counts and reports what the tool left before it
// exits and the kernel ends the rest of its namespace.
//
// The keeper's side is keeper.cpp; the runner's side, which makes the keeper, reads its reports and
// gives it the word to end, is keeper_holder.cpp.
#pragma once

#include <cstdint>

#include "child_start.hpp"

namespace platform::detail {

// What the keeper tells the runner, one fixed-size message per send: the socket keeps each
// message whole.
struct KeeperMessage {
  std::int32_t kind = 0;     // one of the kinds below
  std::int32_t value = 0;    // start_failed: the errno; child_ended and ended: the child's si_code
  std::int32_t status = 0;   // start_failed: the step that failed (KeeperStep); child_ended and
                             // ended: the child's si_status
  std::int32_t escaped = 0;  // ended: processes alive outside the child's group at the end
  std::int32_t group_leftovers = 0;  // ended: processes the child left in its group, killed
                                     // with it (zombies included); 0 when the child was ended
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
int keeper_main(void* plan);

// A trial of the keeper's set-up, for finding out what the kernel allows: takes the set-up's
// steps in a process made with the namespaces to try, stores the first failure and exits.
struct KeeperTrial {
  KeeperSetup setup;                                 // what to try
  int error = 0;                                     // set to the errno of the step that failed
  KeeperStep failed_step = KeeperStep::start_child;  // ... and which it was
};
int try_keeper_setup(void* trial);

}  // namespace platform::detail
