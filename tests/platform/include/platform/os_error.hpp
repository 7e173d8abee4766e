// How an operating-system error reads in a failure report: "No such file or directory (os error
// 2)".
#pragma once

#include <string>
#include <system_error>

namespace platform {

// The system's text for the error, then its number: "Permission denied (os error 13)". An error
// of any category but the system and generic ones renders as its message alone.
std::string os_error_text(std::error_code error);

}  // namespace platform
