// Facts about the running process that the operating system holds, and the settings and ending
// that concern the whole process.
#pragma once

#include <cstdint>

namespace platform {

// This process's id.
std::uint32_t current_process_id();

// Whether standard output is a terminal.
bool standard_output_is_terminal();

// Ends the process at once with status, without destructors or exit handlers: for when threads
// that cannot be stopped are still running and must not see the program's objects go away.
// Flush what must be written first.
[[noreturn]] void end_process_now(int status);

}  // namespace platform
