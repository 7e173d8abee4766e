// The harness entry: selects, runs and reports the cases of a static table.
//
// Command line: [FILTER...] (a name containing any filter), --exact, --skip PATTERN (repeatable),
// --ignored, --include-ignored, --list ("NAME: test" lines, nothing run), --test-threads N,
// --junit FILE, --format pretty|json, --color auto|always|never, -q/--quiet, --help. A bad
// command line gives one line on standard error and exit_usage. The cases run on the harness's
// own threads in name order; SIGINT, SIGTERM, SIGHUP and SIGQUIT stop the run, kill the children
// of the running cases and report those cases interrupted.
#pragma once

#include <span>

#include "harness/case.hpp"

namespace harness {

// Exit statuses of run_main.
inline constexpr int exit_success = 0;  // every selected case passed (or none was selected)
inline constexpr int exit_failure = 1;  // at least one selected case failed
inline constexpr int exit_usage = 2;    // the command line could not be understood
inline constexpr int exit_interrupted_int = 130;   // SIGINT ended the run
inline constexpr int exit_interrupted_term = 143;  // SIGTERM ended the run
inline constexpr int exit_interrupted_hup = 129;   // SIGHUP ended the run
inline constexpr int exit_interrupted_quit = 131;  // SIGQUIT ended the run
inline constexpr int exit_report_broken = 141;     // the report's reader went away (EPIPE)

// Parses the command line, runs the selected cases and returns the process's exit status.
int run_main(std::span<const CaseDescriptor> cases, int argc, char** argv);

}  // namespace harness
