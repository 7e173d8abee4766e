// The guardian's side: see guardian.hpp.
#include "guardian.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>

#include "kernel.hpp"

namespace platform::detail {
namespace {

// Where the guardian keeps its socket.
constexpr int kept = 3;

// More children than can run at once: each is a live run's, and there are at most 512 of those.
constexpr std::size_t most_guarded = 512;

// The guardian keeps only its socket, leaves the terminal's signals to the program, and holds no
// directory and no stream of the program open.
void prepare(int socket) {
  kernel(SYS_setpgid, 0, 0);
  KernelSigaction ignore{};
  ignore.handler = reinterpret_cast<void*>(SIG_IGN);  // NOLINT: the kernel's own layout
  const int terminal_signals[] = {SIGINT, SIGQUIT, SIGHUP, SIGTSTP};  // NOLINT: see guardian.hpp
  for (const int signal : terminal_signals) {
    kernel(SYS_rt_sigaction, signal, &ignore, nullptr, kernel_sigset_bytes);
  }
  if (kernel(SYS_chdir, "/") != 0 ||
      (socket != kept && kernel(SYS_dup3, socket, kept, O_CLOEXEC) != kept)) {
    end_process(1);
  }
  for (int fd = 0; fd < kept; ++fd) {
    kernel(SYS_close, fd);
  }
  close_descriptors(kept + 1, ~0U);
}

// The children whose runs are live, as the program told them.
class Guarded {
 public:
  void add(pid_t child) {
    if (count_ < most_guarded) {
      children_[count_++] = child;
    }
  }

  void remove(pid_t child) {
    for (std::size_t index = 0; index < count_; ++index) {
      if (children_[index] == child) {
        children_[index] = children_[--count_];
        return;
      }
    }
  }

  void kill_groups() const {
    for (std::size_t index = 0; index < count_; ++index) {
      kernel(SYS_kill, -children_[index], SIGKILL);
    }
  }

 private:
  // Left unset, so that no compiler clears it with a call of the library's memset; only the first
  // count_ are read.
  pid_t children_[most_guarded];  // NOLINT: no library code here, see guardian.hpp
  std::size_t count_ = 0;         // how many of them are listed
};

}  // namespace

int guardian_main(void* socket) {
  prepare(*static_cast<const int*>(socket));
  Guarded guarded;
  for (;;) {
    std::int32_t message = 0;
    const long got = kernel(SYS_recvfrom, kept, &message, sizeof message, 0, nullptr, nullptr);
    if (got == -EINTR) {
      continue;
    }
    if (got <= 0) {
      break;
    }
    if (message > 0) {
      guarded.add(message);
    } else {
      guarded.remove(-message);
    }
  }
  guarded.kill_groups();
  end_process(0);
}

}  // namespace platform::detail
