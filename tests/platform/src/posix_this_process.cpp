// Facts about this process and its immediate end.
#include <unistd.h>

#include "platform/this_process.hpp"

namespace platform {

std::uint32_t current_process_id() {
  return static_cast<std::uint32_t>(::getpid());
}

bool standard_output_is_terminal() {
  return ::isatty(STDOUT_FILENO) == 1;
}

void end_process_now(int status) {
  ::_exit(status);
}

}  // namespace platform
