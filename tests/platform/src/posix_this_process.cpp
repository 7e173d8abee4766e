// Facts about this process and its immediate end.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "coverage.hpp"
#include "platform/this_process.hpp"
#include "posix.hpp"

namespace platform {

std::uint32_t current_process_id() {
  return static_cast<std::uint32_t>(::getpid());
}

bool standard_output_is_terminal() {
  return ::isatty(STDOUT_FILENO) == 1;
}

void reserve_standard_descriptors() {
  for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
    if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) {
      continue;
    }
    // The lowest free descriptor is the closed one: those below it are open.
    const int reserved = ::open("/dev/null", O_RDONLY);
    if (reserved != fd) {
      detail::throw_os_error(reserved < 0 ? errno : EBADF, "cannot reserve standard descriptors");
    }
  }
}

void end_process_now(int status) {
  detail::write_coverage_counts();
  ::_exit(status);
}

}  // namespace platform
