// Facts about the running process that the operating system holds.
#pragma once

#include <cstdint>

namespace platform {

// This process's id.
std::uint32_t current_process_id();

// Whether standard output is a terminal.
bool standard_output_is_terminal();

}  // namespace platform
