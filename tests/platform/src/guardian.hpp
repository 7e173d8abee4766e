// The guardian of runs without a namespace: a small process of its own that, if the program dies
// suddenly (SIGKILL, the OOM killer), kills the group of every run's child still running. The
// program tells it each child as its run starts and ends, on a socket; when the program's end
// of the socket closes, it kills each listed group and exits.
//
// It is made with clone but without CLONE_VM (a fork that runs none of the library's fork
// handlers), perhaps while the program's other threads hold locks of the library or of a
// sanitizer, so it runs on system calls only (kernel.hpp) and allocates nothing: its file is
// built without instrumentation, as the keeper's is.
#pragma once

namespace platform::detail {

// The guardian's whole life, given a pointer to its end of the socket (an int, read once): it
// keeps only that socket, on descriptor 3, and works from "/", in a process group of its own,
// with the terminal's signals ignored, so that ^C and a hang-up reach the program and not it.
[[noreturn]] int guardian_main(void* socket);

}  // namespace platform::detail
