// Facts about the running process that the operating system holds, and the settings and ending
// that concern the whole process.
#pragma once

#include <cstdint>

namespace platform {

// This process's id.
std::uint32_t current_process_id();

// Whether standard output is a terminal.
bool standard_output_is_terminal();

// Puts /dev/null, opened for reading only, on each of descriptors 0, 1 and 2 that is closed, so
// that no descriptor the program opens later lands there: a report written to a closed standard
// output then fails as a write should, instead of going into a pipe or socket of the program's
// own. Call it first, before anything opens a descriptor. Throws std::system_error when it
// cannot.
void reserve_standard_descriptors();

// Ends the process at once with status, without destructors or exit handlers: for when threads
// that cannot be stopped are still running and must not see the program's objects go away.
// Flush what must be written first.
[[noreturn]] void end_process_now(int status);

}  // namespace platform
