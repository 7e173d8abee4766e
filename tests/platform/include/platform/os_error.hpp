// How an operating-system error reads in a failure report: "No such file or directory (os error
// 2)".
#pragma once

#include <string>
#include <system_error>

namespace platform {

// The system's text for the error, then its number: "Permission denied (os error 13)".
std::string os_error_text(std::error_code error);

}  // namespace platform
