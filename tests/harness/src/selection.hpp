// Which cases of the table a run takes, in which order, and which of them it calls.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <vector>

#include "harness/case.hpp"
#include "run_config.hpp"

namespace harness {

// One case the run takes.
struct SelectedCase {
  const CaseDescriptor* descriptor;   // the table entry; the table outlives the run
  bool runs;                          // false: an ignored case reported as ignored, not called
  bool captures_output = true;        // what the body writes to std::cout and the others is
                                      // kept for its report, not shown live
  bool keeps_failed_sandbox = false;  // the body is asked to keep its sandbox if it fails
};

// The cases a run takes, in byte order of their names.
struct Selection {
  std::vector<SelectedCase> cases;  // what the run takes
  std::size_t filtered_out = 0;     // table entries left out by filters, skips or --ignored
};

// Whether the command line narrowed the table by name, and so should select something.
bool names_filters(const RunConfig& config);

// The line a run gives when its name filters select no case, naming them as given.
std::string nothing_selected_line(const RunConfig& config);

Selection select_cases(std::span<const CaseDescriptor> table, const RunConfig& config);

}  // namespace harness
