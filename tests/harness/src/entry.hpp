// run_main with its streams made explicit, so that the harness's own tests can run it in-process
// and read what it writes.
#pragma once

#include <ostream>
#include <span>

#include "harness/case.hpp"

namespace harness {

// Where a run writes, and whether its standard output is a terminal (for --color auto).
struct OutputStreams {
  std::ostream& out;     // reports, listings and the help text
  std::ostream& err;     // usage errors and report-file errors
  bool out_is_terminal;  // colour is used under --color auto only when true
};

int run_main_with(std::span<const CaseDescriptor> cases, int argc, char** argv,
                  const OutputStreams& streams);

}  // namespace harness
