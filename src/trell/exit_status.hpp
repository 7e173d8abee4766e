// The exit statuses of every trell command. They are the program's outward contract (README lists
// them for users), so every layer that ends a run with one takes it from here and none needs the
// command line to do so.
#pragma once

namespace trell {

inline constexpr int exit_ok = 0;             // done; a listener also ends so after a report
inline constexpr int exit_failure = 1;        // a file, the spool or the context could not be used
inline constexpr int exit_usage = 2;          // bad command line, agent id or environment
inline constexpr int exit_timed_out = 3;      // a listener reached --timeout with nothing to report
inline constexpr int exit_no_spool = 4;       // a listener found no spool and had no --setup
inline constexpr int exit_signal_base = 128;  // plus the number of the SIGINT or SIGTERM received

}  // namespace trell
