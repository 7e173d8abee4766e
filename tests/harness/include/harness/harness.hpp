// The harness entry: selects, runs and reports the cases of a static table.
//
// Command line: [FILTER...] (a name containing any filter), --exact, --skip PATTERN (repeatable),
// --ignored, --include-ignored, --list ("NAME: test" lines, nothing run), --test-threads N,
// --nocapture, --keep-sandboxes, --junit FILE, --format pretty|json, --color auto|always|never,
// --show-controls, -q/--quiet, --help. A bad command line, or filters that select no case to run,
// give one line on standard error and exit_usage. The cases run on the harness's own threads in
// name order, each with what it writes to std::cout, std::cerr and std::clog captured for its
// report; SIGINT, SIGTERM, SIGHUP and SIGQUIT stop the run, kill the children of the running cases
// and report those cases interrupted.
#pragma once

#include <span>

#include "harness/case.hpp"

namespace harness {

// Exit statuses of run_main.
inline constexpr int exit_success = 0;  // every selected case passed (or none was selected)
inline constexpr int exit_failure = 1;  // at least one selected case failed
inline constexpr int exit_usage = 2;    // the command line could not be understood
// A signal that ended the run (SIGINT, SIGTERM, SIGHUP, SIGQUIT, or SIGPIPE for a report's reader
// that went away) gives 128 + its number, as a shell shows a process the signal killed.

// Parses the command line, runs the selected cases and returns the process's exit status.
int run_main(std::span<const CaseDescriptor> cases, int argc, char** argv);

}  // namespace harness
