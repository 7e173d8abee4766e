// Calling one case body and turning the way it ended into a CaseResult.
#pragma once

#include "results.hpp"
#include "selection.hpp"

namespace harness {

// Runs the case (or, for an ignored case that does not run, reports it ignored). Never throws
// what the body throws; every way a body can end becomes an outcome.
CaseResult execute_case(const SelectedCase& selected);

}  // namespace harness
