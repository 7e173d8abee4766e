// Renders an operating-system error the way failure reports show it: the system's own text, then
// the error's number, so that a reader sees both the words and the errno to search for.
#include "platform/os_error.hpp"

namespace platform {

std::string os_error_text(std::error_code error) {
  const bool is_errno =
      error.category() == std::system_category() || error.category() == std::generic_category();
  if (!is_errno) {
    // The number of another category means nothing on its own, so only its text is shown.
    return error.message();
  }
  return error.message() + " (os error " + std::to_string(error.value()) + ")";
}

}  // namespace platform
