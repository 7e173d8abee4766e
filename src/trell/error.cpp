// Turns a failed system call into trell's Error.
#include "error.hpp"

#include <cerrno>
#include <cstring>

#include "exit_status.hpp"

namespace trell {

void throw_system_error(const std::string& what) {
  throw Error(exit_failure, what + ": " + std::strerror(errno));
}

}  // namespace trell
