// Runs a program as an older kernel or a strict container would: a seccomp filter refuses the
// calls named on the command line, then the program is exec'd with the filter in force for it
// and everything it starts.
//
// usage: platform_restricted_exec REFUSAL[,REFUSAL...] PROGRAM [ARGUMENT...]
//   namespaces          clone asking for a new PID namespace fails with EPERM (as for a user
//                       without the privilege); clone3, whose flags a filter cannot read, fails
//                       with ENOSYS, so that libc falls back to clone
//   mount               mount fails with EPERM (a container that may not mount)
//   subreaper           prctl(PR_SET_CHILD_SUBREAPER) fails with EPERM
//   close_range         close_range fails with ENOSYS (kernels before 5.9)
//   close_range_eperm   close_range fails with EPERM (seccomp profiles older than the call)
//   fork                clone without CLONE_VM (a fork) fails with EAGAIN, as with no tasks
//                       left; threads and the runner's clone(CLONE_VM | CLONE_VFORK) still work
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sched.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

namespace {

#if defined(__x86_64__)
constexpr unsigned this_architecture = AUDIT_ARCH_X86_64;
#elif defined(__aarch64__)
constexpr unsigned this_architecture = AUDIT_ARCH_AARCH64;
#else
#error "restricted_exec knows the x86-64 and AArch64 system call tables"
#endif

constexpr unsigned number_offset = offsetof(seccomp_data, nr);
constexpr unsigned architecture_offset = offsetof(seccomp_data, arch);
// The low 32 bits of the first argument (both architectures are little-endian).
constexpr unsigned first_argument_offset = offsetof(seccomp_data, args);

sock_filter load(unsigned offset) {
  return BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offset);
}

sock_filter refuse(int error) {
  return BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | static_cast<unsigned>(error));
}

sock_filter allow() {
  return BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW);
}

// Skips the next instruction unless the test holds.
sock_filter unless(unsigned test, unsigned operand) {
  return BPF_JUMP(BPF_JMP | test | BPF_K, operand, 0, 1);
}

// Appends: if the call is number (and, when given, the first argument has any of the bits of
// mask, or equals value), fail it with error.
void add_rule(std::vector<sock_filter>& program, long number, int error, unsigned mask = 0,
              bool match_value = false, unsigned value = 0) {
  program.push_back(load(number_offset));
  if (mask == 0 && !match_value) {
    program.push_back(unless(BPF_JEQ, static_cast<unsigned>(number)));
    program.push_back(refuse(error));
    return;
  }
  sock_filter other_call = BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<unsigned>(number), 0, 3);
  program.push_back(other_call);
  program.push_back(load(first_argument_offset));
  program.push_back(match_value ? unless(BPF_JEQ, value) : unless(BPF_JSET, mask));
  program.push_back(refuse(error));
}

// Appends: a clone whose flags lack CLONE_VM fails with error.
void add_fork_rule(std::vector<sock_filter>& program, int error) {
  program.push_back(load(number_offset));
  program.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<unsigned>(SYS_clone), 0, 3));
  program.push_back(load(first_argument_offset));
  program.push_back(BPF_JUMP(BPF_JMP | BPF_JSET | BPF_K, CLONE_VM, 1, 0));
  program.push_back(refuse(error));
}

bool add_refusal(std::vector<sock_filter>& program, const std::string& name) {
  if (name == "namespaces") {
    add_rule(program, SYS_clone, EPERM, CLONE_NEWPID);
    add_rule(program, SYS_clone3, ENOSYS);
  } else if (name == "mount") {
    add_rule(program, SYS_mount, EPERM);
  } else if (name == "subreaper") {
    add_rule(program, SYS_prctl, EPERM, 0, true, PR_SET_CHILD_SUBREAPER);
  } else if (name == "close_range") {
    add_rule(program, SYS_close_range, ENOSYS);
  } else if (name == "close_range_eperm") {
    add_rule(program, SYS_close_range, EPERM);
  } else if (name == "fork") {
    add_fork_rule(program, EAGAIN);
    add_rule(program, SYS_clone3, ENOSYS);
  } else {
    return false;
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fputs("usage: platform_restricted_exec REFUSAL[,REFUSAL...] PROGRAM [ARGUMENT...]\n",
               stderr);
    return 2;
  }
  // Calls of another architecture's table are let through unread.
  const sock_filter known_table = BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, this_architecture, 1, 0);
  std::vector<sock_filter> program{load(architecture_offset), known_table, allow()};
  std::istringstream names(argv[1]);
  for (std::string name; std::getline(names, name, ',');) {
    if (!add_refusal(program, name)) {
      std::fprintf(stderr, "platform_restricted_exec: no such refusal: %s\n", name.c_str());
      return 2;
    }
  }
  program.push_back(allow());
  const sock_fprog filter{static_cast<unsigned short>(program.size()), program.data()};
  if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 ||
      prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &filter) != 0) {
    std::perror("platform_restricted_exec: cannot install the filter");
    return 1;
  }
  execv(argv[2], argv + 2);
  std::perror("platform_restricted_exec: cannot run the program");
  return 127;
}
