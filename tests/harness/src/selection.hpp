// Which cases of the table a run takes, in which order, and which of them it calls.
#pragma once

#include <cstddef>
#include <span>
#include <vector>

#include "harness/case.hpp"
#include "run_config.hpp"

namespace harness {

// One case the run takes.
struct SelectedCase {
  const CaseDescriptor* descriptor;  // the table entry; the table outlives the run
  bool runs;                         // false: an ignored case reported as ignored, not called
};

// The cases a run takes, in byte order of their names.
struct Selection {
  std::vector<SelectedCase> cases;  // what the run takes
  std::size_t filtered_out = 0;     // table entries left out by filters, skips or --ignored
};

Selection select_cases(std::span<const CaseDescriptor> table, const RunConfig& config);

}  // namespace harness
