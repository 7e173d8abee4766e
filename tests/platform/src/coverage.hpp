// Writes a coverage build's counts at once, for a process about to end in a way that skips the
// exit handlers that would write them: a crash signal raised again at its default, or _exit.
// Without them the crash handler and the abandoned run's end would never be counted. Other builds
// do nothing here.
#pragma once

#if defined(TRELL_COVERAGE)
extern "C" void __gcov_dump();  // NOLINT(bugprone-reserved-identifier): gcov's own entry point
#endif

namespace platform::detail {

inline void write_coverage_counts() {
#if defined(TRELL_COVERAGE)
  __gcov_dump();
#endif
}

}  // namespace platform::detail
