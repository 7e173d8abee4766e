// The one error type of trell: a message for the user and the exit status that goes with it.
// Commands throw it where they cannot go on; run_command prints the message as a single line on
// standard error and gives the status, with which main ends the process.
#pragma once

#include <stdexcept>
#include <string>

namespace trell {

class Error : public std::runtime_error {
 public:
  Error(int exit_status, const std::string& message)
      : std::runtime_error(message), exit_status_(exit_status) {}

  int exit_status() const noexcept { return exit_status_; }

 private:
  int exit_status_;  // the status the process ends with when this error ends a command
};

// Throws an Error with the status for a failed operation, `what` and the text of errno.
[[noreturn]] void throw_system_error(const std::string& what);

}  // namespace trell
