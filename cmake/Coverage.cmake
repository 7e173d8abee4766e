# TRELL_COVERAGE builds the whole tree with gcov's counters, for scripts/coverage: each process
# writes what it ran to .gcda files beside the objects when it exits. The counters are updated
# atomically, since the harness runs cases on many threads and the runner's keeper and child share
# the program's memory. TRELL_COVERAGE is also a macro, so that a process about to end without its
# exit handlers (a crash signal, _exit) can write its counts first (platform's coverage.hpp).
option(TRELL_COVERAGE "Build with gcov's counters (scripts/coverage)" OFF)
if(TRELL_COVERAGE)
  add_compile_options(--coverage -fprofile-update=atomic)
  add_compile_definitions(TRELL_COVERAGE)
  add_link_options(--coverage)
endif()
