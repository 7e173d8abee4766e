// Calling one case body and turning the way it ended into a CaseResult.
#pragma once

#include "interruption.hpp"
#include "results.hpp"
#include "selection.hpp"

namespace harness {

// Runs the case (or, for an ignored case that does not run, reports it ignored). Never throws
// what the body throws; every way a body can end becomes an outcome. Notes the body gives once
// the run has taken a signal are dropped: they tell of the harness's own kills, and the case is
// reported as interrupted.
CaseResult execute_case(const SelectedCase& selected, const Interruption& interruption);

}  // namespace harness
