// The code of the namespace peer's run (see peers.hpp) that runs in this process's memory outside
// its threads: process 1 of the run's PID namespace, made with clone(CLONE_VM | CLONE_NEWPID),
// and the child it makes with clone(CLONE_VM | CLONE_VFORK).
//
// Both share the memory, and the thread-local errno, of the thread that made them, so they make
// system calls only, through syscall(), which writes errno only when a call fails (the maker
// reads errno only right after a call of its own fails); no allocation, no locks, no function of
// the standard library, and no sanitizer's bookkeeping: the file is built without
// instrumentation, as the runner's own code of this kind is.
#pragma once

// glibc's clone under its second name, which ThreadSanitizer does not intercept: it takes clone()
// for a fork and runs its fork bookkeeping in a process that shares the maker's memory.
extern "C" int __clone(int (*function)(void*), void* stack, int flags, void* argument,  // NOLINT
                       ...);

namespace bench::detail {

// Everything process 1 and the child read, set before process 1 starts, and the one thing the
// child writes.
struct NamespacePlan {
  const char* program = nullptr;     // what the child runs, with no arguments
  int child_ends[3] = {-1, -1, -1};  // NOLINT: the child's ends of its streams, for 0, 1 and 2
  int report = -1;                   // process 1's end of the socket
  char* child_stack_top = nullptr;   // the highest address of the child's stack
  int start_error = 0;               // written by the child when its exec failed
  bool isolated = false;             // as the runner's runs are: process 1 leaves the session,
                                     // makes its mount namespace's mounts private and mounts its
                                     // own /proc, and the child leads a session of its own
};

// What process 1 says on its socket, one message each.
struct NamespaceReport {
  int kind;       // child_started or child_ended
  int value;      // child_started: 0, or the errno of the failed start; child_ended: wait status
  int alone = 0;  // child_ended: 1 when nothing but process 1 was left in the namespace, so that
                  // its own exit (the namespaces' teardown) need not be waited for
};
constexpr int child_started = 1;
constexpr int child_ended = 2;

// Process 1 of a run's namespace, given its NamespacePlan: isolates itself if asked, makes the
// child, reports its start, reaps whatever ends in the namespace, and reports the child's end
// (and whether anything else was left) and exits, which ends what is left there.
int keep_namespace(void* plan);

}  // namespace bench::detail
