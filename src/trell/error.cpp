// Turns a failed system call into trell's Error.
#include "error.hpp"

#include <cerrno>
#include <cstring>

#include "cli.hpp"

namespace trell {

void throw_system_error(const std::string& what) {
  throw Error(kExitFailure, what + ": " + std::strerror(errno));
}

}  // namespace trell
